// Known answers from captured traffic: openssl s_client talks to s_server -rev, and gnutls-cli
// to gnutls-serv --echo for 3DES, through a recording relay (tools/tls_relay.py) at TLS 1.0, 1.1
// and 1.2, with and without encrypt-then-MAC and the extended master secret. With the master secret and premaster from the
// client's keylog, our transcript, session hash and PRF give the logged master secret, our
// Finished values equal both decrypted Finished messages, and every protected record of either
// side unwraps to what was sent and echoed; the captured DHE ServerKeyExchange and
// CertificateVerify signatures check.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/kernel/kernel.h"
#include "devices/devices.h"
#include "sessions/tls_hash.h"
#include "sessions/tls_keyex_sig.h"
#include "tests/sessions/session_peers.h"
#include "tests/sessions/tls_hello_support.h"
#include "tests/sessions/tls_rec_support.h"

namespace tlstest {
namespace {

using namespace qv;

// The type repeats the first byte of data, so callers can sort records without parsing. The five
// header bytes stay in data because unwrap has the library parse them again, while
// handshakeMessages skips them.
struct Record {
  int type;
  Bytes data;  // header and body
};

// Cuts one direction's recorded bytes at the record headers: type, two version bytes, then a
// 16-bit big-endian body length. The header bytes 22 3 1 0 4 announce a body of 4, so 9 bytes are
// taken and the next record starts at offset 9.
std::vector<Record> splitRecords(const std::string& raw) {
  std::vector<Record> records;
  size_t pos = 0;
  while (pos + 5 <= raw.size()) {
    // The cast to uint8_t comes before the shift because char may be signed: a length byte of 0x80
    // or more would otherwise turn negative and spoil the sum.
    const size_t length = static_cast<size_t>(static_cast<uint8_t>(raw[pos + 3]) << 8 |
                                              static_cast<uint8_t>(raw[pos + 4]));
    // A record cut off at the end of the recording is dropped without an error, so a short capture
    // shows up later as missing messages or missing data.
    if (pos + 5 + length > raw.size()) break;
    records.push_back({static_cast<uint8_t>(raw[pos]),
                       Bytes(raw.begin() + static_cast<std::ptrdiff_t>(pos),
                             raw.begin() + static_cast<std::ptrdiff_t>(pos + 5 + length))});
    pos += 5 + length;
  }
  return records;
}

// Reads two digits per byte. An odd last digit is ignored and empty text gives an empty result;
// text that does not start with a hex digit makes std::stoi throw.
Bytes fromHex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The handshake messages of one direction before its change_cipher_spec, split by their headers.
std::vector<Bytes> handshakeMessages(const std::vector<Record>& records, size_t* ccsIndex) {
  // Bodies are joined before they are split again because record and message boundaries are
  // independent: one record may carry several messages, and one message may span records.
  Bytes stream;
  size_t i = 0;
  // Stops at the first change_cipher_spec (type 20), since the handshake records after it are
  // encrypted. Without one, the index ends up as records.size() and a loop starting behind it
  // reads nothing.
  for (; i < records.size() && records[i].type != 20; i++) {
    if (records[i].type == 22) stream.insert(stream.end(), records[i].data.begin() + 5,
                                             records[i].data.end());
  }
  *ccsIndex = i;
  std::vector<Bytes> messages;
  size_t pos = 0;
  while (pos + 4 <= stream.size()) {
    // A handshake header is one type byte and a 24-bit big-endian length. The header stays on the
    // message because the transcript hash covers it.
    const size_t length = (static_cast<size_t>(stream[pos + 1]) << 16) |
                          (static_cast<size_t>(stream[pos + 2]) << 8) | stream[pos + 3];
    // An incomplete last message is left out, which the callers' checks on the number of messages
    // then catch.
    if (pos + 4 + length > stream.size()) break;
    messages.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(pos),
                          stream.begin() + static_cast<std::ptrdiff_t>(pos + 4 + length));
    pos += 4 + length;
  }
  return messages;
}

// Adds to the hello fixture a temporary directory, the commands that record real peers, and
// sessions that decrypt what was recorded. The commands run inside dir_, so keylog, captures and
// program logs all land there.
class TlsHelloCapture : public TlsHelloTest {
 protected:
  void SetUp() override {
    TlsHelloTest::SetUp();
    dir_ = sesstest::makeTempDir();
  }
  void TearDown() override {
    // An empty dir_ means that no directory was made, so there is nothing to remove.
    if (!dir_.empty()) (void)std::system(("rm -rf " + dir_).c_str());
    TlsHelloTest::TearDown();
  }
  // Creates a cipher or MAC context in the system device and loads the key, then the IV if there
  // is one. The caller owns the returned handle; reader passes it on to a session.
  int32_t keyContext(int32_t algorithm, const Bytes& key, const Bytes* iv) {
    CreateObjectInfo create;
    setMessageCreateObjectInfo(&create, algorithm);
    EXPECT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT), &create,
                              OBJTYPE_CONTEXT),
              0);
    MessageData msgData;
    setMessageData(&msgData, const_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
    EXPECT_EQ(krnlSendMessage(create.objectHandle, internalMessage(MSG_SET_ATTRIBUTE_STRING),
                              &msgData, QUIL_ATTR_CTX_KEY),
              0);
    // MAC contexts take no IV, so reader passes null for them.
    if (iv != nullptr) {
      setMessageData(&msgData, const_cast<uint8_t*>(iv->data()), static_cast<int32_t>(iv->size()));
      EXPECT_EQ(krnlSendMessage(create.objectHandle, internalMessage(MSG_SET_ATTRIBUTE_STRING),
                                &msgData, QUIL_ATTR_CTX_IV),
                0);
    }
    return create.objectHandle;
  }
  Bytes prf(int version, const Bytes& secret, const std::string& label, const Bytes& seed,
            size_t length) {
    // The derive mechanism takes label and seed as one salt, so they are joined here as the TLS
    // PRF defines them, label first and without a terminating zero.
    Bytes labelSeed(label.begin(), label.end());
    labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
    Bytes out(length);
    // Version 3 is TLS 1.2, whose PRF runs on a single hash, here SHA-2. Lower versions use the
    // older PRF built from MD5 and SHA-1, which has no hash to choose.
    MechanismDeriveInfo derive{out.data(), static_cast<int32_t>(length), secret.data(),
                               static_cast<int32_t>(secret.size()),
                               version == 3 ? QUIL_ALGO_SHA2 : QUIL_USE_DEFAULT, 0,
                               labelSeed.data(), static_cast<int32_t>(labelSeed.size()), 1};
    EXPECT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_DERIVE), &derive,
                              version == 3 ? MECHANISM_DERIVE_TLS12 : MECHANISM_DERIVE_TLS),
              0);
    return out;
  }
  // A session that reads one direction's protected records with that side's keys, which it
  // releases with itself.
  SessionInfo* reader(int version, bool encThenMac, int32_t cipherAlgo, int32_t macAlgo,
                      int32_t macSize, const Bytes& macKey, const Bytes& key, const Bytes& iv) {
    // Not freshSession(): the transcript in handshake_ stays.
    SessionInfo* record = sesstest::sessionRecord(create(QUIL_SESSION_SSL));
    record->version = version;
    // A reader needs only the read side of the session: the MAC and cipher contexts of the peer
    // whose records it is given.
    record->readMacContext = keyContext(macAlgo, macKey, nullptr);
    record->readCipherContext = keyContext(cipherAlgo, key, &iv);
    record->macSize = macSize;
    // For these CBC ciphers the IV is one block long, so its size also serves as the block size:
    // 16 for AES, 8 for 3DES.
    record->cipherBlockSize = static_cast<int32_t>(iv.size());
    // From TLS 1.1 (version 2) each record carries its own IV in front of the ciphertext. TLS 1.0
    // has none there and chains from the last block of the record before, so its records must go
    // through the same context in order.
    sslSessionInfo(record)->ivSize = version >= 2 ? static_cast<int32_t>(iv.size()) : 0;
    // Marks the read direction as protected; the keys set above belong to that state.
    setSessionFlag(record, SESSION_FLAG_SECUREREAD);
    if (encThenMac) setTlsFlag(record, TLS_PFLAG_ENCTHENMAC);
    return record;
  }
  // The payload of a protected record, or its status as text.
  std::string unwrap(SessionInfo* record, const Record& captured, Bytes* payload) {
    // The explicit IV counts as part of the header here. With AES that makes 5 + 16 = 21 bytes at
    // TLS 1.2, but just 5 at TLS 1.0.
    const int32_t headerLength = TLS_HEADER_SIZE + sslSessionInfo(record)->ivSize;
    // Works on a copy because the record is decrypted in place; the captured bytes stay as they
    // were.
    Bytes data = captured.data;
    Stream stream;
    sMemConnect(&stream, data.data(), headerLength);
    int32_t length = 0;
    int32_t status = checkPacketHeader(record, &stream, &length, captured.type, 0, 16896);
    (void)sMemDisconnect(&stream);
    int32_t payloadLength = 0;
    if (status == 0) {
      // Runs only if the header was accepted, since length is what checkPacketHeader read from it.
      status = unwrapPacketSSL(record, data.data() + headerLength, length, &payloadLength,
                               captured.type);
    }
    // The status comes before the error string, so the returned text is non-empty for any failure
    // and callers can compare it with the empty string.
    if (status != 0) return std::to_string(status) + " " + record->errorInfo.errorString;
    payload->assign(data.begin() + headerLength, data.begin() + headerLength + payloadLength);
    return "";
  }

  std::string relayScript() const {
    const char* data = getenv("QV_TEST_DATA");
    return std::string(data != nullptr ? data : "tests/sessions/data") + "/../tools/tls_relay.py";
  }
  // s_server (with the leaf's key) and s_client through the relay on fresh loopback ports; the
  // client sends a line, waits a second and ends. serverArgs needs -rev: otherwise s_server
  // would send its endless input.
  std::string opensslCommand(const std::string& env, const std::string& serverArgs,
                             const std::string& clientArgs) {
    // The first port is the server's, the second the relay's, to which the client connects.
    int ports[2] = {0, 0};
    int fds[2] = {-1, -1};
    for (int i = 0; i < 2; i++) {
      fds[i] = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof(addr);
      // The address has port 0, so the system picks a free port, and getsockname then tells which.
      EXPECT_EQ(::bind(fds[i], reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
      EXPECT_EQ(::getsockname(fds[i], reinterpret_cast<sockaddr*>(&addr), &length), 0);
      ports[i] = ntohs(addr.sin_port);
    }
    // Both sockets stay open until both ports are known, so that the system cannot hand out the
    // same port twice. They must be closed before the commands run, or the programs could not
    // bind.
    for (const int fd : fds) ::close(fd);
    const std::string server = std::to_string(ports[0]), relay = std::to_string(ports[1]);
    // Server and relay go to the background in subshells, and the first sleep gives them time to
    // listen. The relay writes its captures to the current directory, hence the cd in front. Each
    // program has a 20 second limit, so a stuck handshake cannot hang the test.
    return "cd " + dir_ + " && (" + env + "timeout 20 openssl s_server -accept 127.0.0.1:" +
           server + " -cert " + pki().dir + "/leaf.pem -key " + pki().dir +
           "/leaf.key -no_ticket -naccept 1 " + serverArgs +
           " </dev/zero >server.log 2>&1 &) && (timeout 20 /usr/bin/python3 " + relayScript() +
           " " + relay + " " + server + " . >relay.log 2>&1 &) && sleep 1 && (printf 'hello "
           "world\\n'; sleep 1) | " + env + "timeout 20 openssl s_client -connect 127.0.0.1:" +
           relay + " -keylogfile keys.log " + clientArgs + " >client.log 2>&1; sleep 1";
  }
  // Runs the command from an empty keylog; the records of both directions and the keylog's
  // secrets.
  bool runCapture(const std::string& command, std::vector<Record>* c2s, std::vector<Record>* s2c,
                  Bytes* master, Bytes* premaster) {
    (void)std::system(("rm -f " + dir_ + "/keys.log " + dir_ + "/c2s.bin " + dir_ + "/s2c.bin").c_str());
    // True says that the shell command ended with 0, not that a handshake took place. The secrets
    // stay as the caller passed them if the keylog has no line for them.
    if (std::system(command.c_str()) != 0) return false;
    *c2s = splitRecords(sesstest::readFile(dir_ + "/c2s.bin"));
    *s2c = splitRecords(sesstest::readFile(dir_ + "/s2c.bin"));
    std::istringstream keylog(sesstest::readFile(dir_ + "/keys.log"));
    // A keylog line is a label, an identifying value and the secret in hex; only the secret is
    // kept. Words that match neither label are passed over one at a time, and if a label occurs
    // twice the last secret wins.
    for (std::string word, first, second; keylog >> word;) {
      if (word == "CLIENT_RANDOM" && keylog >> first >> second) *master = fromHex(second);
      if (word == "RSA" && keylog >> first >> second) *premaster = fromHex(second);
    }
    return true;
  }

  std::string dir_;
};

TEST_F(TlsHelloCapture, OpensslTrafficUnwrapsAndItsFinishedMatchOurs) {
  if (!needOpenssl() || !sesstest::peerAvailable("/usr/bin/python3", "python3")) return;
  struct Case {
    const char* name;
    // The minor version as the library counts it: 1 is TLS 1.0, 2 is TLS 1.1 and 3 is TLS 1.2.
    int version;
    const char* versionFlag;  // openssl's, or GnuTLS's version in its priority string
    const char* cipher;
    // These flags steer both the peers' options and our own reading, so a peer that negotiated
    // something else makes the checks below fail.
    bool encThenMac, ems, gnutls;
  };
  const Case cases[] = {
      {"TLS 1.2", 3, "-tls1_2", "AES128-SHA", true, true, false},
      {"TLS 1.2 SHA-256 MAC-then-encrypt", 3, "-tls1_2", "AES256-SHA256", false, true, false},
      {"TLS 1.1", 2, "-tls1_1", "AES128-SHA", true, true, false},
      {"TLS 1.0 without EMS, MAC-then-encrypt", 1, "-tls1", "AES128-SHA", false, false, false},
      {"GnuTLS 3DES TLS 1.2", 3, "+VERS-TLS1.2", "3DES-SHA", true, true, true},
      {"GnuTLS 3DES TLS 1.0 MAC-then-encrypt without EMS", 1, "+VERS-TLS1.0", "3DES-SHA",
       false, false, true},
  };
  // The GnuTLS cases need root and unshare because they create a network namespace. Without them
  // those cases are passed over and the openssl ones still run.
  const bool haveGnutls = sesstest::peerAvailable("/usr/bin/gnutls-serv", "gnutls-serv") &&
                          geteuid() == 0 &&
                          std::system("command -v unshare >/dev/null 2>&1") == 0;
  const std::string conf = dir_ + "/noems.cnf";
  // The extended master secret is turned off through a configuration file, which both openssl
  // programs read by way of OPENSSL_CONF.
  std::ofstream(conf) << "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = "
                         "sys\n[sys]\nOptions = -ExtendedMasterSecret\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.gnutls && !haveGnutls) continue;
    // Security level 0 lets openssl accept the old protocol versions and SHA-1, which its higher
    // levels may refuse.
    const std::string cipher = std::string(c.cipher) + ":@SECLEVEL=0";
    const std::string env = c.ems ? "" : "OPENSSL_CONF=" + conf + " ";
    const std::string common = std::string(c.versionFlag) + " -cipher '" + cipher + "'" +
                               (c.encThenMac ? "" : " -no_etm");
    std::string command = opensslCommand(env, "-rev " + common, common);
    if (c.gnutls) {
      // GnuTLS has the 3DES suites; its server runs in a namespace of its own, and so the relay
      // and client with it.
      const std::string priority = std::string("NORMAL:-CIPHER-ALL:+3DES-CBC:-KX-ALL:+RSA:") +
                                   "-VERS-ALL:" + c.versionFlag +
                                   (c.encThenMac ? "" : ":%NO_ETM") +
                                   (c.ems ? "" : ":%NO_SESSION_HASH");
      const std::string relay = relayScript();
      // The new namespace starts with its loopback interface down, so that is raised first.
      // Nothing else listens there, which is why fixed ports will do. The whole script sits in
      // single quotes for sh -c, so its inner strings use double quotes.
      command = "cd " + dir_ + " && timeout 30 unshare --net sh -c 'ip link set lo up && "
                "(/usr/bin/gnutls-serv -p 4433 --echo --disable-client-cert --x509certfile " + pki().dir +
                "/leaf.pem --x509keyfile " + pki().dir + "/leaf.key --priority \"" + priority +
                "\" >server.log 2>&1 &) && (/usr/bin/python3 " + relay +
                " 4434 4433 . >relay.log 2>&1 &) && sleep 1 && (printf \"hello world\\n\"; "
                "sleep 1) | SSLKEYLOGFILE=keys.log /usr/bin/gnutls-cli --insecure --noticket "
                "-p 4434 127.0.0.1 --priority \"" + priority + "\" >client.log 2>&1; sleep 1'";
    }
    std::vector<Record> c2s, s2c;
    Bytes master, premaster;
    ASSERT_TRUE(runCapture(command, &c2s, &s2c, &master, &premaster));
    // A failed handshake shows here as a missing secret, because the command ends with a sleep and
    // its status says nothing of the client. The client's log is printed to tell why.
    ASSERT_EQ(master.size(), 48u) << sesstest::readFile(dir_ + "/client.log");
    // GnuTLS logs no premaster.
    ASSERT_EQ(premaster.size(), c.gnutls ? 0u : 48u);

    size_t clientCCS = 0, serverCCS = 0;
    const std::vector<Bytes> clientMessages = handshakeMessages(c2s, &clientCCS);
    const std::vector<Bytes> serverMessages = handshakeMessages(s2c, &serverCCS);
    // The exact count also proves that the client sent no certificate; with one, index 1 would not
    // be the ClientKeyExchange.
    ASSERT_EQ(clientMessages.size(), 2u);  // ClientHello, ClientKeyExchange
    ASSERT_GE(serverMessages.size(), 3u);  // ServerHello, Certificate, ServerHelloDone
    // The random follows the 4-byte handshake header and the 2-byte version, so its 32 bytes are
    // at offsets 6 to 37 in both hellos.
    const Bytes clientRandom(clientMessages[0].begin() + 6, clientMessages[0].begin() + 38);
    const Bytes serverRandom(serverMessages[0].begin() + 6, serverMessages[0].begin() + 38);

    // Our transcript over the captured messages, in protocol order.
    SessionInfo* record = freshSession(false, c.version);
    // All three hashes are fed whatever the version: TLS 1.2 finishes with SHA-2, the older
    // versions with MD5 and SHA-1 together.
    handshake_.md5Context = hashContext(QUIL_ALGO_MD5);
    handshake_.sha1Context = hashContext(QUIL_ALGO_SHA1);
    handshake_.sha2Context = hashContext(QUIL_ALGO_SHA2);
    // A NewSessionTicket (GnuTLS sends one) comes after the client's Finished.
    std::vector<Bytes> transcript = {clientMessages[0]}, tickets;
    for (const Bytes& message : serverMessages) {
      (message[0] == 4 ? tickets : transcript).push_back(message);
    }
    // The ClientKeyExchange answers the server's whole flight, so it is hashed after
    // ServerHelloDone.
    transcript.push_back(clientMessages[1]);
    for (const Bytes& message : transcript) {
      ASSERT_EQ(hashHSData(&handshake_, message.data(), static_cast<int32_t>(message.size())), 0);
    }
    // The logged master secret from the premaster, through the session hash with EMS.
    Bytes derived = master;
    // Without a premaster, derived keeps the logged value and the comparison below holds
    // trivially. For GnuTLS the logged master secret is instead tested by the keys and Finished
    // values made from it.
    if (premaster.empty()) {
      // Nothing to derive it from.
    } else if (c.ems) {
      // The session hash must be taken now, when the transcript ends with the ClientKeyExchange;
      // any later message would change the master secret.
      ASSERT_EQ(createSessionHash(record, &handshake_), 0);
      derived = prf(c.version, premaster, "extended master secret",
                    Bytes(handshake_.sessionHash, handshake_.sessionHash + handshake_.sessionHashSize),
                    48);
    } else {
      // The classic derivation seeds with the client's random first. The key expansion further
      // down takes the server's first, and swapping either gives wrong keys.
      Bytes seed = clientRandom;
      seed.insert(seed.end(), serverRandom.begin(), serverRandom.end());
      derived = prf(c.version, premaster, "master secret", seed, 48);
    }
    EXPECT_EQ(derived, master);

    // The two directions' keys.
    const std::string cipherName = c.cipher;
    const bool sha256 = cipherName.find("SHA256") != std::string::npos;
    const bool des3 = cipherName.find("3DES") != std::string::npos;
    // The sizes follow from the suite name. AES128-SHA gives a 20-byte MAC key, a 16-byte cipher
    // key and a 16-byte IV, so the block below is 2 * (20 + 16 + 16) = 104 bytes.
    const size_t macSize = sha256 ? 32 : 20, ivSize = des3 ? 8 : 16;
    const size_t keySize = des3 ? 24 : cipherName.find("256") != std::string::npos ? 32 : 16;
    const int32_t cipherAlgo = des3 ? QUIL_ALGO_3DES : QUIL_ALGO_AES;
    Bytes seed = serverRandom;
    seed.insert(seed.end(), clientRandom.begin(), clientRandom.end());
    const Bytes block =
        prf(c.version, master, "key expansion", seed, 2 * (macSize + keySize + ivSize));
    const auto part = [&block](size_t offset, size_t length) {
      return Bytes(block.begin() + static_cast<std::ptrdiff_t>(offset),
                   block.begin() + static_cast<std::ptrdiff_t>(offset + length));
    };
    const int32_t macAlgo = sha256 ? QUIL_ALGO_HMAC_SHA2 : QUIL_ALGO_HMAC_SHA1;
    // The block holds both MAC keys, then both cipher keys, then both IVs, the client's first in
    // each pair. For AES128-SHA, keys is 40 and ivs is 72: the client has bytes 0-19, 40-55 and
    // 72-87, the server 20-39, 56-71 and 88-103.
    const size_t keys = 2 * macSize, ivs = keys + 2 * keySize;
    SessionInfo* fromClient =
        reader(c.version, c.encThenMac, cipherAlgo, macAlgo, static_cast<int32_t>(macSize),
               part(0, macSize), part(keys, keySize), part(ivs, ivSize));
    SessionInfo* fromServer =
        reader(c.version, c.encThenMac, cipherAlgo, macAlgo, static_cast<int32_t>(macSize),
               part(macSize, macSize), part(keys + keySize, keySize), part(ivs + ivSize, ivSize));

    // Each side's Finished, then its data; the server echoes the line reversed.
    const auto finished = [&](const char* label) {
      uint8_t value[32];
      int32_t length = 0;
      int32_t md5 = -1, sha1 = -1, sha2 = -1;
      if (c.version == 3) {
        EXPECT_EQ(cloneHashContext(handshake_.sha2Context, QUIL_ALGO_SHA2, &sha2), 0);
        // The length 15 fits both labels, "client finished" and "server finished".
        EXPECT_EQ(completeTLS12HashedMAC(sha2, value, 32, &length, label, 15, master.data(), 48,
                                         false),
                  0);
      } else {
        EXPECT_EQ(cloneHashContext(handshake_.md5Context, QUIL_ALGO_MD5, &md5), 0);
        EXPECT_EQ(cloneHashContext(handshake_.sha1Context, QUIL_ALGO_SHA1, &sha1), 0);
        EXPECT_EQ(completeTLSHashedMAC(md5, sha1, value, 32, &length, label, 15, master.data(),
                                       48),
                  0);
      }
      // Releases the clones made for this version; -1 marks those that were not needed.
      for (const int32_t handle : {md5, sha1, sha2}) {
        if (handle != -1) (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
      }
      // Header of a Finished message: type 20 and length 12. If the computed value had another
      // length, the comparison with the captured message would fail.
      Bytes message = {20, 0, 0, 12};
      message.insert(message.end(), value, value + length);
      return message;
    };
    // Reads all records behind the change_cipher_spec in the order they were sent, as the MAC's
    // sequence number and, at TLS 1.0, the chained IV require. The first is the Finished; of the
    // rest, application data (type 23) is collected, while others such as alerts need only unwrap
    // without error.
    const auto readSide = [&](SessionInfo* side, const std::vector<Record>& records, size_t ccs,
                              Bytes* finishedMessage) {
      std::string data;
      for (size_t i = ccs + 1; i < records.size(); i++) {
        Bytes payload;
        const std::string error = unwrap(side, records[i], &payload);
        EXPECT_EQ(error, "") << "record " << i << " of type " << records[i].type;
        if (i == ccs + 1) {
          *finishedMessage = payload;
        } else if (records[i].type == 23) {
          data.append(payload.begin(), payload.end());
        }
      }
      return data;
    };
    Bytes clientFinished, serverFinished;
    // Must be computed before the client's Finished is hashed, since a Finished covers just the
    // messages before it.
    const Bytes expectedClient = finished("client finished");
    const std::string sent = readSide(fromClient, c2s, clientCCS, &clientFinished);
    EXPECT_EQ(clientFinished, expectedClient);
    // The server's Finished covers the client's as well, in plaintext and with its header,
    // followed by a ticket if one was sent.
    ASSERT_EQ(hashHSData(&handshake_, clientFinished.data(),
                         static_cast<int32_t>(clientFinished.size())),
              0);
    for (const Bytes& ticket : tickets) {
      ASSERT_EQ(hashHSData(&handshake_, ticket.data(), static_cast<int32_t>(ticket.size())), 0);
    }
    const Bytes expectedServer = finished("server finished");
    const std::string echoed = readSide(fromServer, s2c, serverCCS, &serverFinished);
    EXPECT_EQ(serverFinished, expectedServer);
    EXPECT_EQ(sent, "hello world\n");
    EXPECT_NE(echoed.find(c.gnutls ? "hello world" : "dlrow olleh"), std::string::npos) << echoed;
    // Releases the handshake's hash contexts, as the next case creates its own.
    destroyHandshakeCryptInfo(&handshake_);
  }
}

// The leaf's key signs s_server's DHE ServerKeyExchange and s_client's CertificateVerify: both
// captured signatures check with our readers, in the SSL form below TLS 1.2 and the TLS 1.2 form.
TEST_F(TlsHelloCapture, CapturedSignaturesCheck) {
  if (!needOpenssl() || !sesstest::peerAvailable("/usr/bin/python3", "python3")) return;
  const std::string leaf = pki().dir + "/leaf";
  for (const auto& [version, flag] :
       {std::pair{1, "-tls1"}, std::pair{2, "-tls1_1"}, std::pair{3, "-tls1_2"}}) {
    SCOPED_TRACE(flag);
    // At TLS 1.2, PKCS #1 with SHA-256, what we offer and ask for, rather than openssl's PSS.
    const std::string common = std::string(flag) + " -cipher 'DHE-RSA-AES128-SHA:@SECLEVEL=0'" +
                               (version == 3 ? " -sigalgs RSA+SHA256" : "");
    std::vector<Record> c2s, s2c;
    Bytes master, premaster;
    // The option -verify 1 makes the server ask for a certificate, and the client is given the
    // leaf to answer with. That is what brings a CertificateVerify into the capture.
    ASSERT_TRUE(runCapture(opensslCommand("", "-rev -verify 1 " + common +
                                              (version == 3 ? " -client_sigalgs RSA+SHA256" : ""),
                                          common + " -cert " + leaf + ".pem -key " + leaf + ".key"),
                           &c2s, &s2c, &master, &premaster));
    size_t clientCCS = 0, serverCCS = 0;
    const std::vector<Bytes> clientMessages = handshakeMessages(c2s, &clientCCS);
    const std::vector<Bytes> serverMessages = handshakeMessages(s2c, &serverCCS);
    // ClientHello, Certificate, ClientKeyExchange and CertificateVerify.
    ASSERT_EQ(clientMessages.size(), 4u) << sesstest::readFile(dir_ + "/client.log");
    ASSERT_EQ(serverMessages.size(), 5u);  // ServerHello ... CertificateRequest, ServerHelloDone
    // Type 12 is the ServerKeyExchange and, in the next check, type 15 the CertificateVerify; the
    // fixed indexes used below rest on both.
    ASSERT_EQ(serverMessages[2][0], 12);
    ASSERT_EQ(clientMessages[3][0], 15);

    SessionInfo* record = sesstest::sessionRecord(create(QUIL_SESSION_SSL_SERVER));
    record->version = version;
    const int key = rsaKey();  // the leaf's, which both programs used
    // One key can stand for both peers because server and client were given the same leaf.
    record->keyexContext = record->peerAuthContext = key;
    qv::initHandshakeInfo(&handshake_);
    // The ServerKeyExchange signature covers both randoms ahead of the parameters, so the captured
    // ones must be in place before it is checked.
    memcpy(handshake_.clientNonce, clientMessages[0].data() + 6, 32);
    memcpy(handshake_.serverNonce, serverMessages[0].data() + 6, 32);
    if (version == 3) handshake_.keyexSigHashAlgo = QUIL_ALGO_SHA2;

    // ServerKeyExchange: p, g and Ys with 16-bit lengths, then the signature.
    const Bytes body(serverMessages[2].begin() + 4, serverMessages[2].end());
    size_t paramsLength = 0;
    // Adds up the three fields to find where the signature starts. A 256-byte p, for example,
    // takes 2 + 256 = 258 bytes, so the length of g is read at offset 258.
    for (int i = 0; i < 3; i++) {
      paramsLength += 2 + ((static_cast<size_t>(body[paramsLength]) << 8) | body[paramsLength + 1]);
    }
    for (const bool spoilt : {false, true}) {
      Bytes params(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(paramsLength));
      // Byte 10 lies within p, past its two length bytes. The flipped bit leaves the signature
      // well-formed but no longer matching, so the signature error is expected rather than a
      // parsing one.
      if (spoilt) params[10] ^= 1;
      Bytes signature(body.begin() + static_cast<std::ptrdiff_t>(paramsLength), body.end());
      Stream stream;
      sMemConnect(&stream, signature.data(), static_cast<int32_t>(signature.size()));
      EXPECT_EQ(checkKeyexSignature(record, &handshake_, &stream, params.data(),
                                    static_cast<int32_t>(params.size()), false),
                spoilt ? QUIL_ERROR_SIGNATURE : 0)
          << record->errorInfo.errorString;
      if (!spoilt) {
        // A good check must also have read the signature field to its end, with nothing left over.
        EXPECT_EQ(stell(&stream), static_cast<int32_t>(signature.size()));
      }
      (void)sMemDisconnect(&stream);
    }

    // CertificateVerify over every message before it.
    handshake_.md5Context = hashContext(QUIL_ALGO_MD5);
    handshake_.sha1Context = hashContext(QUIL_ALGO_SHA1);
    handshake_.sha2Context = hashContext(QUIL_ALGO_SHA2);
    // The order on the wire: ClientHello, the server's five messages, then the client's
    // Certificate and ClientKeyExchange. The CertificateVerify itself is not part of what it
    // signs.
    std::vector<Bytes> transcript = {clientMessages[0]};
    transcript.insert(transcript.end(), serverMessages.begin(), serverMessages.end());
    transcript.insert(transcript.end(), {clientMessages[1], clientMessages[2]});
    for (const Bytes& message : transcript) {
      ASSERT_EQ(hashHSData(&handshake_, message.data(), static_cast<int32_t>(message.size())), 0);
    }
    // Taken once the last covered message is hashed and before checkCertVerify runs on the same
    // handshake.
    ASSERT_EQ(createSessionHash(record, &handshake_), 0);
    // The reader gets the message body, so the 4-byte handshake header is cut off.
    const Bytes verify(clientMessages[3].begin() + 4, clientMessages[3].end());
    Stream stream;
    sMemConnect(&stream, verify.data(), static_cast<int32_t>(verify.size()));
    EXPECT_EQ(checkCertVerify(record, &handshake_, &stream, static_cast<int32_t>(verify.size())),
              0)
        << record->errorInfo.errorString;
    (void)sMemDisconnect(&stream);
    destroyHandshakeCryptInfo(&handshake_);
    // The key is the test's, not the session's.
    record->keyexContext = record->peerAuthContext = -1;
  }
}

}  // namespace
}  // namespace tlstest
