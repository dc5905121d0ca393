// Fuzz target: the server's key-exchange reply as the client reads it (host key, pin, f, the
// signature), against fixed-group DH state of our own. The input is the whole unprotected
// packet. The pin is set to the key the input carries, so that f and the signature are reached.
// Seeds (ssh_kex_reply_corpus/): KEXDH_REPLY packets from sshd and paramiko with RSA
// (rsa-sha2-256, ssh-rsa) and DSA host keys; their signatures cover another e, so they fail last.
#include <cstring>

#include "core/services/services.h"
#include "sessions/session.h"
#include "sessions/ssh_hs.h"
#include "tests/sessions/ssh_fuzz_support.h"

namespace {

using namespace qv;

// The host-key blob of the packet: its algorithm, and the pin of its parameters (false when the
// input holds no blob to pin).
bool pinOf(const uint8_t* data, size_t size, int32_t* keyAlgo, uint8_t pin[20]) {
  *keyAlgo = QUIL_ALGO_RSA;
  if (size < 14) return false;
  const int32_t blobLength = sshGetUint32(data + 6);
  if (blobLength < 4 || static_cast<size_t>(blobLength) > size - 10) return false;
  const uint8_t* blob = data + 10;
  const int32_t nameLength = sshGetUint32(blob);
  if (nameLength < 0) return false;
  if (nameLength > blobLength - 4) return false;
  if (nameLength == 7 && memcmp(blob + 4, "ssh-dss", 7) == 0) *keyAlgo = QUIL_ALGO_DSA;
  hashData(pin, 20, blob + 4 + nameLength, blobLength - 4 - nameLength);
  return true;
}

void clearPin(SessionInfo* record) {
  const SessionAttributeItem* item = findSessionInfo(record, QUIL_ATTR_SESS_SERVER_FINGERPRINT);
  if (item != nullptr) (void)deleteSessionInfo(record, const_cast<SessionAttributeItem*>(item));
}

int32_t runOne(const uint8_t* data, size_t size) {
  const sshfuzz::Sessions& all = sshfuzz::sessions();
  if (!all.ready) return 0;
  SessionInfo* record = sshfuzz::recordOf(all.client);
  SSHHandshakeInfo handshake;
  initHandshakeInfo(&handshake);
  if (statusError(initSSH2clientProcessing(&handshake))) std::abort();
  int32_t keyAlgo = QUIL_ALGO_RSA;
  uint8_t pin[20];
  clearPin(record);
  if (pinOf(data, size, &keyAlgo, pin) &&
      statusError(addSessionInfoS(record, QUIL_ATTR_SESS_SERVER_FINGERPRINT, pin, 20))) {
    std::abort();
  }
  handshake.isFixedGroup = 1;
  handshake.requestedKeySize = 256;
  handshake.hostKeyAlgo = keyAlgo;
  // The seeds' exchanges: group14-sha256 with RSA keys, group14-sha1 with DSA keys.
  const int32_t hashAlgo = keyAlgo == QUIL_ALGO_RSA ? QUIL_ALGO_SHA2 : QUIL_ALGO_SHA1;
  handshake.hostKeyHashAlgo = hashAlgo;
  handshake.exchangeHashAlgo = hashAlgo;
  if (statusError(createContextSSH(record->ownerHandle, hashAlgo,
                                   &handshake.exchangeHashContext)) ||
      statusError(initDHcontextSSH(&handshake.dhContext, &handshake.dhKeySize, nullptr, 0, 256)) ||
      statusError(generateKeyexValue(record, &handshake, handshake.clientKeyexValue,
                                     &handshake.clientKeyexValueLength)) ||
      statusError(createContextSSH(record->ownerHandle, keyAlgo, &record->peerAuthContext))) {
    std::abort();
  }
  int32_t status = QUIL_ERROR_INTERNAL;
  {
    sshfuzz::FedSession fed(record, data, size);
    const auto phase = sessionSlot<SSHHandshakeFunction>(handshake.exchangeKeysFunction);
    if (phase == nullptr) std::abort();
    status = phase(record, &handshake);
  }
  // Replies captured from real servers carry a signature over another exchange.
  if (status == QUIL_OK) std::abort();
  sshfuzz::requirePublic(status);
  destroyHandshakeInfo(&handshake);
  releaseContextSSH(&record->peerAuthContext);
  clearPin(record);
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

TEST(SshKexReplyFuzz, ReplaysSeedCorpus) {
  int signatureFailures = 0;
  const int seeds = sshfuzz::replaySeeds("ssh_kex_reply_corpus", [&](const uint8_t* data,
                                                                      size_t size) {
    const int32_t status = runOne(data, size);
    // A whole real reply gets through the key, pin and f to the signature check.
    if (status == QUIL_ERROR_SIGNATURE) signatureFailures++;
  });
  EXPECT_GE(seeds, 5);
  EXPECT_GE(signatureFailures, seeds);
  EXPECT_EQ(sshfuzz::releaseSessions(), 0);
}
#endif
