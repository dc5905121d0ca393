// Fuzz target: the handshake packet reader with fixed keys. Byte 0 picks the mode (modulo 3):
// plaintext packets; raw ciphertext; or the input taken as a plaintext packet that the harness
// pads, MACs and encrypts, so that the checks behind the MAC are reached (bit 2 of byte 0 makes
// the length field fit the input). Byte 1 picks the expected type and the packet class. Seeds
// (ssh_packet_corpus/): packets as paramiko and we write them, in each mode.
#include <cstring>

#include "tests/sessions/ssh_fuzz_support.h"

namespace {

using namespace qv;

constexpr int32_t kExpected[] = {SSH_MSG_SERVICE_REQUEST, SSH_MSG_KEXINIT, SSH_MSG_KEXDH_INIT,
                                 SSH_MSG_NEWKEYS, SSH_MSG_SPECIAL_USERAUTH,
                                 SSH_MSG_SPECIAL_CHANNEL, SSH_MSG_SPECIAL_REQUEST,
                                 SSH_MSG_SERVICE_ACCEPT};
const char kKey[] = "0123456789abcdef", kIV[] = "fedcba9876543210";
const uint8_t kMacKey[32] = {0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42,
                             0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42,
                             0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42};

int32_t setString(int32_t context, const void* data, int32_t length, int32_t attribute) {
  MessageData msgData;
  setMessageData(&msgData, const_cast<void*>(data), length);
  return krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData, attribute);
}

// A cipher keyed afresh for each input, so that both ends start from the same IV.
int32_t makeCipher() {
  int32_t cipher = -1, keySize = 16;
  if (statusError(createContextSSH(DEFAULT_USER_HANDLE, QUIL_ALGO_AES, &cipher)) ||
      statusError(krnlSendMessage(cipher, internalMessage(MSG_SET_ATTRIBUTE), &keySize,
                                  QUIL_ATTR_CTX_KEYSIZE)) ||
      statusError(setString(cipher, kKey, 16, QUIL_ATTR_CTX_KEY)) ||
      statusError(setString(cipher, kIV, 16, QUIL_ATTR_CTX_IV))) {
    std::abort();
  }
  return cipher;
}

struct Keys {
  int32_t readMac = -1, writeMac = -1;
  bool ready = false;
};
Keys& keys() {
  static Keys k;
  if (!k.ready && sshfuzz::sessions().ready) {
    bool ok = true;
    for (int32_t* mac : {&k.readMac, &k.writeMac}) {
      ok = ok && statusOK(createContextSSH(DEFAULT_USER_HANDLE, QUIL_ALGO_HMAC_SHA2, mac)) &&
           statusOK(setString(*mac, kMacKey, 32, QUIL_ATTR_CTX_KEY));
    }
    k.ready = ok;
  }
  return k;
}
void releaseKeys() {
  Keys& k = keys();
  for (int32_t* context : {&k.readMac, &k.writeMac}) {
    releaseContextSSH(context);
  }
  k.ready = false;
}

// The input as a plaintext packet, padded to the block size, MACed and encrypted.
std::vector<uint8_t> protect(const Keys& k, const uint8_t* data, size_t size, bool fitLength) {
  std::vector<uint8_t> packet(data, data + size);
  if (packet.size() < 16) packet.resize(16);
  packet.resize((packet.size() + 15) / 16 * 16);
  if (fitLength) {
    const uint32_t length = static_cast<uint32_t>(packet.size() - 4);
    packet[0] = static_cast<uint8_t>(length >> 24);
    packet[1] = static_cast<uint8_t>(length >> 16);
    packet[2] = static_cast<uint8_t>(length >> 8);
    packet[3] = static_cast<uint8_t>(length);
  }
  const size_t plainSize = packet.size();
  packet.resize(plainSize + 32);
  int32_t cipher = makeCipher();
  if (createMacSSH(k.writeMac, 0, packet.data(), static_cast<int32_t>(packet.size()),
                   static_cast<int32_t>(plainSize)) != 32 ||
      statusError(krnlSendMessage(cipher, internalMessage(MSG_CTX_ENCRYPT), packet.data(),
                                  static_cast<int32_t>(plainSize)))) {
    std::abort();
  }
  releaseContextSSH(&cipher);
  return packet;
}

int32_t runOne(const uint8_t* data, size_t size) {
  const sshfuzz::Sessions& all = sshfuzz::sessions();
  Keys& k = keys();
  if (!all.ready || !k.ready) std::abort();
  if (size < 2) return 0;
  const int mode = data[0] % 3;
  const int32_t expected = kExpected[data[1] % std::size(kExpected)];
  SessionInfo* record = sshfuzz::recordOf(all.client);
  std::vector<uint8_t> input(data + 2, data + size);
  if (mode == 2) input = protect(k, data + 2, size - 2, (data[0] & 4) != 0);
  sshfuzz::FedSession fed(record, input.data(), input.size());
  if (mode != 0) {
    record->readCipherContext = makeCipher();
    record->readMacContext = k.readMac;
    record->cipherBlockSize = 16;
    record->macSize = 32;
    setSessionFlag(record, SESSION_FLAG_SECUREREAD);
  }
  const bool auth = expected > 500 && expected != SSH_MSG_SPECIAL_SERVICEACCEPT;
  const int32_t status = auth ? readAuthPacketSSH2(record, expected, 1)
                              : readHSPacketSSH2(record, expected, 1);
  releaseContextSSH(&record->readCipherContext);
  record->readMacContext = -1;
  sshfuzz::requirePublic(status);
  if (status >= 0 && (status >= record->receiveBufSize || record->receiveBufEnd != status)) {
    std::abort();
  }
  return status;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)runOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(SshPacketFuzz, ReplaysSeedCorpus) {
  int accepted = 0;
  const int seeds = sshfuzz::replaySeeds("ssh_packet_corpus", [&](const uint8_t* data, size_t size) {
    if (runOne(data, size) >= 0) accepted++;
  });
  EXPECT_GE(seeds, 4);
  EXPECT_GE(accepted, 4);
  releaseKeys();
  EXPECT_EQ(sshfuzz::releaseSessions(), 0);
}
#endif
