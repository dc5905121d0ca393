// TLS 1.0 application data from our client to openssl s_server -msg: with CBC and
// MAC-then-encrypt, "hello world\n" goes out as a record of one byte (32 bytes with MAC and
// padding) and a record with the rest, which s_server reads back as the whole line.
#include <gtest/gtest.h>

#include <string>

#include "tests/sessions/tls_hs_peers.h"

namespace tlstest {
namespace {

class TlsHelloSplitPeer : public TlsTest {};

TEST_F(TlsHelloSplitPeer, Tls10DataReachesOpensslAsOneByteThenTheRest) {
  if (!needOpenssl()) return;
  const std::string dir = pki().dir;
  const int port = sesstest::freePort();
  Peer server;
  server.start({kOpenssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-naccept",
                "1", "-cert", dir + "/leaf.pem", "-key", dir + "/leaf.key", "-tls1", "-cipher",
                "AES128-SHA:@SECLEVEL=0", "-no_etm", "-msg", "-rev"});
  ASSERT_TRUE(server.waitFor("ACCEPT")) << server.log();
  const int session = create(QUIL_SESSION_SSL);
  ASSERT_EQ(quilSetAttributeString(session, QUIL_ATTR_SESS_SERVER_NAME, "localhost", 9), 0);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_VERSION, 1), 0);
  const Bytes pin = pki().fingerprint("leaf", false);
  ASSERT_EQ(quilSetAttributeString(session, QUIL_ATTR_SESS_SERVER_FINGERPRINT, pin.data(), 20), 0);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), 0) << sessionError(session);
  int copied = 0;
  ASSERT_EQ(quilPushData(session, "hello world\n", 12, &copied), 0);
  ASSERT_EQ(quilFlushData(session), 0);
  // -rev answers the line reversed once it has all of it.
  std::string reply;
  char buffer[256];
  for (int i = 0; i < 100 && reply.find('\n') == std::string::npos; i++) {
    int got = 0;
    const int status = quilPopData(session, buffer, sizeof(buffer), &got);
    if (status != 0 && status != QUIL_ERROR_TIMEOUT) break;
    reply.append(buffer, static_cast<size_t>(got));
  }
  EXPECT_NE(reply.find("dlrow olleh"), std::string::npos) << reply;
  // What s_server saw of our data: two records of 32 bytes each, the first byte alone in the
  // first (1 + 20 bytes of MAC, padded), the other 11 bytes in the second.
  const std::string log = server.log();
  const size_t established = log.find("CONNECTION ESTABLISHED");
  ASSERT_NE(established, std::string::npos) << log;
  const std::string dataHeader = "<<< TLS 1.0, RecordHeader [length 0005]\n    17 03 01 00 20";
  const size_t first = log.find(dataHeader, established);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(dataHeader, first + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("<<< TLS 1.0, RecordHeader [length 0005]\n    17", log.find(dataHeader, first + 1) + 1),
            std::string::npos)
      << "no third record: " << log;
  (void)quilDestroySession(session);
  forget(session);
}

}  // namespace
}  // namespace tlstest
