// Identifier writers byte for byte (and as openssl parses them), the readers' refusals, and
// DigestInfo against openssl's own signatures.
#include <cstring>

#include "encodings/algoid.h"
#include "algoid_test_util.h"

namespace qvtest {
namespace {

// Runs the identifier writers, the readers and the DigestInfo functions over in-memory streams,
// comparing bytes, lengths and statuses with fixed tables. Errors latch in a stream, so a table
// row gets a stream of its own. The writer tests also hold the size functions to what was written,
// because callers need the length before the bytes. Reader calls end in a kind number that decides
// which identifiers are known. The last test has openssl sign a message and compares the
// DigestInfo inside the signature with the library's.
TEST(AlgoIdWriter, NumberedIdentifiersByteForByte) {
  struct Case {
    // sub changes meaning with the algorithm: beside RSA or DSA it names the hash and hashSize
    // gives that hash's bytes, while beside SHA2 it is the hash size itself, so {SHA2, 48, 0} is
    // SHA-384. A size of 0 takes the default, so RSA with SHA2 gives the same bytes for 0 and 32.
    int32_t algorithm, sub, hashSize;
    // The whole encoding. In the first row 0D counts 13 bytes: 11 for the OID with its header and
    // 2 for the NULL.
    const char* expected;
    const char* opensslName;
  };
  const Case cases[] = {
      {QUIL_ALGO_RSA, 0, 0, "300D06092A864886F70D0101010500", "rsaEncryption"},
      {QUIL_ALGO_RSA, QUIL_ALGO_SHA2, 0, "300D06092A864886F70D01010B0500", "sha256WithRSAEncryption"},
      {QUIL_ALGO_RSA, QUIL_ALGO_SHA2, 32, "300D06092A864886F70D01010B0500", "sha256WithRSAEncryption"},
      {QUIL_ALGO_RSA, QUIL_ALGO_SHA2, 48, "300D06092A864886F70D01010C0500", "sha384WithRSAEncryption"},
      {QUIL_ALGO_RSA, QUIL_ALGO_SHA2, 64, "300D06092A864886F70D01010D0500", "sha512WithRSAEncryption"},
      {QUIL_ALGO_RSA, QUIL_ALGO_SHA1, 0, "300D06092A864886F70D0101050500", "sha1WithRSAEncryption"},
      {QUIL_ALGO_DSA, QUIL_ALGO_SHA2, 32, "300D060960864801650304030205 00", "dsa_with_SHA256"},
      {QUIL_ALGO_SHA2, 48, 0, "300D06096086480165030402020500", "sha384"},
      {QUIL_ALGO_SHA2, 0, 0, "300D06096086480165030402010500", "sha256"},
      {QUIL_ALGO_SHA1, 0, 0, "300906052B0E03021A0500", "sha1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opensslName);
    WriteStream out;
    ASSERT_EQ(qv::writeAlgoIDex(out.get(), c.algorithm, c.sub, c.hashSize, 0), qv::QUIL_OK);
    EXPECT_EQ(out.written(), hex(c.expected));
    // sizeofAlgoID sees no sub, so it can only be held to rows where sub is 0.
    if (c.sub == 0) {
      EXPECT_EQ(qv::sizeofAlgoID(c.algorithm), static_cast<int32_t>(out.written().size()));
    }
    // asn1parse prints a colon before an OID's name; searching with the colon keeps a name from
    // matching in the middle of a longer one.
    if (haveTool("openssl")) {
      EXPECT_NE(asn1parse(out.written()).find(std::string(":") + c.opensslName), std::string::npos);
    }
  }
  WriteStream out;
  ASSERT_EQ(qv::writeAlgoID(out.get(), QUIL_ALGO_RSA), qv::QUIL_OK);
  EXPECT_EQ(out.written(), hex("300D06092A864886F70D0101010500"));
  // 15 is 2 for the SEQUENCE header, 11 for the OID and 2 for the NULL. The second argument is a
  // hash size for SHA2 and a mode for AES.
  EXPECT_EQ(qv::sizeofAlgoIDex(QUIL_ALGO_SHA2, 64), 15);
  EXPECT_EQ(qv::sizeofAlgoIDex(QUIL_ALGO_AES, QUIL_MODE_CBC), 15);
  // The caller's 100 bytes stand in place of the NULL, so no 2 is added for it.
  EXPECT_EQ(qv::sizeofAlgoIDparam(QUIL_ALGO_RSA, 100), 2 + 11 + 100);
  // The SEQUENCE covers the caller's parameters that follow.
  WriteStream withParams;
  // Only 11 bytes come out, yet the length byte is 0C: 9 for the OID plus the 3 the caller still
  // has to write.
  ASSERT_EQ(qv::writeAlgoIDparam(withParams.get(), QUIL_ALGO_DSA, 3), qv::QUIL_OK);
  EXPECT_EQ(withParams.written(), hex("300C06072A8648CE380401"));
}

TEST(AlgoIdWriter, IdentifiersThatCannotBeWrittenLatchInternal) {
  struct Case {
    int32_t algorithm, sub, hashSize, parameterLength;
  };
  // In the {SHA2, 40} row the bad size is in sub. The two rows with a parameter length test values
  // just outside the accepted range, one negative and one at 16384.
  const Case cases[] = {
      {QUIL_ALGO_DSA, QUIL_ALGO_SHA2, 48, 0},   // DSA has only SHA-256
      {QUIL_ALGO_RSA, QUIL_ALGO_SHA2, 40, 0},   // no such SHA-2 size
      {QUIL_ALGO_RSA, QUIL_ALGO_SHA1, 20, 0},   // sizes only for the SHA-2 family
      {QUIL_ALGO_IDEA, 0, 0, 0},                // no identifier
      {QUIL_ALGO_SHA2, 40, 0, 0},
      {QUIL_ALGO_RSA, 0, 0, -1},
      {QUIL_ALGO_RSA, 0, 0, 16384},
      {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    WriteStream out;
    EXPECT_EQ(qv::writeAlgoIDex(out.get(), c.algorithm, c.sub, c.hashSize, c.parameterLength),
              QUIL_ERROR_INTERNAL)
        << c.algorithm << " " << c.sub << " " << c.hashSize;
    // The stream must keep the same error that was returned, so a caller who checks only at the
    // end of a run of writes still sees it.
    EXPECT_EQ(out.get()->status, QUIL_ERROR_INTERNAL);
  }
  // The size function refuses this pair although writeAlgoIDex writes it when the hash size is 0,
  // as the table of the first test shows.
  EXPECT_EQ(qv::sizeofAlgoIDex(QUIL_ALGO_RSA, QUIL_ALGO_SHA1), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::sizeofAlgoID(QUIL_ALGO_IDEA), QUIL_ERROR_INTERNAL);
  WriteStream out;
  // Four bytes in total, tag and length included, so the OID has just two content bytes.
  const uint8_t shortOid[] = {0x06, 0x02, 0x2A, 0x03};
  EXPECT_EQ(qv::writeGenericAlgoID(out.get(), shortOid, 4), QUIL_ERROR_INTERNAL);
}

TEST(AlgoIdReader, KnownIdentifiersAndTheirParameters) {
  int32_t algorithm = 0, sub = 0, parameter = 0, length = 0;
  {
    // sha256WithRSAEncryption: a key row for kind 4, a signature for kind 5.
    ReadStream in(hex("300D06092A864886F70D01010B0500"));
    // sub may be null when the caller doesn't want it. The same 15 bytes give a parameter of 501
    // here and the hash size 32 under kind 5 below.
    ASSERT_EQ(qv::readAlgoIDex(in.get(), &algorithm, nullptr, &parameter, 4), qv::QUIL_OK);
    EXPECT_EQ(algorithm, QUIL_ALGO_RSA);
    EXPECT_EQ(parameter, 501);
  }
  {
    ReadStream in(hex("300D06092A864886F70D01010B0500"));
    ASSERT_EQ(qv::readAlgoIDex(in.get(), &algorithm, &sub, &parameter, 5), qv::QUIL_OK);
    EXPECT_EQ(sub, QUIL_ALGO_SHA2);
    EXPECT_EQ(parameter, 32);
  }
  {
    // Without parameters at all.
    ReadStream in(hex("300706052B0E03021A"));
    // The SEQUENCE's 7 bytes are used up by the OID alone, and the reader accepts the missing
    // NULL.
    ASSERT_EQ(qv::readAlgoID(in.get(), &algorithm, 2), qv::QUIL_OK);
    EXPECT_EQ(algorithm, QUIL_ALGO_SHA1);
  }
  {
    // A NULL parameter is consumed; other parameters are left for the caller.
    ReadStream in(hex("300B06072A8648CE3804010500"));
    // 0B is 9 bytes of OID plus the 2 of the NULL; having consumed the NULL, the reader reports 0
    // bytes left to read.
    ASSERT_EQ(qv::readAlgoIDparam(in.get(), &algorithm, &length, 4), qv::QUIL_OK);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(qv::sMemDataLeft(in.get()), 0);
    // 0E is 9 bytes of OID plus a 5-byte SEQUENCE. The reader stops in front of that SEQUENCE and
    // reports its 5 bytes.
    ReadStream params(hex("300E06072A8648CE38040130030201 05"));
    ASSERT_EQ(qv::readAlgoIDparam(params.get(), &algorithm, &length, 4), qv::QUIL_OK);
    EXPECT_EQ(algorithm, QUIL_ALGO_DSA);
    EXPECT_EQ(length, 5);
    EXPECT_EQ(qv::sMemDataLeft(params.get()), 5);
  }
  {
    const uint8_t oid[] = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A};
    ReadStream in(hex("300906052B0E03021A0500"));
    EXPECT_EQ(qv::readGenericAlgoID(in.get(), oid, sizeof(oid)), qv::QUIL_OK);
    // Differs from the expected OID in its last byte alone. A mismatch is BADDATA here, not
    // NOTAVAIL, since the caller has named the one OID it accepts.
    ReadStream other(hex("300906052B0E03021B0500"));
    EXPECT_EQ(qv::readGenericAlgoID(other.get(), oid, sizeof(oid)), QUIL_ERROR_BADDATA);
  }
}

TEST(AlgoIdReader, UnknownOidIsSkippable) {
  // 1.2.3.4.5.6 with an INTEGER parameter, then a marker byte.
  ReadStream in(hex("300A06052A030405060201 07 FF"));
  int32_t algorithm = -1, length = -1;
  // NOTAVAIL must not latch, or the calls below would fail on the stream's old error and the
  // caller couldn't step over the object.
  EXPECT_EQ(qv::readAlgoIDparam(in.get(), &algorithm, &length, 4), QUIL_ERROR_NOTAVAIL);
  EXPECT_EQ(in.get()->status, qv::QUIL_OK);
  EXPECT_EQ(qv::readUniversal(in.get()), qv::QUIL_OK);
  EXPECT_EQ(qv::sgetc(in.get()), 0xFF);
  // An OID of another kind is unknown to this kind.
  ReadStream hash(hex("300906052B0E03021A0500"));
  EXPECT_EQ(qv::readAlgoID(hash.get(), &algorithm, 4), QUIL_ERROR_NOTAVAIL);
}

TEST(AlgoIdReader, MalformedIdentifiersAreLatchedBadData) {
  struct Case {
    const char* name;
    const char* data;
    int32_t expected;
  };
  // The sizes in the names count OID content without its header. The row with the short SEQUENCE
  // claims 5 bytes where the OID needs 7. Input that simply ends is UNDERFLOW; input that
  // contradicts itself is BADDATA.
  const Case cases[] = {
      {"empty SEQUENCE", "3000", QUIL_ERROR_BADDATA},
      {"not an OID", "30050403010203", QUIL_ERROR_BADDATA},
      {"OID of 4 bytes", "300606042A030405", QUIL_ERROR_BADDATA},
      {"OID of 2 bytes", "300406022A03", QUIL_ERROR_BADDATA},
      {"OID of 31 bytes", "3021061F2A0303030303030303030303030303030303030303030303030303030303", QUIL_ERROR_BADDATA},
      {"SEQUENCE shorter than its OID", "300506052B0E03021A", QUIL_ERROR_BADDATA},
      {"parameter not a NULL", "300906052B0E03021A0201", QUIL_ERROR_BADDATA},
      {"NULL with content", "300A06052B0E03021A050100", QUIL_ERROR_BADDATA},
      {"truncated", "300906052B0E0302", QUIL_ERROR_UNDERFLOW},
      {"not a SEQUENCE", "3109 06052B0E03021A0500", QUIL_ERROR_BADDATA},
  };
  for (const Case& c : cases) {
    ReadStream in(hex(c.data));
    // Starts at -1 so the 0 expected below proves that a failed read clears its output.
    int32_t algorithm = -1;
    EXPECT_EQ(qv::readAlgoID(in.get(), &algorithm, 2), c.expected) << c.name;
    EXPECT_EQ(in.get()->status, c.expected) << c.name;  // latched
    EXPECT_EQ(algorithm, 0) << c.name;
  }
  ReadStream in(hex("300906052B0E03021A0500"));
  int32_t algorithm = 0;
  // The data is the valid SHA-1 identifier; kind 1 is what is refused, as a caller's error and not
  // as bad data.
  EXPECT_EQ(qv::readAlgoID(in.get(), &algorithm, 1), QUIL_ERROR_INTERNAL);
}

// ---- DigestInfo ---------------------------------------------------------------------------

TEST(DigestInfo, WriteReadAndSizes) {
  const Bytes hash32(32, 0x11), hash48(48, 0x22), hash20(20, 0x33);
  WriteStream out;
  ASSERT_EQ(qv::writeMessageDigest(out.get(), QUIL_ALGO_SHA2, hash48.data(), 48), qv::QUIL_OK);
  EXPECT_EQ(static_cast<int32_t>(out.written().size()), qv::sizeofMessageDigest(QUIL_ALGO_SHA2, 48));
  const Bytes written = out.written();
  // The outer length 41 is 65: 15 for the identifier, 2 for the OCTET STRING header and 48 for the
  // hash. These 19 bytes are all that precedes the hash.
  EXPECT_EQ(hexText(Bytes(written.begin(), written.begin() + 19)),
            hexText(hex("3041300D060960864801650304020205000430")));
  struct Case {
    const char* name;
    Bytes data;
    int32_t status, algorithm, length;
  };
  // The length goes in front before the tag does, so it counts the content alone. One length byte
  // is enough: the largest case here has 65 bytes of content.
  auto digestInfo = [](const char* algoId, const Bytes& hash) {
    Bytes content = hex(algoId);
    content.push_back(0x04);
    content.push_back(static_cast<uint8_t>(hash.size()));
    for (uint8_t b : hash) content.push_back(b);
    content.insert(content.begin(), static_cast<uint8_t>(content.size()));
    content.insert(content.begin(), 0x30);
    return content;
  };
  // For SHA2 the OID fixes the hash size, so a 32-byte hash under the SHA-384 OID is refused. A
  // hash under 16 bytes is UNDERFLOW, and an identifier that isn't a hash is NOTAVAIL.
  const Case cases[] = {
      {"sha384 over 48 bytes", digestInfo("300D06096086480165030402020500", hash48), 0, QUIL_ALGO_SHA2, 48},
      {"sha384 over 32 bytes", digestInfo("300D06096086480165030402020500", hash32), QUIL_ERROR_BADDATA, 0, 0},
      {"sha1 takes any size of 16 up", digestInfo("300906052B0E03021A0500", Bytes(16, 1)), 0, QUIL_ALGO_SHA1, 16},
      {"sha1 over 20", digestInfo("300906052B0E03021A0500", hash20), 0, QUIL_ALGO_SHA1, 20},
      {"hash shorter than 16", digestInfo("300906052B0E03021A0500", Bytes(15, 1)), QUIL_ERROR_UNDERFLOW, 0, 0},
      {"a signature identifier", digestInfo("300D06092A864886F70D01010B0500", hash32), QUIL_ERROR_NOTAVAIL, 0, 0},
  };
  for (const Case& c : cases) {
    ReadStream in(c.data);
    uint8_t buffer[64];
    // Both start at -1, so the zeros in the failing rows show that the reader clears them.
    int32_t algorithm = -1, length = -1;
    EXPECT_EQ(qv::readMessageDigest(in.get(), &algorithm, buffer, sizeof(buffer), &length), c.status)
        << c.name;
    EXPECT_EQ(algorithm, c.algorithm) << c.name;
    EXPECT_EQ(length, c.length) << c.name;
  }
  EXPECT_EQ(qv::sizeofMessageDigest(QUIL_ALGO_SHA2, 15), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::sizeofMessageDigest(QUIL_ALGO_RSA, 32), QUIL_ERROR_INTERNAL);
}

TEST(DigestInfo, MatchesWhatOpensslSignaturesRecover) {
  if (!haveTool("openssl")) GTEST_SKIP() << "no openssl";
  TempDir dir;
  // 1024 bits leave 128 bytes for the padded block. The longest DigestInfo here, for SHA-512, has
  // 83 bytes and PKCS #1 v1.5 padding needs at least 11 more.
  ASSERT_TRUE(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " +
                  dir.file("key.pem") + " >/dev/null 2>&1"));
  const std::string message = "DigestInfo check";
  writeFile(dir.file("msg"), message.data(), message.size());
  struct Case {
    const char* option;
    int32_t algorithm, length;
  };
  const Case cases[] = {{"-sha1", QUIL_ALGO_SHA1, 20},
                        {"-sha256", QUIL_ALGO_SHA2, 32},
                        {"-sha512", QUIL_ALGO_SHA2, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const std::string sig = dir.file(std::string("sig") + c.option);
    ASSERT_TRUE(run("openssl dgst " + std::string(c.option) + " -sign " + dir.file("key.pem") +
                    " -out " + sig + " " + dir.file("msg")));
    // verifyrecover undoes the RSA operation and strips the padding, which leaves the DigestInfo
    // that openssl built.
    ASSERT_TRUE(run("openssl pkeyutl -verifyrecover -inkey " + dir.file("key.pem") + " -in " +
                    sig + " -out " + sig + ".rec >/dev/null 2>&1"));
    // The hash is computed apart from the signature, so the writer's input doesn't come from the
    // bytes it is compared with.
    ASSERT_TRUE(run("openssl dgst " + std::string(c.option) + " -binary -out " + sig + ".hash " +
                    dir.file("msg")));
    const Bytes recovered = readFile(sig + ".rec");
    const Bytes hash = readFile(sig + ".hash");
    ASSERT_EQ(static_cast<int32_t>(hash.size()), c.length);
    WriteStream out;
    ASSERT_EQ(qv::writeMessageDigest(out.get(), c.algorithm, hash.data(), c.length), qv::QUIL_OK);
    // Compared as text so that a mismatch prints readable hex.
    EXPECT_EQ(hexText(out.written()), hexText(recovered));
    ReadStream in(recovered);
    uint8_t buffer[64];
    int32_t algorithm = 0, length = 0;
    ASSERT_EQ(qv::readMessageDigest(in.get(), &algorithm, buffer, sizeof(buffer), &length),
              qv::QUIL_OK);
    EXPECT_EQ(algorithm, c.algorithm);
    EXPECT_EQ(Bytes(buffer, buffer + length), hash);
  }
}

}  // namespace
}  // namespace qvtest
