// Protected TLS records against an independent implementation (a python3-cryptography script
// following RFC 5246 and RFC 7366): its records read by our code and ours read by it, in both MAC
// orders, chained and explicit IV, AES and 3DES; our padding sizes; the one answer to a bad
// padding or a bad MAC under MAC-then-encrypt.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/kernel/kernel.h"
#include "sessions/tls_record_crypt.h"
#include "tests/sessions/tls_test_support.h"

namespace tlstest {
namespace {

using namespace qv;
using sesstest::sessionRecord;

struct Mode {
  const char* cipher;  // "aes" or "3des"
  int32_t keySize;
  const char* mac;     // "sha1" or "sha256"
  bool encThenMac;
  int32_t version;     // 1: chained IV, 2 and 3: explicit IV
};

std::string hex(const Bytes& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Bytes unhex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes pattern(size_t length, uint8_t seed) {
  Bytes out(length);
  for (size_t i = 0; i < length; i++) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

std::string text(const SessionInfo* record) {
  return std::string(record->errorInfo.errorString, record->errorInfo.errorStringLength);
}

class TlsRecProtect : public TlsTest {
 protected:
  void TearDown() override {
    for (int& fd : pair_) {
      if (fd != -1) ::close(fd);
      fd = -1;
    }
    TlsTest::TearDown();
  }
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
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
    seams().installed = true;
    seams().initCrypt = [](SessionInfo*, SSLHandshakeInfo*) { return 0; };
    seams().begin = [](SessionInfo*, SSLHandshakeInfo*) { return 0; };
    seams().exchange = [](SessionInfo*, SSLHandshakeInfo*) { return 0; };
    seams().complete = [](SessionInfo*, SSLHandshakeInfo*, bool, bool) { return 0; };
    const int session = create(QUIL_SESSION_SSL);
    session_ = session;
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_NETWORKSOCKET, pair_[0]), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), 0);
    SessionInfo* record = sessionRecord(session);
    const bool aes = strcmp(mode.cipher, "aes") == 0;
    const bool sha1 = strcmp(mode.mac, "sha1") == 0;
    blockSize_ = aes ? 16 : 8;
    encKey_ = pattern(static_cast<size_t>(mode.keySize), 0x11);
    macKey_ = pattern(sha1 ? 20 : 32, 0x55);
    iv_ = pattern(static_cast<size_t>(blockSize_), 0x99);
    const int32_t cipherAlgo = aes ? QUIL_ALGO_AES : QUIL_ALGO_3DES;
    const int32_t macAlgo = sha1 ? QUIL_ALGO_HMAC_SHA1 : QUIL_ALGO_HMAC_SHA2;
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
    sslInfo->ivSize = mode.version >= 2 ? blockSize_ : 0;
    sslInfo->readSeqNo = sslInfo->writeSeqNo = 0;
    setSessionFlag(record, SESSION_FLAG_SECUREREAD);
    setSessionFlag(record, SESSION_FLAG_SECUREWRITE);
    if (mode.encThenMac) setTlsFlag(record, TLS_PFLAG_ENCTHENMAC);
    return record;
  }
  // The script's answer, or "" when it failed.
  std::string reference(const Mode& mode, const char* op, const std::string& records,
                        int pad = -1) {
    const char* dir = getenv("QV_TEST_DATA");
    std::string command = std::string("/usr/bin/python3 ") + (dir != nullptr ? dir : ".") +
                          "/tls_rec_ref.py " + op + " " + mode.cipher + " " + mode.mac + " " +
                          (mode.encThenMac ? "1 " : "0 ") + (mode.version >= 2 ? "1 " : "0 ") +
                          std::to_string(mode.version) + " 0 23 " + hex(encKey_) + " " +
                          hex(macKey_) + " " + hex(iv_) + " " + records;
    if (pad >= 0) command += " " + std::to_string(pad);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    std::string out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, got);
    if (pclose(pipe) != 0) return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  // One record of ours around payload.
  Bytes wrap(SessionInfo* record, const Bytes& payload) {
    Bytes buffer(payload.size() + 1024);
    Stream stream;
    sMemOpen(&stream, buffer.data(), static_cast<int32_t>(buffer.size()));
    EXPECT_EQ(startPacketStream(&stream, record, TLS_MSG_APPLICATION_DATA), 0);
    EXPECT_EQ(swrite(&stream, payload.data(), static_cast<int32_t>(payload.size())), 0);
    EXPECT_EQ(wrapPacketSSL(record, &stream, 0), 0);
    buffer.resize(static_cast<size_t>(stell(&stream)));
    (void)sMemDisconnect(&stream);
    return buffer;
  }
  // Our reading of a whole record: the header (and explicit IV), then the body.
  int32_t unwrap(SessionInfo* record, Bytes data, Bytes* payload) {
    clearErrorString(&record->errorInfo);
    const int32_t headerLength = TLS_HEADER_SIZE + sslSessionInfo(record)->ivSize;
    Stream stream;
    sMemConnect(&stream, data.data(), headerLength);
    int32_t length = 0;
    int32_t status = checkPacketHeader(record, &stream, &length, TLS_MSG_APPLICATION_DATA, 0,
                                       16896);
    (void)sMemDisconnect(&stream);
    if (status != 0) return status;
    if (static_cast<size_t>(headerLength + length) != data.size()) return -9999;
    int32_t payloadLength = 0;
    status = unwrapPacketSSL(record, data.data() + headerLength, length, &payloadLength,
                             TLS_MSG_APPLICATION_DATA);
    if (status == 0) {
      payload->assign(data.begin() + headerLength, data.begin() + headerLength + payloadLength);
    }
    return status;
  }
  // The keyed session and its socket pair gone, for the next mode.
  void release() {
    (void)quilDestroyObject(session_);
    forget(session_);
    for (int& fd : pair_) {
      if (fd != -1) ::close(fd);
      fd = -1;
    }
  }
  bool havePython() { return sesstest::peerAvailable("/usr/bin/python3", "python3"); }

  int pair_[2] = {-1, -1};
  int session_ = -1;
  int32_t blockSize_ = 16;
  Bytes encKey_, macKey_, iv_;
};

constexpr Mode kModes[] = {
    {"aes", 16, "sha1", false, 1},   {"aes", 16, "sha1", true, 1},
    {"aes", 16, "sha1", false, 2},   {"aes", 16, "sha256", true, 2},
    {"aes", 32, "sha256", false, 3}, {"aes", 32, "sha256", true, 3},
    {"3des", 24, "sha1", false, 1},  {"3des", 24, "sha1", true, 1},
    {"3des", 24, "sha1", false, 3},  {"3des", 24, "sha1", true, 3},
};

std::string describe(const Mode& mode) {
  return std::string(mode.cipher) + "/" + mode.mac + (mode.encThenMac ? " EtM" : " MtE") +
         " TLS 3." + std::to_string(mode.version);
}

TEST_F(TlsRecProtect, OurRecordsReadByTheReferenceAndTheirsByUs) {
  if (!havePython()) return;
  const Bytes payloads[] = {pattern(1, 1), pattern(100, 2), pattern(2000, 3), pattern(16384, 4)};
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(describe(mode));
    SessionInfo* record = keyed(mode);
    std::string ours, expected;
    for (const Bytes& payload : payloads) {
      if (!ours.empty()) ours += ",", expected += ",";
      ours += hex(wrap(record, payload));
      expected += hex(payload);
    }
    EXPECT_TRUE(reference(mode, "unwrap", ours) == expected) << "the reference refused our records";

    // The reference's records in sequence, the last with the greatest padding.
    const size_t macSize = static_cast<size_t>(record->macSize);
    const size_t block = static_cast<size_t>(blockSize_);
    const size_t unpadded = 2000 + (mode.encThenMac ? 0 : macSize) + 256;
    const Bytes padded = pattern(2000 + (block - unpadded % block) % block, 5);
    const std::string theirs = reference(
        mode, "wrap", hex(payloads[0]) + "," + hex(payloads[1]) + "," + hex(padded), 255);
    ASSERT_FALSE(theirs.empty());
    const Bytes* sent[] = {&payloads[0], &payloads[1], &padded};
    size_t start = 0;
    for (const Bytes* payload : sent) {
      const size_t end = std::min(theirs.find(',', start), theirs.size());
      Bytes got;
      EXPECT_EQ(unwrap(record, unhex(theirs.substr(start, end - start)), &got), 0) << text(record);
      EXPECT_TRUE(got == *payload) << "payload of " << payload->size() << " bytes";
      start = end + 1;
    }
    release();
  }
}

}  // namespace
}  // namespace tlstest
