// Shared by the session tests: the library for one test with the test protocols installed, the
// session record behind a handle, object counts, free loopback ports and small socket helpers.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/kernel/kernel.h"
#include "core/kernel/kernel_internal.h"
#include "sessions/session.h"
#include "tests/sessions/session_test_protocols.h"

namespace sesstest {

inline int32_t liveObjects() {
  const qv::ObjectInfo* table = qv::getObjectTable();
  int32_t count = 0;
  for (int32_t i = 0; i < qv::MAX_NO_OBJECTS; i++) count += qv::isInUse(table[i]) ? 1 : 0;
  return count;
}

// The record behind a handle, for checks the attributes can't show.
inline qv::SessionInfo* sessionRecord(int session) {
  if (session < 2 || session >= qv::MAX_NO_OBJECTS) return nullptr;
  const qv::ObjectInfo& info = qv::getObjectTable()[session];
  if (!qv::isInUse(info) || info.type != qv::OBJTYPE_SESSION) return nullptr;
  return static_cast<qv::SessionInfo*>(qv::objectDataOf(info));
}

// A port nobody listens on right now, from 21..49151 (the access row's range).
inline int freePort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0; attempt < 200; attempt++) {
    const int port = 20000 + static_cast<int>((::getpid() * 7919 + attempt * 104729) % 29000);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      ::close(probe);
      return port;
    }
  }
  ::close(probe);
  return -1;
}

// A plain client: connects to 127.0.0.1:port within about five seconds, or -1.
inline int connectPlain(int port, int family = AF_INET) {
  for (int attempt = 0; attempt < 500; attempt++) {
    const int fd = ::socket(family, SOCK_STREAM, 0);
    int status = -1;
    if (family == AF_INET6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_loopback;
      address.sin6_port = htons(static_cast<uint16_t>(port));
      status = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(port));
      status = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    if (status == 0) return fd;
    ::close(fd);
    ::usleep(10000);
  }
  return -1;
}

// A listening socket on 127.0.0.1:port, or -1.
inline int listenPlain(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until end of file or the time-out (seconds); returns what arrived, and whether the end
// of file was seen.
inline std::string readUntilEof(int fd, int timeoutSeconds, bool* sawEof) {
  timeval timeout{timeoutSeconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string data;
  *sawEof = false;
  char buffer[4096];
  for (int i = 0; i < 10000; i++) {
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got == 0) {
      *sawEof = true;
      break;
    }
    if (got < 0) break;
    data.append(buffer, static_cast<size_t>(got));
  }
  return data;
}

inline int getInt(int object, int attribute, int* value) {
  return quilGetAttribute(object, attribute, value);
}

inline std::string getString(int object, int attribute, int* status = nullptr) {
  char buffer[1024];
  int length = 0;
  const int result = quilGetAttributeString(object, attribute, buffer, &length);
  if (status != nullptr) *status = result;
  return result == 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

inline int setString(int object, int attribute, const std::string& value) {
  return quilSetAttributeString(object, attribute, value.data(), static_cast<int>(value.size()));
}

// The attribute at fault and its type.
struct Locus {
  int locus = -1, type = -1;
  bool operator==(const Locus& other) const = default;
};
inline Locus errorLocus(int object) {
  Locus result;
  (void)quilGetAttribute(object, QUIL_ATTR_GEN_ERRORLOCUS, &result.locus);
  (void)quilGetAttribute(object, QUIL_ATTR_GEN_ERRORTYPE, &result.type);
  return result;
}
inline void PrintTo(const Locus& value, std::ostream* os) {
  *os << "{locus " << value.locus << ", type " << value.type << "}";
}

// The library for one test, the test protocols installed for every session type; every object
// made during the test must be gone at its end.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    installAll(Protocol::STREAM);
    for (const int type :
         {QUIL_SESSION_RTCS, QUIL_SESSION_RTCS_SERVER, QUIL_SESSION_OCSP, QUIL_SESSION_OCSP_SERVER,
          QUIL_SESSION_TSP, QUIL_SESSION_TSP_SERVER, QUIL_SESSION_CMP, QUIL_SESSION_CMP_SERVER,
          QUIL_SESSION_SCEP, QUIL_SESSION_SCEP_SERVER, QUIL_SESSION_CERTSTORE_SERVER}) {
      install(type, Protocol::REQRESP);
    }
    ASSERT_EQ(quilInit(), 0);
    baseline_ = liveObjects();
  }
  void TearDown() override {
    for (const int object : objects_) (void)quilDestroyObject(object);
    objects_.clear();
    EXPECT_EQ(liveObjects(), baseline_) << "objects left behind";
    EXPECT_EQ(quilEnd(), 0);
    reset();
  }
  // A session that the test's end destroys (unless the test destroys it and calls forget()).
  int create(int type) {
    int session = -1;
    EXPECT_EQ(quilCreateSession(&session, QUIL_UNUSED, type), 0) << "type " << type;
    if (session >= 0) objects_.push_back(session);
    return session;
  }
  void forget(int object) { std::erase(objects_, object); }
  int keep(int object) {
    objects_.push_back(object);
    return object;
  }

  int32_t baseline_ = 0;
  std::vector<int> objects_;
};

}  // namespace sesstest
