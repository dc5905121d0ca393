// The user object's side of the trusted certificates.
#pragma once

#include <cstdint>

#include "core/user/user_object.h"

namespace qv {

// MSG_USER_TRUST_MGMT: data is the certificate handle, for GETISSUER also the answer.
[[nodiscard]] int32_t manageUserTrust(UserRecord* user, int32_t* certHandle,
                                      int32_t action) noexcept;
// QUIL_IATTR_TRUSTEDCERT read: a new collection of every trusted certificate.
[[nodiscard]] int32_t getTrustedCertsCollection(UserRecord* user, int32_t* value) noexcept;
// QUIL_IATTR_TRUSTEDCERTS_TOKEYSET: QUIL_UNUSED asks whether any is trusted.
[[nodiscard]] int32_t setTrustedCertsToKeyset(UserRecord* user, int32_t keyset) noexcept;
// QUIL_IATTR_TRUSTEDCERT write: every certificate of the object, duplicates skipped.
[[nodiscard]] int32_t setTrustedCertAttribute(UserRecord* user, int32_t certHandle) noexcept;

}  // namespace qv
