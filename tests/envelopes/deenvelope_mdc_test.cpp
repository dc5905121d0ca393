// Integrity-protected OpenPGP payloads: openssl's CFB over prefix, data and MDC packet, framed
// in partial-length chunks whose last one is shorter than the MDC, pushed in small pieces.
#include "tests/envelopes/env_test_support.h"

namespace qv::envtest {
namespace {

using EnvelopeDeenvMdcTest = EnvelopeTest;

constexpr size_t PREFIX = 18;

// prefix ‖ data ‖ D3 14 ‖ SHA-1 of all before it, encrypted by openssl in CFB with a zero IV.
Bytes protectedBody(const TempDir& dir, const Bytes& data, bool damageMdc = false) {
  Bytes body = pattern(16, 99);
  body.push_back(body[14]);
  body.push_back(body[15]);
  body.insert(body.end(), data.begin(), data.end());
  body.push_back(0xD3);
  body.push_back(0x14);
  const Bytes sha1 = runFilter(dir, "openssl dgst -sha1 -binary", body);
  body.insert(body.end(), sha1.begin(), sha1.end());
  if (damageMdc) body.back() ^= 1;
  return runFilter(dir, opensslCipher(QUIL_ALGO_AES, QUIL_MODE_CFB), body);
}

// Partial chunks of 512 bytes, then the rest as a final one-octet length.
Bytes framedMessage(const Bytes& body) {
  Bytes message = makeTestHeader(true, TF_CIPHER | TF_PARTIAL | TF_MDC, QUIL_ALGO_AES, QUIL_MODE_CFB,
                                 -1, Bytes(16, 0));
  size_t pos = 0;
  while (body.size() - pos > 512) {
    message.push_back(0xE9);
    message.insert(message.end(), body.begin() + static_cast<long>(pos), body.begin() + static_cast<long>(pos) + 512);
    pos += 512;
  }
  const size_t last = body.size() - pos;
  message.push_back(static_cast<uint8_t>(last));
  message.insert(message.end(), body.begin() + static_cast<long>(pos), body.end());
  return message;
}

TEST_F(EnvelopeDeenvMdcTest, ShortFinalChunkStillCarriesTheMdc) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  for (size_t finalChunk = 1; finalChunk <= 21; finalChunk += 4) {
    // The body is 18 + data + 22 bytes: three whole chunks and the short final one.
    const Bytes data = pattern(3 * 512 + finalChunk - PREFIX - PGP_MDC_PACKET_SIZE, static_cast<uint32_t>(finalChunk));
    const Bytes message = framedMessage(protectedBody(dir, data));
    for (const size_t piece : {size_t{1}, size_t{2}, size_t{5}, size_t{13}, size_t{21}, size_t{22},
                               size_t{23}, size_t{30}}) {
      SCOPED_TRACE(testing::Message() << "final chunk " << finalChunk << ", pieces of " << piece);
      const RunResult out = deenvelopeData(message, piece, 7);
      EXPECT_EQ(out.status, 0);  // the trailer check found the 22 bytes, hashed exactly once
      EXPECT_EQ(out.output, data);
    }
  }
}

TEST_F(EnvelopeDeenvMdcTest, MdcBytesNeverComeOutAsData) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  const Bytes data = pattern(1000);
  const Bytes message = framedMessage(protectedBody(dir, data));
  const int envelope = create(QUIL_FORMAT_AUTO);
  // Everything but the last byte: the end isn't known, the last 22 bytes stay in.
  int copied = 0;
  ASSERT_EQ(quilPushData(envelope, message.data(), static_cast<int>(message.size() - 1), &copied), 0);
  Bytes output;
  ASSERT_EQ(popAll(envelope, 100, &output), 0);
  EXPECT_EQ(output, Bytes(data.begin(), data.end() - 1));
  withRecord(envelope, [](EnvelopeInfo* env) { EXPECT_EQ(env->mdcHeldBytes, PGP_MDC_PACKET_SIZE); });
  ASSERT_EQ(quilPushData(envelope, message.data() + message.size() - 1, 1, &copied), 0);
  ASSERT_EQ(popAll(envelope, 100, &output), 0);
  EXPECT_EQ(output, data);
  EXPECT_EQ(quilDestroyEnvelope(envelope), 0);
}

TEST_F(EnvelopeDeenvMdcTest, DamagedOrMissingMdcIsASignatureFailure) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  RunResult out = deenvelopeData(framedMessage(protectedBody(dir, pattern(700), true)), 10, 100);
  EXPECT_EQ(out.status, QUIL_ERROR_SIGNATURE);
  // A body with less after its prefix than an MDC packet.
  Bytes shortBody = pattern(16, 5);
  shortBody.push_back(shortBody[14]);
  shortBody.push_back(shortBody[15]);
  shortBody.resize(PREFIX + 10, 0x41);
  const Bytes cipher = runFilter(dir, opensslCipher(QUIL_ALGO_AES, QUIL_MODE_CFB), shortBody);
  Bytes message = makeTestHeader(true, TF_CIPHER | TF_MDC, QUIL_ALGO_AES, QUIL_MODE_CFB,
                                 static_cast<int32_t>(cipher.size()), Bytes(16, 0));
  message.insert(message.end(), cipher.begin(), cipher.end());
  out = deenvelopeData(message, 3, 100);
  EXPECT_EQ(out.status, QUIL_ERROR_SIGNATURE);
  EXPECT_TRUE(out.output.empty());
}

}  // namespace
}  // namespace qv::envtest
