// PGP secret-key areas: hand-built PGP 2 and old-OpenPGP fixtures (no current tool writes them),
// encrypted by openssl in CFB mode, and the SHA-1-protected form.
#include <openssl/sha.h>

#include "wrap_test_support.h"

namespace qv::mechtest {
namespace {

// The key that encrypts the fixtures. Tests of a wrong key pass another hex string to cfb() and
// leave the area as it is.
const std::string kKeyHex = "00112233445566778899aabbccddeeff";
const std::string kIvHex = "0f0e0d0c0b0a09080706050403020100";

// An MPI value of `length` bytes with its top bit set, from a seed byte.
Bytes value(int32_t length, uint8_t seed) {
  // Bytes step by 13 modulo 256, so value(64, 2) starts 82 0F 1C. The forced top bit makes the bit
  // length exactly 8 * length, which appendMpiHeader relies on. length must be at least 1, since
  // v[0] is written.
  Bytes v(static_cast<size_t>(length));
  for (int32_t i = 0; i < length; i++) v[static_cast<size_t>(i)] = static_cast<uint8_t>(seed + i * 13);
  v[0] |= 0x80;
  return v;
}
// Writes the bit count big-endian, taking every byte as full: 64 bytes give 512, written 02 00. An
// all-zero value gets the same count as any other of its size.
void appendMpiHeader(Bytes* out, const Bytes& v) {
  const int32_t bits = static_cast<int32_t>(v.size()) * 8;
  out->push_back(static_cast<uint8_t>(bits >> 8));
  out->push_back(static_cast<uint8_t>(bits));
}
// Sums everything already in *out, bit counts included, so it must be called last. The sum is
// complete before its own two bytes are added, and only its low 16 bits are kept.
void appendSum16(Bytes* out) {
  uint32_t sum = 0;
  for (uint8_t b : *out) sum += b;
  out->push_back(static_cast<uint8_t>(sum >> 8));
  out->push_back(static_cast<uint8_t>(sum));
}

// Builds encrypted areas with openssl and runs the unwraps on them, so the library's CFB is
// checked against another implementation and not against itself.
class PgpUnwrap : public WrapLibrary {
 protected:
  int32_t cfb(const std::string& keyHex = kKeyHex) {
    return cipher(QUIL_ALGO_AES, QUIL_MODE_CFB, fromHex(keyHex), fromHex(kIvHex));
  }
  // Always uses the right key. CFB output is as long as its input, so offsets in the plaintext
  // hold in the ciphertext too.
  static Bytes encrypt(const Bytes& data) {
    int rc = 0;
    Bytes out = opensslEnc("aes-128-cfb", "", kKeyHex, kIvHex, data, &rc);
    EXPECT_EQ(rc, 0);
    return out;
  }
  // PGP 2: clear bit counts, the values encrypted as one CFB stream, then the 16-bit sum of the
  // plaintext (bit counts included). Returns the plaintext through *plain.
  static Bytes pgp2Area(const std::vector<Bytes>& mpis, Bytes* plain, int32_t sumDelta = 0) {
    Bytes values;
    for (const auto& v : mpis) values.insert(values.end(), v.begin(), v.end());
    // The values are encrypted together and cut apart afterwards. Encrypting them one by one would
    // restart from the IV at each value and give a different area.
    const Bytes encrypted = encrypt(values);
    Bytes area;
    plain->clear();
    size_t at = 0;
    for (const auto& v : mpis) {
      // The clear bit count goes into both outputs, but the area gets the value's ciphertext and
      // *plain the value itself. For 128, 64, 64 and 64 bytes, *plain is 328 bytes and the area
      // 330 with its sum.
      appendMpiHeader(&area, v);
      appendMpiHeader(plain, v);
      area.insert(area.end(), encrypted.begin() + static_cast<long>(at),
                  encrypted.begin() + static_cast<long>(at + v.size()));
      plain->insert(plain->end(), v.begin(), v.end());
      at += v.size();
    }
    Bytes summed = *plain;
    appendSum16(&summed);
    // Changes only the low byte, with no carry, so a delta of 1 gives a wrong sum even when that
    // byte is 0xFF. The sum is stored in the clear.
    summed[summed.size() - 1] = static_cast<uint8_t>(summed.back() + sumDelta);
    area.push_back(summed[summed.size() - 2]);
    area.push_back(summed.back());
    return area;
  }
  int32_t runPgp2(int32_t algo, const Bytes& area, const std::string& keyHex = kKeyHex) {
    const int32_t context = cfb(keyHex);
    // Reset before each run, so the counters the caller reads afterwards belong to this run alone.
    KeyStandIn::reset();
    const int32_t status = unwrapPgp2(target(algo, context), area.data(),
                                      static_cast<int32_t>(area.size()));
    EXPECT_EQ(quilDestroyContext(context), QUIL_OK);
    return status;
  }
};

TEST_F(PgpUnwrap, Pgp2AreasTable) {
  const Bytes d = value(128, 1), p = value(64, 2), q = value(64, 3), u = value(64, 4);
  Bytes uBelow = p;  // u = p - 1 at the last byte: just below p
  // p ends in 0x35, so taking one away borrows nothing from the other bytes.
  uBelow.back() = static_cast<uint8_t>(uBelow.back() - 1);
  const Bytes shortU = value(47, 5);  // valid: u is uniform below p
  const Bytes zeroU(64, 0);
  // RSA values are in the order d, p, q, u. For u above p, uBelow stands in the p place and p in
  // the u place, so u is larger by one. The cases with a short d, p or q use the 47-byte u, which
  // stays below even a 62-byte p, so that only the length is at fault. With a sumDelta of 0 the
  // checksum is right and can't be the reason for a refusal.
  struct Case {
    const char* what;
    int32_t algo;
    std::vector<Bytes> mpis;
    int32_t sumDelta, status;
  } cases[] = {
      {"RSA d p q u", QUIL_ALGO_RSA, {d, p, q, uBelow}, 0, QUIL_OK},
      {"RSA with a 47-byte u", QUIL_ALGO_RSA, {d, p, q, shortU}, 0, QUIL_OK},
      {"RSA u equal to p", QUIL_ALGO_RSA, {d, p, q, p}, 0, QUIL_ERROR_BADDATA},
      {"RSA u above p", QUIL_ALGO_RSA, {d, uBelow, q, p}, 0, QUIL_ERROR_BADDATA},
      {"RSA u zero", QUIL_ALGO_RSA, {d, p, q, zeroU}, 0, QUIL_ERROR_BADDATA},
      {"RSA p of 62 bytes", QUIL_ALGO_RSA, {d, value(62, 2), q, shortU}, 0, QUIL_ERROR_BADDATA},
      {"RSA q of 62 bytes", QUIL_ALGO_RSA, {d, p, value(62, 3), shortU}, 0, QUIL_ERROR_BADDATA},
      {"RSA d of 19 bytes", QUIL_ALGO_RSA, {value(19, 1), p, q, shortU}, 0, QUIL_ERROR_BADDATA},
      {"RSA checksum off by one", QUIL_ALGO_RSA, {d, p, q, uBelow}, 1, QUIL_ERROR_WRONGKEY},
      {"Elgamal x", QUIL_ALGO_ELGAMAL, {value(32, 9)}, 0, QUIL_OK},
      {"DSA x of 19 bytes", QUIL_ALGO_DSA, {value(19, 9)}, 0, QUIL_ERROR_BADDATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes plain;
    const Bytes area = pgp2Area(c.mpis, &plain, c.sumDelta);
    EXPECT_EQ(runPgp2(c.algo, area), c.status);
    if (c.status == QUIL_OK) {
      EXPECT_EQ(KeyStandIn::loadCalls, 1);
      // The loader gets bit counts and decrypted values as one run of bytes, without the checksum.
      EXPECT_EQ(toHex(KeyStandIn::lastLoaded), toHex(plain));
    } else {
      EXPECT_EQ(KeyStandIn::loadCalls, 0);
    }
  }
}

TEST_F(PgpUnwrap, Pgp2WrongKeyAndDamagedFraming) {
  Bytes plain;
  const Bytes area = pgp2Area({value(128, 1), value(64, 2), value(64, 3), value(60, 4)}, &plain);
  // The bit counts are in the clear, so the framing still parses under a wrong key and only the
  // decrypted values can give it away.
  EXPECT_EQ(runPgp2(QUIL_ALGO_RSA, area, "ffeeddccbbaa99887766554433221100"),
            QUIL_ERROR_WRONGKEY);
  // A bit count claiming more than the area holds, and every truncation.
  Bytes inflated = area;
  // Turns the first count from 04 00 into 7F 00, 32512 bits or 4064 bytes, in an area of 326.
  inflated[0] = 0x7F;
  EXPECT_EQ(runPgp2(QUIL_ALGO_RSA, inflated), QUIL_ERROR_BADDATA);
  // Cuts run from 16 to 315 and none falls on the end of a value: 131, for one, splits the
  // two-byte bit count of p. What is left may fail in its framing or its checksum, so both
  // statuses are accepted.
  for (size_t cut = 16; cut < area.size(); cut += 23) {
    SCOPED_TRACE(cut);
    const Bytes truncated(area.begin(), area.begin() + static_cast<long>(cut));
    const int32_t status = runPgp2(QUIL_ALGO_RSA, truncated);
    EXPECT_TRUE(status == QUIL_ERROR_BADDATA || status == QUIL_ERROR_WRONGKEY) << status;
    EXPECT_EQ(KeyStandIn::loadCalls, 0);
  }
}

TEST_F(PgpUnwrap, OpenPgpOldSum16) {
  Bytes plain;
  for (const auto& v : {value(128, 1), value(64, 2), value(64, 3), value(64, 4)}) {
    appendMpiHeader(&plain, v);
    plain.insert(plain.end(), v.begin(), v.end());
  }
  // Here the bit counts and the sum are encrypted along with the values, unlike in PGP 2. The sum
  // goes on a copy, because plain is what the loader should receive. This u starts with 0x84 and p
  // with 0x82, so u is above p: the PGP 2 table refuses that, but this form is expected to pass it
  // on.
  Bytes summed = plain;
  appendSum16(&summed);
  const Bytes area = encrypt(summed);
  for (const auto& [keyHex, status] :
       {std::pair{kKeyHex, QUIL_OK},
        std::pair{std::string("ffeeddccbbaa99887766554433221100"), QUIL_ERROR_WRONGKEY}}) {
    const int32_t context = cfb(keyHex);
    KeyStandIn::reset();
    EXPECT_EQ(unwrapOpenPgpOld(target(QUIL_ALGO_RSA, context), area.data(),
                               static_cast<int32_t>(area.size())),
              status);
    EXPECT_EQ(KeyStandIn::loadCalls, status == QUIL_OK ? 1 : 0);
    if (status == QUIL_OK) {
      EXPECT_EQ(toHex(KeyStandIn::lastLoaded), toHex(plain));
    }
    EXPECT_EQ(quilDestroyContext(context), QUIL_OK);
  }
}

TEST_F(PgpUnwrap, OpenPgpSha1Hash) {
  // These 100 bytes are not MPIs. This form checks the hash over the area as a whole and leaves
  // its contents to the loader.
  Bytes plain = value(100, 7);
  uint8_t digest[20];
  SHA1(plain.data(), plain.size(), digest);
  Bytes hashed = plain;
  hashed.insert(hashed.end(), digest, digest + 20);
  const Bytes area = encrypt(hashed);
  // Flipping a bit in the last CFB byte changes just that bit of the decrypted hash. The 39-byte
  // area gets BADDATA, not the WRONGKEY of a hash that doesn't match, so it is refused for its
  // length. When the loader itself answers BADDATA the caller sees WRONGKEY, while INVALID comes
  // through unchanged.
  struct Case {
    const char* what;
    Bytes area;
    std::string keyHex;
    int32_t loaderStatus, status;
  } cases[] = {
      {"good", area, kKeyHex, QUIL_OK, QUIL_OK},
      {"wrong passphrase", area, "ffeeddccbbaa99887766554433221100", QUIL_OK,
       QUIL_ERROR_WRONGKEY},
      {"last hash byte flipped", [&] { Bytes b = area; b.back() ^= 1; return b; }(), kKeyHex,
       QUIL_OK, QUIL_ERROR_WRONGKEY},
      {"39 bytes", Bytes(area.begin(), area.begin() + 39), kKeyHex, QUIL_OK, QUIL_ERROR_BADDATA},
      {"loader finds bad data", area, kKeyHex, QUIL_ERROR_BADDATA, QUIL_ERROR_WRONGKEY},
      {"loader finds invalid components", area, kKeyHex, QUIL_ERROR_INVALID, QUIL_ERROR_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t context = cfb(c.keyHex);
    KeyStandIn::reset();
    // Set after reset(), so that the reset can't undo the answer chosen for this case.
    KeyStandIn::loadStatus = c.loaderStatus;
    EXPECT_EQ(unwrapOpenPgp(target(QUIL_ALGO_RSA, context), c.area.data(),
                            static_cast<int32_t>(c.area.size())),
              c.status);
    if (c.status == QUIL_OK) {
      EXPECT_EQ(toHex(KeyStandIn::lastLoaded), toHex(plain));
    }
    EXPECT_EQ(quilDestroyContext(context), QUIL_OK);
  }
}

}  // namespace
}  // namespace qv::mechtest
