// Certificates on a PKCS #11 token: finding them by the library's key-ID types, turning them
// into certificate objects (alone or with their issuers from the same token), the enumeration
// the chain import walks, and writing and deleting token objects.
#pragma once

#include <cstdint>

#include "devices/pkcs11.h"

namespace qv {

// The forms a certificate search gives back.
inline constexpr int32_t CERTFORM_WITH_CONTEXT = 1;  // a certificate object with its key context
inline constexpr int32_t CERTFORM_DATA_ONLY = 2;     // a data-only certificate object
inline constexpr int32_t CERTFORM_TOKEN_HANDLE = 3;  // the token object only

// Key-ID type 0 of matchID: the subject DN equals the ID (an encoded DN).
inline constexpr int32_t CERT_MATCH_SUBJECT = 0;
// The most certificates the one-by-one walk looks at.
inline constexpr int32_t PKCS11_CERT_WALK_MAX = 256;

[[nodiscard]] int32_t instantiateCert(const Pkcs11Info* info, CK_OBJECT_HANDLE object,
                                      int32_t* certificate, bool withContext) noexcept;
// The certificate with its issuers on this token, through the chain import; a certificate whose
// CKA_ID can't be read or is over 1024 bytes comes alone.
[[nodiscard]] int32_t getCertChain(const Pkcs11Info* info, int32_t deviceHandle,
                                   CK_OBJECT_HANDLE object, int32_t* certificate,
                                   bool withContext) noexcept;
[[nodiscard]] int32_t matchID(int32_t certificate, int32_t keyIDtype, const void* keyID,
                              int32_t keyIDlength) noexcept;
// The certificates one by one; exactly one of certificate and object is given.
[[nodiscard]] int32_t searchDeviceObjects(const Pkcs11Info* info, int32_t* certificate,
                                          CK_OBJECT_HANDLE* object, int32_t keyIDtype,
                                          const void* keyID, int32_t keyIDlength) noexcept;
[[nodiscard]] int32_t findCertFromTemplate(const Pkcs11Info* info, int32_t deviceHandle,
                                           CK_ATTRIBUTE* certTemplate, int32_t count,
                                           int32_t* certificate, CK_OBJECT_HANDLE* object,
                                           int32_t form) noexcept;
[[nodiscard]] int32_t findCertFromID(const Pkcs11Info* info, int32_t deviceHandle,
                                     const void* id, int32_t idLength, int32_t* certificate,
                                     CK_OBJECT_HANDLE* object, int32_t form) noexcept;
// The token handle when object is given, else a certificate object with its context.
[[nodiscard]] int32_t findCert(const Pkcs11Info* info, int32_t deviceHandle, int32_t keyIDtype,
                               const void* keyID, int32_t keyIDlength, int32_t* certificate,
                               CK_OBJECT_HANDLE* object) noexcept;

// The device slots of MSG_KEY_GET_FIRST_CERT and MSG_KEY_GET_NEXT_CERT.
[[nodiscard]] int32_t pkcs11GetFirstCert(DeviceInfo* device, int32_t* certificate, int32_t* state,
                                         int32_t keyIDtype, const void* keyID,
                                         int32_t keyIDlength, int32_t itemType,
                                         int32_t flags) noexcept;
[[nodiscard]] int32_t pkcs11GetNextCert(DeviceInfo* device, int32_t* certificate, int32_t* state,
                                        int32_t flags) noexcept;

// The device slots of MSG_KEY_SET_KEY and MSG_KEY_DELETE_KEY.
[[nodiscard]] int32_t pkcs11SetCert(DeviceInfo* device, int32_t objectHandle) noexcept;
[[nodiscard]] int32_t pkcs11DeleteItem(DeviceInfo* device, int32_t itemType, int32_t keyIDtype,
                                       const void* keyID, int32_t keyIDlength) noexcept;
// Writes the certificates of the chain from the current one on that the token lacks.
[[nodiscard]] int32_t updateCertChain(const Pkcs11Info* info, int32_t certificate) noexcept;
// A time as the eight characters YYYYMMDD; eight zero bytes when it can't be written.
void convertDate(CK_DATE* date, int64_t timeValue) noexcept;

}  // namespace qv
