// Identifiers of real contexts made through the system device: what we write for each cipher
// form (and openssl's reading of it), and the contexts that reading an identifier creates.
#include <openssl/rand.h>

#include <cstring>

#include "core/kernel/kernel.h"
#include "encodings/algoid.h"
#include "encodings/algoid_internal.h"
#include "algoid_test_util.h"

namespace qvtest {
namespace {

// The helpers check with EXPECT, so a failed call is recorded but the helper still returns a value
// and the test goes on.
class ContextIdentifiers : public StartedLibrary {
 protected:
  // Makes a context, then sets mode, random key and IV in that order. The caller must release the
  // handle returned. A random key will do because no key byte appears in an identifier; for AES
  // the key's length does matter, since it selects the OID: 16 bytes of CBC end in 02, while 32
  // bytes of CFB end in 2C.
  static int32_t cipher(int32_t algorithm, int32_t mode, int32_t keySize, const Bytes& iv) {
    int32_t context = -1;
    EXPECT_EQ(qv::createSystemContext(algorithm, &context), qv::QUIL_OK);
    EXPECT_EQ(qv::setContextNumeric(context, QUIL_ATTR_CTX_MODE, mode), qv::QUIL_OK);
    Bytes key(static_cast<size_t>(keySize));
    RAND_bytes(key.data(), keySize);
    EXPECT_EQ(qv::setContextString(context, QUIL_ATTR_CTX_KEY, key.data(), keySize), qv::QUIL_OK);
    // ECB cases pass an empty IV, and the attribute is then left unset.
    if (!iv.empty()) {
      EXPECT_EQ(qv::setContextString(context, QUIL_ATTR_CTX_IV, iv.data(),
                                     static_cast<int32_t>(iv.size())),
                qv::QUIL_OK);
    }
    return context;
  }
  static Bytes ivOf(int32_t context) {
    uint8_t buffer[32];
    int32_t length = 0;
    EXPECT_EQ(qv::getContextString(context, QUIL_ATTR_CTX_IV, buffer, sizeof(buffer), &length),
              qv::QUIL_OK);
    return Bytes(buffer, buffer + length);
  }
  static int32_t numeric(int32_t context, int32_t attribute) {
    int32_t value = 0;
    EXPECT_EQ(qv::getContextNumeric(context, attribute, &value), qv::QUIL_OK);
    return value;
  }
};

TEST_F(ContextIdentifiers, CipherFormsByteForByte) {
  const Bytes iv16 = hex("000102030405060708090A0B0C0D0E0F"), iv8 = hex("1011121314151617");
  struct Case {
    const char* name;
    int32_t algorithm, mode, keySize;
    Bytes iv;
    const char* expected;
  };
  // Three parameter forms appear. AES and 3DES in CBC carry the bare IV as an OCTET STRING, CFB
  // and CAST wrap the IV and the INTEGER 128 in a SEQUENCE, and ECB has a NULL. For aes-128-cbc
  // the length 1D is 29: 11 bytes of OID plus 2 + 16 of IV. For aes-256-cfb it is 35: 11 of OID
  // plus a SEQUENCE of 2 + 18 + 4.
  const Case cases[] = {
      {"aes-128-cbc", QUIL_ALGO_AES, QUIL_MODE_CBC, 16, iv16,
       "301D060960864801650304010204 10 000102030405060708090A0B0C0D0E0F"},
      {"aes-256-cfb", QUIL_ALGO_AES, QUIL_MODE_CFB, 32, iv16,
       "3023060960864801650304012C 3016 0410 000102030405060708090A0B0C0D0E0F 02020080"},
      {"cast5-cbc", QUIL_ALGO_CAST, QUIL_MODE_CBC, 16, iv8,
       "301B06092A864886F67D07420A 300E 0408 1011121314151617 02020080"},
      {"aes-192-ecb", QUIL_ALGO_AES, QUIL_MODE_ECB, 24, Bytes(),
       "300D06096086480165030401150500"},
      {"des-ede3-cbc", QUIL_ALGO_3DES, QUIL_MODE_CBC, 24, iv8,
       "301406082A864886F70D03070408 1011121314151617"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t context = cipher(c.algorithm, c.mode, c.keySize, c.iv);
    WriteStream out;
    ASSERT_EQ(qv::writeQuilContextAlgoID(out.get(), context), qv::QUIL_OK);
    const Bytes written = out.written();
    EXPECT_EQ(written, hex(c.expected));
    // The size call must agree with the bytes really written, whichever parameter form the cipher
    // takes.
    EXPECT_EQ(qv::sizeofQuilContextAlgoID(context), static_cast<int32_t>(written.size()));
    // Without the openssl tool the byte comparison above still runs; this second reading is left
    // out.
    if (haveTool("openssl")) {
      TempDir dir;
      writeFile(dir.file("id.der"), written.data(), written.size());
      // asn1parse prints an object's name after a colon, so each case name doubles as openssl's
      // own spelling and must be kept that way.
      EXPECT_NE(capture("openssl asn1parse -inform DER -in " + dir.file("id.der"))
                    .find(std::string(":") + c.name),
                std::string::npos);
    }
    qv::releaseContext(context);
  }
}

TEST_F(ContextIdentifiers, CiphersWithoutIdentifiers) {
  // 3DES ECB and CFB: no identifier (CFB's old one was rc5-CBC-Pad's).
  for (const int32_t mode : {QUIL_MODE_ECB, QUIL_MODE_CFB}) {
    // CFB gets an 8-byte IV, the 3DES block size, so the refusal below cannot be blamed on a
    // missing IV.
    const int32_t context = cipher(QUIL_ALGO_3DES, mode, 24, mode == QUIL_MODE_CFB ? Bytes(8, 1) : Bytes());
    WriteStream out;
    EXPECT_EQ(qv::writeQuilContextAlgoID(out.get(), context), QUIL_ERROR_NOTAVAIL) << mode;
    EXPECT_EQ(qv::sizeofQuilContextAlgoID(context), QUIL_ERROR_NOTAVAIL) << mode;
    qv::releaseContext(context);
  }
  // No built-in capability offers GCM, so no AES-GCM context can be made to name.
  int32_t aes = -1;
  ASSERT_EQ(qv::createSystemContext(QUIL_ALGO_AES, &aes), qv::QUIL_OK);
  // Any refusal will do here; the exact status is not pinned down.
  EXPECT_NE(qv::setContextNumeric(aes, QUIL_ATTR_CTX_MODE, QUIL_MODE_GCM), qv::QUIL_OK);
  EXPECT_EQ(qv::checkAlgoID(QUIL_ALGO_AES, QUIL_MODE_GCM), qv::FALSE_WORD);
  qv::releaseContext(aes);
  WriteStream out;
  // The 1 is a bare number, not a handle from a create call, and the writer refuses it.
  EXPECT_EQ(qv::writeQuilContextAlgoID(out.get(), 1), QUIL_ERROR_INTERNAL);
}

TEST_F(ContextIdentifiers, HashAndSignatureIdentifiersOfContexts) {
  int32_t sha2 = -1, rsa = -1, hmac = -1;
  ASSERT_EQ(qv::createSystemContext(QUIL_ALGO_SHA2, &sha2), qv::QUIL_OK);
  // 48 bytes selects SHA-384, so the identifier expected below ends its OID in 02 although the
  // hashSize argument is 0. The HMAC context keeps its default size and is expected to give the
  // SHA-256 form.
  ASSERT_EQ(qv::setContextNumeric(sha2, QUIL_ATTR_CTX_BLOCKSIZE, 48), qv::QUIL_OK);
  ASSERT_EQ(qv::createSystemContext(QUIL_ALGO_HMAC_SHA2, &hmac), qv::QUIL_OK);
  // The system device offers RSA once the public-key contexts land.
  const bool haveRsa = qv::createSystemContext(QUIL_ALGO_RSA, &rsa) == qv::QUIL_OK;
  struct Case {
    int32_t context, sub, hashSize;
    const char* expected;
  };
  // For RSA, sub 0 names the key itself (OID ending 01). With SHA-2 as sub, the hash size picks
  // the signature OID: 0 falls back to SHA-256 (0B), 48 gives 0C and 64 gives 0D.
  const Case cases[] = {
      {sha2, 0, 0, "300D06096086480165030402020500"},
      {hmac, 0, 0, "300C06082A864886F70D02090500"},
      {rsa, 0, 0, "300D06092A864886F70D0101010500"},
      {rsa, QUIL_ALGO_SHA2, 0, "300D06092A864886F70D01010B0500"},
      {rsa, QUIL_ALGO_SHA2, 48, "300D06092A864886F70D01010C0500"},
      {rsa, QUIL_ALGO_SHA2, 64, "300D06092A864886F70D01010D0500"},
      {rsa, QUIL_ALGO_SHA1, 0, "300D06092A864886F70D0101050500"},
  };
  for (const Case& c : cases) {
    if (c.context == rsa && !haveRsa) continue;
    WriteStream out;
    ASSERT_EQ(qv::writeContextAlgoIDex(out.get(), c.context, c.sub, c.hashSize), qv::QUIL_OK);
    EXPECT_EQ(out.written(), hex(c.expected)) << c.expected;
    EXPECT_EQ(qv::sizeofContextAlgoID(c.context, c.sub, c.hashSize),
              static_cast<int32_t>(out.written().size()));
  }
  // A hash context names its own size; a hash sub-algorithm is only for signature keys.
  WriteStream bad;
  EXPECT_EQ(qv::writeContextAlgoIDex(bad.get(), sha2, QUIL_ALGO_SHA2, 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::sizeofContextAlgoID(hmac, QUIL_ALGO_SHA1, 0), QUIL_ERROR_INTERNAL);
  for (const int32_t handle : {sha2, rsa, hmac}) {
    // A negative handle means no RSA context was made, so there is nothing to release.
    if (handle >= 0) qv::releaseContext(handle);
  }
}

TEST_F(ContextIdentifiers, ReadingCreatesTheMatchingContext) {
  const Bytes iv16 = hex("F0E1D2C3B4A5968778695A4B3C2D1E0F"), iv8 = hex("0123456789ABCDEF");
  const Bytes aesCbc = hex("0609608648016503040102"), aesCfb = hex("0609608648016503040104");
  const Bytes cast = hex("06092A864886F67D07420A"), des3 = hex("06082A864886F70D0307");
  const Bytes int128 = hex("02020080");
  struct Case {
    const char* name;
    Bytes identifier;
    int32_t status, algorithm, mode;
    Bytes iv;
  };
  // Status 0 marks a successful read. In the failing rows the algorithm, mode and IV are fillers,
  // because the loop moves on before comparing them. A missing IV is bad data, while one of the
  // wrong length is an underflow (12 bytes for AES) or an overflow (33 bytes).
  const Case cases[] = {
      {"AES-128-CBC", der(0x30, cat({aesCbc, der(0x04, iv16)})), 0, QUIL_ALGO_AES, QUIL_MODE_CBC, iv16},
      {"AES-128-CFB", der(0x30, cat({aesCfb, der(0x30, cat({der(0x04, iv16), int128}))})), 0,
       QUIL_ALGO_AES, QUIL_MODE_CFB, iv16},
      {"CAST-128", der(0x30, cat({cast, der(0x30, cat({der(0x04, iv8), int128}))})), 0,
       QUIL_ALGO_CAST, QUIL_MODE_CBC, iv8},
      {"3DES-CBC", der(0x30, cat({des3, der(0x04, iv8)})), 0, QUIL_ALGO_3DES, QUIL_MODE_CBC, iv8},
      // IVs shorter than the block would be set only in part.
      {"AES-CBC 12-byte IV", der(0x30, cat({aesCbc, der(0x04, Bytes(12, 7))})),
       QUIL_ERROR_UNDERFLOW, 0, 0, Bytes()},
      {"AES-CFB 8-byte IV", der(0x30, cat({aesCfb, der(0x30, cat({der(0x04, iv8), int128}))})),
       QUIL_ERROR_UNDERFLOW, 0, 0, Bytes()},
      {"AES-CBC no IV", der(0x30, aesCbc), QUIL_ERROR_BADDATA, 0, 0, Bytes()},
      {"AES-CBC IV of 33", der(0x30, cat({aesCbc, der(0x04, Bytes(33, 7))})), QUIL_ERROR_OVERFLOW,
       0, 0, Bytes()},
      {"trailing bytes in the parameters",
       der(0x30, cat({aesCfb, der(0x30, cat({der(0x04, iv16), int128, hex("0500")}))})),
       QUIL_ERROR_BADDATA, 0, 0, Bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the read, so a failed read that leaves a context behind shows up as a higher
    // count.
    const int32_t before = liveContexts();
    ReadStream in(c.identifier);
    // Starts at neither -1 nor a created handle, so finding -1 after a failure proves that the
    // reader itself reset it.
    int32_t context = 99;
    qv::QueryInfo query{};
    const int32_t status = qv::readContextAlgoID(in.get(), &context, &query, qv::TAG_DEFAULT, 1);
    if (c.status != 0) {
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(in.get()->status, c.status);  // latched
      EXPECT_EQ(context, -1);
      EXPECT_EQ(liveContexts(), before);
      continue;
    }
    ASSERT_EQ(status, qv::QUIL_OK);
    EXPECT_EQ(liveContexts(), before + 1);
    EXPECT_EQ(numeric(context, QUIL_ATTR_CTX_ALGO), c.algorithm);
    EXPECT_EQ(numeric(context, QUIL_ATTR_CTX_MODE), c.mode);
    EXPECT_EQ(ivOf(context), c.iv);
    // The IV is delivered twice, in the query record and in the new context, and both copies must
    // match the input.
    EXPECT_EQ(Bytes(query.iv, query.iv + query.ivLength), c.iv);
    qv::releaseContext(context);
  }
  // A hash identifier gives a hash context of the stated size.
  ReadStream in(hex("300D06096086480165030402030500"));
  int32_t context = -1;
  // Works without a query record. The OID ends in 03, which is SHA-512, hence the 64-byte size
  // below.
  ASSERT_EQ(qv::readContextAlgoID(in.get(), &context, nullptr, qv::TAG_DEFAULT, 2), qv::QUIL_OK);
  EXPECT_EQ(numeric(context, QUIL_ATTR_CTX_BLOCKSIZE), 64);
  qv::releaseContext(context);
}

// SEQUENCE { id-alg-authEnc-128, SEQUENCE { [0] kdf OPTIONAL, enc, mac } } with parts of the given
// total sizes (0: no KDF part).
Bytes authEncIdentifier(int32_t kdf, int32_t enc, int32_t mac) {
  // The total includes the tag and length bytes, so a part of 8 has 6 bytes of content. The
  // largest part used here is 113, with 111 bytes of content, which still fits a two-byte header.
  auto part = [](uint8_t tag, int32_t total) {
    const int32_t content = total - (total - 2 >= 0x80 ? 3 : 2);
    return der(tag, Bytes(static_cast<size_t>(content), 0x41));
  };
  Bytes parts;
  if (kdf > 0) parts = part(0xA0, kdf);
  parts = cat({parts, part(0x30, enc), part(0x30, mac)});
  return der(0x30, cat({hex("060B2A864886F70D0109100310"), der(0x30, parts)}));
}

TEST_F(ContextIdentifiers, AuthenticatedEncryptionLimits) {
  struct Case {
    const char* name;
    int32_t kdf, enc, mac, status;
  };
  // The whole is 17 bytes of framing plus the parts and may reach 128: 17 + 8 + 103 = 128 passes,
  // and a MAC of 104 makes 129 and overflows. A part outside its own range is bad data instead.
  // The upper limits fit 120 bytes shared by the parts with 8 kept for each one still to come: KDF
  // 104 + 8 + 8, encryption 8 + 104 + 8, MAC 8 + 112.
  const Case cases[] = {
      {"smallest parts", 8, 8, 8, 0},
      {"no KDF", 0, 8, 8, 0},
      {"KDF of 7", 7, 8, 8, QUIL_ERROR_BADDATA},
      {"KDF of 104: whole too long", 104, 8, 8, QUIL_ERROR_OVERFLOW},
      {"KDF of 105", 105, 8, 8, QUIL_ERROR_BADDATA},
      {"encryption of 7", 0, 7, 8, QUIL_ERROR_BADDATA},
      {"encryption of 104 after KDF 8: whole too long", 8, 104, 8, QUIL_ERROR_OVERFLOW},
      {"encryption of 105 after KDF 8", 8, 105, 8, QUIL_ERROR_BADDATA},
      {"MAC of 7", 0, 8, 7, QUIL_ERROR_BADDATA},
      {"MAC of 112: whole too long", 0, 8, 112, QUIL_ERROR_OVERFLOW},
      {"MAC of 113", 0, 8, 113, QUIL_ERROR_BADDATA},
      {"whole of 128", 0, 8, 103, 0},
      {"whole of 129", 0, 8, 104, QUIL_ERROR_OVERFLOW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes identifier = authEncIdentifier(c.kdf, c.enc, c.mac);
    const int32_t before = liveContexts();
    ReadStream in(identifier);
    qv::QueryInfo query{};
    int32_t context = -1;
    const int32_t status = qv::readContextAlgoID(in.get(), &context, &query, qv::TAG_DEFAULT, 3);
    EXPECT_EQ(status, c.status);
    if (c.status != 0) {
      // The error must also stay in the stream's status, not just in the return value.
      EXPECT_EQ(in.get()->status, c.status);
      EXPECT_EQ(liveContexts(), before);
      continue;
    }
    ASSERT_EQ(status, qv::QUIL_OK);
    // The parts sit inside the identifier copied into the record.
    EXPECT_EQ(query.authEncParamLength, static_cast<int32_t>(identifier.size()));
    EXPECT_EQ(Bytes(query.authEncParamData, query.authEncParamData + query.authEncParamLength),
              identifier);
    EXPECT_EQ(query.kdfParamLength, c.kdf);
    EXPECT_EQ(query.encParamLength, c.enc);
    EXPECT_EQ(query.macParamLength, c.mac);
    // 17 is the outer header (2), the OID (13) and the inner header (2). Both headers stay at two
    // bytes because an accepted identifier is at most 128 long. With no KDF, encryption 8 and MAC
    // 103, the parts start at 17 and 25, and the MAC ends at 128.
    EXPECT_EQ(query.encParamStart, 17 + c.kdf);
    EXPECT_EQ(query.macParamStart, 17 + c.kdf + c.enc);
    EXPECT_LE(query.macParamStart + query.macParamLength, query.authEncParamLength);
    EXPECT_EQ(qv::sMemDataLeft(in.get()), 0);
    EXPECT_EQ(numeric(context, QUIL_ATTR_CTX_ALGO), QUIL_ALGO_GENERIC_SECRET);
    qv::releaseContext(context);
  }
  // Argument faults: a tag beyond 30, a kind beyond 3.
  for (const auto& [tag, kind] : {std::pair{31, 3}, std::pair{-1, 4}}) {
    ReadStream in(authEncIdentifier(0, 8, 8));
    int32_t context = -1;
    EXPECT_EQ(qv::readContextAlgoID(in.get(), &context, nullptr, tag, kind), QUIL_ERROR_INTERNAL);
    EXPECT_EQ(in.get()->status, QUIL_ERROR_INTERNAL);
  }
}

}  // namespace
}  // namespace qvtest
