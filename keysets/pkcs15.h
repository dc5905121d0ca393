// PKCS #15 key files: the in-memory table of eight entries, the file format shared by the reader
// and the writer, and the functions that the read and write slots build on. Private to keysets/.
#pragma once

#include <cstdint>

#include "core/common.h"
#include "core/errors/error_info.h"
#include "encodings/asn1.h"
#include "keysets/keyset.h"

namespace qv {

inline constexpr int32_t MAX_PKCS15_OBJECTS = 8;
inline constexpr int32_t PKCS15_LABEL_SIZE = 64;
inline constexpr int32_t PKCS15_ID_SIZE = 64;
inline constexpr int32_t PKCS15_HASH_SIZE = 20;
inline constexpr int32_t PKCS15_PGPID_SIZE = 8;
inline constexpr int32_t MAX_PKCS15_COLLECTION = MAX_INTLENGTH_SHORT;  // objects of one collection
// Times up to this one count as not set.
inline constexpr int64_t PKCS15_TIME_UNSET = 1726444800;

enum Pkcs15EntryType : int32_t {
  P15_ENTRY_FREE = 0,
  P15_ENTRY_KEY = 1,
  P15_ENTRY_CERT = 2,
  P15_ENTRY_SECRETKEY = 3,
  P15_ENTRY_DATA = 4,
  P15_ENTRY_UNRECOGNISED = 5,
};

enum Pkcs15ObjectClass : int32_t {
  P15_CLASS_NONE = 0,
  P15_CLASS_PUBKEY = 1,
  P15_CLASS_PRIVKEY = 2,
  P15_CLASS_CERT = 3,
  P15_CLASS_SECRETKEY = 4,
  P15_CLASS_DATA = 5,
  P15_CLASS_UNRECOGNISED = 6,
};

// Usage bits (bit n of the BIT STRING as 1 << n).
inline constexpr int32_t P15_USAGE_ENCRYPT = 0x01;
inline constexpr int32_t P15_USAGE_DECRYPT = 0x02;
inline constexpr int32_t P15_USAGE_SIGN = 0x04;
inline constexpr int32_t P15_USAGE_SIGNRECOVER = 0x08;
inline constexpr int32_t P15_USAGE_WRAP = 0x10;
inline constexpr int32_t P15_USAGE_UNWRAP = 0x20;
inline constexpr int32_t P15_USAGE_VERIFY = 0x40;
inline constexpr int32_t P15_USAGE_VERIFYRECOVER = 0x80;
inline constexpr int32_t P15_USAGE_DERIVE = 0x100;
inline constexpr int32_t P15_USAGE_NONREP = 0x200;
inline constexpr int32_t P15_USAGE_MAX = 0x3FF;
inline constexpr int32_t P15_ENCR_USAGE = 0x33;
inline constexpr int32_t P15_SIGN_USAGE = 0x2CC;
// Private-only usages a public-key object never carries.
inline constexpr int32_t P15_PRIVATE_ONLY_USAGE = 0x2E;
// Access flags: sensitive, alwaysSensitive, neverExtractable / extractable.
inline constexpr int32_t P15_ACCESS_PRIVATE = 13;
inline constexpr int32_t P15_ACCESS_PUBLIC = 2;

// Collection tags of the file.
inline constexpr int32_t P15_COLLECTION_PRIVKEY = 0;
inline constexpr int32_t P15_COLLECTION_PUBKEY = 1;
inline constexpr int32_t P15_COLLECTION_CERT = 4;
inline constexpr int32_t P15_COLLECTION_DATA = 7;

// Key-identifier kinds.
inline constexpr int32_t P15_KEYID_ISSUERANDSERIALNUMBER = 1;
inline constexpr int32_t P15_KEYID_SUBJECTKEYID = 2;
inline constexpr int32_t P15_KEYID_ISSUERANDSERIALNUMBERHASH = 3;
inline constexpr int32_t P15_KEYID_ISSUERNAMEHASH = 6;
inline constexpr int32_t P15_KEYID_SUBJECTNAMEHASH = 7;
inline constexpr int32_t P15_KEYID_PGP2 = 8;
inline constexpr int32_t P15_KEYID_OPENPGP = 9;
inline constexpr int32_t P15_MAX_KEYIDS = 31;

// Content types and the library's own data-object arc.
inline constexpr uint8_t OID_PKCS15_CONTENTTYPE[] = {0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86,
                                                     0xF7, 0x0D, 0x01, 0x0F, 0x03, 0x01};
inline constexpr uint8_t OID_CMS_AUTHDATA[] = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                               0x0D, 0x01, 0x09, 0x10, 0x01, 0x02};
inline constexpr uint8_t OID_QUIL_DATAOBJECT[] = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01,
                                                  0x81, 0xFD, 0x59, 0x04, 0x01};
inline constexpr uint8_t OID_QUIL_CONFIGDATA[] = {0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01,
                                                  0x81, 0xFD, 0x59, 0x04, 0x01, 0x01};
inline constexpr uint8_t OID_QUIL_USERINDEX[] = {0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01,
                                                 0x81, 0xFD, 0x59, 0x04, 0x01, 0x02};
inline constexpr uint8_t OID_QUIL_USERINFO[] = {0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01,
                                                0x81, 0xFD, 0x59, 0x04, 0x01, 0x03};

// keyFileOIDinfo's selections.
inline constexpr int32_t KEYFILE_PKCS15 = 0;
inline constexpr int32_t KEYFILE_AUTHDATA = 1;
inline constexpr int32_t KEYFILE_OIDINFO_SIZE = 3;
extern const OidInfo keyFileOIDinfo[KEYFILE_OIDINFO_SIZE];

// One PKCS #15 iD's private key, public key and certificate, or one data object.
struct Pkcs15Info {
  Pkcs15EntryType type;
  int32_t index;
  uint8_t label[PKCS15_LABEL_SIZE];
  int32_t labelLength;
  uint8_t iD[PKCS15_ID_SIZE];
  int32_t iDlength;
  uint8_t keyID[PKCS15_ID_SIZE];
  int32_t keyIDlength;
  uint8_t iAndSID[PKCS15_HASH_SIZE];
  int32_t iAndSIDlength;
  uint8_t subjectNameID[PKCS15_HASH_SIZE];
  int32_t subjectNameIDlength;
  uint8_t issuerNameID[PKCS15_HASH_SIZE];
  int32_t issuerNameIDlength;
  uint8_t pgp2KeyID[PKCS15_PGPID_SIZE];
  int32_t pgp2KeyIDlength;
  uint8_t openPGPKeyID[PKCS15_PGPID_SIZE];
  int32_t openPGPKeyIDlength;
  uint8_t* pubKeyData;
  int32_t pubKeyDataSize, pubKeyOffset;
  uint8_t* privKeyData;
  int32_t privKeyDataSize, privKeyOffset;
  uint8_t* certData;
  int32_t certDataSize, certOffset;
  int32_t pubKeyUsage, privKeyUsage;
  int32_t trustedUsage;
  int32_t implicitTrust;  // TRUE_WORD / FALSE_WORD
  int64_t validFrom, validTo;
  int32_t dataType;       // QUIL_IATTR_CONFIGDATA / _USERINDEX / _USERINFO or 0
  uint8_t* dataData;
  int32_t dataDataSize, dataOffset;
};

// ---- The table ---------------------------------------------------------------------------------

// Wipes and frees the entry's buffers and clears it to a free entry.
void pkcs15freeEntry(Pkcs15Info* entry) noexcept;
void pkcs15Free(Pkcs15Info* table, int32_t noEntries) noexcept;
[[nodiscard]] Pkcs15Info* pkcs15Table(KeysetInfo* keysetInfo) noexcept;
// Whether an occupied entry's fields are all within their bounds.
[[nodiscard]] bool isConsistentEntry(const Pkcs15Info* entry) noexcept;
// keyIDtype 0 searches by iD. isWildcard: the keyset's only private key, keyID absent.
[[nodiscard]] Pkcs15Info* findEntry(Pkcs15Info* table, int32_t noEntries, int32_t keyIDtype,
                                    const void* keyID, int32_t keyIDlength,
                                    int32_t requestedUsage, bool isWildcard) noexcept;
[[nodiscard]] Pkcs15Info* findFreeEntry(Pkcs15Info* table, int32_t noEntries,
                                        int32_t* index) noexcept;
// SHA-1 of a certificate's subject, issuer, issuerAndSerialNumber or SubjectPublicKeyInfo.
[[nodiscard]] int32_t getCertID(int32_t certHandle, int32_t attribute, void* buffer,
                                int32_t bufferMaxLength, int32_t* bufferLength) noexcept;
[[nodiscard]] int32_t getValidityInfo(Pkcs15Info* entry, int32_t certHandle) noexcept;
// "[none]", any case: the wildcard key ID.
[[nodiscard]] bool isWildcardKeyID(const void* keyID, int32_t keyIDlength) noexcept;

// ---- Reading -----------------------------------------------------------------------------------

// Reads the header and leaves the stream at the objects; *endPos is the content's end,
// *isAuthData tells that the content came inside an AuthData wrapper.
[[nodiscard]] int32_t readPkcs15Header(Stream* stream, int32_t* endPos, bool* isAuthData,
                                       ErrorInfo* errorInfo) noexcept;
[[nodiscard]] int32_t readPkcs15Keyset(Stream* stream, Pkcs15Info* table, int32_t noEntries,
                                       int32_t endPos, ErrorInfo* errorInfo) noexcept;
// QUIL_STATUS_SPECIAL for an object of unrecognised kind.
[[nodiscard]] int32_t readObjectAttributes(Stream* stream, Pkcs15Info* attributes,
                                           Pkcs15ObjectClass objectClass,
                                           ErrorInfo* errorInfo) noexcept;
// Skips to end within the current object; being past it already is bad data.
[[nodiscard]] int32_t skipToPosition(Stream* stream, int32_t end) noexcept;
[[nodiscard]] int32_t readKeyIdentifiers(Stream* stream, Pkcs15Info* attributes,
                                         int32_t endPos) noexcept;

// ---- Sizing and writing ------------------------------------------------------------------------

// What the flush will write. Every store sizes its change with the same function first.
struct Pkcs15Sizes {
  int32_t collection[4];  // private keys, public keys, certificates, data objects
  int32_t content;        // the objects SEQUENCE's content
  int32_t total;          // the whole file
};
inline constexpr int32_t P15_SIZE_PRIVKEY = 0, P15_SIZE_PUBKEY = 1, P15_SIZE_CERT = 2,
                         P15_SIZE_DATA = 3;
// Sizes the file the table would give, with table[replaceIndex] taken as *replacement when one is
// given. QUIL_STATUS_SPECIAL: nothing to write; QUIL_ERROR_OVERFLOW: a collection or payload past
// its limit; QUIL_ERROR_PERMISSION: an entry the writer can't write back.
[[nodiscard]] int32_t pkcs15SizeTable(const Pkcs15Info* table, int32_t noEntries,
                                      const Pkcs15Info* replacement, int32_t replaceIndex,
                                      Pkcs15Sizes* sizes) noexcept;
// The encoded size of a data entry's object, or an error.
[[nodiscard]] int32_t sizeofDataObject(const Pkcs15Info* entry) noexcept;
// A data entry's payload: the bytes set, or those of the stored object from its offset on.
[[nodiscard]] int32_t getDataPayload(const Pkcs15Info* entry, const uint8_t** payload,
                                     int32_t* payloadLength) noexcept;
[[nodiscard]] int32_t writeDataObject(Stream* stream, const Pkcs15Info* entry) noexcept;
[[nodiscard]] int32_t pkcs15Flush(Stream* stream, const Pkcs15Info* table,
                                  int32_t noEntries) noexcept;

[[nodiscard]] int32_t writeKeyAttributes(void* privKeyAttributes, int32_t privKeyAttributeMaxLen,
                                         int32_t* privKeyAttributeSize, void* pubKeyAttributes,
                                         int32_t pubKeyAttributeMaxLen,
                                         int32_t* pubKeyAttributeSize, Pkcs15Info* entry,
                                         int32_t iCryptContext, bool writeKeyIDs) noexcept;
[[nodiscard]] int32_t writeCertAttributes(void* buffer, int32_t bufferMaxLength, int32_t* length,
                                          Pkcs15Info* entry, int32_t certHandle) noexcept;
[[nodiscard]] int32_t sizeofObjectIDs(const Pkcs15Info* entry) noexcept;
[[nodiscard]] int32_t writeObjectIDs(Stream* stream, const Pkcs15Info* entry, int32_t length,
                                     int32_t tag) noexcept;

// ---- Data items and deletion -------------------------------------------------------------------

[[nodiscard]] int32_t addConfigData(Pkcs15Info* table, int32_t noEntries, int32_t attribute,
                                    const void* data, int32_t dataLength) noexcept;
[[nodiscard]] int32_t pkcs15GetSpecialItem(KeysetInfo* keysetInfo, int32_t attribute, void* data,
                                           int32_t dataMaxLength, int32_t* dataLength) noexcept;
[[nodiscard]] int32_t pkcs15SetSpecialItem(KeysetInfo* keysetInfo, int32_t attribute,
                                           const void* data, int32_t dataLength) noexcept;
[[nodiscard]] int32_t pkcs15DeleteItem(KeysetInfo* keysetInfo, int32_t itemType,
                                       int32_t keyIDtype, const void* keyID,
                                       int32_t keyIDlength) noexcept;

// The key and certificate slots, to come with the key stores.
[[nodiscard]] int32_t pkcs15GetItem(KeysetInfo* keysetInfo, int32_t* objectHandle,
                                    int32_t itemType, int32_t keyIDtype, const void* keyID,
                                    int32_t keyIDlength, void* auxInfo, int32_t* auxInfoLength,
                                    int32_t flags) noexcept;
[[nodiscard]] int32_t pkcs15SetItem(KeysetInfo* keysetInfo, int32_t objectHandle,
                                    int32_t itemType, const void* password,
                                    int32_t passwordLength, int32_t flags) noexcept;
[[nodiscard]] int32_t pkcs15GetFirstItem(KeysetInfo* keysetInfo, int32_t* certHandle,
                                         int32_t* stateInfo, int32_t itemType, int32_t keyIDtype,
                                         const void* keyID, int32_t keyIDlength,
                                         int32_t flags) noexcept;
[[nodiscard]] int32_t pkcs15GetNextItem(KeysetInfo* keysetInfo, int32_t* certHandle,
                                        int32_t* stateInfo, int32_t flags) noexcept;

}  // namespace qv
