// Private to the kernel: the acceptable-object records and the value lists that rows of several
// attribute tables share. Internal linkage on purpose: the compile-time table checks compare
// their addresses, which only a definition local to the file makes constant.
#pragma once

#include "core/kernel/acl_rows.h"

namespace qv::aclrows {

// ---- objects an object-valued attribute may name ---------------------------------------------

constexpr ObjectAcl objectCtxConv{conv, 0, 0, ACL_FLAG_HIGH_STATE};
constexpr ObjectAcl objectCtxPKC{pkc, 0, 0, ACL_FLAG_HIGH_STATE | ACL_FLAG_ROUTE_TO_CTX};
constexpr ObjectAcl objectCtxHash{hash, 0, 0, ACL_FLAG_HIGH_STATE};
constexpr ObjectAcl objectCertificate{cert | chain, 0, 0,
                                      ACL_FLAG_HIGH_STATE | ACL_FLAG_ROUTE_TO_CERT};
constexpr ObjectAcl objectCertificateTemplate{cert, 0, 0, ACL_FLAG_ANY_STATE};
constexpr ObjectAcl objectCertRequest{p10 | crmf, 0, 0, ACL_FLAG_HIGH_STATE};
constexpr ObjectAcl objectCertRevRequest{revreq, 0, 0, ACL_FLAG_ANY_STATE};
constexpr ObjectAcl objectCertPKIUser{pkiuser, 0, 0, ACL_FLAG_HIGH_STATE};
constexpr ObjectAcl objectCertRTCSRequest{rtcsreq, 0, 0, ACL_FLAG_HIGH_STATE};
constexpr ObjectAcl objectCertOCSPRequest{ocspreq, 0, 0, ACL_FLAG_HIGH_STATE};
constexpr ObjectAcl objectCertRTCSResponse{rtcsresp, 0, 0, ACL_FLAG_HIGH_STATE};
constexpr ObjectAcl objectCertOCSPResponse{ocspresp, 0, 0, ACL_FLAG_HIGH_STATE};
constexpr ObjectAcl objectCMSAttr{cmsattr, 0, 0, ACL_FLAG_ANY_STATE};
// Requests a session sends may still be unsigned.
constexpr ObjectAcl objectCertSessionRTCSRequest{rtcsreq, 0, 0, ACL_FLAG_ANY_STATE};
constexpr ObjectAcl objectCertSessionOCSPRequest{ocspreq, 0, 0, ACL_FLAG_ANY_STATE};
constexpr ObjectAcl objectCertSessionCMPRequest{p10 | crmf | revreq, 0, 0, ACL_FLAG_ANY_STATE};
constexpr ObjectAcl objectCertSessionPKCS10Request{p10, 0, 0, ACL_FLAG_ANY_STATE};
constexpr ObjectAcl objectDeenvelope{0, deenv, 0, ACL_FLAG_HIGH_STATE};
constexpr ObjectAcl objectKeyset{0, ST_KEYSET_ANY | devPkcs11 | dev3 | devHw, 0,
                                 ACL_FLAG_ANY_STATE};
constexpr ObjectAcl objectKeysetPrivate{0, ksFile | devPkcs11, 0, ACL_FLAG_ANY_STATE};
constexpr ObjectAcl objectKeysetCerts{0, ksDbms | ksStore, 0, ACL_FLAG_ANY_STATE};
constexpr ObjectAcl objectKeysetCertstore{0, ksStore, 0, ACL_FLAG_ANY_STATE};
constexpr ObjectAcl objectKeysetConfigdata{0, ksFile, 0, ACL_FLAG_ANY_STATE};
constexpr ObjectAcl objectHardwareDevice{0, devHw, 0, ACL_FLAG_ANY_STATE};
constexpr ObjectAcl objectSessionTSP{0, 0, tsp, ACL_FLAG_LOW_STATE};
constexpr ObjectAcl objectSessionDataClient{0, 0, ssh | ssl, ACL_FLAG_ANY_STATE};

// ---- allowed values (ended by -1) and ranges (ended by a pair whose high end is -1) ----------

constexpr int32_t allowedKeyingAlgos[] = {202, 203, 205, 301, 303, 304, -1};
// Sizes of the three key-component records.
constexpr int32_t allowedPKCKeysizes[] = {2584, 4132, 768, -1};
constexpr int32_t allowedAuthResponses[] = {QUIL_UNUSED, FALSE_WORD, TRUE_WORD, 1, -1};
constexpr int32_t allowedIPAddressSizes[] = {4, 16, -1};
constexpr RangeSubrange allowedSigResultSubranges[] = {{0, 0}, {-10, -50}, {-1, -1}};
constexpr RangeSubrange allowedContentTypeSubranges[] = {{1, 3},   {5, 6},   {7, 7},  {10, 10},
                                                         {12, 14}, {15, 15}, {-1, -1}};
// Empty on purpose: no subprotocol can be chosen, so every write is refused.
constexpr RangeSubrange allowedSubprotocolSubranges[] = {{-1, -1}};
constexpr RangeSubrange allowedSSHChannelSubranges[] = {
    {QUIL_UNUSED, QUIL_UNUSED}, {1, 0x7FFFFF7F}, {-1, -1}};

}  // namespace qv::aclrows
