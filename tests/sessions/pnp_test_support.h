// The plug-and-play tests' fixture: our CMP server over the CA store fixture with one PKI user,
// serving one client connection in a thread of its own (one activation per transaction), an
// optional relay in front of it that ends the connection after a given answer, and client
// sessions that enrol into a key store.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "encodings/encodings.h"
#include "tests/sessions/cmp_server_support.h"
#include "tests/sessions/session_test_support.h"

namespace pnptest {

using checkspeer::Bytes;

// Forwards one HTTP connection between a client and a server, one request and one answer at a
// time; after answer number closeAfter it adds "Connection: close" and ends both sides, as a
// server that stops there would.
class ClosingRelay {
 public:
  ~ClosingRelay() { stop(); }
  // The relay's port, or -1.
  int start(int serverPort, int closeAfter) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    (void)::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    port_ = sesstest::freePort();
    address.sin_port = htons(static_cast<uint16_t>(port_));
    if (port_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 1) != 0) {
      return -1;
    }
    thread_ = std::thread([this, serverPort, closeAfter] { relay(serverPort, closeAfter); });
    return port_;
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ != -1) ::close(listener_);
    listener_ = -1;
  }
  int answers() const { return answers_; }

 private:
  // Reads one HTTP message (headers and a Content-Length body) within ten seconds.
  bool readMessage(int fd, std::string* message) {
    message->clear();
    size_t wanted = std::string::npos;
    char buffer[4096];
    for (int i = 0; i < 1000 && !stopping_; i++) {
      const size_t end = message->find("\r\n\r\n");
      if (end != std::string::npos && wanted == std::string::npos) {
        const std::string head = message->substr(0, end);
        std::string lower;
        for (const char c : head) lower += static_cast<char>(std::tolower(c));
        const size_t at = lower.find("content-length:");
        wanted = end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 15)));
      }
      if (wanted != std::string::npos && message->size() >= wanted) return true;
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 10) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return false;
      message->append(buffer, static_cast<size_t>(n));
    }
    return false;
  }
  // The answer's Connection header says close, as a server that stops here sends it.
  static void markClosing(std::string* message) {
    const size_t headEnd = message->find("\r\n\r\n");
    for (size_t line = message->find("\r\n"); line != std::string::npos && line < headEnd;
         line = message->find("\r\n", line + 2)) {
      if (strncasecmp(message->c_str() + line + 2, "Connection:", 11) == 0) {
        const size_t end = message->find("\r\n", line + 2);
        message->replace(line + 2, end - line - 2, "Connection: close");
        return;
      }
    }
    message->insert(message->find("\r\n") + 2, "Connection: close\r\n");
  }
  static void sendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  void relay(int serverPort, int closeAfter) {
    pollfd entry{listener_, POLLIN, 0};
    int client = -1;
    for (int i = 0; i < 3000 && !stopping_ && client == -1; i++) {
      if (::poll(&entry, 1, 10) > 0) client = ::accept(listener_, nullptr, nullptr);
    }
    if (client == -1) return;
    const int server = sesstest::connectPlain(serverPort);
    std::string message;
    while (server != -1 && readMessage(client, &message)) {
      sendAll(server, message);
      if (!readMessage(server, &message)) break;
      if (++answers_ == closeAfter) {
        markClosing(&message);
        sendAll(client, message);
        break;
      }
      sendAll(client, message);
    }
    if (server != -1) ::close(server);
    ::close(client);
  }

  int listener_ = -1, port_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> answers_{0};
  std::thread thread_;
};

class PnpFixture : public cmptest::CmpServer {
 protected:
  void SetUp() override {
    CmpServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(addUser());
  }
  void TearDown() override {
    (void)serverStatuses();
    closeKeysets();
    CmpServer::TearDown();
  }
  // One PKI user, named by its text-form ID and issue password as a user would type them.
  void addUser() {
    int user = -1;
    ASSERT_EQ(quilCreateCert(&user, QUIL_UNUSED, QUIL_CERTTYPE_PKIUSER), 0);
    certs_.push_back(user);
    cn_ = "Pnp User " + std::to_string(++users_);
    ASSERT_EQ(quilSetAttributeString(user, QUIL_ATTR_DN_COUNTRYNAME, "US", 2), 0);
    ASSERT_EQ(quilSetAttributeString(user, QUIL_ATTR_DN_ORGANIZATIONNAME, "Test", 4), 0);
    ASSERT_EQ(quilSetAttributeString(user, QUIL_ATTR_DN_COMMONNAME, cn_.data(),
                                     static_cast<int>(cn_.size())),
              0);
    ASSERT_EQ(quilCAAddItem(store_, user), 0) << errorText(store_);
    userID_ = text(user, QUIL_ATTR_CERT_PKIUSER_ID);
    password_ = text(user, QUIL_ATTR_CERT_PKIUSER_ISSUEPASSWORD);
    ASSERT_FALSE(userID_.empty());
    ASSERT_FALSE(password_.empty());
  }

  // The server on its own thread: one activation per transaction while the connection lasts.
  // beforeActivation(n) runs before activation n (from 1).
  struct Server {
    int port = 0, session = -1;
    std::vector<int> statuses;
    std::atomic<bool> done{false};
    std::thread thread;
  };
  bool startServer(std::function<void(int)> beforeActivation = nullptr) {
    server_.port = sesstest::freePort();
    server_.done = false;
    server_.statuses.clear();
    const int session = serverSession(server_.port);
    server_.session = session;
    server_.thread = std::thread([this, session, beforeActivation] {
      for (int n = 1; n <= 4; n++) {
        if (beforeActivation) beforeActivation(n);
        const int status = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
        server_.statuses.push_back(status);
        int open = 0;
        if (status != 0 ||
            quilGetAttribute(session, QUIL_ATTR_SESS_CONNECTIONACTIVE, &open) != 0 || open == 0) {
          break;
        }
      }
      server_.done = true;
    });
    return waitForListener(server_.port);
  }
  // Joins the server. One still waiting a few seconds after its client is done is let go: the
  // clients' connections close, and a connection that sends nothing ends a wait for a client.
  std::vector<int> serverStatuses() {
    if (!server_.thread.joinable()) return server_.statuses;
    for (int i = 0; i < 300 && !server_.done; i++) ::usleep(10000);
    if (!server_.done) {
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (*it == server_.session) {
          ++it;
          continue;
        }
        (void)quilDestroySession(*it);
        it = sessions_.erase(it);
      }
      const int poke = sesstest::connectPlain(server_.port);
      if (poke >= 0) ::close(poke);
    }
    server_.thread.join();
    return server_.statuses;
  }
  void resetServer() {
    (void)serverStatuses();
    server_.port = 0;
    server_.session = -1;
    server_.statuses.clear();
  }

  // A new keyset file, or the one there when reuse is asked for.
  int newKeyset(const std::string& name, bool reuse = false) {
    int keyset = -1;
    const bool create = !reuse || !std::filesystem::exists(path(name));
    EXPECT_EQ(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_FILE, path(name).c_str(),
                             create ? QUIL_KEYOPT_CREATE : QUIL_KEYOPT_NONE),
              0);
    keysets_.push_back(keyset);
    return keyset;
  }
  // A plug-and-play client for the store, to port (the server's by default).
  int pnpSession(int keyStore, int port = 0) {
    const int session = newSession(port != 0 ? port : server_.port);
    setString(session, QUIL_ATTR_SESS_USERNAME, userID_);
    setString(session, QUIL_ATTR_SESS_PASSWORD, password_);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVKEYSET, keyStore), 0);
    return session;
  }
  static int activate(int session) { return quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1); }
  // The client goes, and with it its hold on the key store.
  void dropSession(int session) {
    const auto found = std::find(sessions_.begin(), sessions_.end(), session);
    if (found == sessions_.end()) return;
    (void)quilDestroySession(session);
    sessions_.erase(found);
  }
  void closeKeysets() {
    for (int keyset : keysets_) (void)quilKeysetClose(keyset);
    keysets_.clear();
  }
  // The certificate stored with a key or on its own, as PEM in the test folder, or "".
  std::string savePem(int cert, const std::string& name) {
    const Bytes der = exportDer(cert);
    if (der.empty()) return "";
    checkspeer::writeFile(path(name + ".der"), der);
    cmptest::run(std::string(cmptest::kOpenssl) + " x509 -inform DER -in " + path(name + ".der") +
                 " -out " + path(name + ".pem"));
    return path(name + ".pem");
  }
  std::string opensslVerify(const std::string& pem) {
    int status = -1;
    const std::string output = cmptest::run(
        std::string(cmptest::kOpenssl) + " verify -CAfile " + ca_ + " " + pem, &status);
    return status == 0 ? "" : output;
  }

  std::string userID_, password_, cn_;
  std::vector<int> keysets_;
  int users_ = 0;
  Server server_;
};

}  // namespace pnptest
