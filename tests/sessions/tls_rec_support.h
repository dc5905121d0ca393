// The record tests' fixture: a TLS client opened over a socket pair with handshake stand-ins
// that succeed at once, whose record layer a test then keys or feeds.
#pragma once

#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/kernel/kernel.h"
#include "tests/sessions/tls_test_support.h"

namespace tlstest {

inline Bytes digest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr), 1);
  out.resize(length);
  return out;
}

// What a shell command printed on its standard output, and its exit status.
inline std::string runCommand(const std::string& command, int* status) {
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t got;
  while (pipe != nullptr && (got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    out.append(buffer, got);
  }
  *status = pipe != nullptr ? pclose(pipe) : -1;
  return out;
}

// A new internal hash context of the library's.
inline int32_t hashContext(int32_t algorithm) {
  qv::CreateObjectInfo create;
  qv::setMessageCreateObjectInfo(&create, algorithm);
  EXPECT_EQ(qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE,
                                qv::internalMessage(qv::MSG_DEV_CREATE_OBJECT), &create,
                                qv::OBJTYPE_CONTEXT),
            0);
  return create.objectHandle;
}

class TlsRecTest : public TlsTest {
 protected:
  void TearDown() override {
    closePair();
    TlsTest::TearDown();
  }
  // pair_[1] is the peer's end.
  qv::SessionInfo* openClient() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
    seams().installed = true;
    seams().initCrypt = [](qv::SessionInfo*, qv::SSLHandshakeInfo*) { return 0; };
    seams().begin = [](qv::SessionInfo*, qv::SSLHandshakeInfo*) { return 0; };
    seams().exchange = [](qv::SessionInfo*, qv::SSLHandshakeInfo*) { return 0; };
    seams().complete = [](qv::SessionInfo*, qv::SSLHandshakeInfo*, bool, bool) { return 0; };
    session_ = create(QUIL_SESSION_SSL);
    EXPECT_EQ(quilSetAttribute(session_, QUIL_ATTR_SESS_NETWORKSOCKET, pair_[0]), 0);
    EXPECT_EQ(quilSetAttribute(session_, QUIL_ATTR_SESS_ACTIVE, 1), 0);
    return sesstest::sessionRecord(session_);
  }
  // The session and its socket pair gone, for the next case.
  void release() {
    (void)quilDestroyObject(session_);
    forget(session_);
    closePair();
  }
  void closePair() {
    for (int& fd : pair_) {
      if (fd != -1) ::close(fd);
      fd = -1;
    }
  }
  static std::string text(const qv::SessionInfo* record) {
    return std::string(record->errorInfo.errorString, record->errorInfo.errorStringLength);
  }

  int pair_[2] = {-1, -1};
  int session_ = -1;
};

}  // namespace tlstest
