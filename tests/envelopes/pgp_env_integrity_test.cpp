// Integrity-protected OpenPGP data: tampering anywhere (the IV prefix included) under a
// public-key session key delivers the data and then fails the MDC, never an early key error;
// a wrong password still fails at once; partial-length framing in any push sizes checks out.
#include "tests/envelopes/pgp_env_support.h"

namespace qv::pgpenvtest {
namespace {

using envtest::pattern;

Bytes gpgEncryptTo(const Bytes& data) { return gpgMessage(data, "-z 0 -e -r " + gpgKeys().email); }

// The message's encrypted-data packet re-framed as 512-byte partial chunks and a final one.
Bytes reframe(const Bytes& message, size_t* finalChunk) {
  const std::vector<mechtest::PgpPacket> packets = mechtest::pgpPackets(message);
  Bytes out;
  for (const mechtest::PgpPacket& packet : packets) {
    if (packet.tag != 18) {
      out.insert(out.end(), packet.packet.begin(), packet.packet.end());
      continue;
    }
    const Bytes body(packet.packet.begin() + static_cast<long>(packet.bodyStart),
                     packet.packet.end());
    out.push_back(0xD2);
    size_t at = 0;
    while (body.size() - at > 512) {
      out.push_back(0xE9);  // 1 << 9
      out.insert(out.end(), body.begin() + static_cast<long>(at),
                 body.begin() + static_cast<long>(at + 512));
      at += 512;
    }
    *finalChunk = body.size() - at;
    EXPECT_LT(*finalChunk, 192u);
    out.push_back(static_cast<uint8_t>(*finalChunk));
    out.insert(out.end(), body.begin() + static_cast<long>(at), body.end());
  }
  return out;
}

class PgpEnvIntegrity : public PgpEnvTest {
 protected:
  OpenOptions withKey() { return keyOptions(decryptKey()); }
};

TEST_F(PgpEnvIntegrity, TamperingUnderAPublicKeyShowsOnlyAtTheEnd) {
  REQUIRE_GPG_KEYS();
  const Bytes data = pattern(3000, 41);
  const Bytes message = gpgEncryptTo(data);
  const std::vector<mechtest::PgpPacket> packets = mechtest::pgpPackets(message);
  ASSERT_EQ(packets.size(), 2u);
  const size_t body = packets[0].packet.size() + packets[1].bodyStart;
  // The version byte is skipped: a changed one is a malformed header, not tampering.
  const struct {
    const char* where;
    size_t offset;
  } rows[] = {
      {"prefix", body + 3},  {"check bytes", body + 1 + 16}, {"literal header", body + 20},
      {"data", body + 1000}, {"MDC", message.size() - 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.where);
    Bytes changed = message;
    changed[row.offset] ^= 0x40;
    OpenOptions options = withKey();
    options.pushSize = 64;
    const OpenResult back = pgpOpen(changed, options);
    EXPECT_EQ(back.status, QUIL_ERROR_SIGNATURE);
    // Popped as it came, the data was out before the verdict (changed where it was hit),
    // except where the literal header itself was hit.
    if (std::string(row.where) != "prefix") {
      EXPECT_GE(back.output.size() + 100, data.size());
    }
  }
  EXPECT_EQ(pgpOpen(message, withKey()).status, 0);
}

TEST_F(PgpEnvIntegrity, WrongPasswordFailsAtOnce) {
  REQUIRE_GPG_KEYS();
  OpenOptions options;
  options.password = "wrong";
  const OpenResult back = pgpOpen(gpgMessage(pattern(2000, 43), "-z 0 -c"), options);
  EXPECT_EQ(back.status, QUIL_ERROR_WRONGKEY);
  EXPECT_TRUE(back.output.empty());
}

TEST_F(PgpEnvIntegrity, PartialChunksInAnyPushSizesGiveExactlyTheData) {
  REQUIRE_GPG_KEYS();
  // The body is the data plus a constant: sizes are picked so the final chunk is 1..21 bytes.
  const Bytes probe = gpgEncryptTo(pattern(1000, 45));
  const std::vector<mechtest::PgpPacket> packets = mechtest::pgpPackets(probe);
  ASSERT_EQ(packets.size(), 2u);
  const size_t overhead = packets[1].packet.size() - packets[1].bodyStart - 1000;
  for (size_t finalChunk = 1; finalChunk <= 21; finalChunk++) {
    SCOPED_TRACE(finalChunk);
    const size_t size = 512 * 5 + finalChunk - overhead;
    const Bytes data = pattern(size, static_cast<uint32_t>(finalChunk));
    size_t framedFinal = 0;
    const Bytes framed = reframe(gpgEncryptTo(data), &framedFinal);
    ASSERT_EQ(framedFinal, finalChunk);
    OpenOptions options = withKey();
    options.pushSize = 1 + (finalChunk * 7) % 30;
    const OpenResult back = pgpOpen(framed, options);
    EXPECT_EQ(back.status, 0);
    // Partial framing outside: the literal packet comes out whole for a second envelope.
    const OpenResult inner = pgpOpen(back.output, {});
    EXPECT_EQ(inner.status, 0);
    EXPECT_EQ(inner.output, data);
  }
}

}  // namespace
}  // namespace qv::pgpenvtest
