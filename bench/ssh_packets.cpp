// SSH channel-data packets of 16000 bytes over a socket pair: out through quilPushData and
// quilFlushData (the data-phase packet writer), in through quilPopData (the data-phase read
// slots), in MB/s of user data, for aes128-cbc + hmac-sha2-256 and aes256-cbc + hmac-sha1.
// Beside them, libcrypto's EVP AES-CBC encryption or decryption plus HMAC over the same packet
// sizes: the floor. Reports only. Run from the repository root: ./build/bench_ssh_packets
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/kernel/kernel_internal.h"
#include "core/services/test_hooks.h"
#include "sessions/ssh.h"
#include "sessions/ssh_chan.h"

namespace qv::testhooks {
// The benchmark's sessions open without a handshake; keys are set directly.
SessionFillerHook sessionFillerHook(int32_t sessionType) noexcept;
}  // namespace qv::testhooks

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

// One run moves 16000 * 2000 = 32000000 bytes of user data in each direction, and the encrypted
// stream is held in memory between the two halves.
constexpr int DATA_SIZE = 16000;
constexpr int PACKETS = 2000;
constexpr int ROUNDS = 3;

// Channel 0 open both ways with windows nothing here exhausts, as a handshake leaves it.
int32_t noHandshake(SessionInfo* sessionInfo) noexcept {
  return openChannelDirectSSH(sessionInfo, 0);
}
// The standard SSH functions go in first and the handshake function is replaced afterwards; in the
// other order the replacement would be overwritten. Activation then goes through noHandshake and
// the packet code stays the real one.
int32_t fillWithoutHandshake(SessionInfo* sessionInfo) noexcept {
  const int32_t status = setAccessMethodSSH(sessionInfo);
  sessionInfo->transactFunction = makeCheckedWord(&noHandshake);
  return status;
}

// Ends the whole process on a failure, so the timed loops need no error path and no figure is
// printed from a broken run.
void require(bool ok, const char* what) {
  if (ok) return;
  std::printf("%s failed\n", what);
  std::exit(1);
}

// Describes one suite twice, in our algorithm numbers and in libcrypto's terms, so both sides do
// the same work. Sizes are in bytes.
struct Suite {
  const char* name;
  int32_t cipherAlgo, keySize, macAlgo, macSize;
  const EVP_CIPHER* (*evpCipher)();
  const char* digest;
};

// The message structure takes a writable pointer, hence the cast; the length goes along, so binary
// keys are fine.
int32_t setString(int32_t context, const std::string& value, int32_t attribute) {
  MessageData msgData;
  setMessageData(&msgData, const_cast<char*>(value.data()), static_cast<int32_t>(value.size()));
  return krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData, attribute);
}

int32_t makeContext(int32_t algo, const std::string& key, const std::string& iv, int keySize) {
  int32_t context = -1;
  require(createContextSSH(DEFAULT_USER_HANDLE, algo, &context) == 0, "context");
  // The key size is set before the key is loaded. The MAC contexts pass 0 and an empty IV, which
  // skips both steps, and their key comes with its own length.
  if (keySize > 0) {
    require(krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE), &keySize,
                            QUIL_ATTR_CTX_KEYSIZE) == 0,
            "key size");
  }
  require(setString(context, key, QUIL_ATTR_CTX_KEY) == 0, "key");
  if (!iv.empty()) require(setString(context, iv, QUIL_ATTR_CTX_IV) == 0, "IV");
  return context;
}

// Counts user data alone, without packet headers, padding or MACs: a run of 0.1 seconds is 320
// MB/s.
double mbPerSecond(double seconds) { return static_cast<double>(DATA_SIZE) * PACKETS / seconds / 1e6; }

// Our writer and reader: returns {write MB/s, read MB/s}.
std::pair<double, double> ours(const Suite& suite) {
  int fds[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socket pair");
  int session = -1;
  require(quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_SSH) == 0, "session");
  require(quilSetAttributeString(session, QUIL_ATTR_SESS_USERNAME, "user", 4) == 0, "user");
  require(quilSetAttributeString(session, QUIL_ATTR_SESS_PASSWORD, "password", 8) == 0, "password");
  require(quilSetAttribute(session, QUIL_ATTR_SESS_NETWORKSOCKET, fds[0]) == 0, "socket");
  require(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1) == 0, "activation");
  // The public interface has no way to set session keys, so the contexts are put straight into the
  // session's internal record.
  const ObjectInfo& object = getObjectTable()[session];
  auto* record = static_cast<SessionInfo*>(objectDataOf(object));
  // Both directions share key, IV and MAC key because the session later reads back the very
  // packets it wrote.
  const std::string key(static_cast<size_t>(suite.keySize), '\x33'), iv(16, '\x44');
  const std::string macKey(static_cast<size_t>(suite.macSize), '\x55');
  // Reader and writer still need separate contexts: CBC chaining moves on with each packet, and
  // reading must start from the same IV as writing did.
  record->readCipherContext = makeContext(suite.cipherAlgo, key, iv, suite.keySize);
  record->writeCipherContext = makeContext(suite.cipherAlgo, key, iv, suite.keySize);
  record->readMacContext = makeContext(suite.macAlgo, macKey, "", 0);
  record->writeMacContext = makeContext(suite.macAlgo, macKey, "", 0);
  record->cipherBlockSize = 16;
  record->macSize = suite.macSize;
  // Packet protection is switched on after the contexts and sizes are in place, as the packet code
  // depends on them from then on.
  setSessionFlag(record, SESSION_FLAG_SECUREREAD | SESSION_FLAG_SECUREWRITE);

  const std::vector<char> data(DATA_SIZE, 'd');
  std::string wire;
  // Empties the other end while the writer runs. Without it the socket buffer would fill up and
  // the push or flush would block. The stream is kept for the read half.
  std::thread drain([&] {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::recv(fds[1], buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      wire.append(buffer, static_cast<size_t>(got));
    }
  });
  auto start = Clock::now();
  for (int i = 0; i < PACKETS; i++) {
    int copied = 0;
    require(quilPushData(session, data.data(), DATA_SIZE, &copied) == 0 && copied == DATA_SIZE, "push");
    // A flush after each push sends the data at once, so neighbouring pushes aren't merged and
    // every lap pays for its own packet.
    require(quilFlushData(session) == 0, "flush");
  }
  const double writeSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::shutdown(fds[0], SHUT_WR);
  // The write side was shut down, so the thread reaches end of file and finishes. After the join
  // the captured stream is complete and can be read without a lock.
  drain.join();

  // Sends from a second thread because the socket buffer can't hold the whole stream; the other
  // direction of the pair is still open.
  std::thread feed([&] {
    size_t sent = 0;
    while (sent < wire.size()) {
      // A send may take part of the data, so the loop carries on from the offset. MSG_NOSIGNAL
      // turns a closed peer into an error instead of a fatal signal.
      const ssize_t count = ::send(fds[1], wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) break;
      sent += static_cast<size_t>(count);
    }
  });
  std::vector<char> in(DATA_SIZE);
  start = Clock::now();
  long total = 0;
  while (total < static_cast<long>(DATA_SIZE) * PACKETS) {
    int copied = 0;
    require(quilPopData(session, in.data(), DATA_SIZE, &copied) == 0, "pop");
    // A pop may return less than a full packet, so the loop counts bytes and not calls.
    total += copied;
  }
  const double readSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  feed.join();
  (void)quilDestroyObject(session);
  ::close(fds[0]);
  ::close(fds[1]);
  return {mbPerSecond(writeSeconds), mbPerSecond(readSeconds)};
}

// libcrypto: CBC over each whole packet and an HMAC over sequence number and packet.
double floorRate(const Suite& suite, bool encrypt) {
  // Rounds 16018 up to whole AES blocks: 16033 / 16 is 1002, which gives 16032 bytes.
  const int packetSize = (DATA_SIZE + 14 + 4 + 15) / 16 * 16;
  std::vector<unsigned char> packet(static_cast<size_t>(packetSize), 'p'), out(packet.size() + 32);
  const std::string key(static_cast<size_t>(suite.keySize), '\x33'), iv(16, '\x44');
  const std::string macKey(static_cast<size_t>(suite.macSize), '\x55');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, suite.evpCipher(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                    reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0);
  // The packets are already whole blocks. With padding on, decryption would hold back the last
  // block and the MAC would miss it.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* macCtx = EVP_MAC_CTX_new(hmac);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(suite.digest), 0),
      OSSL_PARAM_construct_end()};
  const auto* macKeyBytes = reinterpret_cast<const unsigned char*>(macKey.data());
  unsigned char mac[64];
  size_t macLength = 0;
  const auto start = Clock::now();
  for (int i = 0; i < PACKETS; i++) {
    int outLength = 0;
    // Two low bytes are enough for this packet count: the last index, 1999, becomes 7 and 207.
    const unsigned char seq[4] = {0, 0, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
    // The MAC starts afresh for each packet, key set-up included, while the cipher context carries
    // its chaining on from packet to packet.
    EVP_MAC_init(macCtx, macKeyBytes, macKey.size(), params);
    EVP_MAC_update(macCtx, seq, 4);
    // The MAC covers the plaintext, so it is computed before encryption when writing and after
    // decryption when reading. The decrypted bytes have no meaning here, but the work is the same.
    if (encrypt) {
      EVP_MAC_update(macCtx, packet.data(), packet.size());
      EVP_MAC_final(macCtx, mac, &macLength, sizeof(mac));
      EVP_CipherUpdate(ctx, out.data(), &outLength, packet.data(), packetSize);
    } else {
      EVP_CipherUpdate(ctx, out.data(), &outLength, packet.data(), packetSize);
      EVP_MAC_update(macCtx, out.data(), static_cast<size_t>(outLength));
      EVP_MAC_final(macCtx, mac, &macLength, sizeof(mac));
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EVP_MAC_CTX_free(macCtx);
  EVP_MAC_free(hmac);
  EVP_CIPHER_CTX_free(ctx);
  return mbPerSecond(seconds);
}

}  // namespace

namespace qv::testhooks {
// Other session types get a null hook, so the handshake is replaced for SSH client sessions alone.
SessionFillerHook sessionFillerHook(int32_t sessionType) noexcept {
  return sessionType == QUIL_SESSION_SSH ? &fillWithoutHandshake : nullptr;
}
}  // namespace qv::testhooks

int main() {
  require(quilInit() == 0, "start-up");
  const Suite suites[] = {
      {"aes128-cbc + hmac-sha2-256", QUIL_ALGO_AES, 16, QUIL_ALGO_HMAC_SHA2, 32, EVP_aes_128_cbc, "SHA256"},
      {"aes256-cbc + hmac-sha1", QUIL_ALGO_AES, 32, QUIL_ALGO_HMAC_SHA1, 20, EVP_aes_256_cbc, "SHA1"},
  };
  std::printf("SSH channel-data packets of %d bytes, %d per run, best of %d runs, MB/s of user data\n",
              DATA_SIZE, PACKETS, ROUNDS);
  for (const Suite& suite : suites) {
    double write = 0, read = 0, floorWrite = 0, floorRead = 0;
    for (int round = 0; round < ROUNDS; round++) {
      // Each round opens a new session with new contexts, so no cipher or packet state carries
      // over from the round before.
      const auto rates = ours(suite);
      write = std::max(write, rates.first);
      read = std::max(read, rates.second);
      // The floor is measured within the same round, so changing load on the machine tends to
      // touch both sides, and each figure keeps its best round.
      floorWrite = std::max(floorWrite, floorRate(suite, true));
      floorRead = std::max(floorRead, floorRate(suite, false));
    }
    // A ratio of 1.00 would mean no cost beyond the cryptography; 400 MB/s against a floor of 500
    // prints 0.80.
    std::printf("%-28s write %8.1f  floor %8.1f  ratio %.2f   read %8.1f  floor %8.1f  ratio %.2f\n",
                suite.name, write, floorWrite, write / floorWrite, read, floorRead, read / floorRead);
  }
  (void)quilEnd();
  return 0;
}
