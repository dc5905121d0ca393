// Fuzz target: what authentication reads from the peer. Byte 0 picks the reader (modulo 3): the
// server's handling of an SSH_MSG_USERAUTH_REQUEST (byte 1 the pass kind, the rest the payload
// after the type, taken as a plaintext packet), the client's failure-list parser, and the
// client's info-request reader. Seeds (ssh_auth_parse_corpus/): OpenSSH's none, password and
// public-key requests, failure lists and keyboard-interactive info requests.
#include <cstring>

#include "sessions/ssh_auth_server.h"
#include "tests/sessions/ssh_fuzz_support.h"

namespace {

using namespace qv;

// Takes the stored credentials out again, user names before passwords, and resets the method,
// because every input runs on the same shared sessions and must not see what an earlier one
// stored. The limit of eight rounds ends the loop even if a delete fails and the same item is
// found again.
void clearUsers(SessionInfo* record) {
  for (int32_t i = 0; i < 8; i++) {
    const SessionAttributeItem* item = findSessionInfo(record, QUIL_ATTR_SESS_USERNAME);
    if (item == nullptr) item = findSessionInfo(record, QUIL_ATTR_SESS_PASSWORD);
    if (item == nullptr) break;
    (void)deleteSessionInfo(record, const_cast<SessionAttributeItem*>(item));
  }
  sshInfo(record)->authMethod = 0;
}

int32_t runOne(const uint8_t* data, size_t size) {
  const sshfuzz::Sessions& all = sshfuzz::sessions();
  if (!all.ready || size < 2) return 0;
  int32_t status = 0;
  if (data[0] % 3 == 0) {
    SessionInfo* record = sshfuzz::recordOf(all.server);
    // One plaintext packet around the payload.
    std::vector<uint8_t> packet;
    // The two selector bytes drop out and the type byte comes in. An input of 2 bytes gives a
    // payload of 1: the padding starts as 8 - 6 = 2, is below the minimum of 4 and becomes 10, so
    // the length field is 12 and the whole packet 16 bytes, a multiple of 8.
    const size_t payload = size - 2 + 1;
    size_t padLength = 8 - (payload + 5) % 8;
    if (padLength < 4) padLength += 8;
    const uint32_t length = static_cast<uint32_t>(payload + 1 + padLength);
    for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<uint8_t>(length >> shift));
    packet.push_back(static_cast<uint8_t>(padLength));
    packet.push_back(SSH_MSG_USERAUTH_REQUEST);
    packet.insert(packet.end(), data + 2, data + size);
    packet.resize(packet.size() + padLength);
    sshfuzz::FedSession fed(record, packet.data(), packet.size());
    SSHHandshakeInfo handshakeInfo;
    initHandshakeInfo(&handshakeInfo);
    handshakeInfo.exchangeHashLength = 20;
    const int32_t passKind = data[1] % 4;
    // The other pass kinds run with a user and password already on the record, so a request can
    // match, or differ from, what is stored.
    if (passKind != AUTHPASS_FIRST_DECISION) {
      (void)addSessionInfoS(record, QUIL_ATTR_SESS_USERNAME, "root", 4);
      (void)addSessionInfoS(record, QUIL_ATTR_SESS_PASSWORD, "secret", 6);
    }
    int32_t outcome = 0;
    status = processUserAuth(record, &handshakeInfo, &outcome, passKind, true);
    // A zero status has to come with the success outcome; any other pairing stops the fuzzer.
    if (status == 0 && outcome != AUTHSTATE_SUCCESS) std::abort();
    releaseContextSSH(&record->peerAuthContext);
    clearUsers(record);
  } else {
    SessionInfo* record = sshfuzz::recordOf(all.client);
    sshfuzz::FedSession fed(record, nullptr, 0);
    const int32_t length = static_cast<int32_t>(size - 1);
    // Longer inputs are skipped, since the copy below would run past the receive buffer.
    if (length > record->receiveBufSize) return 0;
    memcpy(record->receiveBuffer, data + 1, static_cast<size_t>(length));
    if (data[0] % 3 == 1) {
      int32_t method = 0;
      bool partial = false;
      // Bit 2 of byte 0 drives the last flag: 1 and 4 both select this reader, 1 with the flag
      // false and 4 with it true.
      status = readAuthFailureInfo(record, length, &method, &partial, (data[0] & 4) != 0);
    } else {
      int32_t prompts = 0;
      status = readInfoRequest(record, length, &prompts);
      if (status == 0 && (prompts < 1 || prompts > 4)) std::abort();
    }
  }
  // The special status is internal and may come back from these readers; other results must pass
  // the check for public status codes.
  if (status != QUIL_STATUS_SPECIAL) sshfuzz::requirePublic(status);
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

TEST(SshAuthParseFuzz, ReplaysSeedCorpus) {
  const int seeds = sshfuzz::replaySeeds("ssh_auth_parse_corpus", [](const uint8_t* data,
                                                                       size_t size) {
    (void)runOne(data, size);
  });
  EXPECT_GE(seeds, 8);
  EXPECT_EQ(sshfuzz::releaseSessions(), 0);
}
#endif
