// The device module as the rest of the library sees it: the mechanism numbers that the mechanism
// messages carry, and the system device's label. Its start-up hook,
// deviceManagementFunction, is declared with the other hooks in core/kernel/kernel.h: the kernel
// calls it with MANAGEMENT_ACTION_PRE_INIT (opens the system device as handle 0), INIT
// (binds token drivers, possibly on the bind thread), PRE_SHUTDOWN and SHUTDOWN.
#pragma once

#include <cstdint>

#include "core/common.h"

namespace qv {

// Mechanism numbers (the value of the mechanism messages); 9 is unassigned.
enum MechanismType : int32_t {
  MECHANISM_NONE = 0,
  MECHANISM_ENC_PKCS1 = 1,
  MECHANISM_ENC_PKCS1_PGP = 2,
  MECHANISM_ENC_PKCS1_RAW = 3,
  MECHANISM_ENC_PGP_KEK = 4,
  MECHANISM_ENC_CMS = 5,
  MECHANISM_SIG_PKCS1 = 6,
  MECHANISM_SIG_SSL = 7,
  MECHANISM_DERIVE_PBKDF2 = 8,
  MECHANISM_DERIVE_SSL = 10,
  MECHANISM_DERIVE_TLS = 11,
  MECHANISM_DERIVE_TLS12 = 12,
  MECHANISM_DERIVE_CMP = 13,
  MECHANISM_DERIVE_PGP = 14,
  MECHANISM_PRIVATEKEYWRAP = 15,
  MECHANISM_PRIVATEKEYWRAP_PKCS8 = 16,
  MECHANISM_PRIVATEKEYWRAP_PGP2 = 17,
  MECHANISM_PRIVATEKEYWRAP_OPENPGP_OLD = 18,
  MECHANISM_PRIVATEKEYWRAP_OPENPGP = 19,
  MECHANISM_SELFTEST_ENC = 20,
  MECHANISM_SELFTEST_SIGN = 21,
  MECHANISM_SELFTEST_DERIVE = 22,
  MECHANISM_SELFTEST_KDF = 23,
  MECHANISM_LAST = 24
};

// The label the system device reports.
inline constexpr char SYSTEM_DEVICE_LABEL[] = "quilvane system device";
inline constexpr int32_t SYSTEM_DEVICE_LABEL_LENGTH = 22;
static_assert(sizeof(SYSTEM_DEVICE_LABEL) - 1 == SYSTEM_DEVICE_LABEL_LENGTH);

}  // namespace qv
