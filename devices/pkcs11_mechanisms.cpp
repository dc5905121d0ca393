// The token mechanisms the device can use, each with the library algorithm it serves and the
// capability functions that run it.
#include <iterator>

#include "devices/pkcs11.h"

namespace qv {
namespace {

// Lists the token mechanisms in two constant tables, one for ciphers and MACs and one for
// public-key algorithms, each row joining a mechanism to its algorithm, key type and functions.
// Callers receive a table and its size, and that size includes the closing row of NONE values.
// getMechanism searches the first table itself and stops at that closing row.
constexpr CK_MECHANISM_TYPE NONE = PKCS11_NO_MECHANISM;

// Cipher rows share their end, load and generate functions and differ in the encrypt and decrypt
// pair, which depends on the mode. The sign and check slots stay null.
#define CONV_ROW(mech, keygen, deflt, algo, mode, keyType, encrypt, decrypt)                   \
  Pkcs11MechanismInfo{mech, keygen, deflt, 0, algo, mode, keyType, genericEndFunction,         \
                      cipherInitKey, cipherGenerateKey, encrypt, decrypt, nullptr, nullptr}
// A MAC is computed the same way to create it or to compare it, so hmac fills both the encrypt and
// decrypt slots.
#define MAC_ROW(mech, algo)                                                                    \
  Pkcs11MechanismInfo{mech, CKM_GENERIC_SECRET_KEY_GEN, mech, 0, algo, 0, CKK_GENERIC_SECRET, \
                      genericEndFunction, hmacInitKey, hmacGenerateKey, hmac, hmac, nullptr,  \
                      nullptr}

// The third column names the CBC mechanism for both modes of a cipher, so an ECB row differs there
// from its own mechanism.
constexpr Pkcs11MechanismInfo kMechanismInfoConv[] = {
    CONV_ROW(CKM_DES_ECB, CKM_DES_KEY_GEN, CKM_DES_CBC, QUIL_ALGO_DES, QUIL_MODE_ECB, CKK_DES,
             cipherEncryptECB, cipherDecryptECB),
    CONV_ROW(CKM_DES_CBC, CKM_DES_KEY_GEN, CKM_DES_CBC, QUIL_ALGO_DES, QUIL_MODE_CBC, CKK_DES,
             cipherEncryptCBC, cipherDecryptCBC),
    CONV_ROW(CKM_DES3_ECB, CKM_DES3_KEY_GEN, CKM_DES3_CBC, QUIL_ALGO_3DES, QUIL_MODE_ECB,
             CKK_DES3, cipherEncryptECB, cipherDecryptECB),
    CONV_ROW(CKM_DES3_CBC, CKM_DES3_KEY_GEN, CKM_DES3_CBC, QUIL_ALGO_3DES, QUIL_MODE_CBC,
             CKK_DES3, cipherEncryptCBC, cipherDecryptCBC),
    CONV_ROW(CKM_AES_ECB, CKM_AES_KEY_GEN, CKM_AES_CBC, QUIL_ALGO_AES, QUIL_MODE_ECB, CKK_AES,
             cipherEncryptECB, cipherDecryptECB),
    CONV_ROW(CKM_AES_CBC, CKM_AES_KEY_GEN, CKM_AES_CBC, QUIL_ALGO_AES, QUIL_MODE_CBC, CKK_AES,
             cipherEncryptCBC, cipherDecryptCBC),
    MAC_ROW(CKM_SHA_1_HMAC, QUIL_ALGO_HMAC_SHA1),
    MAC_ROW(CKM_SHA256_HMAC, QUIL_ALGO_HMAC_SHA2),
    Pkcs11MechanismInfo{NONE, NONE, NONE, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr},
};
// Six cipher rows, two MAC rows and the closing row.
static_assert(std::size(kMechanismInfoConv) == 9);

#define PKC_ROW(mech, keygen, algo, keyType, initKey, generate, encrypt, decrypt, sign, check) \
  Pkcs11MechanismInfo{mech, keygen, NONE, 0, algo, 0, keyType, nullptr, initKey, generate,      \
                      encrypt, decrypt, sign, check}
// Null slots mark what an algorithm doesn't do here: DH has no sign or check function, and DSA has
// no encrypt or decrypt function.
constexpr Pkcs11MechanismInfo kMechanismInfoPKC[] = {
    PKC_ROW(CKM_DH_PKCS_DERIVE, CKM_DH_PKCS_KEY_PAIR_GEN, QUIL_ALGO_DH, CKK_DH, pkcs11::dhInitKey,
            pkcs11::dhGenerateKey, pkcs11::dhEncrypt, pkcs11::dhDecrypt, nullptr, nullptr),
    PKC_ROW(CKM_RSA_PKCS, CKM_RSA_PKCS_KEY_PAIR_GEN, QUIL_ALGO_RSA, CKK_RSA, rsaInitKey,
            rsaGenerateKey, rsaEncrypt, rsaDecrypt, rsaSign, rsaVerify),
    PKC_ROW(CKM_DSA, CKM_DSA_KEY_PAIR_GEN, QUIL_ALGO_DSA, CKK_DSA, pkcs11::dsaInitKey,
            pkcs11::dsaGenerateKey, nullptr, nullptr, pkcs11::dsaSign, pkcs11::dsaVerify),
    Pkcs11MechanismInfo{NONE, NONE, NONE, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr},
};
static_assert(std::size(kMechanismInfoPKC) == 4);
#undef CONV_ROW
#undef MAC_ROW
#undef PKC_ROW

}  // namespace

// The count is 9, closing row included, so a caller looping over it must still stop at or skip the
// NONE mechanism.
const Pkcs11MechanismInfo* getMechanismInfoConv(int32_t* count) noexcept {
  *count = static_cast<int32_t>(std::size(kMechanismInfoConv));
  return kMechanismInfoConv;
}

const Pkcs11MechanismInfo* getMechanismInfoPKC(int32_t* count) noexcept {
  *count = static_cast<int32_t>(std::size(kMechanismInfoPKC));
  return kMechanismInfoPKC;
}

// Answers with a cipher's ECB mechanism, used as the one entry that stands for the algorithm. For
// QUIL_ALGO_AES the DES and 3DES rows are passed over and CKM_AES_ECB is returned. Algorithms
// outside 1 to 99, or without an ECB row, give PKCS11_NO_MECHANISM.
CK_MECHANISM_TYPE getMechanism(int32_t algo) noexcept {
  if (algo < 1 || algo > 99) return PKCS11_NO_MECHANISM;
  for (const Pkcs11MechanismInfo& row : kMechanismInfoConv) {
    if (row.mechanism == PKCS11_NO_MECHANISM) break;
    if (row.algo == algo && row.mode == QUIL_MODE_ECB) return row.mechanism;
  }
  return PKCS11_NO_MECHANISM;
}

}  // namespace qv
