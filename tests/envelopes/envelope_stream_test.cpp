// The enveloping data stream against openssl and python: segments, padding, in-place
// encryption, hashing, deflate, and flow control at the buffer's edges.
#include "tests/envelopes/env_test_support.h"

namespace qv::envtest {
namespace {

using EnvelopeStreamTest = EnvelopeTest;

// Asks for encryption alone, with neither TF_MAC nor TF_HASH, so the parsed payload can be
// compared byte for byte with one openssl enc run over the same data.
EnvelopeSetup cipherSetup(int32_t algo, int32_t mode = QUIL_MODE_CBC) {
  EnvelopeSetup setup;
  setup.flags = TF_CIPHER;
  setup.cipherAlgo = algo;
  setup.cipherMode = mode;
  return setup;
}

// 3DES has 8-byte blocks: 20 bytes leave a gap of four, filled with 0x04, while 16 bytes already
// fill two blocks and gain a whole extra block of 0x08. Both rows therefore end at 24 bytes.
TEST_F(EnvelopeStreamTest, TripleDesPaddingMatchesOpenssl) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  const struct {
    size_t length;
    uint8_t padByte;
  } rows[] = {{20, 0x04}, {16, 0x08}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.length);
    const Bytes data = pattern(row.length);
    for (const bool known : {true, false}) {
      const RunResult out = envelopeData(cipherSetup(QUIL_ALGO_3DES), data, known);
      ASSERT_EQ(out.status, 0);
      // A known size gives one run of 24 ciphertext bytes, padding included; -1 makes the parser
      // follow segment headers instead.
      const ParsedMessage parsed = parseMessage(out.output, known ? 24 : -1);
      ASSERT_TRUE(parsed.ok);
      EXPECT_EQ(parsed.payload.size(), 24U);
      EXPECT_EQ(parsed.payload, runFilter(dir, opensslCipher(QUIL_ALGO_3DES, QUIL_MODE_CBC), data));
      // With -nopad openssl leaves the padding in its output, so the bytes after row.length can be
      // checked.
      const Bytes raw =
          runFilter(dir, opensslCipher(QUIL_ALGO_3DES, QUIL_MODE_CBC) + " -d -nopad", parsed.payload);
      ASSERT_EQ(raw.size(), 24U);
      EXPECT_EQ(Bytes(raw.begin() + static_cast<long>(row.length), raw.end()),
                Bytes(24 - row.length, row.padByte));
    }
  }
}

TEST_F(EnvelopeStreamTest, AesSegmentsJoinToOpensslCiphertext) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  const size_t bufSize = 32768;
  // The lengths straddle one block, two blocks and the buffer size; the last, 98311 bytes, needs
  // the buffer to be emptied and refilled several times.
  const size_t lengths[] = {1, 15, 16, 17, 31, 32, 33, bufSize - 1, bufSize + 1, 3 * bufSize + 7};
  for (const size_t length : lengths) {
    const Bytes data = pattern(length, static_cast<uint32_t>(length));
    const Bytes expected = runFilter(dir, opensslCipher(QUIL_ALGO_AES, QUIL_MODE_CBC), data);
    for (const bool known : {true, false}) {
      // 7 is less than a block, so partial blocks must carry over between pushes; 100000 exceeds
      // both the buffer and the longest input, so the whole input is offered at once.
      for (const size_t pushSize : {size_t{7}, size_t{4096}, size_t{100000}}) {
        SCOPED_TRACE(testing::Message() << length << (known ? " known" : " unknown") << " by " << pushSize);
        const RunResult out = envelopeData(cipherSetup(QUIL_ALGO_AES), data, known, pushSize, 5000);
        ASSERT_EQ(out.status, 0);
        // The framed length is that of the padded ciphertext, not of the data: 16 bytes of input
        // are framed as 32.
        const ParsedMessage parsed =
            parseMessage(out.output, known ? static_cast<int32_t>(expected.size()) : -1);
        ASSERT_TRUE(parsed.ok);
        EXPECT_EQ(parsed.payload, expected);
        EXPECT_TRUE(parsed.trailer.empty());
        // Every segment but the last is a whole number of blocks and at least 32 bytes long.
        for (size_t i = 0; i + 1 < parsed.segments.size(); i++) {
          EXPECT_EQ(parsed.segments[i] % 16, 0U);
          EXPECT_GE(parsed.segments[i], 32U);
        }
      }
    }
  }
}

// The header's size depends on a length that is unknown while the segment is open, so room is
// reserved for the largest one and the header is shortened when the segment closes.
TEST_F(EnvelopeStreamTest, SegmentHeaderReservedThenShortened) {
  EXPECT_EQ(segmentHeaderReserve(32768), 4);
  EXPECT_EQ(segmentHeaderReserve(100), 2);
  EXPECT_EQ(segmentHeaderReserve(200), 3);
  EXPECT_EQ(segmentHeaderReserve(0x100000), 5);
  EXPECT_EQ(segmentHeaderReserve(0x1000000), 6);
  // The size counts the tag byte and the length bytes. Up to 127 the length fits in one byte; from
  // 128 a count byte comes first, so 128 takes 3 and 256 takes 4, with further steps at 0x10000
  // and 0x1000000.
  const struct {
    int32_t length, size;
  } rows[] = {{127, 2}, {128, 3}, {255, 3}, {256, 4}, {0xFFFF, 4}, {0x10000, 5}, {0xFFFFFF, 5}, {0x1000000, 6}};
  for (const auto& row : rows) EXPECT_EQ(segmentHeaderSize(row.length), row.size) << row.length;

  const int envelope = create(QUIL_FORMAT_CMS);
  const Bytes data = pattern(100);
  int copied = 0;
  ASSERT_EQ(quilPushData(envelope, data.data(), 100, &copied), 0);
  const size_t header = makeTestHeader(false, 0, QUIL_ALGO_AES, QUIL_MODE_CBC, -1,
                                       defaultIv(QUIL_ALGO_AES, QUIL_MODE_CBC))
                            .size();
  // While the segment is open its header still takes the 4 bytes reserved for a 32768-byte buffer,
  // though 100 bytes of data need just 2.
  withRecord(envelope, [&](EnvelopeInfo* env) {
    EXPECT_EQ(env->segmentDataStart - env->segmentStart, 4);
    EXPECT_EQ(static_cast<size_t>(env->bufPos), header + 4 + 100);
  });
  ASSERT_EQ(quilFlushData(envelope), 0);
  // The flush cuts the header to 2 bytes and adds 2 after the data, so bufPos stays 104 past the
  // message header. The headerSizes check further down is what tells the two layouts apart.
  withRecord(envelope, [&](EnvelopeInfo* env) {
    EXPECT_EQ(static_cast<size_t>(env->bufPos), header + 2 + 100 + 2);
  });
  Bytes output;
  ASSERT_EQ(popAll(envelope, 1000, &output), 0);
  EXPECT_EQ(quilDestroyEnvelope(envelope), 0);
  const ParsedMessage parsed = parseMessage(output, -1);
  ASSERT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.headerSizes, std::vector<size_t>{2});
  EXPECT_EQ(parsed.payload, data);
}

TEST_F(EnvelopeStreamTest, HashAndMacMatchOpenssl) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  const Bytes data = pattern(70001);
  // Every hash and MAC action sees the same bytes: the plaintext here, with two hashes.
  EnvelopeSetup setup;
  // The trailer holds the default SHA-256 first and the extra SHA-1 after it: 32 + 20 = 52 bytes.
  setup.flags = TF_HASH;
  setup.extraHashes = {QUIL_ALGO_SHA1};
  // 70001 bytes are more than two 32768-byte buffers, so the hash state has to survive refills as
  // well as uneven push and pop sizes.
  RunResult out = envelopeData(setup, data, false, 3000, 777);
  ASSERT_EQ(out.status, 0);
  ParsedMessage parsed = parseMessage(out.output, -1);
  ASSERT_TRUE(parsed.ok);
  ASSERT_EQ(parsed.trailer.size(), 52U);
  EXPECT_EQ(Bytes(parsed.trailer.begin(), parsed.trailer.begin() + 32),
            runFilter(dir, "openssl dgst -sha256 -binary", data));
  EXPECT_EQ(Bytes(parsed.trailer.begin() + 32, parsed.trailer.end()),
            runFilter(dir, "openssl dgst -sha1 -binary", data));
  EXPECT_EQ(parsed.payload, data);

  // Authenticated encryption MACs the ciphertext.
  setup = EnvelopeSetup{};
  // Starting from a fresh setup drops the SHA-1 left in extraHashes, so the trailer is a single
  // 32-byte MAC.
  setup.flags = TF_CIPHER | TF_MAC;
  out = envelopeData(setup, data, false, 3000, 777);
  ASSERT_EQ(out.status, 0);
  parsed = parseMessage(out.output, -1);
  ASSERT_TRUE(parsed.ok);
  ASSERT_EQ(parsed.trailer.size(), 32U);
  EXPECT_EQ(parsed.payload, runFilter(dir, opensslCipher(QUIL_ALGO_AES, QUIL_MODE_CBC), data));
  // The MAC is recomputed over the joined segment contents, which shows that segment headers are
  // not part of its input.
  EXPECT_EQ(parsed.trailer, runFilter(dir, "openssl mac -digest SHA256 -macopt hexkey:" +
                                               toHex(kMacKey) + " -binary HMAC",
                                      parsed.payload));
  // It reads back with the MAC checked by the trailer; a changed MAC byte is caught.
  RunResult back = deenvelopeData(out.output, 999, 4096);
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.output, data);
  Bytes damaged = out.output;
  // XOR with 1 changes the byte whatever its value was.
  damaged.back() ^= 1;
  back = deenvelopeData(damaged, 999, 4096);
  EXPECT_EQ(back.status, QUIL_ERROR_SIGNATURE);
}

TEST_F(EnvelopeStreamTest, DeflateInflatesWithPython) {
  REQUIRE_PEER(kPython);
  TempDir dir;
  // The rows cover input that shrinks greatly, input that hardly shrinks in a small buffer, and a
  // few bytes. A bufferSize of 0 leaves the default in place.
  const struct {
    Bytes data;
    int bufferSize;
  } rows[] = {{Bytes(200000, 'a'), 0}, {pattern(30000), 8192}, {pattern(5), 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.data.size());
    for (const bool withCipher : {false, true}) {
      EnvelopeSetup setup;
      setup.flags = TF_COMPRESS | (withCipher ? TF_CIPHER : 0);
      setEnvelopeSetup(setup);
      int envelope = create(QUIL_FORMAT_CMS);
      if (row.bufferSize > 0) {
        ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_GEN_BUFFERSIZE, row.bufferSize), 0);
      }
      ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_COMPRESSION, QUIL_UNUSED), 0);
      const RunResult out = pushPopAll(envelope, row.data, 50000, 3000);
      ASSERT_EQ(out.status, 0);
      EXPECT_EQ(quilDestroyEnvelope(envelope), 0);
      // Incompressible data overflows the final flush of the small buffer.
      if (row.bufferSize == 8192) {
        // pushPopAll counts the flushes that found the buffer full and had to be repeated after
        // popping; a zero here would mean that this path was not exercised.
        EXPECT_GT(out.flushOverflows, 0);
      }
      ParsedMessage parsed = parseMessage(out.output, -1);
      ASSERT_TRUE(parsed.ok);
      Bytes compressed = parsed.payload;
      if (withCipher) {
        // Compression comes before encryption, so decrypting yields the compressed stream with the
        // cipher padding already removed.
        compressed = runFilter(dir, opensslCipher(QUIL_ALGO_AES, QUIL_MODE_CBC) + " -d", compressed);
      }
      // zlib.decompress expects the zlib header and checksum, so a bare deflate stream would fail
      // here.
      const Bytes inflated = runFilter(
          dir, std::string(kPython) + " -c 'import sys,zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))'",
          compressed);
      EXPECT_EQ(inflated, row.data);
      const RunResult back = deenvelopeData(out.output, 1000, 4096);
      EXPECT_EQ(back.status, 0);
      EXPECT_EQ(back.output, row.data);
    }
  }
}

TEST_F(EnvelopeStreamTest, DeclaredSizeIsHeldTo) {
  const Bytes eleven = pattern(11);
  // More than declared.
  int envelope = create(QUIL_FORMAT_CMS);
  ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_DATASIZE, 10), 0);
  int copied = 0;
  // A push that would pass the declared size is refused whole: none of the 11 bytes is taken, not
  // even the 10 that would fit.
  EXPECT_EQ(quilPushData(envelope, eleven.data(), 11, &copied), QUIL_ERROR_OVERFLOW);
  EXPECT_EQ(copied, 0);
  (void)quilDestroyEnvelope(envelope);
  // Less than declared.
  envelope = create(QUIL_FORMAT_CMS);
  ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_DATASIZE, 10), 0);
  ASSERT_EQ(quilPushData(envelope, eleven.data(), 9, &copied), 0);
  // Flushing one byte short reports underflow but leaves the envelope usable: the tenth byte is
  // still accepted and the next flush succeeds.
  EXPECT_EQ(quilFlushData(envelope), QUIL_ERROR_UNDERFLOW);
  uint8_t last = 0x42;
  ASSERT_EQ(quilPushData(envelope, &last, 1, &copied), 0);
  EXPECT_EQ(quilFlushData(envelope), 0);
  Bytes output;
  EXPECT_EQ(popAll(envelope, 100, &output), 0);
  EXPECT_EQ(quilDestroyEnvelope(envelope), 0);
  // 31 bytes of unknown size stay in their open segment until the flush.
  envelope = create(QUIL_FORMAT_CMS);
  // 11 + 20 = 31 is one byte below the 32-byte minimum for a segment that isn't the last, so the
  // first pop yields the message header alone.
  ASSERT_EQ(quilPushData(envelope, eleven.data(), 11, &copied), 0);
  const Bytes twenty = pattern(20);
  ASSERT_EQ(quilPushData(envelope, twenty.data(), 20, &copied), 0);
  output.clear();
  ASSERT_EQ(popAll(envelope, 100, &output), 0);
  EXPECT_EQ(output, makeTestHeader(false, 0, QUIL_ALGO_AES, QUIL_MODE_CBC, -1,
                                   defaultIv(QUIL_ALGO_AES, QUIL_MODE_CBC)));
  ASSERT_EQ(quilFlushData(envelope), 0);
  // This pop appends to the header popped earlier, so output now holds the complete message for
  // the parser.
  ASSERT_EQ(popAll(envelope, 100, &output), 0);
  const ParsedMessage parsed = parseMessage(output, -1);
  ASSERT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.segments, std::vector<size_t>{31});
  EXPECT_EQ(quilDestroyEnvelope(envelope), 0);
}

TEST_F(EnvelopeStreamTest, EarlyPopLeavesAShortBlockOpen) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  const Bytes data = pattern(100);
  setEnvelopeSetup(cipherSetup(QUIL_ALGO_AES));
  const int envelope = create(QUIL_FORMAT_CMS);
  ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_DATASIZE, 100), 0);
  int copied = 0;
  // Ten bytes don't fill a 16-byte AES block, so there is no ciphertext to give out yet; the pop
  // must leave them waiting for the next push.
  ASSERT_EQ(quilPushData(envelope, data.data(), 10, &copied), 0);
  Bytes output;
  ASSERT_EQ(popAll(envelope, 1000, &output), 0);  // the header only, and no error
  const RunResult rest = pushPopAll(envelope, Bytes(data.begin() + 10, data.end()), 7, 13);
  ASSERT_EQ(rest.status, 0);
  output.insert(output.end(), rest.output.begin(), rest.output.end());
  EXPECT_EQ(quilDestroyEnvelope(envelope), 0);
  // The declared size counts plaintext, but the framed length is 112: 100 bytes plus 12 of
  // padding.
  const ParsedMessage parsed = parseMessage(output, 112);
  ASSERT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.payload, runFilter(dir, opensslCipher(QUIL_ALGO_AES, QUIL_MODE_CBC), data));
}

// CFB needs no padding, so ciphertext and plaintext have the same length and the declared size can
// be framed as it stands, even for 1 or 17 bytes.
TEST_F(EnvelopeStreamTest, OpenPgpFramingEncryptsAnyLength) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  EnvelopeSetup setup = cipherSetup(QUIL_ALGO_AES, QUIL_MODE_CFB);
  setup.pgp = true;
  for (const size_t length : {size_t{1}, size_t{17}, size_t{40000}}) {
    SCOPED_TRACE(length);
    const Bytes data = pattern(length);
    const RunResult out = envelopeData(setup, data, true, 333, 1000);
    ASSERT_EQ(out.status, 0);
    const ParsedMessage parsed = parseMessage(out.output, static_cast<int32_t>(length));
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.payload, runFilter(dir, opensslCipher(QUIL_ALGO_AES, QUIL_MODE_CFB), data));
  }
  // Without a declared size nothing can be framed.
  setEnvelopeSetup(setup);
  const int envelope = create(QUIL_FORMAT_PGP);
  // With segments ruled out, the length must be known before the first byte goes in, so the push
  // itself fails.
  withRecord(envelope, [](EnvelopeInfo* env) { setDataFlag(env, ENV_DATA_NO_SEGMENTS); });
  const uint8_t byte = 1;
  int copied = 0;
  EXPECT_EQ(quilPushData(envelope, &byte, 1, &copied), QUIL_ERROR_NOTINITED);
  int locus = 0;
  // The locus and type tell the caller which attribute was absent, which the status alone doesn't.
  EXPECT_EQ(quilGetAttribute(envelope, QUIL_ATTR_GEN_ERRORLOCUS, &locus), 0);
  EXPECT_EQ(locus, QUIL_ATTR_ENV_DATASIZE);
  int type = 0;
  EXPECT_EQ(quilGetAttribute(envelope, QUIL_ATTR_GEN_ERRORTYPE, &type), 0);
  EXPECT_EQ(type, QUIL_ERRTYPE_ATTR_ABSENT);
  (void)quilDestroyEnvelope(envelope);
}

}  // namespace
}  // namespace qv::envtest
