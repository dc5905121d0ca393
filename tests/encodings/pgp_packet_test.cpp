// OpenPGP packet headers: RFC 4880 section 4.2 examples, partial and indefinite lengths, the
// writer, refusal of truncated headers, and gpg's own packets.
#include <sstream>

#include "encodings_test_util.h"

using namespace qv;
using qvtest::Bytes;
using qvtest::dataPath;
using qvtest::hex;
using qvtest::ReadStream;
using qvtest::WriteStream;

namespace {

// The tests drive the OpenPGP header readers and writers over memory streams and compare status,
// header byte, length and the status left in the stream. readDefinite and readIndefinite give each
// input its own stream, so an error latched by one case cannot reach the next. Tables cover the
// length forms, a cutting loop covers truncation, and the writer's output is fed back through the
// reader. The peer tests walk gpg's own files, where each header must be read and its body skipped
// before the next header can be found.
struct Header {
  int32_t status;
  int32_t ctb;
  int32_t length;
  int32_t latched;
};

// The outputs start at -1, so a reader that clears them to 0 on failure can be told from one that
// leaves them alone.
Header readDefinite(const Bytes& input, int32_t minLength = 0, int32_t maxLength = 100000) {
  ReadStream rs(input);
  Header h{0, -1, -1, 0};
  h.status = pgpReadPacketHeader(rs.get(), &h.ctb, &h.length, minLength, maxLength);
  h.latched = rs.stream.status;
  return h;
}

Header readIndefinite(const Bytes& input, int32_t minLength = 0) {
  ReadStream rs(input);
  Header h{0, -1, -1, 0};
  h.status = pgpReadPacketHeaderI(rs.get(), &h.ctb, &h.length, minLength);
  h.latched = rs.stream.status;
  return h;
}

}  // namespace

// Two-octet lengths are ((first - C0) << 8) + second + 192, so C5FB is 1280 + 251 + 192 = 1723. A
// partial length is 1 << (octet & 1F), so E9 is 1 << 9 = 512. In old-format bytes the low two bits
// pick the length size: 88 has one octet, 89 two, 8A four, and A3 none.
TEST(PgpPacketHeader, ReadTable) {
  struct Case {
    const char* input;
    int32_t status;   // pgpReadPacketHeader
    int32_t statusI;  // pgpReadPacketHeaderI
    // These two are compared with the output of pgpReadPacketHeaderI, the reader that can also
    // report partial lengths.
    int32_t ctb;
    int32_t length;
  } cases[] = {
      {"C2 05", QUIL_OK, QUIL_OK, 0xC2, 5},
      {"89 0100", QUIL_OK, QUIL_OK, 0x89, 256},
      {"88 05", QUIL_OK, QUIL_OK, 0x88, 5},
      {"8A 00000100", QUIL_OK, QUIL_OK, 0x8A, 256},
      // RFC 4880 4.2.3 examples: 100, 1723, 100000 octets.
      {"C2 64", QUIL_OK, QUIL_OK, 0xC2, 100},
      {"C2 C5FB", QUIL_OK, QUIL_OK, 0xC2, 1723},
      {"C2 FF000186A0", QUIL_OK, QUIL_OK, 0xC2, 100000},
      {"C6 C000", QUIL_OK, QUIL_OK, 0xC6, 192},
      {"C6 DFFF", QUIL_OK, QUIL_OK, 0xC6, 8383},
      {"C6 FF00000100", QUIL_OK, QUIL_OK, 0xC6, 256},
      // Partial lengths: literal data yes, signatures no.
      {"CB E1", QUIL_ERROR_BADDATA, QUIL_STATUS_SPECIAL, 0xCB, 2},
      {"C8 E9", QUIL_ERROR_BADDATA, QUIL_STATUS_SPECIAL, 0xC8, 512},
      {"C9 EA", QUIL_ERROR_BADDATA, QUIL_STATUS_SPECIAL, 0xC9, 1024},
      {"D2 E0", QUIL_ERROR_BADDATA, QUIL_STATUS_SPECIAL, 0xD2, 1},
      {"C2 E1", QUIL_ERROR_BADDATA, QUIL_ERROR_BADDATA, 0, 0},
      {"C6 E1", QUIL_ERROR_BADDATA, QUIL_ERROR_BADDATA, 0, 0},
      // Indefinite old-format lengths: compressed data 0xA3 only.
      {"A3", QUIL_OK, QUIL_OK, 0xA3, 0},
      {"8B", QUIL_ERROR_BADDATA, QUIL_ERROR_BADDATA, 0, 0},
      {"AF", QUIL_ERROR_BADDATA, QUIL_ERROR_BADDATA, 0, 0},
      // Not a packet, or lengths out of range.
      {"42 05", QUIL_ERROR_BADDATA, QUIL_ERROR_BADDATA, 0, 0},
      {"00", QUIL_ERROR_BADDATA, QUIL_ERROR_BADDATA, 0, 0},
      {"C2 FF80000000", QUIL_ERROR_BADDATA, QUIL_ERROR_BADDATA, 0, 0},
      {"C2 FF7FEFFFFF", QUIL_ERROR_BADDATA, QUIL_ERROR_BADDATA, 0, 0},
      {"8A 7FF00000", QUIL_ERROR_BADDATA, QUIL_ERROR_BADDATA, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Bytes input = hex(c.input);
    const Header h = readDefinite(input);
    EXPECT_EQ(h.status, c.status);
    EXPECT_EQ(h.latched, c.status == QUIL_OK ? 0 : c.status);
    const Header hi = readIndefinite(input);
    EXPECT_EQ(hi.status, c.statusI);
    // QUIL_STATUS_SPECIAL means that more parts follow, so it must not stick in the stream as an
    // error would.
    EXPECT_EQ(hi.latched, c.statusI == QUIL_OK || c.statusI == QUIL_STATUS_SPECIAL ? 0 : c.statusI);
    if (c.statusI == QUIL_OK || c.statusI == QUIL_STATUS_SPECIAL) {
      EXPECT_EQ(hi.ctb, c.ctb);
      EXPECT_EQ(hi.length, c.length);
    } else {
      EXPECT_EQ(hi.ctb, 0);
      EXPECT_EQ(hi.length, 0);
    }
  }
}

TEST(PgpPacketHeader, BoundsAndArguments) {
  EXPECT_EQ(readDefinite(hex("C2 05"), 6, 100).status, QUIL_ERROR_BADDATA);
  EXPECT_EQ(readDefinite(hex("C2 05"), 1, 4).status, QUIL_ERROR_BADDATA);
  // A minimum equal to the maximum is an argument error, even though the length 5 would satisfy
  // both.
  EXPECT_EQ(readDefinite(hex("C2 05"), 5, 5).status, QUIL_ERROR_INTERNAL);
  EXPECT_EQ(readDefinite(hex("C2 05"), 16384, 20000).status, QUIL_ERROR_INTERNAL);
  // The maximum itself is limited: 0x7FEFFFFF is refused as an argument before the length 5
  // matters.
  EXPECT_EQ(readDefinite(hex("C2 05"), 0, 0x7FEFFFFF).status, QUIL_ERROR_INTERNAL);
  EXPECT_EQ(readIndefinite(hex("C2 05"), 16384).status, QUIL_ERROR_INTERNAL);
  // The indefinite CTB reports the caller's minimum.
  const Header a3 = readIndefinite(hex("A3 01"), 17);
  EXPECT_EQ(a3.status, QUIL_OK);
  // The 17 can only come from the argument; the byte 01 after A3 is not taken as a length.
  EXPECT_EQ(a3.length, 17);
  // Null outputs are allowed.
  ReadStream rs(hex("C2 05"));
  EXPECT_EQ(pgpReadPacketHeader(rs.get(), nullptr, nullptr, 0, 10), QUIL_OK);
}

TEST(PgpPacketHeader, PartialAndShortLengths) {
  {
    // E9 = 512 more, then the final 5.
    ReadStream rs(hex("E9 05"));
    int32_t length = -1;
    // The two lengths stand back to back here. In a packet, 512 octets of data lie between them
    // and have to be consumed before the next call.
    EXPECT_EQ(pgpReadPartialLength(rs.get(), &length), QUIL_STATUS_SPECIAL);
    EXPECT_EQ(length, 512);
    EXPECT_EQ(pgpReadPartialLength(rs.get(), &length), QUIL_OK);
    EXPECT_EQ(length, 5);
  }
  {
    ReadStream rs(hex("00"));
    int32_t length = -1;
    EXPECT_EQ(pgpReadPartialLength(rs.get(), &length), QUIL_OK) << "the last part may be empty";
    EXPECT_EQ(length, 0);
  }
  // The header byte is passed in, because pgpReadShortLength starts at the length octets. 16384 is
  // the largest length taken and 16385 is refused, as are partial and indefinite forms, even for
  // types that may use them elsewhere.
  struct Case {
    int32_t ctb;
    const char* input;
    int32_t status;
    int32_t length;
  } cases[] = {
      {0x89, "0100", QUIL_OK, 256},         {0xC2, "DFFF", QUIL_OK, 8383},
      {0xC2, "FF00004000", QUIL_OK, 16384}, {0xC2, "FF00004001", QUIL_ERROR_BADDATA, 0},
      {0xCB, "E1", QUIL_ERROR_BADDATA, 0},  {0xA3, "00", QUIL_ERROR_BADDATA, 0},
      {0x42, "05", QUIL_ERROR_BADDATA, 0},
  };
  for (const auto& c : cases) {
    ReadStream rs(hex(c.input));
    int32_t length = -1;
    EXPECT_EQ(pgpReadShortLength(rs.get(), &length, c.ctb), c.status) << c.input;
    EXPECT_EQ(length, c.length) << c.input;
  }
}

TEST(PgpPacketHeader, EveryStrictPrefixIsRefused) {
  for (const char* text : {"89 0100", "8A 00000100", "C6 C000", "C6 FF00000100", "C2 05"}) {
    const Bytes full = hex(text);
    // For 89 0100 the cuts leave 89 and 89 01. Both must give an underflow, which keeps truncated
    // input distinct from malformed input.
    for (size_t n = 0; n < full.size(); n++) {
      const Bytes prefix(full.begin(), full.begin() + static_cast<ptrdiff_t>(n));
      if (prefix.empty()) continue;
      EXPECT_EQ(readDefinite(prefix).status, QUIL_ERROR_UNDERFLOW) << text << " cut to " << n;
      EXPECT_EQ(readIndefinite(prefix).status, QUIL_ERROR_UNDERFLOW) << text << " cut to " << n;
    }
  }
}

TEST(PgpPacketHeader, Writers) {
  // The values sit on the edges of the forms: 191 is the last one-octet length, 192 to 8383 take
  // two, and 8384 is the first to need FF and four octets.
  struct Case {
    int32_t length;
    const char* expected;
  } cases[] = {{1, "01"},
               {191, "BF"},
               {192, "C000"},
               {8383, "DFFF"},
               {8384, "FF000020C0"},
               {1723, "C5FB"},
               {100000, "FF000186A0"},
               {0x7FEFFFFE, "FF7FEFFFFE"}};
  for (const auto& c : cases) {
    WriteStream ws;
    EXPECT_EQ(pgpWriteLength(ws.get(), c.length), QUIL_OK);
    EXPECT_EQ(ws.written(), hex(c.expected)) << c.length;
    // What we write reads back as the same length.
    WriteStream packet;
    ASSERT_EQ(pgpWritePacketHeader(packet.get(), 11, c.length), QUIL_OK);
    // readIndefinite takes no maximum, so 0x7FEFFFFE can be read back; the default maximum of
    // readDefinite, 100000, would refuse it.
    const Header h = readIndefinite(packet.written());
    EXPECT_EQ(h.status, QUIL_OK);
    EXPECT_EQ(h.ctb, 0xCB);
    EXPECT_EQ(h.length, c.length);
  }
  // Writable lengths run from 1 to 0x7FEFFFFE, so an empty body cannot be written.
  for (int32_t length : {0, -1, 0x7FEFFFFF}) {
    WriteStream ws;
    EXPECT_EQ(pgpWriteLength(ws.get(), length), QUIL_ERROR_INTERNAL) << length;
  }
  for (int32_t type : {0, 20, 63}) {
    WriteStream ws;
    EXPECT_EQ(pgpWritePacketHeader(ws.get(), type, 5), QUIL_ERROR_INTERNAL) << type;
    // The type is checked before output starts, so a refusal leaves no stray header byte.
    EXPECT_EQ(ws.written().size(), 0u);
  }
  WriteStream ws;
  EXPECT_EQ(pgpWritePacketHeader(ws.get(), 19, 5), QUIL_OK);
  EXPECT_EQ(ws.written(), hex("D3 05"));
}

// "# off=272 ctb=b4 tag=13 hlen=2 plen=36" lines of gpg --list-packets.
struct ListedPacket {
  int64_t off, ctb, tag, hlen, plen;
  bool partial;
};

// Packets keep the order of the listing, so listed[i] describes the i-th packet in the file. Lines
// that lack the prefix or any of the five numbers are skipped.
static std::vector<ListedPacket> readListing(const std::string& name) {
  std::vector<ListedPacket> packets;
  std::istringstream in(qvtest::readText(dataPath(name)));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# off=", 0) != 0) continue;
    ListedPacket p{};
    // The %x conversion needs an unsigned int, so the value is read here and then widened into the
    // struct.
    unsigned int ctb = 0;
    if (sscanf(line.c_str(), "# off=%ld ctb=%x tag=%ld hlen=%ld plen=%ld", &p.off, &ctb, &p.tag,
               &p.hlen, &p.plen) == 5) {
      p.ctb = ctb;
      p.partial = line.find("partial") != std::string::npos;
      packets.push_back(p);
    }
  }
  return packets;
}

TEST(PgpPacketPeer, GpgExportHeaders) {
  const Bytes file = qvtest::readFile(dataPath("gpg_key.gpg"));
  const std::vector<ListedPacket> listed = readListing("gpg_key_packets.txt");
  ASSERT_EQ(listed.size(), 3u);
  ReadStream rs(file);
  for (const ListedPacket& p : listed) {
    EXPECT_EQ(stell(rs.get()), p.off);
    int32_t ctb = -1, length = -1;
    ASSERT_EQ(pgpReadPacketHeader(rs.get(), &ctb, &length, 0, 16384), QUIL_OK);
    EXPECT_EQ(ctb, p.ctb);
    // Bit 0x40 marks the new format with a six-bit tag; otherwise the tag is bits 2 to 5. B4 gives
    // (B4 >> 2) & 0F = 13.
    EXPECT_EQ((ctb & 0x40) ? ctb & 0x3F : (ctb >> 2) & 0x0F, p.tag);
    EXPECT_EQ(stell(rs.get()) - p.off, p.hlen);
    EXPECT_EQ(length, p.plen);
    // Skipping the body puts the stream on the next header, which the offset check at the top of
    // the loop relies on.
    ASSERT_EQ(sSkip(rs.get(), length, 16384), QUIL_OK);
  }
  EXPECT_EQ(sMemDataLeft(rs.get()), 0);
}

TEST(PgpPacketPeer, GpgSymmetricPartialLengths) {
  // gpg --symmetric reading 200 KB from a pipe: a session-key packet, then integrity-protected
  // data (tag 18) in partial lengths.
  const Bytes file = qvtest::readFile(dataPath("gpg_sym.gpg"));
  const std::vector<ListedPacket> listed = readListing("gpg_sym_packets.txt");
  ASSERT_GE(listed.size(), 2u);
  ASSERT_GT(file.size(), 200000u);
  ReadStream rs(file);
  int32_t ctb = -1, length = -1;
  ASSERT_EQ(pgpReadPacketHeader(rs.get(), &ctb, &length, 0, 16384), QUIL_OK);
  EXPECT_EQ(ctb, listed[0].ctb);
  EXPECT_EQ(length, listed[0].plen);
  ASSERT_EQ(sSkip(rs.get(), length, 16384), QUIL_OK);

  EXPECT_EQ(stell(rs.get()), listed[1].off);
  ASSERT_TRUE(listed[1].partial);
  int32_t status = pgpReadPacketHeaderI(rs.get(), &ctb, &length, 0);
  ASSERT_EQ(status, QUIL_STATUS_SPECIAL);
  EXPECT_EQ(ctb, listed[1].ctb);
  int parts = 0;
  // Each pass skips the part just announced and then reads the next length. The count of 10000
  // ends the loop even if the final length never comes.
  for (int i = 0; i < 10000 && status == QUIL_STATUS_SPECIAL; i++) {
    ASSERT_EQ(sSkip(rs.get(), length, 0xFFFFFFE), QUIL_OK);
    status = pgpReadPartialLength(rs.get(), &length);
    parts++;
  }
  ASSERT_EQ(status, QUIL_OK);
  EXPECT_GT(parts, 1);
  // The loop stops once the final length is read, so that last part is still unskipped; it may be
  // empty.
  if (length > 0) {
    ASSERT_EQ(sSkip(rs.get(), length, 0xFFFFFFE), QUIL_OK);
  }
  EXPECT_EQ(stell(rs.get()), static_cast<int32_t>(file.size())) << "ends exactly at the file end";
}
