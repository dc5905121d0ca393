// Key exchange: derived keys against paramiko's own derivation, the exchange hash of a complete
// Diffie-Hellman exchange against an independent computation over the RFC 3526 group, the
// peer-value size check, and the session's contexts keyed from it all.
#include <string>

#include "contexts/context.h"
#include "tests/sessions/ssh_test_support.h"

namespace sesstest {
namespace {

using namespace qv;

// Answers from the independent script, one per request line.
std::string askScript(const std::string& requests) {
  // The process id keeps test processes that run side by side from overwriting each other's
  // requests.
  const std::string file = "/tmp/qv_ssh_kdf_" + std::to_string(::getpid()) + ".txt";
  FILE* out = std::fopen(file.c_str(), "w");
  // An empty answer cannot equal the callers' expected lines, so a file that fails to open shows
  // up as a failed comparison.
  if (out == nullptr) return "";
  std::fputs(requests.c_str(), out);
  std::fclose(out);
  // Error output is merged into the answer, so a script failure appears in the comparison's
  // message; the timeout ends a script that hangs.
  std::string answer =
      runCommand("timeout 60 /usr/bin/python3 " + sshDataPath("ssh_kdf.py") + " < " + file + " 2>&1");
  std::remove(file.c_str());
  return answer;
}

// Requests and our own results grow in step, one line per combination: 5 cases, 6 lengths and 3
// labels give 90 lines. The script then runs once for the whole batch, and line order alone pairs
// its answers with ours.
TEST(SshKeyex, DerivationMatchesParamiko) {
  if (!requirePeer(havePythonModule("paramiko"), "python3-paramiko")) return;
  struct Case {
    int32_t hashAlgo;
    const char* hashName;
    std::string secret;
  };
  // The secret is hashed as an SSH mpint, so its first byte matters. 0x80 needs a zero byte in
  // front, 0x7f does not, and 00 91 must lose its zero and then gain one again because 0x91 has
  // the top bit set. The explicit lengths keep the 00 from ending the literal.
  const std::string topSet = std::string("\x80\x11\x22\x33", 4) + std::string(60, '\x5a');
  const std::string topClear = std::string("\x7f\x11\x22\x33", 4) + std::string(60, '\xa5');
  const std::string leadingZero = std::string("\x00\x91", 2) + std::string(62, '\x3c');
  const Case cases[] = {{QUIL_ALGO_SHA1, "sha1", topSet},      {QUIL_ALGO_SHA1, "sha1", topClear},
                        {QUIL_ALGO_SHA2, "sha256", topSet},    {QUIL_ALGO_SHA2, "sha256", topClear},
                        {QUIL_ALGO_SHA2, "sha256", leadingZero}};
  // The lengths fall on both sides of the digest sizes. With SHA-1, 8 and 16 are cut from one
  // 20-byte block, 20 is exactly one, and 24 to 40 need a second; with SHA-256 only 40 goes past
  // the first 32 bytes.
  const int lengths[] = {8, 16, 20, 24, 32, 40};
  const char labels[] = {'A', 'D', 'F'};
  std::string requests, ours;
  for (const Case& c : cases) {
    const int hashSize = c.hashAlgo == QUIL_ALGO_SHA1 ? 20 : 32;
    // The two values have different fill bytes, so swapping the exchange hash and the session id
    // would change the output.
    const std::string exchangeHash(static_cast<size_t>(hashSize), '\x48');
    const std::string sessionId(static_cast<size_t>(hashSize), '\x53');
    for (const int length : lengths) {
      for (const char label : labels) {
        uint8_t output[40];
        ASSERT_EQ(deriveKeySSH(c.hashAlgo, reinterpret_cast<const uint8_t*>(c.secret.data()),
                               static_cast<int32_t>(c.secret.size()),
                               reinterpret_cast<const uint8_t*>(exchangeHash.data()), hashSize,
                               reinterpret_cast<const uint8_t*>(sessionId.data()), hashSize, label,
                               false, output, length),
                  0);
        ours += hexOf(output, static_cast<size_t>(length)) + "\n";
        requests += std::string("kdf ") + c.hashName + " " + hexOf(c.secret) + " " +
                    hexOf(exchangeHash) + " " + hexOf(sessionId) + " " + label + " " +
                    std::to_string(length) + "\n";
      }
    }
  }
  EXPECT_EQ(askScript(requests), ours);
  uint8_t output[48];
  // 40 bytes is the longest output accepted above; one more is refused.
  EXPECT_EQ(deriveKeySSH(QUIL_ALGO_SHA1, output, 8, output, 20, output, 20, 'A', false, output, 41),
            QUIL_ERROR_INTERNAL);
  // 16 bytes is a length accepted above, so here it is the hash algorithm that is refused.
  EXPECT_EQ(deriveKeySSH(QUIL_ALGO_MD5, output, 8, output, 16, output, 16, 'A', false, output, 16),
            QUIL_ERROR_INTERNAL);
}

// Both ends of a fixed-group exchange in one process.
class SshKeyexDH : public SshTest {
 protected:
  // The handshake holds the side's DH and hash contexts; each test releases them with
  // destroyHandshakeInfo.
  struct Side {
    SSHHandshakeInfo handshake;
    std::string publicValue;  // magnitude bytes
  };
  // A side on group 14 with its own key, its exchange hash already holding five fields.
  void makeSide(Side* side, const std::string& prefix) {
    initHandshakeInfo(&side->handshake);
    SSHHandshakeInfo& hs = side->handshake;
    ASSERT_EQ(initDHcontextSSH(&hs.dhContext, &hs.dhKeySize, nullptr, 0, 256), 0);
    EXPECT_EQ(hs.dhKeySize, 256);
    // Loading the fixed group generates the key pair as well.
    KeyAgreeParams params{};
    // Encrypting with a DH context fills params with the public value, which is kept without
    // length or sign byte; storeMpint adds both.
    ASSERT_EQ(krnlSendMessage(hs.dhContext, internalMessage(MSG_CTX_ENCRYPT), &params,
                              static_cast<int32_t>(sizeof(params))),
              0);
    side->publicValue.assign(reinterpret_cast<const char*>(params.publicValue),
                             static_cast<size_t>(params.publicValueLength));
    ASSERT_EQ(makeContext(QUIL_ALGO_SHA2, &hs.exchangeHashContext), 0);
    ASSERT_EQ(makeContext(QUIL_ALGO_SHA1, &hs.altExchangeHashContext), 0);
    hs.exchangeHashAlgo = hs.hostKeyHashAlgo = QUIL_ALGO_SHA2;
    hs.isFixedGroup = TRUE_WORD;
    // The exchange hash covers its fields in a fixed order, so these must go in before
    // completeKeyex adds the public values and the secret.
    ASSERT_EQ(krnlSendMessage(hs.exchangeHashContext, internalMessage(MSG_CTX_HASH),
                              const_cast<char*>(prefix.data()), static_cast<int32_t>(prefix.size())),
              0);
  }
  static void storeMpint(uint8_t* target, int32_t* length, const std::string& magnitude) {
    std::string value = magnitude;
    // An mpint is signed, so a set top bit needs a zero byte in front. A 256-byte value starting
    // with 0x9c is stored as 4 + 1 + 256 = 261 bytes.
    if ((static_cast<uint8_t>(value[0]) & 0x80) != 0) value.insert(0, 1, '\0');
    const std::string encoded = sshString(value);
    memcpy(target, encoded.data(), encoded.size());
    *length = static_cast<int32_t>(encoded.size());
  }
};

TEST_F(SshKeyexDH, ExchangeHashMatchesAnIndependentComputation) {
  if (!requirePeer(havePythonModule("paramiko"), "python3-paramiko")) return;
  const std::string vc = "SSH-2.0-quilvane", vs = "SSH-2.0-OpenSSH_9.2p1";
  const std::string ic = std::string("\x14", 1) + std::string(40, 'c');
  const std::string is = std::string("\x14", 1) + std::string(40, 's');
  const std::string ks = sshString("ssh-rsa") + sshString("host key blob");
  const std::string prefix = sshString(vc) + sshString(vs) + sshString(ic) + sshString(is) + sshString(ks);
  // The second round keeps the same group but hashes the group request, the prime and the
  // generator as well, between the host key and the public values.
  for (const bool groupExchange : {false, true}) {
    Side client, server;
    makeSide(&client, prefix);
    makeSide(&server, prefix);
    for (Side* side : {&client, &server}) {
      // Both sides store both public values under the same roles, since the hash takes the
      // client's before the server's whichever side computes it.
      storeMpint(side->handshake.clientKeyexValue, &side->handshake.clientKeyexValueLength,
                 client.publicValue);
      storeMpint(side->handshake.serverKeyexValue, &side->handshake.serverKeyexValueLength,
                 server.publicValue);
      if (groupExchange) {
        // What OpenSSH asks for: min 2048, preferred 8192, max 8192 bits, hashed as asked.
        side->handshake.isFixedGroup = 0;
        const std::string request = sshUint32(2048) + sshUint32(8192) + sshUint32(8192);
        memcpy(side->handshake.gexRequest, request.data(), 12);
        side->handshake.gexRequestLength = 12;
      }
    }
    const int clientSession = create(QUIL_SESSION_SSH);
    // The last argument picks the side: false computes the secret as the client, true as the
    // server. One session record serves both calls, as each side's state is in its own handshake.
    ASSERT_EQ(completeKeyex(sessionRecord(clientSession), &client.handshake, false), 0)
        << errorText(clientSession);
    ASSERT_EQ(completeKeyex(sessionRecord(clientSession), &server.handshake, true), 0)
        << errorText(clientSession);
    const SSHHandshakeInfo& c = client.handshake;
    // The lengths must agree first, because the comparison below uses the client's length for both
    // buffers.
    ASSERT_EQ(c.sharedSecretLength, server.handshake.sharedSecretLength);
    EXPECT_EQ(memcmp(c.sharedSecret, server.handshake.sharedSecret, static_cast<size_t>(c.sharedSecretLength)), 0);
    ASSERT_EQ(c.exchangeHashLength, 32);
    EXPECT_EQ(memcmp(c.exchangeHash, server.handshake.exchangeHash, 32), 0);
    const std::string secret(reinterpret_cast<const char*>(c.sharedSecret),
                             static_cast<size_t>(c.sharedSecretLength));
    std::string request = "hash sha256 s:" + hexOf(vc) + " s:" + hexOf(vs) + " s:" + hexOf(ic) +
                          " s:" + hexOf(is) + " s:" + hexOf(ks);
    if (groupExchange) request += " u:2048 u:8192 u:8192 g14p m:02";
    request += " m:" + hexOf(client.publicValue) + " m:" + hexOf(server.publicValue) + " m:" + hexOf(secret);
    EXPECT_EQ(askScript(request + "\n"), hexOf(c.exchangeHash, 32) + "\n") << groupExchange;
    // What the host key signs: the hash of H.
    uint8_t hashOfH[32], expected[32];
    MessageData msgData;
    setMessageData(&msgData, hashOfH, 32);
    // After completeKeyex this context no longer holds H itself but the digest of its 32 bytes.
    ASSERT_EQ(krnlSendMessage(c.exchangeHashContext, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                              QUIL_ATTR_CTX_HASHVALUE),
              0);
    sha2HashBufferAtomic(expected, 32, c.exchangeHash, 32);
    EXPECT_EQ(memcmp(hashOfH, expected, 32), 0);
    // Both sides key their contexts; each one's writer is the other's reader.
    const int serverSession = create(QUIL_SESSION_SSH_SERVER);
    SessionInfo* clientRecord = sessionRecord(clientSession);
    SessionInfo* serverRecord = sessionRecord(serverSession);
    // No negotiation has run on these sessions, so the algorithms it would have chosen are set by
    // hand before the contexts are created.
    for (SessionInfo* record : {clientRecord, serverRecord}) {
      record->cipherAlgo = QUIL_ALGO_AES;
      record->integrityAlgo = QUIL_ALGO_HMAC_SHA1;
    }
    // 32 bytes selects AES-256, while the block size expected below stays 16.
    client.handshake.cipherKeySize = server.handshake.cipherKeySize = 32;
    ASSERT_EQ(initSecurityInfo(clientRecord, &client.handshake), 0);
    ASSERT_EQ(initSecurityInfo(serverRecord, &server.handshake), 0);
    EXPECT_EQ(clientRecord->cipherBlockSize, 16);
    EXPECT_EQ(clientRecord->macSize, 20);
    // 32 bytes are two whole AES blocks; the message works in place, so a copy is kept.
    std::string block(32, 'q'), copy = block;
    ASSERT_EQ(krnlSendMessage(clientRecord->writeCipherContext, internalMessage(MSG_CTX_ENCRYPT), block.data(), 32), 0);
    // Without this check, ciphers that did nothing would pass the round trip.
    EXPECT_NE(block, copy);
    // The text comes back only if the server's reader has the same key and IV as the client's
    // writer.
    ASSERT_EQ(krnlSendMessage(serverRecord->readCipherContext, internalMessage(MSG_CTX_DECRYPT), block.data(), 32), 0);
    EXPECT_EQ(block, copy);
    for (Side* side : {&client, &server}) destroyHandshakeInfo(&side->handshake);
    destroySecurityContextsSSH(clientRecord);
    destroySecurityContextsSSH(serverRecord);
    EXPECT_EQ(clientRecord->readCipherContext, -1);
  }
}

TEST_F(SshKeyexDH, PeerValueSizes) {
  Side side;
  makeSide(&side, "prefix");
  const int session = create(QUIL_SESSION_SSH);
  struct Case {
    const char* what;
    int length;
    int status;
    const char* text;
  };
  // The limit lies between 248 and 249 bytes for a 256-byte group. The message gives bits in
  // brackets: 256 * 8 = 2048 and 248 * 8 = 1984. At 100 bytes the value already fails while being
  // read, so the text has no sizes.
  const Case cases[] = {
      {"8 bytes short", 248, QUIL_ERROR_BADDATA,
       "Invalid DH phase 1 MPI size, expected 256 (2048), got 248 (1984)"},
      {"7 bytes short", 249, 0, ""},
      {"too short to read", 100, QUIL_ERROR_BADDATA, "Invalid DH phase 1 MPI"},
  };
  for (const Case& c : cases) {
    SSHHandshakeInfo& hs = side.handshake;
    // 0x35 has its top bit clear, so storeMpint adds no zero byte and the stored number is exactly
    // c.length bytes long.
    std::string value(static_cast<size_t>(c.length), '\x35');
    storeMpint(hs.serverKeyexValue, &hs.serverKeyexValueLength, value);
    storeMpint(hs.clientKeyexValue, &hs.clientKeyexValueLength, side.publicValue);
    // A completed exchange leaves its hash context used up, so each case starts with a new one.
    // The prefix is not hashed again because only the status and error text matter here.
    releaseContextSSH(&hs.exchangeHashContext);
    ASSERT_EQ(makeContext(QUIL_ALGO_SHA2, &hs.exchangeHashContext), 0);
    // The call runs as the client, which makes serverKeyexValue the peer value whose size is
    // checked.
    EXPECT_EQ(completeKeyex(sessionRecord(session), &hs, false), c.status) << c.what;
    EXPECT_EQ(errorText(session).rfind(c.text, 0), 0u) << c.what << ": " << errorText(session);
  }
  destroyHandshakeInfo(&side.handshake);
  // Destroying the handshake also resets its fields: -1 marks a context that is gone, and the
  // secret's length returns to zero.
  EXPECT_EQ(side.handshake.dhContext, -1);
  EXPECT_EQ(side.handshake.sharedSecretLength, 0);
}

}  // namespace
}  // namespace sesstest
