/* Contexts through the public interface, one table per rule family: creation for every
 * algorithm the system device lists, key loading and its length rules, mode, IV and key-size
 * attributes, cipher, hash and HMAC answers against published vectors (SP 800-38A, SP 800-67,
 * RFC 2144, RFC 1321, FIPS 180-4, RFC 2202, RFC 4231) and against the openssl program, key
 * generation, password-derived keys against openssl's PBKDF2, and the refusals. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quilvane.h"
#include "api_cases.h"

/* Takes contexts through their whole life by public calls and compares statuses, attribute values
   and bytes with tables of expected results. main brackets the checks with quilInit and quilEnd,
   and the checks build their own contexts, so none relies on a context an earlier one left.
   createWithMode and keyedContext do the set-up, while fromHex and toHex translate between table
   text and bytes. Order matters inside a context: mode, key size and derivation settings come
   before the key, and the key comes before data. Mismatches go to CHECK or EXPECT_STATUS, and
   report supplies the exit code. */
#define NO_MODE 0
/* Capacity in bytes for a vector's plaintext and ciphertext. The longest here, SP38A_PLAIN, has
   128 hex digits and so takes 64 bytes. Hex text needs two characters for each byte plus a
   terminator, hence the 2 * MAX_DATA + 1 buffers below. */
#define MAX_DATA 160

/* ---------------------------------------------------------------- creation and attributes */

struct Listed {
  int algo;
  const char* name;
  /* Expected block size attribute on a fresh context. For a cipher it is also the expected IV
     size; for a hash or MAC it is the output size, such as 20 for SHA-1. */
  int blockSize;
  int keySize; /* default; 0 for hashes */
  /* Chooses the last group of checks: nonzero expects CBC with an IV size, zero expects the read
     of the mode to be refused. */
  int isCipher;
};

/* The two MAC rows expect a default key as long as their output, 20 and 32 bytes. The three plain
   hashes carry 0, which skips the key size read. */
static const struct Listed kListed[] = {
    {QUIL_ALGO_3DES, "3DES", 8, 24, 1},
    {QUIL_ALGO_IDEA, "IDEA", 8, 16, 1},
    {QUIL_ALGO_CAST, "CAST-128", 8, 16, 1},
    {QUIL_ALGO_AES, "AES", 16, 16, 1},
    {QUIL_ALGO_MD5, "MD5", 16, 0, 0},
    {QUIL_ALGO_SHA1, "SHA-1", 20, 0, 0},
    {QUIL_ALGO_SHA2, "SHA-2", 32, 0, 0},
    {QUIL_ALGO_HMAC_SHA1, "HMAC-SHA", 20, 20, 0},
    {QUIL_ALGO_HMAC_SHA2, "HMAC-SHA2", 32, 32, 0},
};

/* Asks for the length with a NULL buffer first, then reads into the real one. The terminator is
   added here because the length counts only the characters. If the length is zero or too large,
   out stays an empty string, and the caller's comparison with a real name then fails. */
static void readString(int context, int attribute, char* out, int size) {
  int length = 0;
  out[0] = '\0';
  EXPECT_STATUS(quilGetAttributeString(context, attribute, NULL, &length), STATUS_OK);
  /* A length equal to size is turned away too, because out[length] must hold the terminator: in
     the 8-byte modeName, "CBC" with length 3 fits, while a length of 8 would write past the end. */
  if (length <= 0 || length >= size) return;
  EXPECT_STATUS(quilGetAttributeString(context, attribute, out, &length), STATUS_OK);
  out[length] = '\0';
}

static int readNumber(int context, int attribute) {
  /* Starting from -7, which no caller expects, makes a value the call left untouched fail the
     comparison as well. */
  int value = -7;
  EXPECT_STATUS(quilGetAttribute(context, attribute, &value), STATUS_OK);
  return value;
}

/* Reads each algorithm's attributes straight after creation, before anything is set, so the values
   compared are the defaults that the later checks build on. */
static void checkListedAlgorithms(void) {
  int i;
  for (i = 0; i < COUNT_OF(kListed); i++) {
    const struct Listed* row = &kListed[i];
    int context = -5;
    char name[80], modeName[8];
    EXPECT_STATUS(quilCreateContext(&context, QUIL_UNUSED, row->algo), STATUS_OK);
    /* These tests take 2 as the lowest usable handle. As context starts at -5, a creation that
       wrote no handle also ends the row here instead of passing a meaningless number on. */
    if (context < 2) continue;
    CHECK(readNumber(context, QUIL_ATTR_CTX_ALGO) == row->algo, "%s: algorithm", row->name);
    readString(context, QUIL_ATTR_CTX_ALGONAME, name, sizeof(name));
    CHECK(strcmp(name, row->name) == 0, "%s: name \"%s\"", row->name, name);
    CHECK(readNumber(context, QUIL_ATTR_CTX_BLOCKSIZE) == row->blockSize, "%s: block size",
          row->name);
    if (row->keySize > 0) {
      const int keySize = readNumber(context, QUIL_ATTR_CTX_KEYSIZE);
      CHECK(keySize == row->keySize, "%s: key size %d", row->name, keySize);
    }
    if (row->isCipher) {
      /* Every built-in cipher has CBC, so that is where it starts. */
      CHECK(readNumber(context, QUIL_ATTR_CTX_MODE) == QUIL_MODE_CBC, "%s: mode", row->name);
      readString(context, QUIL_ATTR_CTX_MODENAME, modeName, sizeof(modeName));
      CHECK(strcmp(modeName, "CBC") == 0, "%s: mode name \"%s\"", row->name, modeName);
      CHECK(readNumber(context, QUIL_ATTR_CTX_IVSIZE) == row->blockSize, "%s: IV size",
            row->name);
    } else {
      int mode = -7;
      /* QUIL_ERROR_PARAM2 puts the blame on the second argument, the attribute: a hash or MAC has
         no mode at all, as opposed to one that is merely unset. The other PARAM codes in these
         tables name argument positions in the same way. */
      EXPECT_STATUS(quilGetAttribute(context, QUIL_ATTR_CTX_MODE, &mode), QUIL_ERROR_PARAM2);
    }
    EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
  }
}

/* Two kinds of refusal are told apart. Some numbers, 7, 302 and 304 among them, give
   QUIL_ERROR_NOTAVAIL, while 0, 305, -1 and the generic secret are rejected as a bad third
   argument. The line between the two runs between 304 and 305. */
static const struct {
  int algo;
  int expected;
} kUnlisted[] = {
    {QUIL_ALGO_DES, QUIL_ERROR_NOTAVAIL},   {QUIL_ALGO_RC2, QUIL_ERROR_NOTAVAIL},
    {QUIL_ALGO_RC4, QUIL_ERROR_NOTAVAIL},   {7, QUIL_ERROR_NOTAVAIL},
    {QUIL_ALGO_ECDSA, QUIL_ERROR_NOTAVAIL}, {QUIL_ALGO_SHAng, QUIL_ERROR_NOTAVAIL},
    {302, QUIL_ERROR_NOTAVAIL},             {304, QUIL_ERROR_NOTAVAIL},
    {0, QUIL_ERROR_PARAM3},                 {305, QUIL_ERROR_PARAM3},
    {QUIL_ALGO_GENERIC_SECRET, QUIL_ERROR_PARAM3}, {-1, QUIL_ERROR_PARAM3},
};

/* A refused creation must also set the handle to -1. context starts at 99 so that a variable the
   call never wrote can be told from one it cleared. */
static void checkUnlistedAlgorithms(void) {
  int i;
  for (i = 0; i < COUNT_OF(kUnlisted); i++) {
    int context = 99;
    const int status = quilCreateContext(&context, QUIL_UNUSED, kUnlisted[i].algo);
    CHECK(status == kUnlisted[i].expected, "create %d gave %d, expected %d", kUnlisted[i].algo,
          status, kUnlisted[i].expected);
    CHECK(context == -1, "create %d left handle %d", kUnlisted[i].algo, context);
    /* Reached only when a row wrongly succeeds; the context is then released so that it does not
       linger until quilEnd. */
    if (status == STATUS_OK) quilDestroyContext(context);
  }
}

/* ---------------------------------------------------------------- key loading */

static int createWithMode(int algo, int mode) {
  /* Returns the new handle, which the caller must destroy, or -1 when creation fails. A failure to
     set the mode goes to EXPECT_STATUS only, and the handle is still returned. */
  int context = -5;
  if (quilCreateContext(&context, QUIL_UNUSED, algo) != STATUS_OK) return -1;
  /* A fresh cipher context is already in CBC, and a second mode change is refused, so leaving CBC
     unset keeps the one permitted change for the caller. NO_MODE serves hashes and MACs, and
     callers that want a cipher's default. */
  if (mode != NO_MODE && mode != QUIL_MODE_CBC) {
    EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_MODE, mode), STATUS_OK);
  }
  return context;
}

/* Key bytes: the row's pattern, or a key whose first DES part is weak. */
#define WEAK_DES_KEY "0101010101010101 23456789abcdef01 456789abcdef0123"

/* The rows sit on both sides of each limit. For AES, 7 and 257 fall outside the general range, 10
   and 33 outside its own, and 20 lies within the range yet fails with a different code. HMAC keys
   show the general range alone: 8 and 256 load, 4 and 257 do not. */
static const struct {
  int algo;
  /* Bytes offered to the setter. When hex is given, checkKeyLengths replaces this with the decoded
     length, so the two should agree: 24 for WEAK_DES_KEY, 4 for the short HMAC key. */
  int length;
  const char* hex; /* NULL: a counting pattern of length bytes */
  int expected;
} kKeyLengths[] = {
    {QUIL_ALGO_AES, 16, NULL, STATUS_OK},
    {QUIL_ALGO_AES, 24, NULL, STATUS_OK},
    {QUIL_ALGO_AES, 32, NULL, STATUS_OK},
    {QUIL_ALGO_AES, 10, NULL, QUIL_ERROR_PARAM4}, /* inside the kernel's 8..256, below AES's 16 */
    {QUIL_ALGO_AES, 7, NULL, QUIL_ERROR_PARAM4},
    {QUIL_ALGO_AES, 33, NULL, QUIL_ERROR_PARAM4},
    {QUIL_ALGO_AES, 20, NULL, QUIL_ERROR_FAILED}, /* in range, but no AES key length */
    {QUIL_ALGO_AES, 257, NULL, QUIL_ERROR_PARAM4},
    {QUIL_ALGO_AES, 0, NULL, QUIL_ERROR_PARAM4},
    {QUIL_ALGO_AES, 1024, NULL, QUIL_ERROR_PARAM4},
    {QUIL_ALGO_3DES, 15, NULL, QUIL_ERROR_PARAM4},
    {QUIL_ALGO_3DES, 16, NULL, STATUS_OK},
    {QUIL_ALGO_3DES, 24, NULL, STATUS_OK},
    {QUIL_ALGO_3DES, 25, NULL, QUIL_ERROR_PARAM4},
    {QUIL_ALGO_3DES, 24, WEAK_DES_KEY, QUIL_ERROR_PARAM3},
    {QUIL_ALGO_CAST, 8, NULL, STATUS_OK},
    {QUIL_ALGO_CAST, 17, NULL, QUIL_ERROR_PARAM4},
    {QUIL_ALGO_IDEA, 16, NULL, STATUS_OK},
    {QUIL_ALGO_IDEA, 17, NULL, QUIL_ERROR_PARAM4},
    {QUIL_ALGO_HMAC_SHA1, 4, "4a656665", QUIL_ERROR_PARAM4}, /* RFC 2202's "Jefe" */
    {QUIL_ALGO_HMAC_SHA1, 8, NULL, STATUS_OK},
    {QUIL_ALGO_HMAC_SHA2, 256, NULL, STATUS_OK},
    {QUIL_ALGO_HMAC_SHA2, 257, NULL, QUIL_ERROR_PARAM4},
    {QUIL_ALGO_SHA2, 16, NULL, QUIL_ERROR_PARAM2}, /* a hash has no key */
};

/* Byte i is 0x11 + 7 * i cut to eight bits: 0x11, 0x18, 0x1f and so on, reaching 0xff at i = 34
   and wrapping to 0x06 at i = 35. As 7 is odd, no value repeats within 256 bytes. A short fill
   equals the start of a longer one. */
static void fillPattern(unsigned char* key, int length) {
  int i;
  for (i = 0; i < length; i++) key[i] = (unsigned char)(0x11 + 7 * i);
}

/* A refused key leaves the context as it was: a good key still loads, and only once. */
static void checkKeyLengths(void) {
  /* Larger than the longest row, 1024 bytes, so that the setter is given readable memory for the
     full length even when it must refuse it. */
  static unsigned char key[1100];
  int i;
  for (i = 0; i < COUNT_OF(kKeyLengths); i++) {
    const int algo = kKeyLengths[i].algo;
    /* Algorithm numbers below 100 are taken to be ciphers here and put into ECB; the hash and MAC
       rows have no mode to set. */
    const int context = createWithMode(algo, algo < 100 ? QUIL_MODE_ECB : NO_MODE);
    int length = kKeyLengths[i].length, status;
    if (context < 2) {
      CHECK(0, "row %d: no context", i);
      continue;
    }
    /* Refilled for each row because a row with hex overwrites the front of the shared buffer. */
    fillPattern(key, (int)sizeof(key));
    if (kKeyLengths[i].hex != NULL) length = fromHex(kKeyLengths[i].hex, key, (int)sizeof(key));
    status = quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, key, length);
    CHECK(status == kKeyLengths[i].expected, "key row %d (algorithm %d, %d bytes) gave %d, "
          "expected %d", i, kKeyLengths[i].algo, length, status, kKeyLengths[i].expected);
    /* The SHA-2 row can't hold a key, so none of the keyed follow-ups apply to it. */
    if (algo != QUIL_ALGO_SHA2) {
      /* Sixteen bytes is a length that every keyed algorithm in the table accepts. After a refusal
         this key must load, and after a success the context already has one, so both paths reach
         the next checks with a keyed context. */
      fillPattern(key, 16);
      if (status != STATUS_OK) {
        EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, key, 16), STATUS_OK);
      }
      /* Keyed: a second key or a generated one is refused by the kernel. */
      EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, key, 16),
                    QUIL_ERROR_PERMISSION);
      EXPECT_STATUS(quilGenerateKey(context), QUIL_ERROR_PERMISSION);
      {
        /* A key can be put in but not taken out: even asking for its length with a NULL buffer is
           refused. This is why later checks compare keys by what they encrypt. */
        int unread = 0;
        EXPECT_STATUS(quilGetAttributeString(context, QUIL_ATTR_CTX_KEY, NULL, &unread),
                      QUIL_ERROR_PERMISSION);
      }
    }
    EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
  }
  /* Argument shapes of the string setter itself. */
  {
    const int context = createWithMode(QUIL_ALGO_AES, NO_MODE);
    if (context >= 2) {
      /* NULL with a plausible length is blamed on the data, argument 3. A negative length with
         good data, next, is blamed on the length, argument 4. */
      EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, NULL, 16),
                    QUIL_ERROR_PARAM3);
      EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, key, -1),
                    QUIL_ERROR_PARAM4);
      EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
    }
  }
}

/* ---------------------------------------------------------------- cipher vectors */

#define SP38A_PLAIN                                                     \
  "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51" \
  "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710"
#define SP38A_IV "000102030405060708090a0b0c0d0e0f"
#define AES128_KEY "2b7e151628aed2a6abf7158809cf4f3c"
#define AES192_KEY "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b"
#define AES256_KEY "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"
/* Three 8-byte DES parts set apart by spaces. checkAgainstOpenssl encodes the decoded bytes again
   with toHex, so the spaces do not reach its command line. */
#define TDES_KEY "0123456789abcdef 23456789abcdef01 456789abcdef0123"

struct CipherVector {
  const char* label;
  int algo, mode;
  /* All hex text. iv is NULL for the ECB rows, and plain and cipher must decode to the same length
     or decodeVector rejects the row. */
  const char *key, *iv, *plain, *cipher;
  /* 0 skips the second run. In ECB and CBC the split must fall on a block boundary, such as 16, 32
     or 48 for AES and 8 for 3DES, because partial blocks are refused; CFB can be split anywhere. */
  int split; /* the encryption is also run as two calls split here */
};

/* checkIvReload picks the CFB row by its index, 5, so a row inserted above that one would change
   what is tested there. */
static const struct CipherVector kVectors[] = {
    {"SP 800-38A F.1.1 ECB-AES128", QUIL_ALGO_AES, QUIL_MODE_ECB, AES128_KEY, NULL, SP38A_PLAIN,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4", 16},
    {"SP 800-38A F.1.3 ECB-AES192", QUIL_ALGO_AES, QUIL_MODE_ECB, AES192_KEY, NULL, SP38A_PLAIN,
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e", 32},
    {"SP 800-38A F.1.5 ECB-AES256", QUIL_ALGO_AES, QUIL_MODE_ECB, AES256_KEY, NULL, SP38A_PLAIN,
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7", 48},
    {"SP 800-38A F.2.1 CBC-AES128", QUIL_ALGO_AES, QUIL_MODE_CBC, AES128_KEY, SP38A_IV,
     SP38A_PLAIN,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7", 16},
    {"SP 800-38A F.2.5 CBC-AES256", QUIL_ALGO_AES, QUIL_MODE_CBC, AES256_KEY, SP38A_IV,
     SP38A_PLAIN,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b", 32},
    /* CFB keeps its place inside a block across calls: 3 then 61 bytes. */
    {"SP 800-38A F.3.13 CFB128-AES128", QUIL_ALGO_AES, QUIL_MODE_CFB, AES128_KEY, SP38A_IV,
     SP38A_PLAIN,
     "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
     "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6", 3},
    {"SP 800-67 B.1 TDEA ECB", QUIL_ALGO_3DES, QUIL_MODE_ECB, TDES_KEY, NULL,
     "5468652071756663 6b2062726f776e20 666f78206a756d70",
     "a826fd8ce53b855f cce21c8112256fe6 68d5c05dd9b6b900", 8},
    {"RFC 2144 B.1 CAST-128, 128-bit key", QUIL_ALGO_CAST, QUIL_MODE_ECB,
     "0123456712345678234567893456789a", NULL, "0123456789abcdef", "238b4fe5847e44b2", 0},
    {"IDEA published vector 1", QUIL_ALGO_IDEA, QUIL_MODE_ECB,
     "00010002000300040005000600070008", NULL, "0000000100020003", "11fbed2b01986de5", 0},
};

/* A table row decoded to bytes, with the used lengths kept beside the fixed buffers. The openssl
   comparison fills all but cipher, since there the expected answer comes from the program. */
struct Material {
  unsigned char key[64], iv[32], plain[MAX_DATA], cipher[MAX_DATA];
  int keyLength, ivLength, length;
};

/* Returns nonzero only when the whole row decodes, so that a slip in the table shows up as bad
   vector text and not as a cipher failure. */
static int decodeVector(const struct CipherVector* row, struct Material* m) {
  m->keyLength = fromHex(row->key, m->key, (int)sizeof(m->key));
  m->ivLength = row->iv != NULL ? fromHex(row->iv, m->iv, (int)sizeof(m->iv)) : 0;
  m->length = fromHex(row->plain, m->plain, MAX_DATA);
  /* An IV length of 0 means a row without an IV and is accepted; only a negative one fails. The
     ciphertext is decoded last, and only if the earlier parts are good, because it is compared
     with the plaintext's length. */
  return m->keyLength > 0 && m->ivLength >= 0 && m->length > 0 &&
         fromHex(row->cipher, m->cipher, MAX_DATA) == m->length;
}

/* Sets mode, key and IV in that order; the mode has to come first because a keyed context refuses
   a mode change. -1 means no context was made. Otherwise the caller owns the handle, even if
   loading the key or IV gave an unexpected status. */
static int keyedContext(int algo, int mode, const unsigned char* key, int keyLength,
                        const unsigned char* iv, int ivLength) {
  int context = createWithMode(algo, mode);
  if (context < 2) return -1;
  EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, key, keyLength), STATUS_OK);
  if (ivLength > 0) {
    EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_IV, iv, ivLength), STATUS_OK);
  }
  return context;
}

/* Encrypts in place on one context and decrypts on another. The split applies to encryption only;
   decryption takes the data in one call. */
static void runVector(const struct CipherVector* row, int split) {
  struct Material m;
  unsigned char data[MAX_DATA];
  char hex[2 * MAX_DATA + 1];
  int context;
  if (!decodeVector(row, &m)) {
    CHECK(0, "%s: bad vector text", row->label);
    return;
  }
  context = keyedContext(row->algo, row->mode, m.key, m.keyLength, m.iv, m.ivLength);
  CHECK(context >= 2, "%s: context", row->label);
  if (context < 2) return;
  memcpy(data, m.plain, m.length);
  /* The second call must carry on from the state the first one left. With CBC split at 16, bytes
     16 to 63 chain from the ciphertext of bytes 0 to 15; restarting from the IV would spoil
     everything after the split. */
  if (split > 0 && split < m.length) {
    EXPECT_STATUS(quilEncrypt(context, data, split), STATUS_OK);
    EXPECT_STATUS(quilEncrypt(context, data + split, m.length - split), STATUS_OK);
  } else {
    EXPECT_STATUS(quilEncrypt(context, data, m.length), STATUS_OK);
  }
  toHex(data, m.length, hex);
  CHECK(memcmp(data, m.cipher, m.length) == 0, "%s (split %d) gave %s", row->label, split, hex);
  EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);

  /* A fresh context is needed because encryption has moved the chaining state on, and decryption
     has to start from the original IV. It starts from the published ciphertext, so it does not
     depend on the encryption above being right. */
  context = keyedContext(row->algo, row->mode, m.key, m.keyLength, m.iv, m.ivLength);
  if (context < 2) return;
  memcpy(data, m.cipher, m.length);
  EXPECT_STATUS(quilDecrypt(context, data, m.length), STATUS_OK);
  CHECK(memcmp(data, m.plain, m.length) == 0, "%s: decryption restores the plaintext",
        row->label);
  EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
}

static void checkCipherVectors(void) {
  int i;
  for (i = 0; i < COUNT_OF(kVectors); i++) {
    /* The whole run comes first: if it passes and the split run fails, the trouble lies in the
       state carried between calls. */
    runVector(&kVectors[i], 0);
    if (kVectors[i].split > 0) runVector(&kVectors[i], kVectors[i].split);
  }
}

/* Modes no published vector above covers, against the openssl program. CFB over the 8-byte
 * ciphers is 64-bit CFB, which is openssl's -cfb; the split exercises the carried position. */
static const struct {
  int algo, mode;
  /* cipherName is openssl's own name and goes straight into the command. A NULL iv leaves out the
     -iv option and forces ECB, whatever mode says. des-ede is two-key triple DES, so its 16-byte
     key checks that the first DES part serves again as the third. */
  const char *cipherName, *key, *iv;
  /* 0 means a single call over the whole text. */
  int split;
} kPeers[] = {
    {QUIL_ALGO_3DES, QUIL_MODE_CBC, "des-ede3-cbc", TDES_KEY, "f69f2445df4f9b17", 8},
    {QUIL_ALGO_3DES, QUIL_MODE_CFB, "des-ede3-cfb", TDES_KEY, "f69f2445df4f9b17", 3},
    {QUIL_ALGO_3DES, QUIL_MODE_CBC, "des-ede", "0123456789abcdef23456789abcdef01", NULL, 0},
    {QUIL_ALGO_CAST, QUIL_MODE_CBC, "cast5-cbc", "0123456712345678234567893456789a",
     "0001020304050607", 16},
    {QUIL_ALGO_CAST, QUIL_MODE_CFB, "cast5-cfb", "0123456712345678234567893456789a",
     "0001020304050607", 5},
    {QUIL_ALGO_AES, QUIL_MODE_CFB, "aes-256-cfb", AES256_KEY, SP38A_IV, 13},
    {QUIL_ALGO_AES, QUIL_MODE_CBC, "aes-192-cbc", AES192_KEY, SP38A_IV, 16},
};

/* Needs both programs, because xxd turns the hex into bytes for openssl and the result back into
   hex. A missing program or cipher prints a note and skips without counting as a failure. */
static void checkAgainstOpenssl(void) {
  int i;
  if (!haveProgram("openssl") || !haveProgram("xxd")) {
    printf("openssl or xxd is not installed: the peer table was skipped\n");
    return;
  }
  for (i = 0; i < COUNT_OF(kPeers); i++) {
    struct Material m;
    char command[1024], expected[2 * MAX_DATA + 8], got[2 * MAX_DATA + 1], keyHex[130];
    char ivHex[70] = "";
    /* Exactly the 64 bytes of SP38A_PLAIN. The copy below goes by m.length, so a longer plaintext
       would need a larger buffer here. */
    unsigned char data[64];
    /* des-ede has no IV and is ECB; the table row says ECB through its name. */
    const int mode = kPeers[i].iv == NULL ? QUIL_MODE_ECB : kPeers[i].mode;
    int context;
    m.keyLength = fromHex(kPeers[i].key, m.key, (int)sizeof(m.key));
    m.ivLength = kPeers[i].iv != NULL ? fromHex(kPeers[i].iv, m.iv, (int)sizeof(m.iv)) : 0;
    m.length = fromHex(SP38A_PLAIN, m.plain, MAX_DATA);
    toHex(m.key, m.keyLength, keyHex);
    if (m.ivLength > 0) {
      char ivText[66];
      toHex(m.iv, m.ivLength, ivText);
      snprintf(ivHex, sizeof(ivHex), "-iv %s", ivText);
    }
    /* -nopad keeps the output as long as the input, and -c 200 keeps xxd's 128 digits on one line.
       CAST lives in OpenSSL's legacy provider; naming that one stops the default provider from
       loading by itself, so both are named. The doubled %% leaves a plain %s for the shell's
       printf. */
    snprintf(command, sizeof(command),
             "printf '%%s' %s | xxd -r -p | openssl enc -provider legacy -provider default -%s "
             "-nopad -K %s %s 2>/dev/null | xxd -p -c 200",
             SP38A_PLAIN, kPeers[i].cipherName, keyHex, ivHex);
    runCommand(command, expected, sizeof(expected));
    /* 64 bytes must come back as 128 digits. Anything else, such as the empty reply to an unknown
       cipher, is taken to mean that this openssl can't do the row. */
    if (strlen(expected) != 2u * (unsigned)m.length) {
      printf("openssl has no %s here: row skipped\n", kPeers[i].cipherName);
      continue;
    }
    context = keyedContext(kPeers[i].algo, mode, m.key, m.keyLength, m.iv, m.ivLength);
    if (context < 2) continue;
    memcpy(data, m.plain, m.length);
    /* With split 0 the first call must be left out, since a cipher refuses a length of 0. The
       second call then starts at data + 0 and takes all 64 bytes. */
    if (kPeers[i].split > 0) {
      EXPECT_STATUS(quilEncrypt(context, data, kPeers[i].split), STATUS_OK);
    }
    EXPECT_STATUS(quilEncrypt(context, data + kPeers[i].split, m.length - kPeers[i].split),
                  STATUS_OK);
    toHex(data, m.length, got);
    CHECK(strcmp(got, expected) == 0, "%s (split %d): got %s, openssl says %s",
          kPeers[i].cipherName, kPeers[i].split, got, expected);
    EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
  }
}

/* ---------------------------------------------------------------- mode, IV and key size */

static void checkModeRules(void) {
  /* NO_MODE leaves the 3DES context in CBC with its one mode change still unused, which the next
     steps need. */
  int context = createWithMode(QUIL_ALGO_3DES, NO_MODE);
  char modeName[8];
  if (context < 2) return;
  /* 5 is rejected as a value, and the refusal does not use up the permitted change: setting CFB
     straight after still works. */
  EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_MODE, 5), QUIL_ERROR_PARAM3);
  EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_MODE, QUIL_MODE_CFB), STATUS_OK);
  CHECK(readNumber(context, QUIL_ATTR_CTX_MODE) == QUIL_MODE_CFB, "3DES now CFB");
  readString(context, QUIL_ATTR_CTX_MODENAME, modeName, sizeof(modeName));
  CHECK(strcmp(modeName, "CFB") == 0, "mode name \"%s\"", modeName);
  /* CFB can work byte by byte, so the reported block size drops from 8 to 1 once the mode is set. */
  CHECK(readNumber(context, QUIL_ATTR_CTX_BLOCKSIZE) == 1, "CFB reads block size 1");
  /* ECB is a valid mode for 3DES, so this refusal comes from the mode having been set already. */
  EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_MODE, QUIL_MODE_ECB), QUIL_ERROR_INITED);
  expectLocus(context, QUIL_ATTR_CTX_MODE, QUIL_ERRTYPE_ATTR_PRESENT, "second mode change");
  CHECK(readNumber(context, QUIL_ATTR_CTX_MODE) == QUIL_MODE_CFB, "refused change kept CFB");
  EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);

  /* No GCM capability exists. */
  context = createWithMode(QUIL_ALGO_AES, NO_MODE);
  if (context < 2) return;
  /* GCM gets a different status from the 5 above: it is refused as not available, not as a bad
     value. */
  EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_MODE, QUIL_MODE_GCM), QUIL_ERROR_NOTAVAIL);
  expectLocus(context, QUIL_ATTR_CTX_MODE, QUIL_ERRTYPE_ATTR_PRESENT, "GCM");
  CHECK(readNumber(context, QUIL_ATTR_CTX_MODE) == QUIL_MODE_CBC, "GCM refusal kept CBC");
  /* The mode is a low-state setting. */
  {
    unsigned char key[16];
    fillPattern(key, 16);
    EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, key, 16), STATUS_OK);
    /* This context's mode was never changed, so being set already can't be the reason. Loading the
       key is what closes the setting, and the status is QUIL_ERROR_PERMISSION instead of
       QUIL_ERROR_INITED. */
    EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_MODE, QUIL_MODE_ECB),
                  QUIL_ERROR_PERMISSION);
  }
  EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
}

/* The length must equal the cipher's block size: for AES 16 passes while 7, 8, 32 and 33 fail, and
   for 3DES 8 passes while 16 fails. That holds for CFB too, although it reports block size 1. In
   ECB even a length that matches the block is refused, because there is no IV to set. */
static const struct {
  int algo, mode, length, expected;
} kIvRules[] = {
    {QUIL_ALGO_AES, QUIL_MODE_CBC, 16, STATUS_OK},
    {QUIL_ALGO_AES, QUIL_MODE_CBC, 8, QUIL_ERROR_PARAM4},
    {QUIL_ALGO_AES, QUIL_MODE_CFB, 32, QUIL_ERROR_PARAM4},
    {QUIL_ALGO_AES, QUIL_MODE_CBC, 33, QUIL_ERROR_PARAM4},
    {QUIL_ALGO_AES, QUIL_MODE_CBC, 7, QUIL_ERROR_PARAM4},
    {QUIL_ALGO_AES, QUIL_MODE_ECB, 16, QUIL_ERROR_NOTAVAIL},
    {QUIL_ALGO_3DES, QUIL_MODE_CFB, 8, STATUS_OK},
    {QUIL_ALGO_3DES, QUIL_MODE_CBC, 16, QUIL_ERROR_PARAM4},
    {QUIL_ALGO_IDEA, QUIL_MODE_ECB, 8, QUIL_ERROR_NOTAVAIL},
};

static void checkIvRules(void) {
  /* Longer than the longest row, 33 bytes, so each length offered is backed by real data. */
  unsigned char iv[40];
  int i;
  fillPattern(iv, (int)sizeof(iv));
  for (i = 0; i < COUNT_OF(kIvRules); i++) {
    const int context = createWithMode(kIvRules[i].algo, kIvRules[i].mode);
    int length = 0, ivSize = -7;
    unsigned char back[40];
    if (context < 2) continue;
    /* An absent IV, before and after a refused one. */
    EXPECT_STATUS(quilGetAttributeString(context, QUIL_ATTR_CTX_IV, NULL, &length),
                  kIvRules[i].mode == QUIL_MODE_ECB ? QUIL_ERROR_NOTAVAIL : QUIL_ERROR_NOTINITED);
    if (kIvRules[i].mode != QUIL_MODE_ECB) {
      expectLocus(context, QUIL_ATTR_CTX_IV, QUIL_ERRTYPE_ATTR_ABSENT, "absent IV");
    }
    /* Only the status matters here; checkListedAlgorithms compares the size itself. The size can
       be read before any IV is set. */
    EXPECT_STATUS(quilGetAttribute(context, QUIL_ATTR_CTX_IVSIZE, &ivSize),
                  kIvRules[i].mode == QUIL_MODE_ECB ? QUIL_ERROR_NOTAVAIL : STATUS_OK);
    {
      const int status = quilSetAttributeString(context, QUIL_ATTR_CTX_IV, iv, kIvRules[i].length);
      CHECK(status == kIvRules[i].expected, "IV row %d gave %d, expected %d", i, status,
            kIvRules[i].expected);
    }
    length = 0;
    if (kIvRules[i].expected == STATUS_OK) {
      EXPECT_STATUS(quilGetAttributeString(context, QUIL_ATTR_CTX_IV, back, &length), STATUS_OK);
      CHECK(length == kIvRules[i].length && memcmp(back, iv, length) == 0, "IV row %d read back",
            i);
    } else if (kIvRules[i].mode != QUIL_MODE_ECB) {
      EXPECT_STATUS(quilGetAttributeString(context, QUIL_ATTR_CTX_IV, NULL, &length),
                    QUIL_ERROR_NOTINITED);
    }
    EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
  }
}

/* Encryption without an IV makes one (CBC and CFB); decryption can't. The IV read back then
 * decrypts on a fresh context, and two contexts get different IVs. */
static void checkGeneratedIv(void) {
  static const int kModes[] = {QUIL_MODE_CBC, QUIL_MODE_CFB};
  unsigned char key[16], plain[32], ivs[2][16];
  int m, n;
  fillPattern(key, 16);
  for (m = 0; m < COUNT_OF(kModes); m++) {
    for (n = 0; n < 2; n++) {
      unsigned char data[32];
      int length = 0, other;
      const int context = keyedContext(QUIL_ALGO_AES, kModes[m], key, 16, NULL, 0);
      if (context < 2) return;
      memset(plain, 0x5A, sizeof(plain));
      memcpy(data, plain, sizeof(data));
      /* Decryption is tried before encryption on purpose, because once the encryption below has
         made an IV this refusal could no longer be seen. The buffer must come out unchanged, as
         the same bytes are encrypted next. */
      EXPECT_STATUS(quilDecrypt(context, data, 32), QUIL_ERROR_NOTINITED);
      CHECK(memcmp(data, plain, 32) == 0, "refused decryption left the data");
      EXPECT_STATUS(quilEncrypt(context, data, 32), STATUS_OK);
      EXPECT_STATUS(quilGetAttributeString(context, QUIL_ATTR_CTX_IV, ivs[n], &length),
                    STATUS_OK);
      CHECK(length == 16, "mode %d: generated IV of %d bytes", kModes[m], length);
      /* The first context's chaining state has moved on, so the IV is tested on a second context
         with the same key. This works only if the attribute returns the IV encryption started
         from. */
      other = keyedContext(QUIL_ALGO_AES, kModes[m], key, 16, ivs[n], 16);
      if (other >= 2) {
        EXPECT_STATUS(quilDecrypt(other, data, 32), STATUS_OK);
        CHECK(memcmp(data, plain, 32) == 0, "mode %d: generated IV decrypts", kModes[m]);
        EXPECT_STATUS(quilDestroyContext(other), STATUS_OK);
      }
      EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
    }
    /* An IV that was the same each time would pass the decryption above and fail only here. */
    CHECK(memcmp(ivs[0], ivs[1], 16) != 0, "mode %d: two generated IVs differ", kModes[m]);
  }
}

/* A new IV restarts the key stream at a block boundary, even in the middle of a CFB block. */
static void checkIvReload(void) {
  struct Material m;
  unsigned char data[MAX_DATA];
  /* The index of the CFB128 row in kVectors, whose published ciphertext is the answer expected
     after the restart. */
  const struct CipherVector* cfb = &kVectors[5];
  int context;
  if (!decodeVector(cfb, &m)) return;
  context = keyedContext(QUIL_ALGO_AES, QUIL_MODE_CFB, m.key, m.keyLength, m.iv, m.ivLength);
  if (context < 2) return;
  memcpy(data, m.plain, m.length);
  /* Five bytes leave the position inside the first 16-byte block. If the new IV did not reset that
     position, the next encryption would begin at byte 5 of the key stream and miss the vector. */
  EXPECT_STATUS(quilEncrypt(context, data, 5), STATUS_OK);
  EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_IV, m.iv, m.ivLength), STATUS_OK);
  /* The first five bytes are ciphertext by now, so the plaintext is put back before the full run. */
  memcpy(data, m.plain, m.length);
  EXPECT_STATUS(quilEncrypt(context, data, m.length), STATUS_OK);
  CHECK(memcmp(data, m.cipher, m.length) == 0, "CFB after a new IV matches F.3.13");
  EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
}

static void checkKeySizeRules(void) {
  int context = createWithMode(QUIL_ALGO_AES, QUIL_MODE_ECB);
  unsigned char data[32];
  if (context < 2) return;
  CHECK(readNumber(context, QUIL_ATTR_CTX_KEYSIZE) == 16, "AES default key size");
  /* 8 is below AES's smallest key, 16, and is refused as a value. Like a bad mode, it does not
     count as the one setting allowed, so 32 still goes in. */
  EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_KEYSIZE, 8), QUIL_ERROR_PARAM3);
  EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_KEYSIZE, 32), STATUS_OK);
  CHECK(readNumber(context, QUIL_ATTR_CTX_KEYSIZE) == 32, "AES key size 32");
  /* 24 is a good AES key size, so only the earlier setting can be the reason for the refusal. */
  EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_KEYSIZE, 24), QUIL_ERROR_INITED);
  expectLocus(context, QUIL_ATTR_CTX_KEYSIZE, QUIL_ERRTYPE_ATTR_PRESENT, "second key size");
  /* The size set is the size generated. */
  EXPECT_STATUS(quilGenerateKey(context), STATUS_OK);
  CHECK(readNumber(context, QUIL_ATTR_CTX_KEYSIZE) == 32, "generated key of 32 bytes");
  /* Two identical zero blocks make the check simple: ECB without an IV must give two identical
     ciphertext blocks whatever the random key is. */
  memset(data, 0, sizeof(data));
  EXPECT_STATUS(quilEncrypt(context, data, 32), STATUS_OK);
  CHECK(memcmp(data, data + 16, 16) == 0, "ECB keeps equal blocks equal");
  EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);

  context = createWithMode(QUIL_ALGO_HMAC_SHA2, NO_MODE);
  if (context < 2) return;
  EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_KEYSIZE, 64), STATUS_OK);
  /* Unlike the AES size that was too small, this one is accepted and lowered, so a caller who
     needs the real size has to read it back. */
  CHECK(readNumber(context, QUIL_ATTR_CTX_KEYSIZE) == 32, "HMAC-SHA2 size 64 stored as 32");
  EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
}

/* ---------------------------------------------------------------- hashes and MACs */

#define TWO_BLOCK_TEXT "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"

struct DigestVector {
  const char* label;
  int algo;
  int outputSize; /* 0: the capability's own; 48 and 64 select the SHA-2 variants */
  /* Read by decodeBytes, so the short form such as "aa*20" is allowed. NULL means no key is
     loaded, as for the plain hashes. */
  const char* keyHex; /* MACs only */
  /* An empty string is not NULL: it stands for a message of zero bytes, and dataHex is then
     ignored. */
  const char* text;   /* NULL: dataHex */
  const char* dataHex;
  const char* digest;
};

/* The HMAC keys of 80 and 131 bytes are longer than the 64-byte block of SHA-1 and SHA-256, so
   HMAC has to hash them down before use. */
static const struct DigestVector kDigests[] = {
    {"RFC 1321 MD5 \"\"", QUIL_ALGO_MD5, 0, NULL, "", NULL, "d41d8cd98f00b204e9800998ecf8427e"},
    {"RFC 1321 MD5 \"abc\"", QUIL_ALGO_MD5, 0, NULL, "abc", NULL,
     "900150983cd24fb0d6963f7d28e17f72"},
    {"FIPS 180-4 SHA-1 \"abc\"", QUIL_ALGO_SHA1, 0, NULL, "abc", NULL,
     "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"FIPS 180-4 SHA-1 two blocks", QUIL_ALGO_SHA1, 0, NULL, TWO_BLOCK_TEXT, NULL,
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"FIPS 180-4 SHA-256 \"\"", QUIL_ALGO_SHA2, 0, NULL, "", NULL,
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"FIPS 180-4 SHA-256 two blocks", QUIL_ALGO_SHA2, 0, NULL, TWO_BLOCK_TEXT, NULL,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"FIPS 180-4 SHA-384 \"abc\"", QUIL_ALGO_SHA2, 48, NULL, "abc", NULL,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
     "8086072ba1e7cc2358baeca134c825a7"},
    {"FIPS 180-4 SHA-512 \"abc\"", QUIL_ALGO_SHA2, 64, NULL, "abc", NULL,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"RFC 2202 HMAC-SHA-1 case 1", QUIL_ALGO_HMAC_SHA1, 0,
     "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There", NULL,
     "b617318655057264e28bc0b6fb378c8ef146be00"},
    {"RFC 2202 HMAC-SHA-1 case 3", QUIL_ALGO_HMAC_SHA1, 0, "aa*20", NULL, "dd*50",
     "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {"RFC 2202 HMAC-SHA-1 case 6", QUIL_ALGO_HMAC_SHA1, 0, "aa*80",
     "Test Using Larger Than Block-Size Key - Hash Key First", NULL,
     "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {"RFC 4231 HMAC-SHA-256 case 1", QUIL_ALGO_HMAC_SHA2, 0,
     "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There", NULL,
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"RFC 4231 HMAC-SHA-256 case 3", QUIL_ALGO_HMAC_SHA2, 0, "aa*20", NULL, "dd*50",
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"RFC 4231 HMAC-SHA-256 case 6", QUIL_ALGO_HMAC_SHA2, 0, "aa*131",
     "Test Using Larger Than Block-Size Key - Hash Key First", NULL,
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
};

/* "xx*N" is N bytes of xx; anything else is hex. */
static int decodeBytes(const char* text, unsigned char* out, int max) {
  unsigned int byte = 0;
  int count = 0;
  /* The length test comes first so that text[2] is known to exist. For "aa*20", sscanf reads 0xaa
     and 20 and returns 2, giving twenty bytes of 0xaa. A count above max gives -1 and writes
     nothing. */
  if (strlen(text) > 3 && text[2] == '*' && sscanf(text, "%2x*%d", &byte, &count) == 2) {
    if (count > max) return -1;
    memset(out, (int)byte, count);
    return count;
  }
  return fromHex(text, out, max);
}

/* Hashes the data in two calls, finishes, and reads the value; the value's length or -1. */
static int digestOf(int context, const unsigned char* data, int length, unsigned char* value) {
  /* quilEncrypt takes a writable buffer, while the caller's data is const and is used again for
     the restart. The caller must keep length within these 256 bytes. */
  unsigned char copy[256];
  /* Rounds down: 3 bytes go in as 1 and 2, a single byte goes in the second call alone, and an
     empty message skips both calls and is only finished. */
  const int half = length / 2;
  int valueLength = 0;
  memcpy(copy, data, length);
  if (half > 0) EXPECT_STATUS(quilEncrypt(context, copy, half), STATUS_OK);
  if (length > half) EXPECT_STATUS(quilEncrypt(context, copy + half, length - half), STATUS_OK);
  /* For a hash or MAC, a call with no data marks the end of the message. Without it the value
     would still read as incomplete. */
  EXPECT_STATUS(quilEncrypt(context, NULL, 0), STATUS_OK);
  if (quilGetAttributeString(context, QUIL_ATTR_CTX_HASHVALUE, value, &valueLength) != 0) {
    return -1;
  }
  return valueLength;
}

static void checkDigests(void) {
  int i;
  for (i = 0; i < COUNT_OF(kDigests); i++) {
    const struct DigestVector* row = &kDigests[i];
    unsigned char data[256], key[256], expected[64], value[64], again[64];
    char hex[129];
    int context = -5, length, keyLength, size, expectedLength;
    length = row->text != NULL ? (int)strlen(row->text)
                               : decodeBytes(row->dataHex, data, (int)sizeof(data));
    /* Copies the characters without the terminator, which is not part of the message. */
    if (row->text != NULL) memcpy(data, row->text, length);
    expectedLength = fromHex(row->digest, expected, (int)sizeof(expected));
    EXPECT_STATUS(quilCreateContext(&context, QUIL_UNUSED, row->algo), STATUS_OK);
    if (context < 2 || length < 0 || expectedLength <= 0) continue;
    /* The output size is chosen before any data goes in, since it decides which SHA-2 variant
       runs: 48 gives SHA-384 and 64 gives SHA-512. */
    if (row->outputSize > 0) {
      EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_BLOCKSIZE, row->outputSize),
                    STATUS_OK);
    }
    if (row->keyHex != NULL) {
      keyLength = decodeBytes(row->keyHex, key, (int)sizeof(key));
      EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, key, keyLength),
                    STATUS_OK);
    }
    size = digestOf(context, data, length, value);
    CHECK(size == expectedLength, "%s: value of %d bytes", row->label, size);
    /* The bytes are compared only when the lengths agree, so a failed read, which gives -1, never
       reaches toHex or memcmp as a length. */
    if (size == expectedLength) {
      toHex(value, size, hex);
      CHECK(memcmp(value, expected, size) == 0, "%s gave %s", row->label, hex);
    }
    /* Finished: more data is refused until the value is deleted, then it starts over (a MAC
     * from its key). */
    EXPECT_STATUS(quilEncrypt(context, data, length > 0 ? length : 1), QUIL_ERROR_COMPLETE);
    EXPECT_STATUS(quilDeleteAttribute(context, QUIL_ATTR_CTX_HASHVALUE), STATUS_OK);
    CHECK(digestOf(context, data, length, again) == expectedLength &&
              memcmp(again, expected, expectedLength) == 0,
          "%s: the same value after a restart", row->label);
    EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
  }
}

/* Takes a plain hash and a MAC through the states before a value exists. Untouched, the hash's
   value is not initialised; after data without the finishing call, both report it as incomplete. */
static void checkDigestStates(void) {
  static const int kAlgos[] = {QUIL_ALGO_SHA1, QUIL_ALGO_HMAC_SHA1};
  unsigned char key[20], buffer[16];
  int i;
  fillPattern(key, 20);
  for (i = 0; i < COUNT_OF(kAlgos); i++) {
    int context = -5, length = 0, blockSize = 0;
    EXPECT_STATUS(quilCreateContext(&context, QUIL_UNUSED, kAlgos[i]), STATUS_OK);
    if (context < 2) continue;
    memset(buffer, 'q', sizeof(buffer));
    if (kAlgos[i] == QUIL_ALGO_HMAC_SHA1) {
      /* A MAC needs its key before it takes data. */
      EXPECT_STATUS(quilEncrypt(context, buffer, 16), QUIL_ERROR_NOTINITED);
      EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, key, 20), STATUS_OK);
    } else {
      EXPECT_STATUS(quilGetAttributeString(context, QUIL_ATTR_CTX_HASHVALUE, NULL, &length),
                    QUIL_ERROR_NOTINITED);
    }
    EXPECT_STATUS(quilEncrypt(context, buffer, 16), STATUS_OK);
    EXPECT_STATUS(quilGetAttributeString(context, QUIL_ATTR_CTX_HASHVALUE, NULL, &length),
                  QUIL_ERROR_INCOMPLETE);
    /* Refused on the context argument itself: hashes and MACs work through quilEncrypt alone. */
    EXPECT_STATUS(quilDecrypt(context, buffer, 16), QUIL_ERROR_PARAM1);
    EXPECT_STATUS(quilGetAttribute(context, QUIL_ATTR_CTX_BLOCKSIZE, &blockSize), STATUS_OK);
    CHECK(blockSize == 20, "SHA-1 family output 20 (%d)", blockSize);
    EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
  }
  /* A hash has no key to generate; SHA-2 selects only its own output sizes. */
  {
    int context = -5;
    char name[80];
    EXPECT_STATUS(quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_SHA2), STATUS_OK);
    if (context < 2) return;
    EXPECT_STATUS(quilGenerateKey(context), QUIL_ERROR_PARAM1);
    /* 40 is no SHA-2 output size and is rejected as a value, which leaves the choice of 48 open. */
    EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_BLOCKSIZE, 40), QUIL_ERROR_PARAM3);
    EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_BLOCKSIZE, 48), STATUS_OK);
    /* The name follows the chosen size. A fresh context of this algorithm is called "SHA-2", as
       kListed expects. */
    readString(context, QUIL_ATTR_CTX_ALGONAME, name, sizeof(name));
    CHECK(strcmp(name, "SHA-384") == 0, "SHA-2 at 48 is \"%s\"", name);
    CHECK(readNumber(context, QUIL_ATTR_CTX_BLOCKSIZE) == 48, "SHA-384 output 48");
    /* Even the same size again is refused, and with QUIL_ERROR_NOTAVAIL instead of the
       QUIL_ERROR_INITED that a second mode or key size gets. */
    EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_BLOCKSIZE, 48), QUIL_ERROR_NOTAVAIL);
    EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
  }
}

/* ---------------------------------------------------------------- key generation */

static void checkGeneratedKeys(void) {
  static const int kAlgos[] = {QUIL_ALGO_AES, QUIL_ALGO_3DES, QUIL_ALGO_CAST, QUIL_ALGO_IDEA};
  int i;
  for (i = 0; i < COUNT_OF(kAlgos); i++) {
    /* 48 is a multiple of both block sizes in play, 8 and 16, so one buffer length suits all four
       ciphers in CBC. */
    unsigned char plain[48], data[48], first[48], iv[32];
    int n, ivLength = 0, context = -1;
    memset(plain, 0xC3, sizeof(plain));
    memset(data, 0, sizeof(data));
    for (n = 0; n < 2; n++) {
      context = createWithMode(kAlgos[i], QUIL_MODE_CBC);
      if (context < 2) return;
      /* Must come before the key is generated: without a key the cipher refuses to run. */
      EXPECT_STATUS(quilEncrypt(context, data, 48), QUIL_ERROR_NOTINITED);
      EXPECT_STATUS(quilGenerateKey(context), STATUS_OK);
      EXPECT_STATUS(quilGenerateKey(context), QUIL_ERROR_PERMISSION);
      /* The same fixed IV in both rounds, so a difference between the two ciphertexts can come
         only from the keys. */
      memset(iv, 0x01, sizeof(iv));
      EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_IV, iv,
                                           readNumber(context, QUIL_ATTR_CTX_IVSIZE)),
                    STATUS_OK);
      memcpy(data, plain, 48);
      EXPECT_STATUS(quilEncrypt(context, data, 48), STATUS_OK);
      CHECK(memcmp(data, plain, 48) != 0, "algorithm %d: generated key encrypts", kAlgos[i]);
      /* The first context is finished once its ciphertext is saved. The second one stays open
         after the loop, because its generated key can't be read out and only that context can
         decrypt the data. */
      if (n == 0) {
        memcpy(first, data, 48);
        EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
      }
    }
    CHECK(memcmp(first, data, 48) != 0, "algorithm %d: two generated keys differ", kAlgos[i]);
    /* Back on the same context: the IV may be set again at any time. */
    EXPECT_STATUS(quilGetAttributeString(context, QUIL_ATTR_CTX_IV, iv, &ivLength), STATUS_OK);
    EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_IV, iv, ivLength), STATUS_OK);
    EXPECT_STATUS(quilDecrypt(context, data, 48), STATUS_OK);
    CHECK(memcmp(data, plain, 48) == 0, "algorithm %d: round trip", kAlgos[i]);
    EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
  }
  /* A generated MAC key works at once. */
  {
    int context = -5;
    unsigned char value[64];
    static const unsigned char kText[] = "generated";
    EXPECT_STATUS(quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_HMAC_SHA2), STATUS_OK);
    if (context < 2) return;
    EXPECT_STATUS(quilGenerateKey(context), STATUS_OK);
    /* Nine bytes leave out the terminator. The key is random, so no value can be predicted and
       only the 32-byte length is checked. */
    CHECK(digestOf(context, kText, 9, value) == 32, "MAC with a generated key");
    EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
  }
}

/* ---------------------------------------------------------------- password-derived keys */

struct Derivation {
  /* Placed between single quotes in the openssl command, so it may contain spaces but not a single
     quote. */
  const char* password;
  const char* saltHex; /* NULL: let the context pick one */
  int iterations;      /* 0: the owner's default */
  int keyingAlgo;      /* 0: the owner's hash mapped to its HMAC */
  int keySize;         /* 0: the AES default */
};

/* Row 3, the one without a salt, is also run by index in checkDerivedKeys, so it has to keep its
   place and its NULL salt. */
static const struct Derivation kDerivations[] = {
    {"correct horse", "4e61436c4e61436c", 1000, QUIL_ALGO_HMAC_SHA1, 0},
    {"pw", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 1,
     QUIL_ALGO_HMAC_SHA1, 0},
    {"a longer pass phrase, 40 characters long", "fedcba9876543210", 2048, QUIL_ALGO_HMAC_SHA2,
     32},
    {"no salt given", NULL, 500, QUIL_ALGO_HMAC_SHA1, 0},
    {"all defaults", NULL, 0, 0, 0},
};

/* Gives the salt's length, or -1 when none can be read. The caller provides the space, 64 bytes in
   this program. */
static int readSalt(int context, unsigned char* salt) {
  int length = 0;
  if (quilGetAttributeString(context, QUIL_ATTR_CTX_KEYING_SALT, salt, &length) != 0) return -1;
  return length;
}

/* ECB over a zero block: two contexts hold the same key when their outputs agree. */
static void encryptZeroBlock(int context, unsigned char* out) {
  memset(out, 0, 16);
  EXPECT_STATUS(quilEncrypt(context, out, 16), STATUS_OK);
}

/* Sets only what the row gives, derives the key, and then reads back the parameters that were
   really used. Those values feed openssl, so rows that rely on defaults are checked as strictly as
   explicit ones. The salt goes back to the caller, with a length of -1 if no context could be
   made. */
static void deriveOne(const struct Derivation* row, unsigned char* saltOut, int* saltLength) {
  unsigned char salt[64], block[16], reference[16], key[64];
  char command[512], line[256], saltHex[130];
  int context = createWithMode(QUIL_ALGO_AES, QUIL_MODE_ECB), keyLength, prf, iterations;
  *saltLength = -1;
  if (context < 2) return;
  if (row->keySize > 0) {
    EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_KEYSIZE, row->keySize), STATUS_OK);
  }
  if (row->keyingAlgo > 0) {
    EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_KEYING_ALGO, row->keyingAlgo),
                  STATUS_OK);
  }
  if (row->iterations > 0) {
    EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_KEYING_ITERATIONS, row->iterations),
                  STATUS_OK);
  }
  if (row->saltHex != NULL) {
    const int length = fromHex(row->saltHex, salt, (int)sizeof(salt));
    EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_KEYING_SALT, salt, length),
                  STATUS_OK);
  }
  /* This call derives the key and loads it, so the settings above must already be in place. What
     the row left out is filled in with defaults at this point. */
  EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_KEYING_VALUE, row->password,
                                       (int)strlen(row->password)),
                STATUS_OK);
  /* What was used stays readable, so that the key can be derived again elsewhere. */
  *saltLength = readSalt(context, saltOut);
  prf = readNumber(context, QUIL_ATTR_CTX_KEYING_ALGO);
  iterations = readNumber(context, QUIL_ATTR_CTX_KEYING_ITERATIONS);
  keyLength = readNumber(context, QUIL_ATTR_CTX_KEYSIZE);
  if (row->saltHex == NULL) CHECK(*saltLength == 8, "a picked salt of %d bytes", *saltLength);
  if (row->keyingAlgo > 0) CHECK(prf == row->keyingAlgo, "PRF %d kept", prf);
  if (row->iterations > 0) CHECK(iterations == row->iterations, "%d iterations", iterations);
  /* The default count is compared with the library-wide option, read through QUIL_UNUSED, so the
     test stays right if that option changes. */
  if (row->iterations == 0) {
    int option = -1;
    EXPECT_STATUS(quilGetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_KEYING_ITERATIONS, &option), 0);
    CHECK(iterations == option, "default iterations %d, option %d", iterations, option);
  }
  /* The default follows the library-wide hash option: SHA-1 must lead to HMAC-SHA-1 and SHA-2 to
     HMAC-SHA-2. Any other pair fails. */
  if (row->keyingAlgo == 0) {
    int hash = -1;
    EXPECT_STATUS(quilGetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_HASH_ALGO, &hash), 0);
    CHECK((hash == QUIL_ALGO_SHA1 && prf == QUIL_ALGO_HMAC_SHA1) ||
              (hash == QUIL_ALGO_SHA2 && prf == QUIL_ALGO_HMAC_SHA2),
          "default PRF %d for hash option %d", prf, hash);
  }
  encryptZeroBlock(context, block);
  /* A derived key counts as loaded, so a second password is refused just as a second key is. */
  EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_KEYING_VALUE, "again", 5),
                QUIL_ERROR_PERMISSION);
  EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
  /* Without openssl the attribute checks above still count; only the comparison of the key itself
     is left out. */
  if (*saltLength <= 0 || !haveProgram("openssl")) return;

  toHex(saltOut, *saltLength, saltHex);
  /* The length, hash, salt and count come from the context, not the row. For "correct horse" this
     asks for 16 bytes with SHA1 and 1000 rounds, 16 being the AES default that applies when
     keySize is 0. */
  snprintf(command, sizeof(command),
           "openssl kdf -keylen %d -kdfopt digest:%s -kdfopt 'pass:%s' -kdfopt hexsalt:%s "
           "-kdfopt iter:%d PBKDF2 2>/dev/null",
           keyLength, prf == QUIL_ALGO_HMAC_SHA2 ? "SHA256" : "SHA1", row->password, saltHex,
           iterations);
  runCommand(command, line, sizeof(line));
  CHECK(fromHex(line, key, (int)sizeof(key)) == keyLength, "openssl kdf said \"%s\"", line);
  context = keyedContext(QUIL_ALGO_AES, QUIL_MODE_ECB, key, keyLength, NULL, 0);
  if (context < 2) return;
  /* Neither key can be read from its context, so openssl's key is loaded into a second one and
     both encrypt the same zero block. */
  encryptZeroBlock(context, reference);
  CHECK(memcmp(block, reference, 16) == 0, "\"%s\": the derived key is openssl's PBKDF2 key",
        row->password);
  EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
}

static void checkDerivedKeys(void) {
  unsigned char salts[2][64];
  int lengths[2], i;
  /* salts[0] is only scratch space here, overwritten by each row in turn. */
  for (i = 0; i < COUNT_OF(kDerivations); i++) deriveOne(&kDerivations[i], salts[0], &lengths[0]);
  /* Without a salt each derivation picks a new one. */
  deriveOne(&kDerivations[3], salts[0], &lengths[0]);
  deriveOne(&kDerivations[3], salts[1], &lengths[1]);
  /* The lengths are tested first, so the salts are compared only when both really hold 8 bytes. */
  CHECK(lengths[0] == 8 && lengths[1] == 8 && memcmp(salts[0], salts[1], 8) != 0,
        "two picked salts differ");
}

static void checkKeyingAttributeRules(void) {
  unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  int value = -1, length = 0;
  int context = createWithMode(QUIL_ALGO_AES, NO_MODE);
  if (context < 2) return;
  /* Before a derivation the three settings read as absent and do not show their defaults.
     deriveOne can read them all because deriving has filled them in. */
  EXPECT_STATUS(quilGetAttribute(context, QUIL_ATTR_CTX_KEYING_ALGO, &value),
                QUIL_ERROR_NOTINITED);
  expectLocus(context, QUIL_ATTR_CTX_KEYING_ALGO, QUIL_ERRTYPE_ATTR_ABSENT, "no PRF");
  EXPECT_STATUS(quilGetAttribute(context, QUIL_ATTR_CTX_KEYING_ITERATIONS, &value),
                QUIL_ERROR_NOTINITED);
  expectLocus(context, QUIL_ATTR_CTX_KEYING_ITERATIONS, QUIL_ERRTYPE_ATTR_ABSENT, "no count");
  EXPECT_STATUS(quilGetAttributeString(context, QUIL_ATTR_CTX_KEYING_SALT, NULL, &length),
                QUIL_ERROR_NOTINITED);
  expectLocus(context, QUIL_ATTR_CTX_KEYING_SALT, QUIL_ERRTYPE_ATTR_ABSENT, "no salt");
  /* No SHAng exists. */
  EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_KEYING_ALGO, 304), QUIL_ERROR_NOTAVAIL);
  EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_KEYING_ALGO, QUIL_ALGO_HMAC_SHA1), 0);
  /* HMAC-SHA-2 is a valid choice, as kDerivations shows, so the refusal is due to the value
     already present. */
  EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_KEYING_ALGO, QUIL_ALGO_HMAC_SHA2),
                QUIL_ERROR_INITED);
  expectLocus(context, QUIL_ATTR_CTX_KEYING_ALGO, QUIL_ERRTYPE_ATTR_PRESENT, "second PRF");
  EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_KEYING_ITERATIONS, 10), STATUS_OK);
  EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_KEYING_ITERATIONS, 20),
                QUIL_ERROR_INITED);
  expectLocus(context, QUIL_ATTR_CTX_KEYING_ITERATIONS, QUIL_ERRTYPE_ATTR_PRESENT, "count");
  /* 7 bytes is too short and 8 is accepted. The failed attempt stores nothing, since the 8-byte
     salt can still be set right after it. */
  EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_KEYING_SALT, salt, 7),
                QUIL_ERROR_PARAM4);
  EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_KEYING_SALT, salt, 8), STATUS_OK);
  EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_KEYING_SALT, salt, 8),
                QUIL_ERROR_INITED);
  expectLocus(context, QUIL_ATTR_CTX_KEYING_SALT, QUIL_ERRTYPE_ATTR_PRESENT, "second salt");
  /* A deleted salt may be set anew. */
  EXPECT_STATUS(quilDeleteAttribute(context, QUIL_ATTR_CTX_KEYING_SALT), STATUS_OK);
  EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_KEYING_SALT, salt, 8), STATUS_OK);
  EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);

  /* A hash as a MAC's keying algorithm is refused as a value, and the MAC keeps working. */
  {
    unsigned char key[20], value64[64];
    static const unsigned char kText[] = "Hi There";
    fillPattern(key, 20);
    context = createWithMode(QUIL_ALGO_HMAC_SHA1, NO_MODE);
    if (context < 2) return;
    /* The attribute is accepted for a MAC and the fault lies in the value, argument 3. The plain
       hash at the end fails on argument 2, since it has no such attribute. */
    EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_KEYING_ALGO, QUIL_ALGO_SHA1),
                  QUIL_ERROR_PARAM3);
    expectLocus(context, QUIL_ATTR_CTX_KEYING_ALGO, QUIL_ERRTYPE_ATTR_VALUE, "hash as MAC PRF");
    EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, key, 20), STATUS_OK);
    /* The pattern key is not from a published case, so only the 20-byte length is checked. */
    CHECK(digestOf(context, kText, 8, value64) == 20, "the MAC still works");
    EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
  }
  /* A hash has no keying attributes. */
  context = createWithMode(QUIL_ALGO_SHA2, NO_MODE);
  if (context < 2) return;
  EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_KEYING_VALUE, "password", 8),
                QUIL_ERROR_PARAM2);
  EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
}

/* ---------------------------------------------------------------- refusals */

static void checkActionRefusals(void) {
  unsigned char key[16], data[48];
  int context, value = -1;
  fillPattern(key, 16);
  memset(data, 0x77, sizeof(data));

  /* No key: the kernel refuses every action, in every mode. */
  context = createWithMode(QUIL_ALGO_AES, QUIL_MODE_ECB);
  if (context < 2) return;
  EXPECT_STATUS(quilEncrypt(context, data, 16), QUIL_ERROR_NOTINITED);
  EXPECT_STATUS(quilDecrypt(context, data, 16), QUIL_ERROR_NOTINITED);
  EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_PERSISTENT, 1), QUIL_ERROR_PERMISSION);
  EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, key, 16), STATUS_OK);
  /* Shapes the interface refuses before the kernel: no data, partial blocks. */
  EXPECT_STATUS(quilEncrypt(context, data, 0), QUIL_ERROR_PARAM3);
  /* 24 bytes is one and a half AES blocks, and the 8 below is half of one; ECB takes whole blocks
     only. */
  EXPECT_STATUS(quilEncrypt(context, data, 24), QUIL_ERROR_PARAM3);
  EXPECT_STATUS(quilDecrypt(context, data, 8), QUIL_ERROR_PARAM3);
  EXPECT_STATUS(quilEncrypt(context, data, -1), QUIL_ERROR_PARAM3);
  EXPECT_STATUS(quilEncrypt(context, NULL, 16), QUIL_ERROR_PARAM2);
  EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);

  context = createWithMode(QUIL_ALGO_AES, QUIL_MODE_CBC);
  if (context < 2) return;
  /* CBC would make its own IV on encryption, so what is missing here is the key. */
  EXPECT_STATUS(quilEncrypt(context, data, 16), QUIL_ERROR_NOTINITED);
  EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);

  /* CFB takes any length, 8 bytes included. */
  context = keyedContext(QUIL_ALGO_AES, QUIL_MODE_CFB, key, 16, key, 16);
  if (context < 2) return;
  /* Half an AES block, a length ECB refuses above; the single byte after it continues inside the
     same block. */
  EXPECT_STATUS(quilEncrypt(context, data, 8), STATUS_OK);
  EXPECT_STATUS(quilEncrypt(context, data, 1), STATUS_OK);
  EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);

  /* A destroyed handle names nothing. */
  EXPECT_STATUS(quilDestroyContext(context), QUIL_ERROR_PARAM1);
  EXPECT_STATUS(quilEncrypt(context, data, 16), QUIL_ERROR_PARAM1);
  EXPECT_STATUS(quilGetAttribute(context, QUIL_ATTR_CTX_ALGO, &value), QUIL_ERROR_PARAM1);
  CHECK(value == -1, "failed read leaves -1 (%d)", value);
  EXPECT_STATUS(quilGenerateKey(context), QUIL_ERROR_PARAM1);
}

int main(void) {
  /* Has to come before any check, as they all create contexts; quilEnd follows the last one. The
     checks themselves do not depend on their order. */
  EXPECT_STATUS(quilInit(), STATUS_OK);
  checkListedAlgorithms();
  checkUnlistedAlgorithms();
  checkKeyLengths();
  checkCipherVectors();
  checkAgainstOpenssl();
  checkModeRules();
  checkIvRules();
  checkGeneratedIv();
  checkIvReload();
  checkKeySizeRules();
  checkDigests();
  checkDigestStates();
  checkGeneratedKeys();
  checkDerivedKeys();
  checkKeyingAttributeRules();
  checkActionRefusals();
  EXPECT_STATUS(quilEnd(), STATUS_OK);
  return report();
}
