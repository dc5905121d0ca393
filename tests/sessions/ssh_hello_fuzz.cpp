// Fuzz target: the identification reader and KEXINIT processing on a fed stream. Byte 0 picks a
// client (even) or a server (odd); the rest is what the peer sends: banner and identification
// lines, then a KEXINIT packet. Seeds (ssh_hello_corpus/): what sshd, dropbear, paramiko and
// asyncssh send as servers and clients, and our own KEXINIT.
#include "tests/sessions/ssh_fuzz_support.h"

namespace {

using namespace qv;

int32_t runOne(const uint8_t* data, size_t size) {
  const sshfuzz::Sessions& all = sshfuzz::sessions();
  if (!all.ready) std::abort();
  if (size < 1) return 0;
  const bool isServer = (data[0] & 1) != 0;
  SessionInfo* record = sshfuzz::recordOf(isServer ? all.server : all.client);
  sshfuzz::FedSession fed(record, data + 1, size - 1);
  int32_t status = readIdentificationSSH(record);
  sshfuzz::requirePublic(status);
  if (status > 0) std::abort();
  if (status != 0) return status;
  SSHHandshakeInfo handshake;
  initHandshakeInfo(&handshake);
  if (isServer) {
    handshake.hostKeyTable = algoStringPubkeyRSATbl;
    handshake.hostKeyTableSize = algoStringPubkeyRSATblSize;
  }
  int32_t length = 0;
  status = processHelloSSH(record, &handshake, &length, isServer);
  sshfuzz::requirePublic(status);
  if (status > 0 && status != QUIL_STATUS_SPECIAL) std::abort();
  if (length < 0 || length > record->receiveBufSize) std::abort();
  destroyHandshakeInfo(&handshake);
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

TEST(SshHelloFuzz, ReplaysSeedCorpus) {
  int negotiated = 0;
  const int seeds = sshfuzz::replaySeeds("ssh_hello_corpus", [&](const uint8_t* data, size_t size) {
    const int32_t status = runOne(data, size);
    if (status == 0 || status == QUIL_ERROR_NOTAVAIL) negotiated++;
  });
  EXPECT_GE(seeds, 8);
  EXPECT_GE(negotiated, seeds);
  EXPECT_EQ(sshfuzz::releaseSessions(), 0);
}
#endif
