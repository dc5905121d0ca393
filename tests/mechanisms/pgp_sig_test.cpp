// OpenPGP signature packets through the internal entries: the packet's layout and the hash it
// covers (recomputed with libcrypto), length queries at the one/two-byte length boundary, the
// buffer the query names, a completed hash, and a version 3 packet signed by openssl.
#include <openssl/evp.h>

#include <algorithm>

#include "core/kernel/kernel.h"
#include "mechanisms/mechanism.h"
#include "tests/contexts/dlp_test_support.h"
#include "tests/mechanisms/sign_test_support.h"

namespace signtest {
namespace {

using namespace qv;

const Bytes kData = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'b', 'y', 't', 'e', 's', '\n'};

class PgpSig : public LibraryTest {
 protected:
  // A hash over the data, left open as the signature layer wants it.
  int openHash(int algorithm, int size = 0) {
    int handle = -1;
    EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, algorithm), 0);
    track(handle);
    if (size != 0) {
      EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_CTX_BLOCKSIZE, size), 0);
    }
    Bytes copy = kData;
    EXPECT_EQ(quilEncrypt(handle, copy.data(), static_cast<int>(copy.size())), 0);
    return handle;
  }
  int dsaKey(bool isPublic) {
    int handle = -1;
    EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, QUIL_ALGO_DSA), 0);
    track(handle);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_LABEL, "pgp dsa", 7), 0);
    const char* dir = std::getenv("QV_TEST_DATA");
    const std::string path =
        std::string(dir != nullptr ? dir : "tests/mechanisms/data") + "/sign_dsa_1024_160.pem";
    const DlpKeyComponents record = dlptest::makeRecord(dlptest::readKeyFile(path), isPublic);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY_COMPONENTS, &record,
                                     sizeof(record)),
              0);
    return handle;
  }
  static qv::SigParams pgpParams(const Bytes* extra = nullptr, int32_t sigType = 0) {
    qv::SigParams params{};
    params.useDefaultAuthAttr = FALSE_WORD;
    params.authAttr = -1;
    params.tspSession = -1;
    params.secondHash = -1;
    params.sigType = sigType;
    params.sigAttributes = extra != nullptr ? extra->data() : nullptr;
    params.sigAttributesLength = extra != nullptr ? static_cast<int32_t>(extra->size()) : 0;
    return params;
  }
  // The queried length, then the packet in a buffer of exactly that length.
  static int32_t sign(int key, int hash, const qv::SigParams& params, Bytes* packet,
                      int32_t* queried = nullptr) {
    int32_t length = 0;
    int32_t status = qv::iQuilCreateSignature(nullptr, 0, &length, QUIL_FORMAT_PGP, key, hash,
                                              &params);
    if (status != QUIL_OK) return status;
    if (queried != nullptr) *queried = length;
    packet->assign(static_cast<size_t>(std::max(length, 65)), 0);
    const int32_t maxLength = static_cast<int32_t>(packet->size());
    status = qv::iQuilCreateSignature(packet->data(), maxLength, &length, QUIL_FORMAT_PGP, key,
                                      hash, &params);
    if (status == QUIL_OK) packet->resize(static_cast<size_t>(length));
    return status;
  }
  static int32_t check(const Bytes& packet, int key, int hash) {
    return qv::iQuilCheckSignature(packet.data(), static_cast<int32_t>(packet.size()),
                                   QUIL_FORMAT_PGP, key, hash, QUIL_UNUSED, nullptr);
  }
};

// The digest libcrypto computes over the data, the hashed header and the v4 trailer.
Bytes independentHash(const EVP_MD* md, const Bytes& body) {
  const size_t hashed = 6 + ((size_t{body[4]} << 8) | body[5]);
  Bytes input = kData;
  input.insert(input.end(), body.begin(), body.begin() + static_cast<long>(hashed));
  const uint8_t trailer[] = {4, 0xFF, 0, 0, static_cast<uint8_t>(hashed >> 8),
                             static_cast<uint8_t>(hashed)};
  input.insert(input.end(), std::begin(trailer), std::end(trailer));
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned length = 0;
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), out.data(), &length, md, nullptr), 1);
  out.resize(length);
  return out;
}

TEST_F(PgpSig, PacketLayoutHashAndCheck) {
  const struct {
    const char* name;
    bool dsa;
    int algorithm, size;
    const EVP_MD* (*md)();
    uint8_t pgpKey, pgpHash;
  } rows[] = {{"RSA SHA-256", false, QUIL_ALGO_SHA2, 32, EVP_sha256, 1, 8},
              {"RSA SHA-512", false, QUIL_ALGO_SHA2, 64, EVP_sha512, 1, 10},
              {"RSA SHA-1", false, QUIL_ALGO_SHA1, 0, EVP_sha1, 1, 2},
              {"DSA SHA-1", true, QUIL_ALGO_SHA1, 0, EVP_sha1, 17, 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int key = row.dsa ? dsaKey(false) : rsaKey(2048);
    const int checkKey = row.dsa ? dsaKey(true) : rsaKey(2048, true);
    Bytes packet;
    int32_t queried = 0;
    ASSERT_EQ(sign(key, openHash(row.algorithm, row.size), pgpParams(nullptr, 0), &packet,
                   &queried),
              QUIL_OK);
    // The MPI drops leading zero bytes of the value (RSA about one time in 256; DSA's r and s
    // vary more), so the query is a bound the real packet meets.
    EXPECT_LE(packet.size(), static_cast<size_t>(queried));
    if (!row.dsa) {
      EXPECT_GE(packet.size() + 3, static_cast<size_t>(queried));
    }
    // New-format tag 2, then version 4, type 0, the algorithms and a 16-byte hashed area
    // holding the creation time and the issuer; nothing unhashed.
    ASSERT_GT(packet.size(), 40u);
    const size_t headerSize = packet[1] < 192 ? 2 : 3;
    EXPECT_EQ(packet[0], 0xC2);
    const Bytes body(packet.begin() + static_cast<long>(headerSize), packet.end());
    const Bytes fixed(body.begin(), body.begin() + 8);
    EXPECT_EQ(toHex(fixed), toHex(Bytes{4, 0, row.pgpKey, row.pgpHash, 0, 16, 5, 2}));
    EXPECT_EQ(body[12], 9);
    EXPECT_EQ(body[13], 16);
    EXPECT_EQ(body[22], 0);
    EXPECT_EQ(body[23], 0);
    const Bytes hash = independentHash(row.md(), body);
    EXPECT_EQ(body[24], hash[0]);
    EXPECT_EQ(body[25], hash[1]);

    EXPECT_EQ(check(packet, checkKey, openHash(row.algorithm, row.size)), QUIL_OK);
    // A change to the hashed area or the value is a bad signature, one to the issuer names
    // another key.
    const struct {
      size_t at;
      int32_t status;
    } changes[] = {{8, QUIL_ERROR_SIGNATURE},
                   {14, QUIL_ERROR_WRONGKEY},
                   {body.size() - 1, QUIL_ERROR_SIGNATURE},
                   {body.size() - 30, QUIL_ERROR_SIGNATURE}};
    for (const auto& change : changes) {
      Bytes bad = packet;
      bad[headerSize + change.at] ^= 0x01;
      EXPECT_EQ(check(bad, checkKey, openHash(row.algorithm, row.size)), change.status)
          << change.at;
    }
    const int otherHash = openHash(row.algorithm, row.size);
    uint8_t extra = 'x';
    ASSERT_EQ(quilEncrypt(otherHash, &extra, 1), 0);
    EXPECT_EQ(check(packet, checkKey, otherHash), QUIL_ERROR_SIGNATURE);
  }
}

TEST_F(PgpSig, CallerSubpacketsAndSignatureType) {
  // Private-use subpackets (not critical), hashed as they are given; the second has no body.
  const Bytes extra = {5, 101, 'n', 'o', 't', 'e', 1, 102};
  const int key = rsaKey(2048);
  Bytes packet;
  ASSERT_EQ(sign(key, openHash(QUIL_ALGO_SHA2, 32), pgpParams(&extra, 1), &packet), QUIL_OK);
  const Bytes body(packet.begin() + 3, packet.end());
  EXPECT_EQ(body[1], 1);
  EXPECT_EQ(body[5], 16 + extra.size());
  EXPECT_EQ(toHex(Bytes(body.begin() + 22, body.begin() + 30)), toHex(extra));
  const Bytes hash = independentHash(EVP_sha256(), body);
  EXPECT_EQ(body[32], hash[0]);
  EXPECT_EQ(body[33], hash[1]);
  EXPECT_EQ(check(packet, rsaKey(2048, true), openHash(QUIL_ALGO_SHA2, 32)), QUIL_OK);
  // Signed by another key of the same algorithm: its issuer names someone else.
  EXPECT_EQ(check(packet, rsaKey(1024, true), openHash(QUIL_ALGO_SHA2, 32)), QUIL_ERROR_WRONGKEY);
}

TEST_F(PgpSig, LengthQueriesAndTheQueriedBuffer) {
  // RSA-1024: 24 header bytes, 2 check bytes and a 130-byte MPI around the caller's n bytes.
  const struct {
    int extraLength, expected;
  } rows[] = {{35, 193}, {36, 195}};
  const int key = rsaKey(1024);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.extraLength);
    Bytes extra(static_cast<size_t>(row.extraLength), 'a');
    extra[0] = static_cast<uint8_t>(row.extraLength - 1);
    extra[1] = 101;
    const qv::SigParams params = pgpParams(&extra);
    const int hash = openHash(QUIL_ALGO_SHA2, 32);
    int32_t queried = 0;
    ASSERT_EQ(qv::iQuilCreateSignature(nullptr, 0, &queried, QUIL_FORMAT_PGP, key, hash, &params),
              QUIL_OK);
    EXPECT_EQ(queried, row.expected);
    // One byte short is refused before the hash is touched, so the same hash still signs.
    Bytes packet(static_cast<size_t>(queried));
    int32_t length = 0;
    EXPECT_EQ(qv::iQuilCreateSignature(packet.data(), queried - 1, &length, QUIL_FORMAT_PGP, key,
                                       hash, &params),
              QUIL_ERROR_OVERFLOW);
    ASSERT_EQ(qv::iQuilCreateSignature(packet.data(), queried, &length, QUIL_FORMAT_PGP, key,
                                       hash, &params),
              QUIL_OK);
    EXPECT_LE(length, queried);
    if (length == queried) {
      EXPECT_EQ(packet[1], row.expected == 193 ? 191 : 192);
    }
    packet.resize(static_cast<size_t>(length));
    EXPECT_EQ(check(packet, rsaKey(1024, true), openHash(QUIL_ALGO_SHA2, 32)), QUIL_OK);
  }
}

TEST_F(PgpSig, CompletedHashFails) {
  const int key = rsaKey(2048);
  const qv::SigParams params = pgpParams();
  Bytes packet(600);
  int32_t length = 0;
  EXPECT_EQ(qv::iQuilCreateSignature(packet.data(), 600, &length, QUIL_FORMAT_PGP, key,
                                     hashOf(QUIL_ALGO_SHA2, kData), &params),
            QUIL_ERROR_FAILED);
  EXPECT_EQ(length, 0);
  // Signature types end at 80.
  qv::SigParams badType = pgpParams(nullptr, 81);
  EXPECT_EQ(qv::iQuilCreateSignature(packet.data(), 600, &length, QUIL_FORMAT_PGP, key,
                                     openHash(QUIL_ALGO_SHA2, 32), &badType),
            QUIL_ERROR_INTERNAL);
}

// The exported functions: OpenPGP is format 5 on creation and sniffed from the packet header
// on checking; the queried length is enough.
TEST_F(PgpSig, ExportedFunctions) {
  const int key = rsaKey(2048);
  const int hash = openHash(QUIL_ALGO_SHA2, 32);
  int length = 0;
  ASSERT_EQ(quilCreateSignatureEx(nullptr, 0, &length, QUIL_FORMAT_PGP, key, hash, QUIL_UNUSED),
            QUIL_OK);
  Bytes packet(static_cast<size_t>(length));
  ASSERT_EQ(quilCreateSignatureEx(packet.data(), length, &length, QUIL_FORMAT_PGP, key, hash,
                                  QUIL_UNUSED),
            QUIL_OK);
  packet.resize(static_cast<size_t>(length));
  EXPECT_EQ(quilCheckSignature(packet.data(), length, rsaKey(2048, true),
                               openHash(QUIL_ALGO_SHA2, 32)),
            QUIL_OK);
  packet.back() ^= 0x01;
  EXPECT_EQ(quilCheckSignature(packet.data(), length, rsaKey(2048, true),
                               openHash(QUIL_ALGO_SHA2, 32)),
            QUIL_ERROR_SIGNATURE);
}

// A version 3 packet (RFC 4880 5.2.2) signed by openssl: the hash covers the data, the type and
// the creation time, with no trailer; the key ID is the low 64 bits of n.
TEST_F(PgpSig, Version3PacketChecksOverFiveBytes) {
  const uint8_t hashed[5] = {0x00, 0x68, 0x00, 0x00, 0x01};
  Bytes input = kData;
  input.insert(input.end(), std::begin(hashed), std::end(hashed));
  Bytes digest(32);
  unsigned digestLength = 0;
  ASSERT_EQ(EVP_Digest(input.data(), input.size(), digest.data(), &digestLength, EVP_sha256(),
                       nullptr),
            1);
  int status = -1;
  const Bytes value = pkeyutl("-sign -inkey " + keyPath(2048) + " -pkeyopt digest:sha256",
                              digest, &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(value.size(), 256u);
  const std::string n = rsatest::readKeyFile(keyPath(2048)).at("n");
  const Bytes modulus = rsatest::fromHex(rsatest::stripZeros(n));
  Bytes body = {3, 5};
  body.insert(body.end(), std::begin(hashed), std::end(hashed));
  body.insert(body.end(), modulus.end() - 8, modulus.end());
  body.insert(body.end(), {1, 8, digest[0], digest[1]});
  const int bits = rsatest::bitLength(rsatest::toHex(value));
  body.insert(body.end(), {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)});
  const auto first = std::find_if(value.begin(), value.end(), [](uint8_t b) { return b != 0; });
  body.insert(body.end(), first, value.end());
  Bytes packet = {0x89, static_cast<uint8_t>(body.size() >> 8),
                  static_cast<uint8_t>(body.size())};
  packet.insert(packet.end(), body.begin(), body.end());

  const int checkKey = rsaKey(2048, true);
  EXPECT_EQ(check(packet, checkKey, openHash(QUIL_ALGO_SHA2, 32)), QUIL_OK);
  Bytes changed = packet;
  changed[3 + 2 + 4] ^= 0x01;  // the creation time is signed
  EXPECT_EQ(check(changed, checkKey, openHash(QUIL_ALGO_SHA2, 32)), QUIL_ERROR_SIGNATURE);
  EXPECT_EQ(check(packet, rsaKey(1024, true), openHash(QUIL_ALGO_SHA2, 32)), QUIL_ERROR_WRONGKEY);
}

}  // namespace
}  // namespace signtest
