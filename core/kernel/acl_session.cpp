// Access rows of the session attributes (6001..6031).
#include <iterator>

#include "core/kernel/acl_generic.h"
#include "core/kernel/acl_objects.h"

namespace qv {
namespace {

using namespace aclrows;

// Session attributes are described on two levels. The main table has one row per number, and where
// rights, limits or object types differ between session subtypes that row points to a sub-table.
// The outer row then carries the union of the rights in its sub-table, and the matching inner row
// narrows them. Inner rows use attribute number 0, because they are picked by subtype and not by
// number, and each sub-table finishes with END_ROW. When a subtype or right is added to an inner
// row, the outer row has to be widened too, or it will refuse the access first.
constexpr AttributeAcl subACL_SessinfoActive[] = {
    boolRow(0, C(ssh | sshSrv | ssl | sslSrv), same(RW, R), 0, SESS),
    boolRow(0,
            C(rtcs | rtcsSrv | ocsp | ocspSrv | tsp | tspSrv | cmp | cmpSrv | scep | scepSrv |
              certstoreSrv),
            same(RW, RW), 0, SESS),
    END_ROW};

// A cmpSrv session can only read the name, and only in high state, while cmp may set, read and
// delete it in both states. The five rows name disjoint subtypes, so their order doesn't decide a
// result.
constexpr AttributeAcl subACL_SessinfoUsername[] = {
    strRow(0, C(ssh | ssl | scep), same(RWD, R), 0, SESS, 1, 64),
    strRow(0, C(sshSrv), same(RW, R), 0, SESS, 1, 64),
    strRow(0, C(cmpSrv), same(NONE, R), 0, SESS, 1, 64),
    strRow(0, C(sslSrv), same(RW, RW), 0, SESS, 1, 64),
    strRow(0, C(cmp), same(RWD, RWD), 0, SESS, 1, 64),
    END_ROW};

// Only sshSrv may read the password; the other subtypes can set or delete it at most. cmpSrv has
// no inner row, in step with its absence from the outer one.
constexpr AttributeAcl subACL_SessinfoPassword[] = {
    strRow(0, C(ssh | ssl | scep), same(WD, NONE), 0, SESS, 1, 64),
    strRow(0, C(sshSrv), same(RW, R), 0, SESS, 1, 64),
    strRow(0, C(sslSrv), same(WD, WD), 0, SESS, 1, 64),
    strRow(0, C(cmp), same(WD, WD), 0, SESS, 1, 64), END_ROW};

// Only cmp may still set the key in high state. Both rows take a public-key context that is itself
// in high state.
constexpr AttributeAcl subACL_SessinfoPrivatekey[] = {
    objRow(0, C(ssh | sshSrv | ssl | sslSrv | rtcsSrv | ocspSrv | tspSrv | cmpSrv | scep | scepSrv),
           same(W, NONE), 0, SESS, &objectCtxPKC),
    objRow(0, C(cmp), same(W, W), 0, SESS, &objectCtxPKC), END_ROW};

// cmpSrv and scepSrv accept a ksStore keyset only, while the other servers also take a plain
// ksDbms one.
constexpr AttributeAcl subACL_SessinfoKeyset[] = {
    objRow(0, C(sshSrv | sslSrv | rtcsSrv | ocspSrv | certstoreSrv), same(W, NONE), 0, SESS,
           &objectKeysetCerts),
    objRow(0, C(cmpSrv | scepSrv), same(W, NONE), 0, SESS, &objectKeysetCertstore), END_ROW};

// The clients set the fingerprint in low state and read it in high state, whereas sshSrv can only
// read it.
constexpr AttributeAcl subACL_SessinfoFingerprint[] = {
    strRow(0, C(ssh | scep | cmp), same(W, R), 0, SESS, 20, 20),
    // TLS pins by SHA-1 or, with 32 bytes, by SHA-256.
    strRow(0, C(ssl), same(W, R), 0, SESS, 20, 32),
    strRow(0, C(sshSrv), same(R, R), 0, SESS, 20, 20), END_ROW};

// The limits depend on the protocol: ssh admits just 2, ssl 1 to 3 and ocsp 1 to 2, which one
// numeric row couldn't express.
constexpr AttributeAcl subACL_SessinfoVersion[] = {
    numRow(0, C(ssh | sshSrv), same(RW, R), 0, SESS, 2, 2),
    numRow(0, C(ssl | sslSrv), same(RW, R), 0, SESS, 1, 3),
    numRow(0, C(ocsp | ocspSrv), same(RW, R), 0, SESS, 1, 2), END_ROW};

constexpr AttributeAcl subACL_SessinfoSubprotocol[] = {
    numRangesRow(0, C(ssl), same(RW, R), 0, SESS, allowedSubprotocolSubranges),
    numRangesRow(0, C(sslSrv), same(RW, R), 0, SESS, allowedSubprotocolSubranges), END_ROW};

// Each client subtype takes its own kind of request. cmp is the widest, accepting p10, crmf or
// revreq, while scep accepts p10 alone.
constexpr AttributeAcl subACL_SessinfoRequest[] = {
    objRow(0, C(rtcs), same(WD, WD), 0, SESS, &objectCertSessionRTCSRequest),
    objRow(0, C(ocsp), same(WD, WD), 0, SESS, &objectCertSessionOCSPRequest),
    objRow(0, C(cmp), same(WD, WD), 0, SESS, &objectCertSessionCMPRequest),
    objRow(0, C(scep), same(WD, WD), 0, SESS, &objectCertSessionPKCS10Request), END_ROW};

// Most subtypes offer a response only in high state, but sslSrv can be read in low state as well,
// which is why the outer row has R in both. tsp delivers a de-enveloping object instead of a
// certificate object.
constexpr AttributeAcl subACL_SessinfoResponse[] = {
    objRow(0, C(rtcs), same(NONE, R), 0, SESS, &objectCertRTCSResponse),
    objRow(0, C(ocsp), same(NONE, R), 0, SESS, &objectCertOCSPResponse),
    objRow(0, C(sslSrv), same(R, R), 0, SESS, &objectCertificate),
    objRow(0, C(ssl | cmp | cmpSrv | scep | scepSrv), same(NONE, R), 0, SESS, &objectCertificate),
    objRow(0, C(tsp), same(NONE, R), 0, SESS, &objectDeenvelope),
    END_ROW};

// scep can read the certificate back in high state; cmp can't, as its second argument is NONE.
constexpr AttributeAcl subACL_SessinfoCACertificate[] = {
    objRow(0, C(scep), same(W, R), 0, SESS, &objectCertificate),
    objRow(0, C(cmp), same(W, NONE), 0, SESS, &objectCertificate), END_ROW};

// Clients choose the type from 1 to 5, and servers can only read it, once in high state.
constexpr AttributeAcl subACL_SessinfoRequesttype[] = {
    numRow(0, C(cmp | scep), same(RW, RW), 0, SESS, 1, 5),
    numRow(0, C(cmpSrv | scepSrv), same(NONE, R), 0, SESS, 1, 5), END_ROW};

// The inner and outer rows both grant nothing, so the range list has no effect until rights are
// given at both levels.
constexpr AttributeAcl subACL_SessinfoSSHChannel[] = {
    numRangesRow(0, C(ssh), same(NONE, NONE), 0, SESS, allowedSSHChannelSubranges),
    numRangesRow(0, C(sshSrv), same(NONE, NONE), 0, SESS, allowedSSHChannelSubranges), END_ROW};

// Two rows are needed because the minimum length differs: 4 for ssh, 7 for sshSrv.
constexpr AttributeAcl subACL_SessinfoSSHChannelType[] = {
    strRow(0, C(ssh), same(NONE, NONE), 0, SESS, 4, 64),
    strRow(0, C(sshSrv), same(NONE, NONE), 0, SESS, 7, 64), END_ROW};

constexpr AttributeAcl subACL_SessinfoSSHChannelArg1[] = {
    strRow(0, C(ssh), same(NONE, NONE), 0, SESS, 4, 64),
    strRow(0, C(sshSrv), same(NONE, NONE), 0, SESS, 4, 64), END_ROW};

// Order is fixed by number, as the lookup reads index attribute - 6001: 6028 comes from index 27.
// Rows without a sub-table hold for all the subtypes they name. The channel rows and the client
// session row have no rights but keep their places. The active attribute is the one row flagged
// TRIG. Most settings are writable in low state and at most readable in high state, so rows that
// keep W in the second argument, such as the request, are the deliberate exceptions.
constexpr AttributeAcl sessionACL[] = {
    specialRow(QUIL_ATTR_SESS_ACTIVE, C(ST_SESS_ANY), same(RW, RW), TRIG, SESS,
               subACL_SessinfoActive),
    boolRow(QUIL_ATTR_SESS_CONNECTIONACTIVE, C(ST_SESS_ANY), same(R, R), 0, SESS),
    specialRow(QUIL_ATTR_SESS_USERNAME, C(ssh | sshSrv | ssl | sslSrv | cmp | cmpSrv | scep),
               same(RWD, RWD), 0, SESS, subACL_SessinfoUsername),
    specialRow(QUIL_ATTR_SESS_PASSWORD, C(ssh | sshSrv | ssl | sslSrv | cmp | scep), same(RWD, RWD),
               0, SESS, subACL_SessinfoPassword),
    specialRow(
        QUIL_ATTR_SESS_PRIVATEKEY,
        C(ssh | sshSrv | ssl | sslSrv | rtcsSrv | ocspSrv | tspSrv | cmp | cmpSrv | scep | scepSrv),
        same(W, W), 0, SESS, subACL_SessinfoPrivatekey),
    specialRow(QUIL_ATTR_SESS_KEYSET,
               C(sshSrv | sslSrv | rtcsSrv | ocspSrv | cmpSrv | scepSrv | certstoreSrv),
               same(W, NONE), 0, SESS, subACL_SessinfoKeyset),
    numValuesRow(QUIL_ATTR_SESS_AUTHRESPONSE, C(sshSrv | ssl | sslSrv), same(RW, RW), 0, SESS,
                 allowedAuthResponses),
    strRow(QUIL_ATTR_SESS_SERVER_NAME, C(ST_SESS_ANY), same(RWD, R), 0, SESS, 2, 255),
    numRow(QUIL_ATTR_SESS_SERVER_PORT, C(ST_SESS_ANY), same(RWD, R), 0, SESS, 21, 49151),
    specialRow(QUIL_ATTR_SESS_SERVER_FINGERPRINT, C(ssh | sshSrv | ssl | scep | cmp), same(RW, R),
               0, SESS, subACL_SessinfoFingerprint),
    strRow(QUIL_ATTR_SESS_CLIENT_NAME,
           C(sshSrv | sslSrv | rtcsSrv | ocspSrv | tspSrv | cmpSrv | scepSrv | certstoreSrv),
           same(NONE, R), 0, SESS, 2, 255),
    numRow(QUIL_ATTR_SESS_CLIENT_PORT,
           C(sshSrv | sslSrv | rtcsSrv | ocspSrv | tspSrv | cmpSrv | scepSrv | certstoreSrv),
           same(NONE, R), 0, SESS, 21, 49151),
    objRow(QUIL_ATTR_SESS_CLIENTSESSION,
           C(rtcs | rtcsSrv | ocsp | ocspSrv | tsp | tspSrv | cmp | cmpSrv | scep | scepSrv),
           same(NONE, NONE), 0, SESS, &objectSessionDataClient),
    numAnyRow(QUIL_ATTR_SESS_NETWORKSOCKET, C(ST_SESS_ANY), same(W, NONE), 0, SESS),
    specialRow(QUIL_ATTR_SESS_VERSION, C(ssh | sshSrv | ssl | sslSrv | ocsp | ocspSrv), same(RW, R),
               0, SESS, subACL_SessinfoVersion),
    specialRow(QUIL_ATTR_SESS_REQUEST, C(rtcs | ocsp | cmp | scep), same(WD, WD), 0, SESS,
               subACL_SessinfoRequest),
    specialRow(QUIL_ATTR_SESS_RESPONSE,
               C(ssl | sslSrv | rtcs | ocsp | tsp | cmp | cmpSrv | scep | scepSrv), same(R, R), 0,
               SESS, subACL_SessinfoResponse),
    specialRow(QUIL_ATTR_SESS_CACERTIFICATE, C(cmp | scep), same(W, R), 0, SESS,
               subACL_SessinfoCACertificate),
    specialRow(QUIL_ATTR_SESS_REQUESTTYPE, C(cmp | cmpSrv | scep | scepSrv), same(RW, RW), 0, SESS,
               subACL_SessinfoRequesttype),
    objRow(QUIL_ATTR_SESS_PRIVKEYSET, C(cmp), same(W, NONE), 0, SESS, &objectKeysetPrivate),
    specialRow(QUIL_ATTR_SESS_SSH_CHANNEL, C(ssh | sshSrv), same(NONE, NONE), 0, SESS,
               subACL_SessinfoSSHChannel),
    specialRow(QUIL_ATTR_SESS_SSH_CHANNEL_TYPE, C(ssh | sshSrv), same(NONE, NONE), 0, SESS,
               subACL_SessinfoSSHChannelType),
    specialRow(QUIL_ATTR_SESS_SSH_CHANNEL_ARG1, C(ssh | sshSrv), same(NONE, NONE), 0, SESS,
               subACL_SessinfoSSHChannelArg1),
    strRow(QUIL_ATTR_SESS_SSH_CHANNEL_ARG2, C(ssh | sshSrv), same(NONE, NONE), 0, SESS, 5, 64),
    boolRow(QUIL_ATTR_SESS_SSH_CHANNEL_ACTIVE, C(ssh | sshSrv), same(NONE, NONE), 0, SESS),
    numRow(QUIL_ATTR_SESS_TLS_OPTIONS, C(ssl | sslSrv), same(RW, R), 0, SESS, 0, 127),
    specialRow(QUIL_ATTR_SESS_SUBPROTOCOL, C(ssl | sslSrv), same(RW, R), 0, SESS,
               subACL_SessinfoSubprotocol),
    strRow(QUIL_ATTR_SESS_TLS_STRING_6028, C(ssl | sslSrv), same(RW, R), 0, SESS, 3, 64),
    strRow(QUIL_ATTR_SESS_TLS_STRING_6029, C(ssl), same(NONE, R), 0, SESS, 8, 64),
    strRow(QUIL_ATTR_SESS_TLS_STRING_6030, C(ssl), same(NONE, R), 0, SESS, 8, 64),
    objRow(QUIL_ATTR_SESS_TSP_MSGIMPRINT, C(tsp), same(WD, WD), 0, SESS, &objectCtxHash),
};
// 6031 - 6001 + 1 = 31 rows; a new attribute at the end also needs this bound and the table's last
// number moved.
static_assert(std::size(sessionACL) == QUIL_ATTR_SESS_TSP_MSGIMPRINT - QUIL_ATTR_SESS_ACTIVE + 1);
// Catches rows in the wrong order, which the count can't see. Sub-tables aren't covered, as their
// rows all carry 0.
static_assert(rowsNumbered(sessionACL, QUIL_ATTR_SESS_ACTIVE));

// The first two masks are 0 because no row here names anything but sessions. The two numbers are
// the inclusive range the lookup tests against.
constexpr AttributeTable sessionACLTable{
    QUIL_ATTR_SESS_ACTIVE, QUIL_ATTR_SESS_TSP_MSGIMPRINT, sessionACL, 0, 0, ST_SESS_ANY,
    TABLE_RULE_NONE};
// Evaluated while compiling, so an inconsistent table stops the build before the same check runs
// in initAttributeACL.
static_assert(tableConsistent(sessionACLTable));

}  // namespace

// Gives the lookup access to a table that is local to its source file; the constant lives for the
// whole program.
const AttributeTable* getSessionACL() noexcept { return &sessionACLTable; }

}  // namespace qv
