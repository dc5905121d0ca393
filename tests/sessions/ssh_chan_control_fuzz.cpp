// Fuzz target: data-phase control packets on a session with one open channel. Byte 0 is the
// packet type, the rest its payload. Seeds (ssh_chan_control_corpus/): window adjusts, EOF and
// close, exit-status, eow@openssh.com and hostkeys-00@openssh.com requests, channel opens,
// extended data and a KEXINIT, in the forms sshd, paramiko and asyncssh send them.
#include "sessions/ssh_chan.h"
#include "tests/sessions/ssh_fuzz_support.h"

namespace {

using namespace qv;

void resetChannels(SessionInfo* record) {
  for (int32_t i = 0; i < 4; i++) {
    const SessionAttributeItem* item = findSessionInfo(record, QUIL_ATTR_SESS_SSH_CHANNEL);
    if (item == nullptr) break;
    (void)deleteSessionInfo(record, const_cast<SessionAttributeItem*>(item));
  }
  SSHSessionInfo* info = sshInfo(record);
  info->currReadChannel = info->currWriteChannel = 0;
  info->responseType = info->responseDataLen = 0;
  clearSessionFlag(record, SESSION_FLAG_SENDCLOSED);
}

// One open, selected channel 0 with a full window.
int32_t prepareChannel(SessionInfo* record) {
  resetChannels(record);
  const int32_t status = addChannel(record, 0, 4096, "session", 7, nullptr, 0);
  if (statusError(status)) return status;
  SSHChannelInfo* channel = findChannelAttr(record, 0);
  channel->channelFlags = CHANNEL_FLAG_ACTIVE;
  channel->windowSize = channel->windowCount = 65536;
  return selectChannel(record, 0, CHANNEL_BOTH);
}

int32_t runOne(const uint8_t* data, size_t size) {
  if (size < 1 || !sshfuzz::sessions().ready) return 0;
  SessionInfo* record =
      sshfuzz::recordOf(data[0] & 1 ? sshfuzz::sessions().server : sshfuzz::sessions().client);
  if (statusError(prepareChannel(record))) {
    // Channels an earlier input opened that the reset can't take away (a long run fills the
    // channel list): go on with fresh sessions.
    (void)sshfuzz::releaseSessions();
    const sshfuzz::Sessions& fresh = sshfuzz::sessions();
    if (!fresh.ready) std::abort();
    record = sshfuzz::recordOf(data[0] & 1 ? fresh.server : fresh.client);
    if (statusError(prepareChannel(record))) std::abort();
  }
  sshInfo(record)->packetType = data[0];
  // A copy of exactly the payload's length, so that an over-read shows.
  std::vector<uint8_t> payload(data + 1, data + size);
  Stream stream;
  sMemConnect(&stream, payload.empty() ? data : payload.data(), static_cast<int32_t>(payload.size()));
  const int32_t status = processChannelControlMessage(record, &stream);
  (void)sMemDisconnect(&stream);
  if (status != QUIL_STATUS_SPECIAL && status != QUIL_ENVELOPE_RESOURCE) {
    sshfuzz::requirePublic(status);
  }
  // The slot never stays occupied.
  if (sshInfo(record)->responseType != 0) std::abort();
  resetChannels(record);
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

TEST(SshChanControlFuzz, ReplaysSeedCorpus) {
  const int seeds = sshfuzz::replaySeeds("ssh_chan_control_corpus", [](const uint8_t* data,
                                                                         size_t size) {
    (void)runOne(data, size);
  });
  EXPECT_GE(seeds, 8);
  EXPECT_EQ(sshfuzz::releaseSessions(), 0);
}
#endif
