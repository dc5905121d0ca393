// Token DSA and Diffie-Hellman keys on SoftHSM2, checked against libcrypto: token signatures
// verify with the public key the context describes, a libcrypto key loaded into the token signs
// as itself, and a token agreement equals libcrypto's with the same group.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "tests/devices/softhsm_fixture.h"

namespace qv {
namespace softhsm {
namespace {

using Bytes = std::vector<uint8_t>;

// The result is null when the bytes do not parse, and otherwise belongs to the caller, who frees
// it with EVP_PKEY_free. d2i_PUBKEY moves the pointer it is given past what it read, so it gets
// the local p and not the vector's own pointer.
EVP_PKEY* publicKeyOf(const Bytes& spki) {
  const unsigned char* p = spki.data();
  return d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
}

// No digest is set on the context, so libcrypto takes the 20 bytes as the finished hash and
// doesn't hash them again. EVP_PKEY_verify answers 1 for a match, 0 for a mismatch and may go
// negative on an error, hence the comparison with 1 and not a plain truth test.
bool libcryptoVerifies(EVP_PKEY* key, const uint8_t* hash, const Bytes& signature) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  const bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, signature.data(), signature.size(), hash, 20) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// Gives the context its label before any key goes into it; the tests later count and fetch the
// token's objects by that label. When setting the label fails, the context has already been
// created and *context holds it.
int32_t tokenContext(int device, int32_t algo, const char* label, int32_t* context) {
  int32_t status = quilDeviceCreateContext(device, context, algo);
  if (status != QUIL_OK) return status;
  return quilSetAttributeString(*context, QUIL_ATTR_CTX_LABEL, label,
                                static_cast<int>(std::strlen(label)));
}

int32_t generate(int32_t context) {
  return krnlSendMessage(context, internalMessage(MSG_CTX_GEN_KEY), nullptr, 0);
}

// 128 bytes are ample: with a 160-bit q, r and s take at most 21 bytes each, so the DER form is at
// most 2 + 2 * (2 + 21) = 48 bytes. The vector is then cut to the length reported, or to nothing
// on failure, so no caller sees leftover buffer bytes.
int32_t dsaSign(int32_t context, const uint8_t* hash, Bytes* signature) {
  signature->assign(128, 0);
  DlpParams params;
  setDlpParams(params, hash, 20, signature->data(), 128, QUIL_FORMAT_QUILVANE);
  const int32_t status = krnlSendMessage(context, internalMessage(MSG_CTX_SIGN), &params,
                                         static_cast<int32_t>(sizeof(params)));
  signature->resize(status == QUIL_OK ? static_cast<size_t>(params.outputLength) : 0);
  return status;
}

// The hash goes in as the first input and the signature as the second; a check produces no output,
// so the output buffer is null with length 0.
int32_t dsaCheck(int32_t context, const uint8_t* hash, const Bytes& signature) {
  DlpParams params;
  setDlpParams(params, hash, 20, nullptr, 0, QUIL_FORMAT_QUILVANE);
  params.input2 = signature.data();
  params.input2Length = static_cast<int32_t>(signature.size());
  return krnlSendMessage(context, internalMessage(MSG_CTX_SIG_CHECK), &params,
                         static_cast<int32_t>(sizeof(params)));
}

// The array parameter is only a pointer to the compiler: the caller must supply room for 20 bytes,
// the size the signing helpers above pass on.
void sha1(const char* text, uint8_t hash[20]) {
  unsigned int length = 0;
  EVP_Digest(text, std::strlen(text), hash, &length, EVP_sha1(), nullptr);
}

// Drops the reference that getKey handed out. Contexts the tests create themselves end with
// quilDestroyContext instead.
void release(int32_t handle) {
  EXPECT_EQ(krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT)), QUIL_OK);
}

TEST_F(SoftHsmToken, TokenDsaKeysSignForLibcrypto) {
  int device = -1;
  ASSERT_NO_FATAL_FAILURE(openLoggedIn(&device));
  uint8_t hash[20];
  sha1("signed by a token DSA key", hash);

  // Generated on the token from software domain parameters of the default size.
  int32_t context = -1;
  ASSERT_EQ(tokenContext(device, QUIL_ALGO_DSA, "qv-dsa", &context), QUIL_OK);
  ASSERT_EQ(generate(context), QUIL_OK);
  EVP_PKEY* generated = publicKeyOf(readAttribute(context, QUIL_IATTR_KEY_SPKI));
  ASSERT_NE(generated, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(generated), 1024);
  Bytes signature;
  ASSERT_EQ(dsaSign(context, hash, &signature), QUIL_OK);
  EXPECT_TRUE(libcryptoVerifies(generated, hash, signature));
  // Token keys don't check signatures; a wrong hash size never reaches the token.
  EXPECT_EQ(dsaCheck(context, hash, signature), QUIL_ERROR_INTERNAL);
  // The output buffer has its usual size, so the 16-byte hash length is the one thing that differs
  // from a call that works.
  Bytes unused(128);
  DlpParams shortHash;
  setDlpParams(shortHash, hash, 16, unused.data(), 128, QUIL_FORMAT_QUILVANE);
  EXPECT_EQ(krnlSendMessage(context, internalMessage(MSG_CTX_SIGN), &shortHash,
                            static_cast<int32_t>(sizeof(shortHash))),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(quilDestroyContext(context), QUIL_OK);
  // The public and the private half, both still on the token after their context is gone.
  EXPECT_EQ(countObjects(device, "qv-dsa"), 2);

  // Fetched again: the private key signs on the token, the public key checks in software.
  int32_t fetched = -1;
  ASSERT_EQ(getKey(device, KEYMGMT_ITEM_PRIVATEKEY, QUIL_KEYID_NAME, "qv-dsa", 6, 0, &fetched),
            QUIL_OK);
  ASSERT_EQ(dsaSign(fetched, hash, &signature), QUIL_OK);
  EXPECT_TRUE(libcryptoVerifies(generated, hash, signature));
  // A session held by an unfinished token MAC has no room for a signature.
  int mac = -1;
  uint8_t macKey[32] = {9};
  ASSERT_EQ(quilDeviceCreateContext(device, &mac, QUIL_ALGO_HMAC_SHA2), QUIL_OK);
  ASSERT_EQ(quilSetAttributeString(mac, QUIL_ATTR_CTX_KEY, macKey, 32), QUIL_OK);
  // These 8 bytes start the MAC and leave it open in the device's session, which is what the
  // signing attempt then runs into.
  ASSERT_EQ(quilEncrypt(mac, macKey, 8), QUIL_OK);
  Bytes busy;
  EXPECT_EQ(dsaSign(fetched, hash, &busy), QUIL_ERROR_INCOMPLETE);
  // The zero-length call finishes the MAC and so ends its hold on the session.
  ASSERT_EQ(quilEncrypt(mac, macKey, 0), QUIL_OK);
  EXPECT_EQ(quilDestroyContext(mac), QUIL_OK);
  release(fetched);
  int32_t publicKey = -1;
  ASSERT_EQ(getKey(device, KEYMGMT_ITEM_PUBLICKEY, QUIL_KEYID_NAME, "qv-dsa", 6, 0, &publicKey),
            QUIL_OK);
  EXPECT_EQ(dsaCheck(publicKey, hash, signature), QUIL_OK);
  // The same signature over a different hash must fail, which shows that the check above really
  // depended on the hash.
  uint8_t otherHash[20];
  sha1("something else", otherHash);
  EXPECT_EQ(dsaCheck(publicKey, otherHash, signature), QUIL_ERROR_SIGNATURE);
  release(publicKey);
  EVP_PKEY_free(generated);

  // A libcrypto key loaded into the token: its encoded public key is libcrypto's, and the
  // token's signatures verify with it.
  EVP_PKEY_CTX* paramContext = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  EVP_PKEY* domain = nullptr;
  // Two stages: the first generates the domain p, q and g, the second a key pair inside it. The
  // 160-bit q matches the 20-byte SHA-1 hash signed below.
  ASSERT_EQ(EVP_PKEY_paramgen_init(paramContext), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_dsa_paramgen_bits(paramContext, 1024), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_dsa_paramgen_q_bits(paramContext, 160), 1);
  ASSERT_EQ(EVP_PKEY_paramgen(paramContext, &domain), 1);
  EVP_PKEY_CTX* keyContext = EVP_PKEY_CTX_new(domain, nullptr);
  EVP_PKEY* key = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen_init(keyContext), 1);
  ASSERT_EQ(EVP_PKEY_keygen(keyContext, &key), 1);
  DlpKeyComponents record{};
  // Pairs each libcrypto parameter with its buffer and length field in the record, so one loop can
  // fill all five.
  const struct {
    const char* name;
    unsigned char* value;
    int* bits;
  } parts[] = {
      {OSSL_PKEY_PARAM_FFC_P, record.p, &record.pLen},
      {OSSL_PKEY_PARAM_FFC_Q, record.q, &record.qLen},
      {OSSL_PKEY_PARAM_FFC_G, record.g, &record.gLen},
      {OSSL_PKEY_PARAM_PUB_KEY, record.y, &record.yLen},
      {OSSL_PKEY_PARAM_PRIV_KEY, record.x, &record.xLen},
  };
  for (const auto& part : parts) {
    // Must start as null: EVP_PKEY_get_bn_param then allocates the number, and the loop has to
    // free it.
    BIGNUM* number = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, part.name, &number), 1);
    *part.bits = BN_num_bits(number);
    // Writes big-endian bytes without leading zeros, while the length field counts bits: a y of
    // 1015 bits fills 127 bytes. The number is wiped when freed because one of the five is the
    // private key.
    BN_bn2bin(number, part.value);
    BN_clear_free(number);
  }
  ASSERT_EQ(tokenContext(device, QUIL_ALGO_DSA, "qv-dsa-loaded", &context), QUIL_OK);
  MessageData msgData;
  setMessageData(&msgData, &record, static_cast<int32_t>(sizeof(record)));
  ASSERT_EQ(krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                            QUIL_ATTR_CTX_KEY_COMPONENTS),
            QUIL_OK);
  // The record holds the private x, so it is wiped, but only after the message that points to it
  // has been handled.
  std::memset(&record, 0, sizeof(record));
  // A null pointer makes i2d_PUBKEY allocate the buffer, which OPENSSL_free releases below.
  unsigned char* der = nullptr;
  const int derLength = i2d_PUBKEY(key, &der);
  ASSERT_GT(derLength, 0);
  EXPECT_EQ(readAttribute(context, QUIL_IATTR_KEY_SPKI), Bytes(der, der + derLength));
  OPENSSL_free(der);
  ASSERT_EQ(dsaSign(context, hash, &signature), QUIL_OK);
  EXPECT_TRUE(libcryptoVerifies(key, hash, signature));
  EXPECT_EQ(quilDestroyContext(context), QUIL_OK);
  EXPECT_EQ(countObjects(device, "qv-dsa-loaded"), 1);  // a token object, kept
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(keyContext);
  EVP_PKEY_free(domain);
  EVP_PKEY_CTX_free(paramContext);
  EXPECT_EQ(quilDeviceClose(device), QUIL_OK);
}

// Big-endian with no leading zeros: 258 becomes 01 02, and zero becomes an empty vector.
Bytes bytesOf(const BIGNUM* number) {
  Bytes out(static_cast<size_t>(BN_num_bytes(number)));
  BN_bn2bin(number, out.data());
  return out;
}

// The peer's value must fit the fixed publicValue array, since nothing here checks its size. The
// params start zeroed and the secret is copied whatever the status, so a refusal that reports no
// agreed length leaves it empty.
int32_t agree(int32_t context, const Bytes& peer, Bytes* secret) {
  KeyAgreeParams params{};
  std::memcpy(params.publicValue, peer.data(), peer.size());
  params.publicValueLength = static_cast<int32_t>(peer.size());
  const int32_t status = krnlSendMessage(context, internalMessage(MSG_CTX_DECRYPT), &params,
                                         static_cast<int32_t>(sizeof(params)));
  secret->assign(params.agreedValue, params.agreedValue + params.agreedValueLength);
  return status;
}

TEST_F(SoftHsmToken, TokenDhAgreesWithLibcrypto) {
  int device = -1;
  ASSERT_NO_FATAL_FAILURE(openLoggedIn(&device));
  int32_t context = -1;
  ASSERT_EQ(tokenContext(device, QUIL_ALGO_DH, "qv-dh", &context), QUIL_OK);
  ASSERT_EQ(generate(context), QUIL_OK);
  // For Diffie-Hellman this message returns the token's own public value, the counterpart of the
  // one agree() uses to take in the peer's.
  KeyAgreeParams own{};
  ASSERT_EQ(krnlSendMessage(context, internalMessage(MSG_CTX_ENCRYPT), &own,
                            static_cast<int32_t>(sizeof(own))),
            QUIL_OK);
  const Bytes tokenValue(own.publicValue, own.publicValue + own.publicValueLength);

  // A libcrypto peer in the group the context describes; that public key's value is the
  // token's own, and both sides arrive at the same secret.
  EVP_PKEY* tokenKey = publicKeyOf(readAttribute(context, QUIL_IATTR_KEY_SPKI));
  ASSERT_NE(tokenKey, nullptr);
  BIGNUM *p = nullptr, *g = nullptr, *q = nullptr, *y = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(tokenKey, OSSL_PKEY_PARAM_FFC_P, &p), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(tokenKey, OSSL_PKEY_PARAM_FFC_G, &g), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(tokenKey, OSSL_PKEY_PARAM_FFC_Q, &q), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(tokenKey, OSSL_PKEY_PARAM_PUB_KEY, &y), 1);
  EXPECT_EQ(bytesOf(y), tokenValue);
  BN_CTX* bnContext = ::BN_CTX_new();
  BIGNUM* x = ::BN_new();
  BIGNUM* peerY = ::BN_new();
  BIGNUM* z = ::BN_new();
  // x ends up between 2 and q + 1, which leaves out the exponents 0 and 1, whose public values
  // would be just 1 and g.
  ASSERT_EQ(::BN_rand_range(x, q), 1);
  ASSERT_EQ(::BN_add_word(x, 2), 1);
  // The peer raises g and the token's y to x; the token raises peerY to its own exponent t, and
  // both get g^(x*t) mod p. With p = 23, g = 5, x = 6 and t = 15: y = 19, peerY = 8, and 19^6 and
  // 8^15 both give 2.
  ASSERT_EQ(::BN_mod_exp(peerY, g, x, p, bnContext), 1);
  ASSERT_EQ(::BN_mod_exp(z, y, x, p, bnContext), 1);
  Bytes tokenSecret;
  ASSERT_EQ(agree(context, bytesOf(peerY), &tokenSecret), QUIL_OK);
  EXPECT_EQ(tokenSecret, bytesOf(z));

  // Values that force a known secret are refused before the token derives anything; a peer
  // value shorter than the prime doesn't cut the secret to its own length.
  const Bytes prime = bytesOf(p);
  // 1 stays 1 under any exponent, and p - 1 gives only 1 or p - 1. Both are sent at the prime's
  // full length, so their value is what gets them refused.
  Bytes one(prime.size(), 0);
  one.back() = 1;
  Bytes primeMinusOne = prime;
  // Clearing the lowest bit of an odd number subtracts 1 without a borrow, as 23 (10111) becomes
  // 22 (10110).
  primeMinusOne.back() ^= 1;  // p is odd
  Bytes refused;
  EXPECT_EQ(agree(context, one, &refused), QUIL_ERROR_BADDATA);
  EXPECT_EQ(agree(context, primeMinusOne, &refused), QUIL_ERROR_BADDATA);
  EXPECT_TRUE(refused.empty());
  // Eight bytes shorter than p, yet the secret is a remainder mod p and so normally about as long
  // as p.
  Bytes shortPeer(prime.size() - 8, 0x33);
  Bytes shortSecret;
  ASSERT_EQ(agree(context, shortPeer, &shortSecret), QUIL_OK);
  EXPECT_GT(shortSecret.size(), shortPeer.size());
  EXPECT_EQ(quilDestroyContext(context), QUIL_OK);

  // A token DH key grants no action a fetched context could use.
  void* record = nullptr;
  // The record is held only while the module is called directly, and is released before getKey
  // turns to the device again.
  ASSERT_EQ(krnlAcquireObject(device, OBJTYPE_DEVICE, &record, QUIL_ERROR_SIGNALLED), QUIL_OK);
  Pkcs11Info* info = pkcs11InfoOf(static_cast<DeviceInfo*>(record));
  const Bytes base = bytesOf(g);
  CK_BBOOL trueValue = CK_TRUE;
  CK_BYTE id[] = {0xD4};
  CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &trueValue, 1},
                                   {CKA_LABEL, const_cast<char*>("qv-dh-kept"), 10},
                                   {CKA_ID, id, 1},
                                   {CKA_PRIME, const_cast<uint8_t*>(prime.data()), prime.size()},
                                   {CKA_BASE, const_cast<uint8_t*>(base.data()), base.size()}};
  // CKA_DERIVE is the one use this template asks for. Prime and base stand only in the public
  // template, from which the token takes the group for both halves.
  CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &trueValue, 1},
                                    {CKA_PRIVATE, &trueValue, 1},
                                    {CKA_LABEL, const_cast<char*>("qv-dh-kept"), 10},
                                    {CKA_ID, id, 1},
                                    {CKA_DERIVE, &trueValue, 1}};
  CK_MECHANISM mechanism{CKM_DH_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  EXPECT_EQ(info->functionList->C_GenerateKeyPair(info->hSession, &mechanism, publicTemplate, 5,
                                                  privateTemplate, 5, &pub, &priv),
            CKR_OK);
  (void)krnlReleaseObject(device);
  int32_t handle = -1;
  EXPECT_EQ(getKey(device, KEYMGMT_ITEM_PRIVATEKEY, QUIL_KEYID_NAME, "qv-dh-kept", 10, 0, &handle),
            QUIL_ERROR_PERMISSION);
  EXPECT_EQ(getKey(device, KEYMGMT_ITEM_PUBLICKEY, QUIL_KEYID_NAME, "qv-dh-kept", 10, 0, &handle),
            QUIL_ERROR_PERMISSION);
  // Neither refused fetch has written a handle, so there is nothing to release.
  EXPECT_EQ(handle, -1);
  // EVP_PKEY_get_bn_param handed out p, g, q and y as copies, so they are freed here apart from
  // tokenKey.
  for (BIGNUM* number : {p, g, q, y, x, peerY, z}) ::BN_clear_free(number);
  ::BN_CTX_free(bnContext);
  EVP_PKEY_free(tokenKey);
  EXPECT_EQ(quilDeviceClose(device), QUIL_OK);
}

}  // namespace
}  // namespace softhsm
}  // namespace qv
