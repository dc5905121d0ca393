// The de-enveloping data stream against openssl cms -stream output and python zlib streams:
// segment framing in any push size, the empty-segment limit, padding checks, inflate.
#include <sstream>

#include "tests/envelopes/env_test_support.h"

namespace qv::envtest {
namespace {

using EnvelopeDeenvStreamTest = EnvelopeTest;

// The IV and the OCTET STRING segments (up to their end-of-contents) of an openssl
// EncryptedData written with -stream, found with asn1parse.
struct CmsPayload {
  // Stays empty when no OCTET STRING with a hex dump turns up, so callers check its size before
  // use.
  Bytes iv;
  // The segments keep their own tag and length bytes, so they can be put straight behind a test
  // header without being framed again.
  Bytes segments;
};
// Failures in here are recorded with EXPECT and the function still returns, so a broken openssl
// run shows up as an empty iv or empty segments. The caller has to assert on both before it goes
// on.
CmsPayload opensslStreamPayload(const TempDir& dir, const Bytes& data) {
  CmsPayload payload;
  writeFile(dir.file("plain.bin"), data);
  const std::string der = dir.file("msg.der");
  EXPECT_EQ(runShell("openssl cms -EncryptedData_encrypt -binary -in " + dir.file("plain.bin") +
                     " -aes-128-cbc -secretkey " + toHex(kAesKey) + " -stream -outform DER -out " + der),
            0);
  EXPECT_EQ(runShell("openssl asn1parse -inform DER -in " + der + " > " + dir.file("parse.txt")), 0);
  std::ifstream in(dir.file("parse.txt"));
  std::string line;
  long contentStart = -1;
  while (std::getline(in, line)) {
    const size_t dump = line.find("[HEX DUMP]:");
    // asn1parse prints one element per line. The first dumped OCTET STRING is the IV, and the
    // empty() test stops the content segments further down from replacing it. The marker is 11
    // characters long, so dump + 11 is the first hex digit.
    if (payload.iv.empty() && line.find("OCTET STRING") != std::string::npos && dump != std::string::npos) {
      payload.iv = fromHex(line.substr(dump + 11));
    }
    // The innermost indefinite [0]: the encrypted content.
    if (line.find("cont [ 0 ]") != std::string::npos &&
        line.find("inf") != std::string::npos) {
      // The line starts with the element's decimal offset, up to the colon. Adding 2 steps over
      // the one-byte tag and the one-byte indefinite length: an element at offset 60 has its first
      // segment at 62. Each later match overwrites the value, which is how the innermost element
      // wins.
      contentStart = std::stol(line.substr(0, line.find(':'))) + 2;
    }
  }
  const Bytes message = readFile(der);
  // Without a start offset the walk would begin at a converted negative number, so the segments
  // are left empty for the caller to notice.
  if (contentStart < 0) return payload;
  SegmentWalk walk;
  EXPECT_TRUE(walkSegments(message, static_cast<size_t>(contentStart), &walk));
  payload.segments.assign(message.begin() + contentStart, message.begin() + static_cast<long>(walk.end));
  return payload;
}

// The known size is passed as -1, so the length of the content comes from its framing alone. The
// framed bytes therefore have to carry their own segment headers.
Bytes cmsMessage(uint8_t flags, const Bytes& iv, const Bytes& framed) {
  Bytes message = makeTestHeader(false, flags, QUIL_ALGO_AES, QUIL_MODE_CBC, -1, iv);
  message.insert(message.end(), framed.begin(), framed.end());
  return message;
}

TEST_F(EnvelopeDeenvStreamTest, OpensslStreamPayloadInAnyPushSize) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  // This makes 13288 bytes, which is not a multiple of 16, so the last cipher block mixes data
  // with padding.
  const Bytes data = pattern(3 * 4096 + 1000);
  const CmsPayload payload = opensslStreamPayload(dir, data);
  ASSERT_EQ(payload.iv.size(), 16U);
  ASSERT_FALSE(payload.segments.empty());
  // 4096-byte segments and a short last one.
  const ParsedMessage framing = parseMessage(cmsMessage(0, {}, payload.segments), -1);
  ASSERT_TRUE(framing.ok);
  EXPECT_EQ(framing.segments.front(), 4096U);
  EXPECT_LT(framing.segments.back(), 4096U);
  const Bytes message = cmsMessage(TF_CIPHER, payload.iv, payload.segments);
  // A push size of 1 splits every header and cipher block over several calls, and 7 never lines up
  // with the 16-byte blocks. The sizes around 4096 let the push ends drift against the segment
  // ends, and the last one hands everything over in one call.
  for (const size_t pushSize : {size_t{1}, size_t{7}, size_t{4095}, size_t{4096}, size_t{4097}, message.size()}) {
    SCOPED_TRACE(pushSize);
    const RunResult out = deenvelopeData(message, pushSize, 3000);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.output, data);
  }
  // The header split after its first byte.
  const int envelope = create(QUIL_FORMAT_AUTO);
  int copied = 0;
  ASSERT_EQ(quilPushData(envelope, message.data(), 1, &copied), 0);
  // The first byte is already inside the envelope, so the rest starts at offset 1; sending it
  // twice would shift the header. Both sizes of 100000 are larger than the message, so nothing
  // else is split.
  const RunResult rest = pushPopAll(envelope, Bytes(message.begin() + 1, message.end()), 100000, 100000);
  EXPECT_EQ(rest.status, 0);
  EXPECT_EQ(rest.output, data);
  EXPECT_EQ(quilDestroyEnvelope(envelope), 0);
}

TEST_F(EnvelopeDeenvStreamTest, EmptySegmentRunIsLimited) {
  const Bytes data = pattern(6);
  // The sizes are segment lengths over the six data bytes. Three empty segments in a row pass at
  // the start or between data, while a fourth one followed by more data fails. At the end of the
  // content four still pass and five do not.
  const struct {
    std::vector<size_t> sizes;
    int status;
  } rows[] = {
      {{1, 0, 0, 0, 5}, 0},
      {{1, 0, 0, 0, 0, 5}, QUIL_ERROR_BADDATA},
      {{6, 0, 0, 0, 0}, 0},  // four empty segments may precede the end
      {{6, 0, 0, 0, 0, 0}, QUIL_ERROR_BADDATA},
      {{0, 0, 0, 6}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sizes.size());
    const Bytes message = cmsMessage(0, {}, frameSegments(data, row.sizes));
    // With one-byte pushes the run of empty segments is spread over many calls, so its count has
    // to survive from one push to the next. Both push sizes must give the same status.
    for (const size_t pushSize : {size_t{1}, message.size()}) {
      const RunResult out = deenvelopeData(message, pushSize, 100);
      EXPECT_EQ(out.status, row.status);
      // Output is compared for the good rows only, since a bad row can fail after its first
      // segment has been delivered.
      if (row.status == 0) {
        EXPECT_EQ(out.output, data);
      }
    }
  }
}

TEST_F(EnvelopeDeenvStreamTest, BadPaddingFailsAndCounts) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  const Bytes good = pattern(20);
  // The plaintext's last block, with its padding bytes, as openssl -nopad encrypts it.
  const struct {
    // Each tail breaks one padding rule: a count of zero, a count of 17 where a block has 16
    // bytes, and a count of 4 where the last four bytes are 4, 5, 4, 4.
    const char* name;
    Bytes tail;
  } rows[] = {
      {"last byte 0x00", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0}},
      {"count above the block", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x11}},
      {"one pad byte wrong", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 4, 4, 5, 4, 4}},
  };
  for (const auto& row : rows) {
    for (const bool authenticated : {false, true}) {
      SCOPED_TRACE(testing::Message() << row.name << (authenticated ? " authenticated" : ""));
      Bytes plain = good;
      // The first block is plain data and the tail makes up the second, 32 bytes in all. With
      // -nopad openssl adds nothing and needs whole blocks, so the tail reaches the de-enveloping
      // code exactly as written.
      plain.resize(16);
      plain.insert(plain.end(), row.tail.begin(), row.tail.end());
      const Bytes cipher =
          runFilter(dir, opensslCipher(QUIL_ALGO_AES, QUIL_MODE_CBC) + " -nopad", plain);
      ASSERT_EQ(cipher.size(), 32U);
      const uint8_t flags = TF_CIPHER | (authenticated ? TF_MAC : 0);
      Bytes message = cmsMessage(flags, defaultIv(QUIL_ALGO_AES, QUIL_MODE_CBC),
                                 frameSegments(cipher, {32}));
      // In the authenticated case 32 zero bytes follow the framed content in the place of the MAC
      // value. They are not the real MAC, so this case has to fail whatever the padding holds.
      message.resize(message.size() + (authenticated ? 32 : 0), 0);
      // Read just before the run, so that the comparison afterwards counts this run's failures and
      // not those of earlier rows.
      const int32_t before = cryptoFailures();
      const RunResult out = deenvelopeData(message, 5, 100);
      // With a MAC present the bad padding is reported as a signature error, the same status as a
      // wrong MAC, so the caller cannot tell the two apart.
      EXPECT_EQ(out.status, authenticated ? QUIL_ERROR_SIGNATURE : QUIL_ERROR_BADDATA);
      EXPECT_GT(cryptoFailures(), before);
      // Nothing of the last block came out.
      EXPECT_EQ(out.output, Bytes(good.begin(), good.begin() + 16));
    }
  }
  // The count test is branch-free but still right at its edges.
  Bytes block(32, 16);
  // All of the last 16 bytes hold 16, so the whole block is padding. This is the largest count
  // allowed, and a good check returns the count itself.
  EXPECT_EQ(checkPaddingConstTime(block.data(), 32, 16), 16);
  block[31] = 1;
  // With a count of 1 only the final byte is padding. The bytes before it still hold 16 and must
  // not matter.
  EXPECT_EQ(checkPaddingConstTime(block.data(), 32, 16), 1);
  block[31] = 17;
  // 17 is one more than the block size, and a negative status comes back in place of a count.
  EXPECT_EQ(checkPaddingConstTime(block.data(), 32, 16), QUIL_ERROR_BADDATA);
  block[31] = 0;
  EXPECT_EQ(checkPaddingConstTime(block.data(), 32, 16), QUIL_ERROR_BADDATA);
}

TEST_F(EnvelopeDeenvStreamTest, LastBlockIsHeldBackUntilTheEnd) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  const Bytes data = pattern(40);
  // 40 bytes take 8 bytes of padding, so the ciphertext is 48 bytes or three blocks.
  const Bytes cipher = runFilter(dir, opensslCipher(QUIL_ALGO_AES, QUIL_MODE_CBC), data);
  const Bytes framed = frameSegments(cipher, {cipher.size()});
  const Bytes message = cmsMessage(TF_CIPHER, defaultIv(QUIL_ALGO_AES, QUIL_MODE_CBC), framed);
  const int envelope = create(QUIL_FORMAT_AUTO);
  int copied = 0;
  // The two bytes kept back are the end-of-contents. Until they arrive the third block could be
  // followed by more data, so its padding cannot be judged and only the first two blocks, 32
  // bytes, may be popped.
  ASSERT_EQ(quilPushData(envelope, message.data(), static_cast<int>(message.size() - 2), &copied), 0);
  Bytes output;
  ASSERT_EQ(popAll(envelope, 100, &output), 0);
  EXPECT_EQ(output, Bytes(data.begin(), data.begin() + 32));
  ASSERT_EQ(quilPushData(envelope, message.data() + message.size() - 2, 2, &copied), 0);
  // popAll appends to output, which now gains the last 8 data bytes without the padding.
  ASSERT_EQ(popAll(envelope, 100, &output), 0);
  EXPECT_EQ(output, data);
  EXPECT_EQ(quilDestroyEnvelope(envelope), 0);
}

// The call is a Python expression over d, the whole of standard input. It sits inside single
// quotes on the shell command line, so it must not contain one itself.
Bytes pythonCompress(const TempDir& dir, const std::string& call, const Bytes& data) {
  return runFilter(dir, std::string(kPython) + " -c 'import sys,zlib; d=sys.stdin.buffer.read(); sys.stdout.buffer.write(" + call + ")'", data);
}

TEST_F(EnvelopeDeenvStreamTest, PythonZlibStreamsInflate) {
  REQUIRE_PEER(kPython);
  TempDir dir;
  const Bytes data = pattern(50000);
  // Level 0 gives stored blocks, while 1 and 9 give compressed ones, so different block types of
  // the format are read.
  for (const int level : {0, 1, 9}) {
    SCOPED_TRACE(level);
    Bytes text(data.size());
    // The text uses only the letters a to d, which leaves the compressor plenty to shorten.
    for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<uint8_t>('a' + data[i] % 4);
    const Bytes compressed = pythonCompress(dir, "zlib.compress(d, " + std::to_string(level) + ")", text);
    const Bytes message = cmsMessage(TF_COMPRESS, {}, frameSegments(compressed, {compressed.size()}));
    const RunResult out = deenvelopeData(message, 1000, 777);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.output, text);
  }
  // Raw deflate with the OpenPGP window.
  const Bytes raw = pythonCompress(dir, "(lambda c: c.compress(d) + c.flush())(zlib.compressobj(9, zlib.DEFLATED, -13))", data);
  // The window bits of -13 mean deflate without a zlib header and a window of 8192 bytes. The
  // header states the exact length, so the stream follows it without segment framing.
  Bytes message = makeTestHeader(true, TF_COMPRESS | TF_RAW, 0, 0, static_cast<int32_t>(raw.size()), {});
  message.insert(message.end(), raw.begin(), raw.end());
  RunResult out = deenvelopeData(message, 999, 5000);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.output, data);
  // A damaged stream.
  Bytes corrupt = pythonCompress(dir, "zlib.compress(d, 6)", data);
  // The damage is in the middle, so the zlib header is still good and the stream starts to inflate
  // before the error is met.
  corrupt[corrupt.size() / 2] ^= 0xFF;
  corrupt[corrupt.size() / 2 + 1] ^= 0xFF;
  out = deenvelopeData(cmsMessage(TF_COMPRESS, {}, frameSegments(corrupt, {corrupt.size()})), 4096, 4096);
  EXPECT_EQ(out.status, QUIL_ERROR_BADDATA);
}

TEST_F(EnvelopeDeenvStreamTest, CompressionBombCostsOutputNotMemory) {
  REQUIRE_PEER(kPython);
  TempDir dir;
  // This is 67108864 bytes, all zero, which deflate shrinks to a small fraction.
  const size_t zeros = size_t{64} << 20;
  const Bytes compressed = runFilter(
      dir, std::string(kPython) + " -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(bytes(" +
               std::to_string(zeros) + "), 9))'",
      Bytes());
  std::vector<size_t> sizes;
  // Cuts the stream into segments of at most 4000 bytes: 9000 bytes would give 4000, 4000 and
  // 1000.
  for (size_t left = compressed.size(); left > 0; left -= std::min(left, size_t{4000})) {
    sizes.push_back(std::min(left, size_t{4000}));
  }
  const Bytes message = cmsMessage(TF_COMPRESS, {}, frameSegments(compressed, sizes));
  const int envelope = create(QUIL_FORMAT_AUTO);
  size_t offset = 0, total = 0;
  bool allZero = true;
  int64_t zlibPeak = 0;
  Bytes chunk(4096);
  // At 4096 bytes a pop the output needs at least 16384 rounds. The bound only keeps a stalled
  // envelope from looping for ever.
  for (int guard = 0; guard < 1000000; guard++) {
    int copied = 0;
    if (offset < message.size()) {
      const int status = quilPushData(envelope, message.data() + offset,
                                      static_cast<int>(message.size() - offset), &copied);
      // Overflow is expected here, since the whole remainder is offered each time. The offset
      // moves by what was copied, and the pop below makes room for the next push.
      ASSERT_TRUE(status == 0 || status == QUIL_ERROR_OVERFLOW) << status;
      offset += static_cast<size_t>(copied);
    }
    int popped = 0;
    const int status = quilPopData(envelope, chunk.data(), 4096, &popped);
    ASSERT_TRUE(status == 0 || status == QUIL_ERROR_UNDERFLOW) << status;
    for (int i = 0; i < popped; i++) allZero &= chunk[static_cast<size_t>(i)] == 0;
    total += static_cast<size_t>(popped);
    // Sampled after every pop, so that a rise in the middle of the stream is seen too.
    zlibPeak = std::max(zlibPeak, envelopeRecord(envelope)->zAllocBytes);
    // Both conditions are needed: a pop can come back empty while input remains, and output can
    // still follow after the last input byte is taken.
    if (popped == 0 && offset == message.size()) break;
  }
  EXPECT_EQ(total, zeros);
  EXPECT_TRUE(allZero);
  // zlib's window and state, nothing in proportion to the output.
  EXPECT_LT(zlibPeak, 64 * 1024);
  EXPECT_EQ(quilDestroyEnvelope(envelope), 0);
}

}  // namespace
}  // namespace qv::envtest

namespace qv::envtest {
namespace {

TEST_F(EnvelopeDeenvStreamTest, DetachedContentIsHashedAfterTheTrailer) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  const int envelope = create(QUIL_FORMAT_AUTO);
  // A message whose trailer is read: then the detached content follows.
  const RunResult plain = envelopeData(EnvelopeSetup{}, pattern(10), false);
  ASSERT_EQ(plain.status, 0);
  int copied = 0;
  ASSERT_EQ(quilPushData(envelope, plain.output.data(), static_cast<int>(plain.output.size()), &copied), 0);
  Bytes popped;
  ASSERT_EQ(popAll(envelope, 100, &popped), 0);
  EXPECT_EQ(popped, pattern(10));
  int32_t hash = -1;
  // The state is set by hand, and only after the message has been read to its end: a hash action,
  // the flag that feeds it, the detached mark, and the state in which further pushes count as
  // detached content.
  withRecord(envelope, [&](EnvelopeInfo* env) {
    CreateObjectInfo createInfo;
    setMessageCreateObjectInfo(&createInfo, QUIL_ALGO_SHA2);
    createInfo.ownerHandle = DEFAULT_USER_HANDLE;
    ASSERT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT), &createInfo,
                              OBJTYPE_CONTEXT),
              0);
    hash = createInfo.objectHandle;
    ASSERT_EQ(addAction(env, ACTION_HASH, hash), 0);
    setDataFlag(env, ENV_DATA_HASH_PLAINTEXT);
    setEnvFlag(env, ENV_FLAG_DETACHED_SIG);
    env->state = ENVSTATE_EXTRADATA;
  });
  const Bytes content = pattern(50000, 3);
  // 50000 bytes go in as ten pieces of 4999 and one of 10, so the pieces do not line up with the
  // hash's 64-byte blocks.
  for (size_t pos = 0; pos < content.size(); pos += 4999) {
    const size_t piece = std::min<size_t>(4999, content.size() - pos);
    ASSERT_EQ(quilPushData(envelope, content.data() + pos, static_cast<int>(piece), &copied), 0);
    EXPECT_EQ(static_cast<size_t>(copied), piece);
  }
  // The flush marks the end of the detached content. It completes the hash, which is why the value
  // is read only after it.
  ASSERT_EQ(quilFlushData(envelope), 0);
  withRecord(envelope, [](EnvelopeInfo* env) {
    EXPECT_EQ(env->state, ENVSTATE_DONE);
    EXPECT_FALSE(hasDataFlag(env, ENV_DATA_HASH_PLAINTEXT));
  });
  Bytes value(32);
  MessageData msgData;
  setMessageData(&msgData, value.data(), 32);
  ASSERT_EQ(krnlSendMessage(hash, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData, QUIL_ATTR_CTX_HASHVALUE), 0);
  EXPECT_EQ(value, runFilter(dir, "openssl dgst -sha256 -binary", content));
  uint8_t more = 1;
  EXPECT_EQ(quilPushData(envelope, &more, 1, &copied), QUIL_ERROR_COMPLETE);
  EXPECT_EQ(quilDestroyEnvelope(envelope), 0);
  // Without a hash to feed, detached content is bad data.
  const int bare = create(QUIL_FORMAT_AUTO);
  // Called directly, past the push function, on an envelope that has read nothing and has no hash
  // action.
  EXPECT_EQ(processExtraData(envelopeRecord(bare), &more, 1), QUIL_ERROR_BADDATA);
  EXPECT_EQ(quilDestroyEnvelope(bare), 0);
}

}  // namespace
}  // namespace qv::envtest
