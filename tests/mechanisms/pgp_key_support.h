// OpenPGP v4 keys for the tests that meet gpg. A v4 key ID hashes the key's creation time, so an
// RSA context loaded from components gets its creation time first (an internal attribute) and
// then has the key ID gpg computes for the same key. Beside it: a file's packets, the public-key
// packet gpg reads to compute that ID, and gpg's own unprotected secret key as components.
#pragma once

#include <openssl/bn.h>

#include <string>
#include <vector>

#include "encodings/encodings.h"
#include "mechanisms/keyex_records.h"
#include "gpg_peer.h"
#include "pkcs1_wrap_support.h"
#include "streams/stream.h"

namespace qv::mechtest {

inline constexpr int64_t kPgpCreated2025 = 1735689600;  // 2025-01-01 00:00:00 UTC

// An RSA context with the components, created at `created` (0: none set): the key ID computed at
// load covers that time. The caller destroys the handle.
inline int32_t rsaContextCreatedAt(const rsatest::Components& key, int64_t created,
                                   const std::string& label) {
  int handle = -1;
  EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, QUIL_ALGO_RSA), QUIL_OK);
  EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_LABEL, label.data(),
                                   static_cast<int>(label.size())),
            QUIL_OK);
  if (created != 0) {
    MessageData msgData;
    setMessageData(&msgData, &created, sizeof(created));
    EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                              QUIL_IATTR_PGP_CREATIONTIME),
              QUIL_OK);
  }
  const RsaKeyComponents record = rsatest::makeRecord(key, false);
  EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY_COMPONENTS, &record,
                                   static_cast<int>(sizeof(record))),
            QUIL_OK);
  return handle;
}

// The context's OpenPGP key ID in gpg's upper-case hex, empty when it has none.
inline std::string openPgpKeyID(int32_t context) {
  uint8_t keyID[8] = {};
  MessageData msgData;
  setMessageData(&msgData, keyID, sizeof(keyID));
  if (krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                      QUIL_IATTR_KEYID_OPENPGP) != QUIL_OK) {
    return "";
  }
  std::string id = toHex(keyID, sizeof(keyID));
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

// One packet of a file: its tag, the whole packet, and where its body starts within it.
struct PgpPacket {
  int32_t tag = 0;
  Bytes packet;
  size_t bodyStart = 0;
};
// The packets of a file with definite lengths, in order; parsing stops at the first it can't.
inline std::vector<PgpPacket> pgpPackets(const Bytes& data) {
  std::vector<PgpPacket> packets;
  size_t at = 0;
  while (at < data.size() && packets.size() < 16) {
    Stream stream;
    sMemConnect(&stream, data.data() + at, static_cast<int32_t>(data.size() - at));
    int32_t ctb = 0, length = 0;
    const int32_t status = pgpReadPacketHeader(&stream, &ctb, &length, 1, 16383);
    const auto header = static_cast<size_t>(stell(&stream));
    (void)sMemDisconnect(&stream);
    if (status != QUIL_OK || at + header + static_cast<size_t>(length) > data.size()) break;
    const auto end = data.begin() + static_cast<long>(at + header + static_cast<size_t>(length));
    packets.push_back(
        {pgpPacketTag(ctb), Bytes(data.begin() + static_cast<long>(at), end), header});
    at += header + static_cast<size_t>(length);
  }
  return packets;
}

// RFC 4880 3.2: bit count, then the value without leading zeros.
inline Bytes pgpMpi(const std::string& hex) {
  const Bytes value = rsatest::fromHex(rsatest::stripZeros(hex));
  const auto bits = static_cast<uint32_t>(rsatest::bitLength(hex));
  Bytes out(value.size() + 2);
  out[0] = static_cast<uint8_t>(bits >> 8);
  out[1] = static_cast<uint8_t>(bits);
  std::copy(value.begin(), value.end(), out.begin() + 2);
  return out;
}
// RFC 4880 5.5.2: an old-format public-key packet (tag 6, two-byte length) of an RSA v4 key.
inline Bytes rsaPublicKeyPacket(const rsatest::Components& key, int64_t created) {
  const auto time = static_cast<uint32_t>(created);
  const Bytes n = pgpMpi(key.at("n")), e = pgpMpi(key.at("e"));
  const size_t length = 6 + n.size() + e.size();
  Bytes packet(3 + length);
  const uint8_t fixed[] = {0x99, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                           4, static_cast<uint8_t>(time >> 24), static_cast<uint8_t>(time >> 16),
                           static_cast<uint8_t>(time >> 8), static_cast<uint8_t>(time), 1};
  std::copy(std::begin(fixed), std::end(fixed), packet.begin());
  std::copy(n.begin(), n.end(), packet.begin() + 9);
  std::copy(e.begin(), e.end(), packet.begin() + 9 + static_cast<long>(n.size()));
  return packet;
}

// gpg --list-packets of the bytes, written into the home.
inline std::string gpgListPackets(const GpgHome& home, const Bytes& data, const std::string& name) {
  const std::string path = home.path() + "/" + name;
  rsatest::writeFile(path, data);
  return home.gpg("", "--list-packets '" + path + "'");
}

// RFC 4880 5.5.3 with S2K usage 0: the creation time and the RSA numbers of an unprotected secret
// key packet's body. gpg keeps p < q and u = p^-1 mod q, so p and q trade places for the
// components' u = q^-1 mod p; e1 and e2 are computed.
struct GpgRsaKey {
  int64_t created = 0;
  rsatest::Components components;
};
inline bool readUnprotectedRsaKey(const Bytes& body, GpgRsaKey* key) {
  size_t at = 0;
  const auto take = [&](size_t n) {
    Bytes out;
    if (at + n <= body.size()) out.assign(body.begin() + static_cast<long>(at),
                                          body.begin() + static_cast<long>(at + n));
    at += n;
    return out;
  };
  const auto mpi = [&] {
    const Bytes bits = take(2);
    return bits.size() == 2 ? toHex(take((((bits[0] << 8) | bits[1]) + 7u) / 8)) : std::string();
  };
  const Bytes head = take(6);  // version, creation time, algorithm
  if (head.size() != 6 || head[0] != 4 || head[5] != 1) return false;
  key->created = (int64_t{head[1]} << 24) | (head[2] << 16) | (head[3] << 8) | head[4];
  rsatest::Components& c = key->components;
  c["n"] = mpi();
  c["e"] = mpi();
  const Bytes usage = take(1);
  if (usage.size() != 1 || usage[0] != 0) return false;
  c["d"] = mpi();
  c["q"] = mpi();
  c["p"] = mpi();
  c["u"] = mpi();
  if (at + 2 != body.size()) return false;  // the two-byte checksum closes the body
  ::BN_CTX* ctx = ::BN_CTX_new();
  ::BIGNUM *d = nullptr, *prime = nullptr, *result = ::BN_new();
  bool ok = ::BN_hex2bn(&d, c["d"].c_str()) > 0;
  for (const auto& [primeName, exponent] : {std::pair{"p", "e1"}, std::pair{"q", "e2"}}) {
    ok = ok && ::BN_hex2bn(&prime, c[primeName].c_str()) > 0 && ::BN_sub_word(prime, 1) == 1 &&
         ::BN_mod(result, d, prime, ctx) == 1;
    if (ok) {
      char* hex = ::BN_bn2hex(result);
      c[exponent] = rsatest::stripZeros(hex);
      ::OPENSSL_free(hex);
    }
  }
  ::BN_clear_free(d);
  ::BN_clear_free(prime);
  ::BN_clear_free(result);
  ::BN_CTX_free(ctx);
  for (auto& [name, value] : c) value = rsatest::stripZeros(value);
  return ok;
}

}  // namespace qv::mechtest
