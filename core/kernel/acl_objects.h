// Private to the kernel: the acceptable-object records and the value lists that rows of several
// attribute tables share.
#pragma once

#include "core/kernel/acl_rows.h"

namespace qv::aclrows {

// ---- objects an object-valued attribute may name ---------------------------------------------

inline constexpr ObjectAcl objectCtxConv{conv, 0, 0, ACL_FLAG_HIGH_STATE};
inline constexpr ObjectAcl objectCtxPKC{pkc, 0, 0, ACL_FLAG_HIGH_STATE | ACL_FLAG_ROUTE_TO_CTX};
inline constexpr ObjectAcl objectCtxHash{hash, 0, 0, ACL_FLAG_HIGH_STATE};
inline constexpr ObjectAcl objectCertificate{cert | chain, 0, 0,
                                             ACL_FLAG_HIGH_STATE | ACL_FLAG_ROUTE_TO_CERT};
inline constexpr ObjectAcl objectCertificateTemplate{cert, 0, 0, ACL_FLAG_ANY_STATE};
inline constexpr ObjectAcl objectCertRequest{p10 | crmf, 0, 0, ACL_FLAG_HIGH_STATE};
inline constexpr ObjectAcl objectCertRevRequest{revreq, 0, 0, ACL_FLAG_ANY_STATE};
inline constexpr ObjectAcl objectCertPKIUser{pkiuser, 0, 0, ACL_FLAG_HIGH_STATE};
inline constexpr ObjectAcl objectCertRTCSRequest{rtcsreq, 0, 0, ACL_FLAG_HIGH_STATE};
inline constexpr ObjectAcl objectCertOCSPRequest{ocspreq, 0, 0, ACL_FLAG_HIGH_STATE};
inline constexpr ObjectAcl objectCertRTCSResponse{rtcsresp, 0, 0, ACL_FLAG_HIGH_STATE};
inline constexpr ObjectAcl objectCertOCSPResponse{ocspresp, 0, 0, ACL_FLAG_HIGH_STATE};
inline constexpr ObjectAcl objectCMSAttr{cmsattr, 0, 0, ACL_FLAG_ANY_STATE};
// Requests a session sends may still be unsigned.
inline constexpr ObjectAcl objectCertSessionRTCSRequest{rtcsreq, 0, 0, ACL_FLAG_ANY_STATE};
inline constexpr ObjectAcl objectCertSessionOCSPRequest{ocspreq, 0, 0, ACL_FLAG_ANY_STATE};
inline constexpr ObjectAcl objectCertSessionCMPRequest{p10 | crmf | revreq, 0, 0,
                                                       ACL_FLAG_ANY_STATE};
inline constexpr ObjectAcl objectCertSessionPKCS10Request{p10, 0, 0, ACL_FLAG_ANY_STATE};
inline constexpr ObjectAcl objectDeenvelope{0, deenv, 0, ACL_FLAG_HIGH_STATE};
inline constexpr ObjectAcl objectKeyset{0, ST_KEYSET_ANY | devPkcs11 | dev3 | devHw, 0,
                                        ACL_FLAG_ANY_STATE};
inline constexpr ObjectAcl objectKeysetPrivate{0, ksFile | devPkcs11, 0, ACL_FLAG_ANY_STATE};
inline constexpr ObjectAcl objectKeysetCerts{0, ksDbms | ksStore, 0, ACL_FLAG_ANY_STATE};
inline constexpr ObjectAcl objectKeysetCertstore{0, ksStore, 0, ACL_FLAG_ANY_STATE};
inline constexpr ObjectAcl objectKeysetConfigdata{0, ksFile, 0, ACL_FLAG_ANY_STATE};
inline constexpr ObjectAcl objectHardwareDevice{0, devHw, 0, ACL_FLAG_ANY_STATE};
inline constexpr ObjectAcl objectSessionTSP{0, 0, tsp, ACL_FLAG_LOW_STATE};
inline constexpr ObjectAcl objectSessionDataClient{0, 0, ssh | ssl, ACL_FLAG_ANY_STATE};

// ---- allowed values (ended by -1) and ranges (ended by a pair whose high end is -1) ----------

inline constexpr int32_t allowedKeyingAlgos[] = {202, 203, 205, 301, 303, 304, -1};
// Sizes of the three key-component records.
inline constexpr int32_t allowedPKCKeysizes[] = {2584, 4132, 768, -1};
inline constexpr int32_t allowedAuthResponses[] = {QUIL_UNUSED, FALSE_WORD, TRUE_WORD, 1, -1};
inline constexpr int32_t allowedIPAddressSizes[] = {4, 16, -1};
inline constexpr RangeSubrange allowedSigResultSubranges[] = {{0, 0}, {-10, -50}, {-1, -1}};
inline constexpr RangeSubrange allowedContentTypeSubranges[] = {
    {1, 3}, {5, 6}, {7, 7}, {10, 10}, {12, 14}, {15, 15}, {-1, -1}};
// Empty on purpose: no subprotocol can be chosen, so every write is refused.
inline constexpr RangeSubrange allowedSubprotocolSubranges[] = {{-1, -1}};
inline constexpr RangeSubrange allowedSSHChannelSubranges[] = {
    {QUIL_UNUSED, QUIL_UNUSED}, {1, 0x7FFFFF7F}, {-1, -1}};

}  // namespace qv::aclrows
