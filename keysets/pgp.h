// OpenPGP key rings as keysets: the record of one key packet group, the ring reader and the key
// matching shared by the public and private rings. Private to keysets/.
#pragma once

#include <cstdint>

#include "keysets/keyset.h"
#include "keysets/pkcs15_keys.h"  // the context helpers the key files share

namespace qv {

inline constexpr int32_t PGP_KEYID_SIZE = 8;
inline constexpr int32_t PGP_MAX_USERIDS = 16;
inline constexpr int32_t PGP_MAX_USERID_SIZE = 1024;
inline constexpr int32_t PGP_READ_BUFFER_SIZE = 8192;  // one group at a time must fit
inline constexpr int32_t PGP_MAX_PACKETS = 31;          // packets in one group
inline constexpr int32_t PGP_MAX_KEYPACKETS = 15;       // key packets in one group
inline constexpr int32_t PGP_MAX_SKIPPED = 31;          // packets skipped before a user ID
inline constexpr int32_t PGP_MAX_PRIVATE_ENTRIES = 16;
inline constexpr int32_t PGP_MAX_IV_SIZE = 16;
inline constexpr int32_t PGP_MAX_ENTRY_DATA = 16383;
inline constexpr int32_t PGP_MAX_PUBKEY_WRITE = 1664;

// Packet tags of a key ring (RFC 4880 4.3).
inline constexpr int32_t PGP_TAG_SIGNATURE = 2;
inline constexpr int32_t PGP_TAG_SECKEY = 5;
inline constexpr int32_t PGP_TAG_PUBKEY = 6;
inline constexpr int32_t PGP_TAG_SECSUBKEY = 7;
inline constexpr int32_t PGP_TAG_MARKER = 10;
inline constexpr int32_t PGP_TAG_TRUST = 12;
inline constexpr int32_t PGP_TAG_USERID = 13;
inline constexpr int32_t PGP_TAG_PUBSUBKEY = 14;
inline constexpr int32_t PGP_TAG_USERATTR = 17;
inline constexpr int32_t PGP_TAG_PRIVATE_FIRST = 60;

// The text given to a group without any user ID.
inline constexpr char PGP_NO_USERID[] = "PGP key (no user ID found)";

struct PgpKeyInfo {
  int32_t algorithm;  // QUIL_ALGO_*; 0 marks an empty record
  int32_t usage;      // KEYMGMT_FLAG_ENCRUSAGE and/or KEYMGMT_FLAG_SIGNUSAGE
  uint8_t openPgpKeyID[PGP_KEYID_SIZE];
  uint8_t pgp2KeyID[PGP_KEYID_SIZE];  // low 64 bits of n for version 2 and 3 RSA keys
  int32_t hasPgp2KeyID;               // TRUE_WORD when pgp2KeyID is filled
  int32_t version;                    // 2..4
  const uint8_t* publicData;          // version octet to the end of the public components
  int32_t publicDataLen;
  const uint8_t* protectedData;  // the encrypted secret part of a secret-key packet
  int32_t protectedDataLen;
  int32_t protectAlgo;  // 0 when unprotected
  int32_t protectKeySize;
  uint8_t iv[PGP_MAX_IV_SIZE];
  int32_t ivLen;
  int32_t s2kHashAlgo;
  int32_t s2kHashParam;
  uint8_t s2kSalt[8];
  int32_t s2kSaltLen;
  int32_t s2kIterations;
  int32_t sha1Checksum;  // TRUE_WORD: usage octet 254
};

struct PgpInfo {
  uint8_t* keyData;
  int32_t keyDataLen;    // the group's bytes
  int32_t keyDataAlloc;  // the buffer's size
  PgpKeyInfo key;
  PgpKeyInfo subKey;
  const uint8_t* userID[PGP_MAX_USERIDS];
  int32_t userIDlen[PGP_MAX_USERIDS];
  int32_t userIDcount;
  int32_t isOpenPGP;   // TRUE_WORD or FALSE_WORD
  int32_t isComplete;  // TRUE_WORD or FALSE_WORD
};

// What a lookup asks for.
struct PgpKeyMatch {
  int32_t keyIDtype;
  const void* keyID;  // null: any key
  int32_t keyIDlength;
  int32_t flags;  // KEYMGMT_FLAG_ENCRUSAGE / KEYMGMT_FLAG_SIGNUSAGE
};

// The entry's lengths, counts and flags are in range and its records point into its data.
[[nodiscard]] bool sanityCheckPgpInfo(const PgpInfo* entry) noexcept;
[[nodiscard]] bool pgpMatchKey(const PgpInfo* entry, const PgpKeyInfo* key,
                               const PgpKeyMatch* match) noexcept;
// The key of a group that matches: for an encryption request the subkey first, else the
// primary key first.
[[nodiscard]] const PgpKeyInfo* pgpMatchGroup(const PgpInfo* entry,
                                              const PgpKeyMatch* match) noexcept;
// The first of count entries with a key that matches; *keyInfo is the matching record.
[[nodiscard]] PgpInfo* pgpFindEntry(PgpInfo* entries, int32_t count, const PgpKeyMatch* match,
                                    const PgpKeyInfo** keyInfo) noexcept;

// Parses one group of length bytes at entry->keyData into the entry's records. QUIL_OK,
// QUIL_STATUS_SPECIAL when the group can't be used (reason in errorInfo, *noSecure set for an
// unprotected secret key), or a framing failure.
[[nodiscard]] int32_t pgpReadKeyGroup(PgpInfo* entry, int32_t groupNo, bool* noSecure,
                                      ErrorInfo* errorInfo) noexcept;

// The reader: a public ring is scanned for one key, a private ring loaded whole.
[[nodiscard]] int32_t pgpScanPubKeyring(Stream* stream, PgpInfo* entry, const PgpKeyMatch* match,
                                        const PgpKeyInfo** keyInfo, ErrorInfo* errorInfo) noexcept;
[[nodiscard]] int32_t pgpReadPrivKeyring(Stream* stream, PgpInfo* entries, int32_t count,
                                         ErrorInfo* errorInfo) noexcept;
[[nodiscard]] int32_t processKeyringPackets(Stream* stream, PgpInfo* entries, int32_t count,
                                            uint8_t* buffer, const PgpKeyMatch* match,
                                            const PgpKeyInfo** keyInfo, bool* skipped,
                                            ErrorInfo* errorInfo) noexcept;

void pgpClearEntry(PgpInfo* entry) noexcept;  // records only; keyData stays
void pgpFreeEntry(PgpInfo* entry) noexcept;   // wipes and frees keyData too

// Getting and storing keys.
[[nodiscard]] int32_t pgpGetItem(KeysetInfo* keysetInfo, int32_t* objectHandle, int32_t itemType,
                                 int32_t keyIDtype, const void* keyID, int32_t keyIDlength,
                                 void* auxInfo, int32_t* auxInfoLength, int32_t flags) noexcept;
[[nodiscard]] int32_t pgpSetItem(KeysetInfo* keysetInfo, int32_t objectHandle, int32_t itemType,
                                 const void* password, int32_t passwordLength,
                                 int32_t flags) noexcept;
// A string attribute of an object into buffer; *length 0 on failure.
[[nodiscard]] int32_t pgpReadString(int32_t handle, int32_t attribute, void* buffer,
                                    int32_t maxLength, int32_t* length) noexcept;
[[nodiscard]] int32_t pgpWritePubkey(PgpInfo* entry, int32_t signContext) noexcept;

}  // namespace qv
