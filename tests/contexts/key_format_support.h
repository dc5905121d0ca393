// Shared by the key-ID, key-format and key-loading tests: object-less public-key contexts with
// every key slot installed, a DSA/DH/Elgamal stand-in capability (the discrete-log algorithms come
// separately), streams over byte vectors, and the command-line peers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "contexts/key_formats.h"
#include "contexts/key_read_internal.h"
#include "tests/contexts/rsa_key_text.h"

namespace keytest {

using Bytes = std::vector<uint8_t>;
using rsatest::dataPath;
using rsatest::readFile;
using rsatest::run;
using rsatest::tempPath;
using rsatest::writeFile;

// A DLP capability that takes whatever the readers put in place; enough to drive the formats.
inline int32_t acceptDlpKey(qv::ContextInfo* context, const void* key, int32_t length) noexcept {
  if (key != nullptr || length != 0) return QUIL_ERROR_NOTAVAIL;
  qv::PkcInfo* pkc = qv::pkcInfo(context);
  pkc->keySize = qv::BN_num_bits(qv::dlpDomainP(pkc));
  return 0;
}
inline qv::CapabilityInfo makeDlpCapability(int32_t algo) {
  qv::CapabilityInfo info{};
  info.algo = algo;
  info.algoName = "DLP";
  info.algoNameLen = 3;
  info.minKeySize = 126;
  info.keySize = 128;
  info.maxKeySize = 512;
  info.initKeyFunction = acceptDlpKey;
  return info;
}
inline const qv::CapabilityInfo* dlpCapability(int32_t algo) {
  static const qv::CapabilityInfo dh = makeDlpCapability(QUIL_ALGO_DH);
  static const qv::CapabilityInfo dsa = makeDlpCapability(QUIL_ALGO_DSA);
  static const qv::CapabilityInfo elgamal = makeDlpCapability(QUIL_ALGO_ELGAMAL);
  return algo == QUIL_ALGO_DH ? &dh : algo == QUIL_ALGO_DSA ? &dsa : &elgamal;
}

// An object-less public-key context over heap storage, slots installed as for a real object.
struct PkcContext {
  qv::ContextInfo ctx{};
  void* storage;
  int32_t initStatus;
  explicit PkcContext(const qv::CapabilityInfo* cap) {
    storage = std::calloc(1, sizeof(qv::PkcInfo));
    initStatus = qv::staticInitContext(&ctx, qv::CTXTYPE_PKC, cap, storage,
                                       static_cast<int32_t>(sizeof(qv::PkcInfo)), nullptr);
  }
  explicit PkcContext(int32_t algo)
      : PkcContext(algo == QUIL_ALGO_RSA ? qv::getRSACapability() : dlpCapability(algo)) {}
  ~PkcContext() {
    qv::staticDestroyContext(&ctx);
    std::free(storage);
  }
  PkcContext(const PkcContext&) = delete;
  PkcContext& operator=(const PkcContext&) = delete;
  qv::ContextInfo* get() { return &ctx; }
  qv::PkcInfo* pkc() { return qv::pkcInfo(&ctx); }
  qv::Bignum* component(int32_t slot) { return &pkc()->components[slot]; }

  int32_t readPublic(const Bytes& data, int32_t format) {
    qv::Stream stream;
    qv::sMemConnect(&stream, data.data(), static_cast<int32_t>(data.size()));
    const int32_t status = checkedGet(pkc()->readPublicKeyFunction)(&stream, &ctx, format,
                                                                    qv::FALSE_WORD);
    (void)qv::sMemDisconnect(&stream);
    return status;
  }
  int32_t readPrivate(const Bytes& data, int32_t format, bool checkOnly = false) {
    qv::Stream stream;
    qv::sMemConnect(&stream, data.data(), static_cast<int32_t>(data.size()));
    const int32_t status = checkedGet(pkc()->readPrivateKeyFunction)(
        &stream, &ctx, format, checkOnly ? qv::TRUE_WORD : qv::FALSE_WORD);
    (void)qv::sMemDisconnect(&stream);
    return status;
  }
  // The public key read and completed as a public-only key, with its identifiers.
  int32_t loadPublic(const Bytes& data, int32_t format) {
    int32_t status = readPublic(data, format);
    if (status != 0) return status;
    qv::setContextFlag(&ctx, qv::CTXFLAG_PUBLIC_ONLY);
    status = qv::contextCapability(&ctx)->initKeyFunction(&ctx, nullptr, 0);
    if (status != 0) return status;
    return qv::calculateKeyID(&ctx);
  }
  int32_t write(int32_t format, Bytes* out, bool isPrivate = false) {
    uint8_t buffer[4096];
    qv::Stream stream;
    qv::sMemOpen(&stream, buffer, sizeof(buffer));
    const qv::WriteKeyFunction writer = checkedGet(isPrivate ? pkc()->writePrivateKeyFunction
                                                             : pkc()->writePublicKeyFunction);
    const int32_t status =
        isPrivate ? writer(&stream, &ctx, format, qv::KEYWRITE_PRIVATE_TAG,
                           qv::KEYWRITE_PRIVATE_TAG_LENGTH)
                  : writer(&stream, &ctx, format, qv::KEYWRITE_PUBLIC_TAG,
                           qv::KEYWRITE_PUBLIC_TAG_LENGTH);
    out->assign(buffer, buffer + (status == 0 ? qv::stell(&stream) : 0));
    (void)qv::sMemDisconnect(&stream);
    return status;
  }
  Bytes write(int32_t format) {
    Bytes out;
    EXPECT_EQ(write(format, &out), 0) << "format " << format;
    return out;
  }
};

inline Bytes bignumBytes(const qv::Bignum* number) {
  uint8_t buffer[512];
  int32_t length = 0;
  if (qv::exportBignum(buffer, sizeof(buffer), &length, number) != 0) return {};
  return Bytes(buffer, buffer + length);
}

inline Bytes sha1(const Bytes& data) {
  Bytes digest(20);
  qv::shaHashBufferAtomic(digest.data(), 20, data.data(), static_cast<int32_t>(data.size()));
  return digest;
}

// Runs a command over a temporary input file; its standard output as bytes.
inline Bytes peer(const std::string& command, const Bytes& input) {
  const std::string in = tempPath("keyfmt_in.bin");
  writeFile(in, input);
  const std::string output = run(command + " < " + in);
  std::remove(in.c_str());
  return Bytes(output.begin(), output.end());
}
inline std::string peerText(const std::string& command, const Bytes& input) {
  const Bytes out = peer(command, input);
  return std::string(out.begin(), out.end());
}

// The body of the first OpenPGP packet of a type (old or new framing) in a keyring export.
inline Bytes pgpPacketBody(const Bytes& data, int packetType, size_t skip = 0) {
  size_t pos = 0;
  while (pos < data.size()) {
    const uint8_t ctb = data[pos++];
    int type = 0;
    size_t length = 0;
    if (ctb & 0x40) {
      type = ctb & 0x3F;
      const uint8_t first = data[pos++];
      if (first < 192) {
        length = first;
      } else if (first < 224) {
        length = ((first - 192) << 8) + data[pos++] + 192;
      } else {
        length = (size_t{data[pos]} << 24) | (size_t{data[pos + 1]} << 16) |
                 (size_t{data[pos + 2]} << 8) | data[pos + 3];
        pos += 4;
      }
    } else {
      type = (ctb >> 2) & 0x0F;
      const int lengthBytes = 1 << (ctb & 3);
      for (int i = 0; i < lengthBytes; i++) length = (length << 8) | data[pos++];
    }
    if (type == packetType) {
      if (skip == 0) return Bytes(data.begin() + pos, data.begin() + pos + length);
      skip--;
    }
    pos += length;
  }
  return {};
}

// The body framed as an old-format public-key packet (0x99, 16-bit length).
inline Bytes framePublicKeyPacket(const Bytes& body) {
  Bytes packet = {0x99, static_cast<uint8_t>(body.size() >> 8),
                  static_cast<uint8_t>(body.size() & 0xFF)};
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

// gpg's key ID for a key packet, in upper-case hex.
inline std::string gpgKeyID(const Bytes& packet) {
  const std::string home = tempPath("gnupg");
  run("mkdir -p -m 700 " + home);
  const std::string text = peerText("GNUPGHOME=" + home + " gpg --list-packets", packet);
  run("rm -rf " + home);
  const size_t at = text.find("keyid: ");
  return at == std::string::npos ? "" : text.substr(at + 7, 16);
}

inline std::string upperHex(const Bytes& data) {
  std::string hex = rsatest::toHex(data);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// An RSA fixture key loaded as a private key from its component record.
inline int32_t loadRsaFixture(PkcContext& key, const std::string& fixture) {
  const RsaKeyComponents record = rsatest::makeRecord(rsatest::readKeyFile(dataPath(fixture)), false);
  const int32_t status = qv::getRSACapability()->initKeyFunction(key.get(), &record, sizeof(record));
  return status != 0 ? status : qv::calculateKeyID(key.get());
}

}  // namespace keytest
