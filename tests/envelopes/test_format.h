// A test-only envelope format that drives the payload layers the way the CMS and OpenPGP
// modules will: its header says what protects the payload, its preamble and postamble write or
// read that header, set the payload size, content context, block size and data flags, and put
// the hash and MAC values in a trailer that the de-envelope checks.
//
// Header: tag (0x30 CMS framing, 0xC5 OpenPGP framing), length of the rest, flags, cipher
// algorithm, cipher mode, payload size (4 bytes, when known), IV length, IV; then for unknown
// CMS sizes the indefinite wrapper 24 80, for OpenPGP partial framing the first partial length,
// and with an MDC the encrypted 18-byte prefix.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "envelopes/envelope.h"

namespace qv::envtest {

using Bytes = std::vector<uint8_t>;

enum TestFlags : uint8_t {
  TF_CIPHER = 0x01,     // cipher with the fixed key and the header's IV
  TF_COMPRESS = 0x02,   // zlib
  TF_KNOWN = 0x04,      // payload size known
  TF_HASH = 0x08,       // SHA-256 of the plaintext (in the trailer)
  TF_MAC = 0x10,        // HMAC-SHA256 of the ciphertext, authenticated encryption (in the trailer)
  TF_RAW = 0x20,        // raw deflate (OpenPGP ZIP)
  TF_PARTIAL = 0x40,    // OpenPGP partial-length framing
  TF_MDC = 0x80,        // OpenPGP integrity protection: SHA-1 MDC, prefix, 22-byte trailer
};

// What the next enveloping object of the test format does.
struct EnvelopeSetup {
  bool pgp = false;  // OpenPGP framing: no segments, CFB, hashes completed in the trailer
  uint8_t flags = 0;
  int32_t cipherAlgo = QUIL_ALGO_AES;
  int32_t cipherMode = QUIL_MODE_CBC;
  Bytes iv;  // empty: the fixed one
  std::vector<int32_t> extraHashes;  // more SHA-2 hash actions (by algorithm), plaintext
  bool detached = false;
};

inline const Bytes kAesKey = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
inline const Bytes kDesKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98,
                              0x76, 0x54, 0x32, 0x10, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67};
inline const Bytes kMacKey = Bytes(32, 0x5c);

// The test format is active for every envelope created while enabled.
void enableTestFormat(bool enable);
void setEnvelopeSetup(const EnvelopeSetup& setup);
const EnvelopeSetup& envelopeSetup();

// The header the test format writes (also usable to build de-envelope input).
Bytes makeTestHeader(bool pgp, uint8_t flags, int32_t cipherAlgo, int32_t cipherMode,
                     int32_t knownSize, const Bytes& iv);
Bytes defaultIv(int32_t cipherAlgo, int32_t cipherMode);

// The OCTET STRING segments of a CMS payload of unknown size, from `pos` to their
// end-of-contents: the joined content, each length and header size, and `end` just past the
// end-of-contents. False for framing it can't follow.
struct SegmentWalk {
  Bytes payload;
  std::vector<size_t> lengths, headerSizes;
  size_t end = 0;
};
bool walkSegments(const Bytes& message, size_t pos, SegmentWalk* walk);

// The seed files of a fuzz corpus folder beside the tests' data folder, by name.
std::vector<std::pair<std::string, Bytes>> readSeedCorpus(const std::string& corpus);

}  // namespace qv::envtest
