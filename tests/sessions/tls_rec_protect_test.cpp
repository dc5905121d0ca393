// Protected TLS records against an independent implementation (a python3-cryptography script
// following RFC 5246 and RFC 7366): its records read by our code and ours read by it, in both MAC
// orders, chained and explicit IV, AES and 3DES; our padding sizes; the one answer to a bad
// padding or a bad MAC under MAC-then-encrypt.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/kernel/kernel.h"
#include "sessions/tls_record_crypt.h"
#include "tests/sessions/tls_rec_support.h"

namespace tlstest {
namespace {

using namespace qv;
using sesstest::sessionRecord;

// One way to protect records. keyed() sets up our side from it and reference() passes the same
// values to the script, so both sides of a comparison must be given the same Mode.
struct Mode {
  const char* cipher;  // "aes" or "3des"
  int32_t keySize;
  const char* mac;     // "sha1" or "sha256"
  bool encThenMac;
  int32_t version;     // 1: chained IV, 2 and 3: explicit IV
};

// Lower-case digits without separators; results are compared as text, so the script has to print
// the same form.
std::string hex(const Bytes& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A last odd digit is dropped and empty text gives no bytes; std::stoi throws on a pair that does
// not start with a hex digit.
Bytes unhex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Steps of 7 modulo 256: pattern(3, 0x99) is 99 A0 A7. As 7 is odd, no value repeats within 256
// bytes, so shifted or swapped data shows in a comparison.
Bytes pattern(size_t length, uint8_t seed) {
  Bytes out(length);
  for (size_t i = 0; i < length; i++) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

class TlsRecProtect : public TlsRecTest {
 protected:
  // Creates a cipher or MAC context by kernel message and then loads the key. The caller gets the
  // bare handle and stores it in the session.
  int32_t context(int32_t algorithm, const Bytes& key) {
    CreateObjectInfo create;
    setMessageCreateObjectInfo(&create, algorithm);
    EXPECT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                              &create, OBJTYPE_CONTEXT),
              0);
    MessageData msgData;
    setMessageData(&msgData, const_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
    EXPECT_EQ(krnlSendMessage(create.objectHandle, internalMessage(MSG_SET_ATTRIBUTE_STRING),
                              &msgData, QUIL_ATTR_CTX_KEY),
              0);
    return create.objectHandle;
  }
  void setIV(int32_t handle, const Bytes& iv) {
    MessageData msgData;
    setMessageData(&msgData, const_cast<uint8_t*>(iv.data()), static_cast<int32_t>(iv.size()));
    ASSERT_EQ(krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                              QUIL_ATTR_CTX_IV),
              0);
  }
  // An open client session whose record layer is keyed for mode, read and write alike.
  SessionInfo* keyed(const Mode& mode) {
    // Sets by hand what a handshake would have negotiated, in place of running one. The keys and
    // the IV also stay in the fixture, where reference() and the craft() calls find them.
    SessionInfo* record = openClient();
    const bool aes = strcmp(mode.cipher, "aes") == 0;
    const bool sha1 = strcmp(mode.mac, "sha1") == 0;
    blockSize_ = aes ? 16 : 8;
    encKey_ = pattern(static_cast<size_t>(mode.keySize), 0x11);
    macKey_ = pattern(sha1 ? 20 : 32, 0x55);
    iv_ = pattern(static_cast<size_t>(blockSize_), 0x99);
    const int32_t cipherAlgo = aes ? QUIL_ALGO_AES : QUIL_ALGO_3DES;
    const int32_t macAlgo = sha1 ? QUIL_ALGO_HMAC_SHA1 : QUIL_ALGO_HMAC_SHA2;
    // Reading and writing share the key but not the context: with a chained IV each direction
    // carries on from its own last block, so one context for both would mix the chains.
    record->readCipherContext = context(cipherAlgo, encKey_);
    record->writeCipherContext = context(cipherAlgo, encKey_);
    record->readMacContext = context(macAlgo, macKey_);
    record->writeMacContext = context(macAlgo, macKey_);
    setIV(record->readCipherContext, iv_);
    setIV(record->writeCipherContext, iv_);
    record->cipherBlockSize = blockSize_;
    record->macSize = sha1 ? 20 : 32;
    record->version = mode.version;
    SSLSessionInfo* sslInfo = sslSessionInfo(record);
    // From version 2 each record carries an IV of one block, 16 bytes for AES or 8 for 3DES; at
    // version 1 there is none. unwrap() works out the header length from this.
    sslInfo->ivSize = mode.version >= 2 ? blockSize_ : 0;
    // Sequence numbers go into each MAC. Both directions start at 0, as the script does by default
    // and craft() does in its MAC input.
    sslInfo->readSeqNo = sslInfo->writeSeqNo = 0;
    setSessionFlag(record, SESSION_FLAG_SECUREREAD);
    setSessionFlag(record, SESSION_FLAG_SECUREWRITE);
    if (mode.encThenMac) setTlsFlag(record, TLS_PFLAG_ENCTHENMAC);
    return record;
  }
  // The script's answer, or "" when it failed.
  // type, seq and iv continue a chain from another record type.
  std::string reference(const Mode& mode, const char* op, const std::string& records,
                        int pad = -1, int type = 23, int seq = 0, const Bytes* iv = nullptr) {
    // Records go in and come out as hex joined by commas. For "wrap" with the first of kModes the
    // arguments begin "wrap aes sha1 0 0 1 0 23": MAC order, explicit IV, version, sequence number
    // and type, then the keys, IV and records. The keys are those of the last keyed() call.
    const char* dir = getenv("QV_TEST_DATA");
    std::string command = std::string("/usr/bin/python3 ") + (dir != nullptr ? dir : ".") +
                          "/tls_rec_ref.py " + op + " " + mode.cipher + " " + mode.mac + " " +
                          (mode.encThenMac ? "1 " : "0 ") + (mode.version >= 2 ? "1 " : "0 ") +
                          std::to_string(mode.version) + " " + std::to_string(seq) + " " +
                          std::to_string(type) + " " + hex(encKey_) + " " + hex(macKey_) + " " +
                          hex(iv != nullptr ? *iv : iv_) + " " + records;
    // A negative pad leaves the argument out altogether.
    if (pad >= 0) command += " " + std::to_string(pad);
    int status = -1;
    std::string out = runCommand(command, &status);
    if (status != 0) return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  // One record of ours around payload.
  Bytes wrap(SessionInfo* record, const Bytes& payload) {
    // The 1024 spare bytes cover the most a record can add: 5 of header, 16 of IV, 32 of MAC and
    // 256 of padding make 309.
    Bytes buffer(payload.size() + 1024);
    Stream stream;
    sMemOpen(&stream, buffer.data(), static_cast<int32_t>(buffer.size()));
    // startPacketStream leaves room for the header and any explicit IV, the payload follows, and
    // wrapPacketSSL protects it in place from offset 0. Afterwards the stream's position is the
    // length of the whole record.
    EXPECT_EQ(startPacketStream(&stream, record, TLS_MSG_APPLICATION_DATA), 0);
    EXPECT_EQ(swrite(&stream, payload.data(), static_cast<int32_t>(payload.size())), 0);
    EXPECT_EQ(wrapPacketSSL(record, &stream, 0), 0);
    buffer.resize(static_cast<size_t>(stell(&stream)));
    (void)sMemDisconnect(&stream);
    return buffer;
  }
  // Our reading of a whole record: the header (and explicit IV), then the body.
  int32_t unwrap(SessionInfo* record, Bytes data, Bytes* payload) {
    // data is a copy because unwrapPacketSSL decrypts in place; the payload is then read from the
    // same buffer.
    clearErrorString(&record->errorInfo);
    // The explicit IV is read along with the header: 5 + 16 = 21 bytes for AES at version 2 or 3,
    // and 5 at version 1.
    const int32_t headerLength = TLS_HEADER_SIZE + sslSessionInfo(record)->ivSize;
    Stream stream;
    sMemConnect(&stream, data.data(), headerLength);
    int32_t length = 0;
    int32_t status = checkPacketHeader(record, &stream, &length, TLS_MSG_APPLICATION_DATA, 0,
                                       16896);
    (void)sMemDisconnect(&stream);
    if (status != 0) return status;
    // length comes back without the explicit IV, so header and body must add up to the record
    // exactly. The value -9999 marks a mismatch found here, and the return keeps unwrapPacketSSL
    // from running past the buffer.
    if (static_cast<size_t>(headerLength + length) != data.size()) return -9999;
    int32_t payloadLength = 0;
    status = unwrapPacketSSL(record, data.data() + headerLength, length, &payloadLength,
                             TLS_MSG_APPLICATION_DATA);
    if (status == 0) {
      payload->assign(data.begin() + headerLength, data.begin() + headerLength + payloadLength);
    }
    return status;
  }
  bool havePython() { return sesstest::peerAvailable("/usr/bin/python3", "python3"); }

  // Written by keyed() and valid until its next call.
  int32_t blockSize_ = 16;
  Bytes encKey_, macKey_, iv_;
};

// The record layer is keyed directly, so a combination needs no cipher suite that names it. The
// rows alternate between MAC-then-encrypt and encrypt-then-MAC.
constexpr Mode kModes[] = {
    {"aes", 16, "sha1", false, 1},   {"aes", 16, "sha1", true, 1},
    {"aes", 16, "sha1", false, 2},   {"aes", 16, "sha256", true, 2},
    {"aes", 32, "sha256", false, 3}, {"aes", 32, "sha256", true, 3},
    {"3des", 24, "sha1", false, 1},  {"3des", 24, "sha1", true, 1},
    {"3des", 24, "sha1", false, 3},  {"3des", 24, "sha1", true, 3},
};

// Gives, for example, "aes/sha1 MtE TLS 3.1"; the number is the version on the wire, where 3.1 is
// TLS 1.0.
std::string describe(const Mode& mode) {
  return std::string(mode.cipher) + "/" + mode.mac + (mode.encThenMac ? " EtM" : " MtE") +
         " TLS 3." + std::to_string(mode.version);
}

TEST_F(TlsRecProtect, OurRecordsReadByTheReferenceAndTheirsByUs) {
  if (!havePython()) return;
  // From a single byte up to 16384, the largest plaintext a TLS record may hold.
  const Bytes payloads[] = {pattern(1, 1), pattern(100, 2), pattern(2000, 3), pattern(16384, 4)};
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(describe(mode));
    SessionInfo* record = keyed(mode);
    std::string ours, expected;
    // All payloads go through one session and reach the script in a single call, in order: each
    // record depends on the sequence number before it and, at version 1, on the previous record's
    // last block.
    for (const Bytes& payload : payloads) {
      if (!ours.empty()) ours += ",", expected += ",";
      ours += hex(wrap(record, payload));
      expected += hex(payload);
    }
    // Compared as a bool, so that a failure does not print the hex, over 32000 digits for the
    // largest payload alone.
    EXPECT_TRUE(reference(mode, "unwrap", ours) == expected) << "the reference refused our records";

    // The reference's records in sequence, the last with the greatest padding.
    const size_t macSize = static_cast<size_t>(record->macSize);
    const size_t block = static_cast<size_t>(blockSize_);
    // Finds a payload size that leaves room for exactly 256 padding bytes. AES with SHA-1 inside:
    // 2000 + 20 + 256 = 2276, which is 4 over a multiple of 16, so 12 more bytes make 2288. Under
    // encrypt-then-MAC the MAC is not encrypted and does not count: 2256 is already a multiple,
    // and the outer % block keeps the addition at 0.
    const size_t unpadded = 2000 + (mode.encThenMac ? 0 : macSize) + 256;
    const Bytes padded = pattern(2000 + (block - unpadded % block) % block, 5);
    const std::string theirs = reference(
        mode, "wrap", hex(payloads[0]) + "," + hex(payloads[1]) + "," + hex(padded), 255);
    ASSERT_FALSE(theirs.empty());
    const Bytes* sent[] = {&payloads[0], &payloads[1], &padded};
    size_t start = 0;
    for (const Bytes* payload : sent) {
      // After the last record find() gives npos, which min() turns into the end of the text.
      const size_t end = std::min(theirs.find(',', start), theirs.size());
      Bytes got;
      EXPECT_EQ(unwrap(record, unhex(theirs.substr(start, end - start)), &got), 0) << text(record);
      EXPECT_TRUE(got == *payload) << "payload of " << payload->size() << " bytes";
      start = end + 1;
    }
    release();
  }
}

TEST_F(TlsRecProtect, RecordsArePaddedBeyondOneBlockWithFreshIVs) {
  struct Case {
    bool encThenMac;
    size_t payload;
    int32_t body;  // the record length without the MAC under encrypt-then-MAC
  };
  // 100 bytes would fit in 112 with the least padding and 2000 in 2016, so 128 and 2048 show
  // padding of more than one block. With the MAC inside, 1 + 20 bytes and the padding fill 32.
  const Case cases[] = {{true, 1, 16}, {true, 100, 128}, {true, 2000, 2048}, {false, 1, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    SessionInfo* record = keyed({"aes", 16, "sha1", c.encThenMac, 1});
    const Bytes wrapped = wrap(record, pattern(c.payload, 9));
    const int32_t expected = c.body + (c.encThenMac ? 20 : 0);
    // For 100 bytes that is 5 + 128 + 20 = 153. It is an assertion because the next line indexes
    // into the header.
    ASSERT_EQ(wrapped.size(), static_cast<size_t>(5 + expected));
    // The header's last two bytes hold the body length, high byte first, and it includes the MAC.
    EXPECT_EQ(wrapped[3] << 8 | wrapped[4], expected);
    release();
  }
  // Every record at TLS 1.1 begins with its own IV.
  SessionInfo* record = keyed({"aes", 16, "sha1", false, 2});
  // The payloads are equal, so only the IVs in bytes 5 to 20 can tell the two records apart there.
  const Bytes first = wrap(record, pattern(10, 1)), second = wrap(record, pattern(10, 1));
  EXPECT_FALSE(std::equal(first.begin() + 5, first.begin() + 21, second.begin() + 5));
}

// What the peer's end of the socket pair has received so far, cut into whole records.
std::vector<Bytes> receivedRecords(int fd) {
  Bytes data;
  uint8_t buffer[8192];
  pollfd entry{fd, POLLIN, 0};
  // Reads until nothing has come for 200 ms, since a socket does not say how many records are on
  // their way.
  while (::poll(&entry, 1, 200) == 1) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got <= 0) break;
    data.insert(data.end(), buffer, buffer + got);
  }
  std::vector<Bytes> records;
  size_t pos = 0;
  while (pos + 5 <= data.size()) {
    // A header of 17 03 01 00 20 gives 5 + 32 = 37 bytes.
    const size_t end = pos + 5 + (static_cast<size_t>(data[pos + 3]) << 8 | data[pos + 4]);
    // An incomplete last record stops the loop with pos short of the end, which the check below
    // reports.
    if (end > data.size()) break;
    records.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(pos),
                         data.begin() + static_cast<std::ptrdiff_t>(end));
    pos = end;
  }
  EXPECT_EQ(pos, data.size()) << "a record cut short";
  return records;
}

// With a chained IV the next record's IV is already visible on the wire, so at TLS 1.0 the first
// byte travels in a record of its own, under either MAC order. From TLS 1.1 each record brings its
// IV and nothing is split, and a single byte has no rest to send.
TEST_F(TlsRecProtect, Tls10DataGoesOutAsOneByteThenTheRest) {
  if (!havePython()) return;
  struct Case {
    Mode mode;
    size_t payload;
    size_t records;
    size_t firstLength;  // the first record's body
  };
  // First bodies traced: 1 + 20 of MAC + 11 of padding = 32, and with SHA-256 1 + 32 + 15 = 48.
  // Under encrypt-then-MAC one block of 16 is followed by the 20-byte MAC. Unsplit, 12 + 20 + 16 =
  // 48 come after a 16-byte IV.
  const Case cases[] = {
      {{"aes", 16, "sha1", false, 1}, 12, 2, 32},
      {{"aes", 16, "sha1", true, 1}, 12, 2, 16 + 20},
      {{"3des", 24, "sha1", false, 1}, 12, 2, 32},
      {{"aes", 32, "sha256", false, 1}, 16000, 2, 48},
      {{"aes", 16, "sha1", false, 1}, 1, 1, 32},
      {{"aes", 16, "sha1", false, 2}, 12, 1, 16 + 48},
      {{"aes", 16, "sha1", false, 3}, 12, 1, 16 + 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.mode) + " " + std::to_string(c.payload));
    SessionInfo* record = keyed(c.mode);
    // The data goes in behind the explicit IV, as once the handshake has switched keys on.
    record->sendBufStartOfs = record->sendBufPos = TLS_HEADER_SIZE + sslSessionInfo(record)->ivSize;
    const Bytes payload = pattern(c.payload, 7);
    int copied = 0;
    ASSERT_EQ(quilPushData(session_, payload.data(), static_cast<int>(payload.size()), &copied),
              0);
    ASSERT_EQ(quilFlushData(session_), 0);
    const std::vector<Bytes> records = receivedRecords(pair_[1]);
    ASSERT_EQ(records.size(), c.records);
    EXPECT_EQ(records[0].size(), 5 + c.firstLength);
    // Expected in the script's form: the first byte, a comma, then the rest, or the whole payload
    // when only one record is due.
    std::string joined, expected = hex(Bytes(payload.begin(), payload.begin() + 1));
    if (c.records == 1) expected = hex(payload);
    if (c.records == 2) expected += "," + hex(Bytes(payload.begin() + 1, payload.end()));
    // The records are decrypted together, as the second one's chained IV is the end of the first.
    for (const Bytes& one : records) joined += (joined.empty() ? "" : ",") + hex(one);
    EXPECT_EQ(reference(c.mode, "unwrap", joined), expected) << "the reference refused them";
    release();
  }
}

// A TLS 1.2 AES-128/HMAC-SHA1 record built with libcrypto, its padding and MAC spoilt as asked.
struct Crafted {
  // Adds padValue + 1 bytes of this value, the last being the length byte. The caller picks a
  // payload that makes the plaintext a multiple of 16.
  int padValue = 0;
  // 0 is the byte just before the length byte, so 254 with a padValue of 255 is the very first
  // one; -1 leaves the padding sound.
  int badPadByte = -1;  // from the end of the padding
  bool badMac = false, badIV = false;
  int lastByte = -1;  // the padding length byte, whatever the padding
};

Bytes craft(bool encThenMac, const Bytes& encKey, const Bytes& macKey, const Bytes& payload,
            const Crafted& how) {
  const Bytes iv = pattern(16, 0x42);
  auto mac = [&](const Bytes& data) {
    // The MAC input starts with an eight-byte sequence number of 0, so a crafted record fits only
    // as the first one a session reads. Then come type 23, version 3.3 and the length of the data
    // covered.
    Bytes input = {0, 0, 0, 0, 0, 0, 0, 0, 23, 3, 3, static_cast<uint8_t>(data.size() >> 8),
                   static_cast<uint8_t>(data.size())};
    input.insert(input.end(), data.begin(), data.end());
    Bytes out(20);
    unsigned int length = 0;
    HMAC(EVP_sha1(), macKey.data(), static_cast<int>(macKey.size()), input.data(), input.size(),
         out.data(), &length);
    // Spoils the finished tag, so the record stays well formed and only the MAC comparison can
    // fail.
    if (how.badMac) out[3] ^= 1;
    return out;
  };
  Bytes plain = payload;
  // Under MAC-then-encrypt the tag covers the payload alone and is encrypted with it; the padding
  // added after it is not covered.
  if (!encThenMac) {
    const Bytes tag = mac(payload);
    plain.insert(plain.end(), tag.begin(), tag.end());
  }
  plain.insert(plain.end(), static_cast<size_t>(how.padValue) + 1,
               static_cast<uint8_t>(how.padValue));
  // The last byte is the length, hence the 2: with 256 padding bytes, index 254 reaches size -
  // 256, where the padding starts.
  if (how.badPadByte >= 0) plain[plain.size() - 2 - static_cast<size_t>(how.badPadByte)] ^= 0x10;
  if (how.lastByte >= 0) plain.back() = static_cast<uint8_t>(how.lastByte);
  Bytes body = iv;
  body.resize(16 + plain.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, encKey.data(), iv.data()), 1);
  // The plaintext is already padded to whole blocks. Without this libcrypto would expect to add
  // its own padding; with it, the single update gives out all the ciphertext and no final call is
  // needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, body.data() + 16, &length, plain.data(),
                              static_cast<int>(plain.size())),
            1);
  EVP_CIPHER_CTX_free(ctx);
  if (encThenMac) {
    // Under encrypt-then-MAC the tag covers the IV and the ciphertext, and is itself sent in the
    // clear.
    const Bytes tag = mac(body);
    body.insert(body.end(), tag.begin(), tag.end());
  }
  // Done after the MAC, so under encrypt-then-MAC the tag no longer matches.
  if (how.badIV) body[2] ^= 1;
  Bytes record = {23, 3, 3, static_cast<uint8_t>(body.size() >> 8),
                  static_cast<uint8_t>(body.size())};
  record.insert(record.end(), body.begin(), body.end());
  return record;
}

TEST_F(TlsRecProtect, BadPaddingAndBadMacGiveOneAnswerUnderMacThenEncrypt) {
  struct Case {
    const char* name;
    Crafted how;
    size_t payload;
    int32_t status;
  };
  // Payload sizes keep the plaintext a whole number of blocks.
  const Case cases[] = {
      {"padding 0", {0, -1, false, false}, 11, 0},
      {"padding 255", {255, -1, false, false}, 12, 0},
      {"a padding byte off", {255, 7, false, false}, 12, QUIL_ERROR_SIGNATURE},
      {"the first padding byte off", {255, 254, false, false}, 12, QUIL_ERROR_SIGNATURE},
      {"padding longer than the record", {0, -1, false, false, 200}, 27, QUIL_ERROR_SIGNATURE},
      {"a bad MAC", {0, -1, true, false}, 11, QUIL_ERROR_SIGNATURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each record needs a new session, since craft() computes its MAC for sequence number 0.
    SessionInfo* record = keyed({"aes", 16, "sha1", false, 3});
    const Bytes payload = pattern(c.payload, 3);
    const Bytes crafted = craft(false, encKey_, macKey_, payload, c.how);
    Bytes got;
    EXPECT_EQ(unwrap(record, crafted, &got), c.status) << text(record);
    if (c.status == 0) {
      EXPECT_EQ(got, payload);
    } else {
      // The text must be the same for a padding fault and a MAC fault, or a peer could learn which
      // one it was. Its length is the ciphertext's: the record less 5 bytes of header and 16 of
      // IV.
      EXPECT_EQ(text(record), "Bad message MAC for packet type 23, length " +
                                  std::to_string(crafted.size() - 21));
    }
    release();
  }
}

// Here the MAC covers the ciphertext, so a record that reaches the padding check has already been
// authenticated, and naming the padding fault tells an outsider nothing.
TEST_F(TlsRecProtect, EncryptThenMacChecksTheMacFirstThenNamesThePaddingFault) {
  struct Case {
    const char* name;
    Crafted how;
    int32_t status;
    const char* message;
  };
  // The length 52 is 32 bytes of ciphertext and 20 of MAC, without the IV; the last message says
  // 32 because the MAC is off by then. 0x04 is the padding value of the sound bytes, while the
  // spoilt one holds 0x14.
  const Case cases[] = {
      {"sound", {0, -1, false, false}, 0, ""},
      {"a changed IV byte", {0, -1, false, true}, QUIL_ERROR_SIGNATURE,
       "Bad message MAC for packet type 23, length 52"},
      {"a padding byte off", {4, 2, false, false}, QUIL_ERROR_BADDATA,
       "Invalid encryption padding byte, expected 0x04"},
      {"padding longer than the record", {0, -1, false, false, 200}, QUIL_ERROR_BADDATA,
       "Encryption padding adjustment value 200 is greater than packet length 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionInfo* record = keyed({"aes", 16, "sha1", true, 3});
    // 27 payload bytes and 5 of padding, or 31 and 1.
    const Bytes payload = pattern(c.how.padValue == 4 ? 27 : 31, 6);
    const Bytes crafted = craft(true, encKey_, macKey_, payload, c.how);
    Bytes got;
    EXPECT_EQ(unwrap(record, crafted, &got), c.status) << text(record);
    if (c.status == 0) {
      EXPECT_EQ(got, payload);
    } else {
      EXPECT_EQ(text(record), c.message);
    }
    release();
  }
}

// Through the session's own read path: a client drops a protected HelloRequest among the data
// and hands out the data behind it.
TEST_F(TlsRecProtect, AClientDropsAProtectedHelloRequestAndReadsOn) {
  if (!havePython()) return;
  const Mode mode{"aes", 16, "sha1", false, 1};
  keyed(mode);
  // Four zero bytes are a whole HelloRequest, type 0 with a three-byte length of 0, sent in a
  // handshake record, type 22.
  const std::string helloRequest = reference(mode, "wrap", "00000000", -1, 22);
  ASSERT_FALSE(helloRequest.empty());
  const Bytes first = unhex(helloRequest);
  // At TLS 1.0 the last ciphertext block is the IV of the next record. The final 16 bytes are that
  // block only because mode puts the MAC inside the encryption.
  const Bytes chained(first.end() - 16, first.end());
  // Sequence number 1, as the HelloRequest took 0; the client has to count the record it drops, or
  // this one's MAC fails.
  const Bytes data = unhex(reference(mode, "wrap", hex(Bytes{'h', 'e', 'l', 'l', 'o'}), -1, 23, 1,
                                     &chained));
  Bytes wire = first;
  wire.insert(wire.end(), data.begin(), data.end());
  // Both records are sent before the client reads, so a single quilPopData call can pass over the
  // first and return the second.
  ASSERT_EQ(::send(pair_[1], wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
  char got[16] = {};
  int copied = -1;
  EXPECT_EQ(quilPopData(session_, got, sizeof(got), &copied), 0);
  // copied may still be -1 after a failed read; the clamp keeps that from becoming a huge string
  // length.
  EXPECT_EQ(std::string(got, static_cast<size_t>(copied > 0 ? copied : 0)), "hello");
}

}  // namespace
}  // namespace tlstest
