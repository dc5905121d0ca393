// The kernel test's certificate walk: boolean, time and string rows, a GeneralName selection and
// the attribute-group cursor of a fresh certificate, with known outcomes.
#include <iterator>

#include "core/kernel/kernel.h"
#include "core/kernel/selftest_walk.h"

namespace qv {
namespace {

// Creates a certificate through the system device, sends it a fixed list of requests and compares
// each outcome with the one in the table. All steps act on the same object, so each relies on the
// state left by those before it and their order matters. Any failure, from creation to release, is
// reported as QUIL_ERROR_INTERNAL.
constexpr int32_t SET = WALK_SET, SETS = WALK_SET_STRING, SETT = WALK_SET_TIME, GET = WALK_GET,
                  DEL = WALK_DELETE, SEL = WALK_SELECT;
constexpr bool INT = false;
// In the group cursor rows ARG_NUM marks a value outside the allowed ranges, while NOTFOUND marks
// one that is in range but names a group this fresh certificate doesn't have.
constexpr int32_t ARG_STR = QUIL_ARGERROR_STR1, ARG_NUM = QUIL_ARGERROR_NUM1,
                  NOTFOUND = QUIL_ERROR_NOTFOUND;
constexpr int32_t SUBJECT_ALTNAME = 2270;

// Most rows sit on either side of a limit. Any nonzero boolean, even 10000 or -1, reads back as
// WALK_TRUE_VALUE. Times are accepted from 1726444801 to 2081375999 and refused one second beyond
// either end. Address lengths 4 and 16 pass, while 3, 5, 15 and 17 fail. Group cursor values pass
// the range check from -203 to -200 and from 2200 to 2385. Accepted times and addresses are
// deleted before the next try, and the subject name is selected again after each address is
// deleted.
constexpr WalkStep certificateWalk[] = {
    {SET, INT, QUIL_ATTR_CERT_SELFSIGNED, 0, QUIL_OK},
    {GET, INT, QUIL_ATTR_CERT_SELFSIGNED, 0, QUIL_OK},
    {SET, INT, QUIL_ATTR_CERT_SELFSIGNED, 1, QUIL_OK},
    {GET, INT, QUIL_ATTR_CERT_SELFSIGNED, WALK_TRUE_VALUE, QUIL_OK},
    {SET, INT, QUIL_ATTR_CERT_SELFSIGNED, 10000, QUIL_OK},
    {GET, INT, QUIL_ATTR_CERT_SELFSIGNED, WALK_TRUE_VALUE, QUIL_OK},
    {SET, INT, QUIL_ATTR_CERT_SELFSIGNED, -1, QUIL_OK},
    {GET, INT, QUIL_ATTR_CERT_SELFSIGNED, WALK_TRUE_VALUE, QUIL_OK},
    {SETT, INT, QUIL_ATTR_CERT_VALIDFROM, 10, ARG_STR},
    {SETT, INT, QUIL_ATTR_CERT_VALIDFROM, 1726444800, ARG_STR},
    {SETT, INT, QUIL_ATTR_CERT_VALIDFROM, 1726444801, QUIL_OK},
    {DEL, INT, QUIL_ATTR_CERT_VALIDFROM, 0, 0},
    {SETT, INT, QUIL_ATTR_CERT_VALIDFROM, 1879048192, QUIL_OK},
    {DEL, INT, QUIL_ATTR_CERT_VALIDFROM, 0, 0},
    {SETT, INT, QUIL_ATTR_CERT_VALIDFROM, 2081375999, QUIL_OK},
    {DEL, INT, QUIL_ATTR_CERT_VALIDFROM, 0, 0},
    {SETT, INT, QUIL_ATTR_CERT_VALIDFROM, 2081376000, ARG_STR},
    {DEL, INT, QUIL_ATTR_CERT_VALIDFROM, 0, 0},
    {SETT, INT, QUIL_ATTR_CERT_VALIDFROM, 0x7DF07A80, ARG_STR},
    {SEL, INT, QUIL_ATTR_GEN_CURRENT, SUBJECT_ALTNAME, 0},
    {SETS, INT, QUIL_ATTR_DN_IPADDRESS, 3, ARG_NUM},
    {SETS, INT, QUIL_ATTR_DN_IPADDRESS, 4, QUIL_OK},
    {DEL, INT, QUIL_ATTR_DN_IPADDRESS, 0, 0},
    {SEL, INT, QUIL_ATTR_GEN_CURRENT, SUBJECT_ALTNAME, 0},
    {SETS, INT, QUIL_ATTR_DN_IPADDRESS, 5, ARG_NUM},
    {SETS, INT, QUIL_ATTR_DN_IPADDRESS, 15, ARG_NUM},
    {SETS, INT, QUIL_ATTR_DN_IPADDRESS, 16, QUIL_OK},
    {DEL, INT, QUIL_ATTR_DN_IPADDRESS, 0, 0},
    {SEL, INT, QUIL_ATTR_GEN_CURRENT, SUBJECT_ALTNAME, 0},
    {SETS, INT, QUIL_ATTR_DN_IPADDRESS, 17, ARG_NUM},
    {SET, INT, QUIL_ATTR_GEN_CURRENT_GROUP, -199, ARG_NUM},
    {SET, INT, QUIL_ATTR_GEN_CURRENT_GROUP, -200, NOTFOUND},
    {SET, INT, QUIL_ATTR_GEN_CURRENT_GROUP, -203, NOTFOUND},
    {SET, INT, QUIL_ATTR_GEN_CURRENT_GROUP, -204, ARG_NUM},
    {SET, INT, QUIL_ATTR_GEN_CURRENT_GROUP, 2199, ARG_NUM},
    {SET, INT, QUIL_ATTR_GEN_CURRENT_GROUP, 2200, NOTFOUND},
    {SET, INT, QUIL_ATTR_GEN_CURRENT_GROUP, 2385, NOTFOUND},
    {SET, INT, QUIL_ATTR_GEN_CURRENT_GROUP, 2386, ARG_NUM},
};

}  // namespace

int32_t testKernelCertificate() noexcept {
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, QUIL_CERTTYPE_CERTIFICATE);
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                                   &createInfo, OBJTYPE_CERTIFICATE);
  if (statusError(status)) return QUIL_ERROR_INTERNAL;
  const int32_t certificate = createInfo.objectHandle;
  // Starts as false because the object is created by an internal message. The walk gets its
  // address, and the failure path hands the result to releaseWalkObject.
  bool isExternal = false;
  // A handle outside 2 to 1023 fails the test even though creation reported success, and a release
  // is still attempted.
  if (certificate < 2 || certificate > 1023) {
    releaseWalkObject(certificate, isExternal);
    return QUIL_ERROR_INTERNAL;
  }
  status = runWalk(certificate, certificateWalk,
                   static_cast<int32_t>(std::size(certificateWalk)), &isExternal);
  if (statusError(status)) {
    releaseWalkObject(certificate, isExternal);
    return QUIL_ERROR_INTERNAL;
  }
  // No row of this walk makes the certificate external, so its reference is dropped with an
  // internal message.
  status = krnlSendMessage(certificate, internalMessage(MSG_DEC_REFCOUNT), nullptr, 0);
  return status == QUIL_OK ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

}  // namespace qv
