// Plug-and-play enrolment over CMP: a user name, a password and a key store become trust anchors,
// a signature key and an encryption key with their certificates. Private to sessions/.
#pragma once

#include <cstdint>

#include "sessions/session.h"

namespace qv {

// The two keys of a run, with what each one is labelled, allowed and certified for.
inline constexpr int32_t PNP_KEY_ENCRYPTION = 1;
inline constexpr int32_t PNP_KEY_SIGNATURE = 2;

struct PnpKeyInfo {
  const char* label;
  int32_t labelLength;
  int32_t actionPerms;  // QUIL_IATTR_ACTIONPERMS
  int32_t keyUsage;     // QUIL_ATTR_EXT_KEYUSAGE requested
};

// The row for a key kind, nullptr for anything else.
[[nodiscard]] const PnpKeyInfo* pnpKeyInfo(int32_t keyKind) noexcept;

// The whole run, on the session's transact slot (the plain CMP transaction while it runs).
[[nodiscard]] int32_t pnpPkiSession(SessionInfo* sessionInfo) noexcept;

// ---- Keys and the store ------------------------------------------------------------------------

// TRUE when the store holds a key (public, then private) with the kind's label.
[[nodiscard]] bool isNamedObjectPresent(int32_t store, int32_t keyKind) noexcept;
// A new key of the owner's default algorithm in the device (-1: the system device).
// QUIL_STATUS_SPECIAL: no encryption key is wanted beside the signature key.
[[nodiscard]] int32_t generateKey(int32_t* key, int32_t owner, int32_t device,
                                  int32_t keyKind) noexcept;
// A CRMF request for the key, signed with it; the certificate (or -1) gives the subject.
[[nodiscard]] int32_t createCertRequest(int32_t* request, int32_t key, int32_t certificate,
                                        int32_t keyKind) noexcept;
// A keyset takes the key under the password, then its certificate; a device only the certificate.
[[nodiscard]] int32_t updateKeys(int32_t store, bool storeIsDevice, int32_t key,
                                 int32_t certificate, const void* password,
                                 int32_t passwordLength) noexcept;
// The trusted issuers above the key's certificate, into the store.
void updateTrustedCerts(int32_t owner, int32_t store, int32_t key) noexcept;
// Releases the key and deletes it by the kind's label from its device; a keyset store loses
// what was stored under the label too.
void cleanupObject(int32_t* key, int32_t keyKind, int32_t keysetStore) noexcept;

}  // namespace qv
