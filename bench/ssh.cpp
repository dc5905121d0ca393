// Whole SSH sessions: our client against a test sshd (RSA-2048 host key, group14-sha256,
// aes128-cbc + hmac-sha2-256) uploading (`head -c N >/dev/null; echo done`) and downloading
// (`head -c N /dev/zero`), beside OpenSSH's ssh on the same sshd and commands with the same
// cipher and MAC, and with aes128-ctr for reference; handshakes per second to channel open, ours
// against ours, ours against sshd beside `ssh ... true`, and libcrypto's floor of two DH-2048 key
// generations and agreements plus one RSA-2048 signature and check. Runs interleave; it reports,
// never asserts. Needs root (sshd in a mount namespace). Usage: ./build/bench_ssh [MiB]
#include <openssl/evp.h>
#include <openssl/dh.h>
#include <openssl/rsa.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/kernel/kernel_internal.h"
#include "sessions/ssh.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time comes from the steady clock, so a change to the system time during a long run can't
// bend a rate.
double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns what the command wrote to standard output, read to end of file; pclose then waits for
// the shell. Timing a call therefore covers the whole life of the command. The exit status is
// dropped and standard error isn't captured, so a failure shows as empty or short output.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
  (void)::pclose(pipe);
  return output;
}

// The length goes with the bytes, so values with zero bytes in them, such as the raw fingerprints,
// pass whole.
int setString(int object, int attribute, const std::string& value) {
  return quilSetAttributeString(object, attribute, value.data(), static_cast<int>(value.size()));
}

std::string base64(const std::string& data) {
  // Four characters for each started group of three bytes, plus one for the terminating zero that
  // EVP_EncodeBlock writes. 279 bytes give 4 * 93 + 1 = 373.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  // EVP_EncodeBlock's count leaves out the terminating zero, so this cuts it off and the string
  // can be joined to others.
  out.resize(static_cast<size_t>(n));
  return out;
}

// Our key's OpenSSH public-key line.
std::string authorizedLine(int key) {
  uint8_t buffer[2176];
  qv::MessageData msgData;
  qv::setMessageData(&msgData, buffer, sizeof(buffer));
  if (qv::krnlSendMessage(key, qv::internalMessage(qv::MSG_GET_ATTRIBUTE_STRING), &msgData,
                          qv::QUIL_IATTR_KEY_SSH) != 0) {
    // With an empty line the daemons still start, but they don't know our key and our sessions
    // fail at user authentication.
    return {};
  }
  // Encoding starts four bytes into the attribute and the length shrinks to match, because the key
  // line holds the bare key blob with no length in front of it.
  return "ssh-rsa " + base64(std::string(reinterpret_cast<char*>(buffer) + 4,
                                         static_cast<size_t>(msgData.length - 4))) + "\n";
}

// The SHA-1 of the host key's parameters, which our client pins.
std::string pin(const std::string& pubFile) {
  // The script decodes the second field of the .pub line, reads the length n of the algorithm name
  // and hashes what follows it. For "ssh-rsa" n is 7, so 11 bytes are skipped and the exponent and
  // modulus are hashed together with their own length fields.
  const std::string hex = run("/usr/bin/python3 -c \"import base64,hashlib,struct,sys;"
                              "b=base64.b64decode(open(sys.argv[1]).read().split()[1]);"
                              "n=struct.unpack('>I',b[:4])[0];print(hashlib.sha1(b[4+n:]).hexdigest())\" " +
                              pubFile);
  std::string out;
  // Two hex digits make one byte, and the stop at 20 bytes keeps the newline that ends the
  // script's output from being parsed. Empty output gives an empty pin.
  for (size_t i = 0; i + 1 < hex.size() && out.size() < 20; i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Owns one daemon together with its temporary directory, which holds the host key, the
// configuration and the accepted user keys. The command is forced by the daemon's configuration
// and not chosen by the client, so each kind of run needs an instance of its own.
struct Sshd {
  std::string dir;
  int port = 0;
  pid_t pid = -1;
  bool start(const std::string& command, const std::string& authorized) {
    char pattern[] = "/tmp/qv_sshbench_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return false;
    dir = pattern;
    static int instances = 0;
    // Process id and time spread concurrent benchmarks over 30000 to 38999, and the step of 7
    // separates instances started within the same second: the third one lies 14 above the first.
    port = 30000 + static_cast<int>((::getpid() * 13 + ::time(nullptr)) % 9000) + 7 * instances++;
    // A single key exchange, MAC and host key algorithm leave nothing to negotiate but the cipher,
    // so both clients are measured on the same suite. StrictModes is off because the keys file
    // lies below /tmp, which others can write to and which sshd would otherwise reject.
    const std::string config =
        "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + dir +
        "/host\nPidFile " + dir + "/pid\nUsePAM no\nStrictModes no\nPermitRootLogin yes\n"
        "PasswordAuthentication no\nPermitTTY no\nAuthorizedKeysFile " + dir +
        "/keys\nKexAlgorithms diffie-hellman-group14-sha256\nCiphers aes128-cbc,aes128-ctr\n"
        "MACs hmac-sha2-256\nHostKeyAlgorithms rsa-sha2-256\nMaxStartups 100\nForceCommand " +
        command + "\n";
    // The quoted EOF markers stop the shell from expanding anything in the two files, so the
    // single quotes inside a forced command arrive unchanged.
    const std::string setup = "ssh-keygen -q -t rsa -b 2048 -N '' -f " + dir + "/host && cat > " +
                              dir + "/config <<'EOF'\n" + config + "EOF\ncat > " + dir +
                              "/keys <<'EOF'\n" + authorized + "EOF\n";
    if (std::system(setup.c_str()) != 0) return false;
    pid = ::fork();
    // The child leads a process group of its own, which lets the destructor signal the daemon and
    // its helpers without hitting the benchmark.
    if (pid == 0) {
      ::setpgid(0, 0);
      // The tmpfs over /run gives sshd the /run/sshd directory it insists on, and the private
      // mount namespace hides that from the rest of the machine. Each stage replaces itself with
      // exec and -D keeps sshd in the foreground, so pid ends up naming the daemon itself.
      const std::string full = "exec >/dev/null 2>&1; exec unshare --mount sh -c 'mount -t tmpfs tmpfs /run && "
                               "mkdir -p /run/sshd && exec /usr/sbin/sshd -D -e -f " + dir + "/config'";
      ::execl("/bin/sh", "sh", "-c", full.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits for the listening socket, up to 200 tries with 20 ms between them, so about 4 seconds
    // plus the time of the reads. Looking in the kernel's table makes no connection to the daemon.
    for (int i = 0; i < 200; i++) {
      if (run("cat /proc/net/tcp").find(":" + [this] {
            char hex[8];
            // The table shows ports as four upper-case hex digits, so 30000 is looked for as 7530.
            // The zero remote address and state 0A that follow mark a listener, not a connection
            // that happens to use the port.
            std::snprintf(hex, sizeof(hex), "%04X", port);
            return std::string(hex);
          }() + " 00000000:0000 0A") != std::string::npos) {
        return true;
      }
      ::usleep(20000);
    }
    return false;
  }
  ~Sshd() {
    // The guard matters: with pid still at -1, kill(pid) would signal every process the caller may
    // reach. The group is signalled first, then the process alone in case it hasn't moved to its
    // own group yet.
    if (pid > 0) {
      ::kill(-pid, SIGTERM);
      ::kill(pid, SIGTERM);
      // Reaping the daemon before the directory goes means its files aren't removed while it still
      // runs, and no zombie is left.
      int status = 0;
      (void)::waitpid(pid, &status, 0);
    }
    // The directory is removed even when start failed after creating it; an empty name means there
    // is nothing to remove.
    if (!dir.empty()) (void)std::system(("rm -rf '" + dir + "'").c_str());
  }
};

// One session of ours: pushes `upload` bytes, then reads to the end; false on any failure.
bool ourSession(const Sshd& sshd, int key, const std::string& hostPin, size_t upload,
                size_t* received) {
  int session = -1;
  if (quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_SSH) != 0) return false;
  // Activation has to come last, as it connects and runs the handshake with the attributes set
  // before it. The chain stops at the first failure, and the session is still destroyed at the
  // end.
  bool ok = setString(session, QUIL_ATTR_SESS_SERVER_NAME, "127.0.0.1") == 0 &&
            quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, sshd.port) == 0 &&
            setString(session, QUIL_ATTR_SESS_USERNAME, "root") == 0 &&
            quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, key) == 0 &&
            setString(session, QUIL_ATTR_SESS_SERVER_FINGERPRINT, hostPin) == 0 &&
            quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1) == 0;
  // One buffer serves both directions and outlives the call, so its allocation isn't paid in each
  // timed session. It is shared, so two sessions must not run here at once.
  static std::vector<char> buffer(1 << 20, 'u');
  for (size_t sent = 0; ok && sent < upload;) {
    int copied = 0;
    const size_t chunk = upload - sent < buffer.size() ? upload - sent : buffer.size();
    ok = quilPushData(session, buffer.data(), static_cast<int>(chunk), &copied) == 0;
    // A push may take fewer bytes than it was offered, so progress follows the count it reports
    // and the rest is offered again.
    sent += static_cast<size_t>(copied);
  }
  // The remote head waits for exactly the agreed number of bytes. Anything left in the session's
  // buffer would keep it waiting, and the reads below would never see the end.
  if (ok && upload > 0) ok = quilFlushData(session) == 0;
  *received = 0;
  // Reads until the session reports its end; the limit on calls stops a session that keeps
  // succeeding without getting there.
  for (int i = 0; ok && i < 10000000; i++) {
    int copied = 0;
    const int status = quilPopData(session, buffer.data(), static_cast<int>(buffer.size()), &copied);
    *received += static_cast<size_t>(copied > 0 ? copied : 0);
    if (status != 0) {
      // Completion is the normal end of a session and any other status is a failure. Bytes
      // delivered together with the final status have already been counted.
      ok = status == QUIL_ERROR_COMPLETE;
      if (!ok) {
        char text[512];
        int length = 0;
        (void)quilGetAttributeString(session, QUIL_ATTR_GEN_ERRORMESSAGE, text, &length);
        std::printf("  session ended with %d: %.*s\n", status, length, text);
      }
      break;
    }
  }
  (void)quilDestroyObject(session);
  return ok;
}

// Builds an ssh call that ignores the user's own configuration and never stops to ask: host keys
// are new in every run, so they are neither checked nor remembered. The caller adds the
// redirections and pipes.
std::string sshCommand(const Sshd& sshd, const std::string& cipher, const std::string& dir) {
  return "ssh -F /dev/null -T -p " + std::to_string(sshd.port) + " -i " + dir +
         "/user -o IdentitiesOnly=yes -o BatchMode=yes -o UserKnownHostsFile=/dev/null "
         "-o StrictHostKeyChecking=no -o LogLevel=ERROR -c " + cipher +
         " -o MACs=hmac-sha2-256 root@127.0.0.1";
}

// Counts rounds of the bare public-key work for about two seconds. Group parameters and the RSA
// key are made before the clock starts, as a handshake doesn't pay for them.
double floorPerSecond() {
  EVP_PKEY_CTX* paramCtx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  EVP_PKEY* params = nullptr;
  EVP_PKEY_paramgen_init(paramCtx);
  // This group has a 2048-bit prime like group14, though not the same one, so the arithmetic is of
  // the same size.
  EVP_PKEY_CTX_set_dh_nid(paramCtx, NID_ffdhe2048);
  EVP_PKEY_paramgen(paramCtx, &params);
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  const auto start = Clock::now();
  int count = 0;
  while (seconds(start) < 2.0) {
    EVP_PKEY* keys[2] = {nullptr, nullptr};
    // One fresh key for each side, as both ends of a handshake generate their own.
    for (EVP_PKEY*& k : keys) {
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(params, nullptr);
      EVP_PKEY_keygen_init(ctx);
      EVP_PKEY_keygen(ctx, &k);
      EVP_PKEY_CTX_free(ctx);
    }
    for (int side = 0; side < 2; side++) {
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(keys[side], nullptr);
      EVP_PKEY_derive_init(ctx);
      // Each side combines its private key with the other's public key: side 0 takes keys[1] and
      // side 1 takes keys[0].
      EVP_PKEY_derive_set_peer(ctx, keys[1 - side]);
      unsigned char secret[256];
      size_t length = sizeof(secret);
      EVP_PKEY_derive(ctx, secret, &length);
      EVP_PKEY_CTX_free(ctx);
    }
    unsigned char sig[256], hash[32] = {1};
    size_t sigLength = sizeof(sig);
    EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new(rsa, nullptr);
    EVP_PKEY_sign_init(sctx);
    EVP_PKEY_CTX_set_signature_md(sctx, EVP_sha256());
    EVP_PKEY_sign(sctx, sig, &sigLength, hash, 32);
    // Starting verification on the same context discards the signing set-up, so the digest has to
    // be set again.
    EVP_PKEY_verify_init(sctx);
    EVP_PKEY_CTX_set_signature_md(sctx, EVP_sha256());
    (void)EVP_PKEY_verify(sctx, sig, sigLength, hash, 32);
    EVP_PKEY_CTX_free(sctx);
    EVP_PKEY_free(keys[0]);
    EVP_PKEY_free(keys[1]);
    count++;
  }
  EVP_PKEY_free(rsa);
  EVP_PKEY_free(params);
  EVP_PKEY_CTX_free(paramCtx);
  // The last round runs past the two seconds, so the count is divided by the time really taken.
  return count / seconds(start);
}

// Our server on one end of a socket pair, our client on the other, to the open channel.
bool ourPair(int hostKey, const std::string& hostPin) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
  int server = -1, client = -1;
  bool ok = quilCreateSession(&server, QUIL_UNUSED, QUIL_SESSION_SSH_SERVER) == 0 &&
            quilCreateSession(&client, QUIL_UNUSED, QUIL_SESSION_SSH) == 0 &&
            quilSetAttribute(server, QUIL_ATTR_SESS_NETWORKSOCKET, fds[0]) == 0 &&
            quilSetAttribute(server, QUIL_ATTR_SESS_PRIVATEKEY, hostKey) == 0 &&
            setString(server, QUIL_ATTR_SESS_USERNAME, "u") == 0 &&
            setString(server, QUIL_ATTR_SESS_PASSWORD, "pw") == 0 &&
            quilSetAttribute(client, QUIL_ATTR_SESS_NETWORKSOCKET, fds[1]) == 0 &&
            setString(client, QUIL_ATTR_SESS_USERNAME, "u") == 0 &&
            setString(client, QUIL_ATTR_SESS_PASSWORD, "pw") == 0 &&
            setString(client, QUIL_ATTR_SESS_SERVER_FINGERPRINT, hostPin) == 0;
  int serverStatus = -1;
  // Activation blocks until the handshake is through and each end waits for the other, so the
  // server needs its own thread; on one thread the two would deadlock.
  std::thread thread([&] { serverStatus = quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1); });
  ok = ok && quilSetAttribute(client, QUIL_ATTR_SESS_ACTIVE, 1) == 0;
  // If the client failed or was never started, the server would wait for bytes that don't come.
  // Shutting the socket down gives it an end of file, so the join below returns.
  if (!ok) ::shutdown(fds[1], SHUT_RDWR);
  thread.join();
  // The server's status may be read here because the join has ended the thread that writes it.
  ok = ok && serverStatus == 0;
  // Both close at once, so neither waits for the other's answer to its close.
  std::thread closer([&] { (void)quilDestroyObject(server); });
  (void)quilDestroyObject(client);
  // Both sessions must be gone before the descriptors are closed, as closing still uses the
  // sockets.
  closer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 1024;
  // Mebibytes become bytes: the default 1024 gives 1073741824.
  const size_t size = mib << 20;
  if (quilInit() != 0) return 1;
  int key = -1;
  (void)quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA);
  (void)setString(key, QUIL_ATTR_CTX_LABEL, "bench key");
  (void)quilSetAttribute(key, QUIL_ATTR_CTX_KEYSIZE, 256);
  if (quilGenerateKey(key) != 0) return 1;
  char pattern[] = "/tmp/qv_sshbenchkey_XXXXXX";
  const std::string keyDir = ::mkdtemp(pattern) != nullptr ? pattern : "/tmp";
  (void)std::system(("ssh-keygen -q -t rsa -b 2048 -N '' -f " + keyDir + "/user").c_str());
  // Every daemon accepts two keys: the one generated in our library for our client, and the one
  // from the file for ssh.
  const std::string authorized = authorizedLine(key) + run("cat " + keyDir + "/user.pub");
  const std::string n = std::to_string(size);
  // These live until main returns, so an early return also stops the daemons that did start. The
  // upload daemon says "done" only after head has taken all the bytes, which puts their arrival
  // inside the measured time.
  Sshd up, down, none;
  if (!up.start("sh -c 'head -c " + n + " >/dev/null; echo done'", authorized) ||
      !down.start("head -c " + n + " /dev/zero", authorized) || !none.start("true", authorized)) {
    std::printf("sshd did not start\n");
    return 1;
  }
  // Each daemon generated its own host key in start, so the pins can't be read earlier and aren't
  // interchangeable.
  const std::string upPin = pin(up.dir + "/host.pub"), downPin = pin(down.dir + "/host.pub"),
                    nonePin = pin(none.dir + "/host.pub");
  std::printf("SSH sessions, %zu MiB each way, group14-sha256, rsa-sha2-256 host key\n", mib);
  for (int round = 0; round < 2; round++) {
    size_t received = 0;
    auto start = Clock::now();
    const bool upOk = ourSession(up, key, upPin, size, &received);
    // Rates are in units of 10^6 bytes although the size is in MiB: 1024 MiB in 2 seconds is 536.9
    // MB/s. Handshake and close are included, and small sizes show them more.
    const double oursUp = size / seconds(start) / 1e6;
    start = Clock::now();
    const bool downOk = ourSession(down, key, downPin, 0, &received) && received == size;
    if (!downOk) std::printf("  download: %zu of %zu bytes\n", received, size);
    const double oursDown = size / seconds(start) / 1e6;
    // Indexed by cipher, then by direction: 0 is up and 1 is down.
    double theirs[2][2];
    const char* ciphers[2] = {"aes128-cbc", "aes128-ctr"};
    for (int c = 0; c < 2; c++) {
      start = Clock::now();
      (void)run("head -c " + n + " /dev/zero | " + sshCommand(up, ciphers[c], keyDir));
      theirs[c][0] = size / seconds(start) / 1e6;
      start = Clock::now();
      (void)run(sshCommand(down, ciphers[c], keyDir) + " </dev/null | wc -c");
      // wc swallows the download inside the pipeline, so run has just a short number to collect
      // and doesn't slow the transfer.
      theirs[c][1] = size / seconds(start) / 1e6;
    }
    std::printf("round %d  ours aes128-cbc: up %7.1f MB/s%s down %7.1f MB/s%s\n", round, oursUp,
                upOk ? "" : " (failed)", oursDown, downOk ? "" : " (failed)");
    std::printf("         ssh  aes128-cbc: up %7.1f MB/s  down %7.1f MB/s   ratio up %.2fx down %.2fx\n",
                theirs[0][0], theirs[0][1], oursUp / theirs[0][0], oursDown / theirs[0][1]);
    std::printf("         ssh  aes128-ctr: up %7.1f MB/s  down %7.1f MB/s\n", theirs[1][0],
                theirs[1][1]);
  }
  // Handshakes per second.
  size_t received = 0;
  int count = 0;
  auto start = Clock::now();
  while (seconds(start) < 3.0 && ourSession(none, key, nonePin, 0, &received)) count++;
  // A failed session ends the loop early, and the rate then covers the sessions completed up to
  // that point.
  const double oursSshd = count / seconds(start);
  count = 0;
  start = Clock::now();
  while (seconds(start) < 3.0) {
    (void)run(sshCommand(none, "aes128-cbc", keyDir) + " </dev/null");
    count++;
  }
  const double theirsSshd = count / seconds(start);
  int hostKey = -1;
  (void)quilCreateContext(&hostKey, QUIL_UNUSED, QUIL_ALGO_RSA);
  (void)setString(hostKey, QUIL_ATTR_CTX_LABEL, "bench host key");
  (void)quilSetAttribute(hostKey, QUIL_ATTR_CTX_KEYSIZE, 256);
  (void)quilGenerateKey(hostKey);
  // This server session is never activated. It is given the host key just so that its fingerprint
  // can be read back and handed to the client as its pin.
  int probe = -1;
  (void)quilCreateSession(&probe, QUIL_UNUSED, QUIL_SESSION_SSH_SERVER);
  (void)quilSetAttribute(probe, QUIL_ATTR_SESS_PRIVATEKEY, hostKey);
  char fingerprint[64];
  int fingerprintLength = 0;
  (void)quilGetAttributeString(probe, QUIL_ATTR_SESS_SERVER_FINGERPRINT, fingerprint,
                               &fingerprintLength);
  (void)quilDestroyObject(probe);
  // Built with the reported length, since the fingerprint isn't treated as zero-terminated text.
  const std::string hostPin(fingerprint, static_cast<size_t>(fingerprintLength));
  count = 0;
  start = Clock::now();
  while (seconds(start) < 3.0 && ourPair(hostKey, hostPin)) count++;
  const double oursOurs = count / seconds(start);
  const double floor = floorPerSecond();
  std::printf("handshakes/s to channel open: ours-ours %.1f, ours-sshd %.1f, ssh-sshd %.1f (ratio "
              "%.2fx), libcrypto floor %.1f (ours-ours %.2fx of it)\n",
              oursOurs, oursSshd, theirsSshd, oursSshd / theirsSshd, floor, oursOurs / floor);
  (void)quilDestroyObject(hostKey);
  (void)quilDestroyObject(key);
  (void)std::system(("rm -rf '" + keyDir + "'").c_str());
  return quilEnd() == 0 ? 0 : 1;
}
