// The packets in front of OpenPGP data: markers, session-key packets, packet limits and
// malformed headers, compression algorithms and raw deflate, and an inner literal header with a
// file name inside encryption.
#include "tests/envelopes/pgp_env_support.h"

namespace qv::pgpenvtest {
namespace {

using envtest::pattern;

// Feeds OpenPGP byte sequences, some built by hand and some cut out of gpg's messages, to
// de-envelopes, and checks the status, the error text and the plaintext that come back. Most tests
// join packets with concat() and hand the result to pgpOpen(), which answers one resource stop,
// pops the output and keeps the first error. Two tests drive the push, pop and flush calls
// themselves, since they look at the state between calls: the resource being asked for, and zlib's
// memory. Tests that need gpg start with REQUIRE_GPG_KEYS; the others run without it.
const Bytes kMarker = {0xCA, 0x03, 'P', 'G', 'P'};
// Version 4, AES-128, iterated and salted S2K with SHA-1, count byte 96.
const Bytes kPasswordPacket = {0xC3, 0x0D, 0x04, 0x07, 0x03, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 0x60};

// Joins the parts in order with nothing between them, so the caller supplies complete packets or
// deliberate fragments. An empty part adds nothing.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A literal packet of the data, new format with a one-byte or two-byte length.
Bytes literal(const Bytes& data) {
  // The length counts the six header bytes too: 20 bytes of data give 26, written as the one byte
  // 0x1A. From 192 on two bytes are needed: a length of 500 leaves 308 after subtracting 192,
  // written 0xC1 0x34. The two-byte form ends at 8383, so data may be at most 8377 bytes; one more
  // would make the first byte 0xE0, which starts a partial length.
  const size_t length = data.size() + 6;
  Bytes out = {0xCB};
  if (length < 192) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(static_cast<uint8_t>(((length - 192) >> 8) + 192));
    out.push_back(static_cast<uint8_t>((length - 192) & 0xFF));
  }
  // Binary mode, a file name of length zero, and a four-byte date of zero.
  const Bytes header = {'b', 0, 0, 0, 0, 0};
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

using PgpEnvPackets = PgpEnvTest;

TEST_F(PgpEnvPackets, MarkerFirstIsSkippedAndLaterIsRefused) {
  REQUIRE_GPG_KEYS();
  const Bytes data = pattern(500, 61);
  const Bytes message = gpgMessage(data, "-z 0 -c");
  OpenOptions options;
  options.password = "pw123";
  // Opened with the password gpgMessage() encrypts with; the marker in front must change neither
  // the status nor the plaintext.
  const OpenResult back = pgpOpen(concat({kMarker, message}), options);
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.output, data);
  // One marker is skipped, but a second one straight after it is refused.
  EXPECT_EQ(pgpOpen(concat({kMarker, kMarker, message}), options).status, QUIL_ERROR_BADDATA);
  const std::vector<mechtest::PgpPacket> packets = mechtest::pgpPackets(message);
  // Exactly the session-key packet and the encrypted data, which the indexing below relies on.
  ASSERT_EQ(packets.size(), 2u);
  // The same valid packets with the marker between them: its place is what makes the message bad.
  EXPECT_EQ(pgpOpen(concat({packets[0].packet, kMarker, packets[1].packet}), options).status,
            QUIL_ERROR_BADDATA);
}

TEST_F(PgpEnvPackets, EncryptedDataAloneOffersAPasswordItem) {
  REQUIRE_GPG_KEYS();
  const Bytes message = gpgMessage(pattern(300, 63), "-z 0 -c");
  const std::vector<mechtest::PgpPacket> packets = mechtest::pgpPackets(message);
  ASSERT_EQ(packets.size(), 2u);
  int handle = envelope(QUIL_FORMAT_AUTO);
  int copied = 0;
  // The session-key packet is left out, so the envelope has no algorithm or salt to read and still
  // has to stop for a password rather than fail.
  EXPECT_EQ(quilPushData(handle, packets[1].packet.data(),
                         static_cast<int>(packets[1].packet.size()), &copied),
            QUIL_ENVELOPE_RESOURCE);
  int needed = 0;
  // While the envelope is stopped, this attribute names the item it wants. The test leaves the
  // request unanswered, and destroying the envelope must still succeed.
  EXPECT_EQ(quilGetAttribute(handle, QUIL_ATTR_GEN_CURRENT, &needed), 0);
  EXPECT_EQ(needed, QUIL_ATTR_ENV_PASSWORD);
  EXPECT_EQ(quilDestroyEnvelope(handle), 0);
}

TEST_F(PgpEnvPackets, MalformedHeadersAreBadData) {
  const Bytes body = literal(pattern(20, 65));
  // Seventeen packets of 15 bytes are 255 bytes; with the 7-byte packet added in the first row the
  // message is 262 bytes, well within one push of pgpOpen's default size.
  Bytes seventeen;
  for (int i = 0; i < 17; i++) {
    // 17 password packets (iterated S2K, AES) before anything else.
    const Bytes ske = kPasswordPacket;
    seventeen.insert(seventeen.end(), ske.begin(), ske.end());
  }
  // In a new-format header the first byte is 0xC0 plus the type, so 0xCE is type 14 and 0xD2 type
  // 18; 0x80 is an old-format header of type 0. A length byte from 0xE0 to 0xFE starts a partial
  // chunk of two to the power of its low five bits: 0xE1 means 2 bytes and 0xE3 means 8. The
  // 8-byte chunk in the literal row is used up by mode, name length, two name bytes and date,
  // leaving no data in it.
  const struct {
    const char* name;
    Bytes message;
    int status;
    const char* text;
  } rows[] = {
      {"17 packets in one push", concat({seventeen, {0xD2, 0x05, 0x01, 0, 0, 0, 0}}),
       QUIL_ERROR_BADDATA, "Too many PGP packets"},
      {"unknown packet type", concat({{0xCE, 0x03, 1, 2, 3}, body}), QUIL_ERROR_BADDATA,
       "Unrecognised PGP packet type 14"},
      {"type 0", concat({{0x80, 0x03, 1, 2, 3}, body}), QUIL_ERROR_BADDATA,
       "Invalid PGP packet header"},
      {"partial length on a session-key packet", concat({{0xC1, 0xE1, 1, 2}, body}),
       QUIL_ERROR_BADDATA, "packet type 1 with indefinite length"},
      {"partial length on a compressed packet", concat({{0xC8, 0xE1, 1, 2}, body}),
       QUIL_ERROR_BADDATA, "packet type 8 with indefinite length"},
      {"compression algorithm 3",
       {0xC8, 0x04, 0x03, 0x01, 0x02, 0x03},
       QUIL_ERROR_NOTAVAIL,
       "compression algorithm 3"},
      {"partial literal whose first chunk is all header",
       {0xCB, 0xE3, 'b', 2, 'a', 'b', 0, 0, 0, 0, 0x03, 1, 2, 3}, QUIL_ERROR_BADDATA,
       "Invalid PGP data packet start"},
      {"MDC packet version 2",
       {0xD2, 0x05, 0x02, 0, 0, 0, 0},
       QUIL_ERROR_BADDATA,
       "Invalid MDC packet header"},
      {"data after session-key packets", concat({kPasswordPacket, body}), QUIL_ERROR_BADDATA,
       "Expected encrypted-key or encrypted-data packet"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OpenOptions options;
    // With a password set, pgpOpen answers a resource stop and carries on, so a row can't end
    // early with QUIL_ENVELOPE_RESOURCE in place of its own error.
    options.password = "unused";
    const OpenResult back = pgpOpen(row.message, options);
    EXPECT_EQ(back.status, row.status);
    // Several rows share QUIL_ERROR_BADDATA, so the text is what tells which check refused the
    // message.
    EXPECT_NE(back.errorText.find(row.text), std::string::npos) << back.errorText;
  }
}

TEST_F(PgpEnvPackets, CompressionReadsZipWithAnyWindowAndZlib) {
  // Data whose repeats sit 20 KiB apart, raw deflate with the full 32 KiB window from python's
  // zlib, around a literal packet; and the same as ZLIB.
  const Bytes unit = pattern(20 * 1024, 67);
  // Each repeat lies 20480 bytes back, beyond the reach of a 16 KiB window, so an inflater with
  // less than the full 32 KiB would fail here.
  const Bytes data = concat({unit, unit, unit});
  // 61440 bytes of data and the six header bytes make 61446, or 0xF006. That is too long for
  // literal(), so the header is spelled out with the 0xFF marker and a four-byte length.
  const uint32_t length = static_cast<uint32_t>(data.size() + 6);
  const Bytes whole =
      concat({{0xCB, 0xFF, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
               static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 'b', 0, 0, 0, 0, 0},
              data});
  envtest::TempDir dir;
  // Negative window bits make zlib write raw deflate, which is OpenPGP's algorithm 1; positive
  // ones add the zlib header and checksum of algorithm 2.
  for (const auto& [algorithm, wbits] : {std::pair{1, -15}, std::pair{2, 15}}) {
    SCOPED_TRACE(algorithm);
    const Bytes deflated = envtest::runFilter(
        dir,
        std::string(envtest::kPython) +
            " -c \"import sys,zlib; c=zlib.compressobj(9, zlib.DEFLATED, " + std::to_string(wbits) +
            "); sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read())+c.flush())\"",
        whole);
    // Stops here if python produced nothing, so that its failure isn't taken for the envelope's.
    ASSERT_FALSE(deflated.empty());
    // 0xA3 is an old-format header of type 8 with indeterminate length: the packet runs to the end
    // of the input and needs no length field.
    const Bytes message = concat({{0xA3, static_cast<uint8_t>(algorithm)}, deflated});
    const OpenResult back = pgpOpen(message, {});
    EXPECT_EQ(back.status, 0);
    // Type 1 differs from the 7 that pgpOpenNested() follows into another envelope: the inner
    // literal packet has been opened in this same pass.
    EXPECT_EQ(back.contentType, 1);
    EXPECT_EQ(back.output, data);
  }
}

TEST_F(PgpEnvPackets, NamedLiteralInsideEncryptionLosesItsWholeHeader) {
  REQUIRE_GPG_KEYS();
  const Bytes data = pattern(1000, 69);
  // The name makes the literal header 11 bytes instead of 6: mode, name length, five name bytes
  // and four of date. Dropping a fixed six would leave five stray bytes before the data. With -z 0
  // the literal packet sits directly inside the encryption.
  const Bytes message = gpgMessage(data, "-z 0 --set-filename abcde -c");
  OpenOptions options;
  options.password = "pw123";
  // One-byte pushes split the header at each of its positions, so the parser has to resume in the
  // middle of the name and the date.
  for (const size_t pushSize : {size_t{65536}, size_t{1}}) {
    options.pushSize = pushSize;
    const OpenResult back = pgpOpen(message, options);
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(back.output, data);
  }
}

}  // namespace
}  // namespace qv::pgpenvtest

namespace qv::pgpenvtest {
namespace {

// 256 MiB of zeros deflate to a few hundred KiB: reading them costs pops, never memory.
TEST_F(PgpEnvPackets, CompressionBombCostsPopsNotMemory) {
  constexpr size_t kInflated = size_t{256} << 20;
  envtest::TempDir dir;
  const Bytes deflated = envtest::runFilter(
      dir,
      std::string(envtest::kPython) +
          " -c \"import sys,zlib; c=zlib.compressobj(9, zlib.DEFLATED, -15); "
          "h=bytes([0xCB,0xFF])+(" +
          std::to_string(kInflated + 6) +
          ").to_bytes(4,'big')+b'b'+bytes(5); sys.stdout.buffer.write(c.compress(h)+"
          "b''.join(c.compress(bytes(1<<20)) for _ in range(256))+c.flush())\"",
      {});
  // Makes sure the input really is small, under a 256th of what it inflates to.
  ASSERT_LT(deflated.size(), size_t{1} << 20);
  const Bytes message = concat({{0xA3, 0x01}, deflated});
  const int handle = envelope(QUIL_FORMAT_AUTO);
  Bytes chunk(1 << 16);
  size_t total = 0, offset = 0;
  int64_t zlibPeak = 0;
  // Pops until an error or an empty pop, sampling zlib's allocation after each pop so that the
  // peak is caught while inflating, not just at the end. The full output takes at least 4096 pops
  // of 64 KiB; the loop bound stops a run that doesn't end.
  const auto popAll = [&] {
    for (int i = 0; i < 100000; i++) {
      int popped = 0;
      const int status = quilPopData(handle, chunk.data(), static_cast<int>(chunk.size()), &popped);
      total += static_cast<size_t>(popped);
      envtest::withRecord(
          handle, [&](EnvelopeInfo* env) { zlibPeak = std::max(zlibPeak, env->zAllocBytes); });
      if (status != 0 || popped == 0) return;
    }
  };
  for (int i = 0; offset < message.size() && i < 100000; i++) {
    int copied = 0;
    const int status = quilPushData(handle, message.data() + offset,
                                    static_cast<int>(message.size() - offset), &copied);
    offset += static_cast<size_t>(copied);
    // An overflow means that part of the input may have been taken: offset moves on by the count,
    // and popping makes room before the next push.
    EXPECT_TRUE(status == 0 || status == QUIL_ERROR_OVERFLOW) << status;
    popAll();
  }
  EXPECT_EQ(quilFlushData(handle), 0);
  // The flush can release more output, so the total is complete after this.
  popAll();
  // The six bytes of literal header were compressed as well but must not be counted here.
  EXPECT_EQ(total, kInflated);
  // zlib's window and state, nothing that grows with the output.
  EXPECT_LT(zlibPeak, int64_t{64} << 10);
  EXPECT_EQ(quilDestroyEnvelope(handle), 0);
}

}  // namespace
}  // namespace qv::pgpenvtest
