// Two listeners sharing one pooled listening socket: a client wakes both, one takes it, and the
// other keeps waiting for the next client instead of failing and giving up the socket.
#include <unistd.h>

#include <initializer_list>

#include "tests/streams/net_fixture.h"

namespace qv::nettest {
namespace {

class TcpSharedListen : public NetTest {};

TEST_F(TcpSharedListen, TheListenerThatLosesTheClientWaitsForTheNext) {
  const int32_t port = nextFreePort();
  ServerThread first, second;
  first.start(port);
  second.start(port);
  usleep(200000);  // both are waiting on the shared socket
  const int clientA = plainConnect("127.0.0.1", port);
  ASSERT_GE(clientA, 0);
  usleep(200000);
  const int clientB = plainConnect("127.0.0.1", port);
  ASSERT_GE(clientB, 0);
  first.join();
  second.join();
  EXPECT_EQ(first.status.load(), QUIL_OK) << errorText(first.errorInfo);
  EXPECT_EQ(second.status.load(), QUIL_OK) << errorText(second.errorInfo);
  for (ServerThread* server : {&first, &second}) {
    if (server->status.load() == QUIL_OK) {
      EXPECT_EQ(sNetDisconnect(&server->stream), QUIL_OK);
    }
  }
  ::close(clientA);
  ::close(clientB);
}

}  // namespace
}  // namespace qv::nettest
