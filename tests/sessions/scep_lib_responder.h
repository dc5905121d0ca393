// A test responder for the enrolment client, built from the library's own signing helpers on a
// plain socket: it answers GetCACaps and GetCACert, opens the client's PKI operation (POSTed, or
// for the IIS GET form taken from the query) and answers with a CertRep signed by its CA: the
// certificate, "pending" first when asked, or one naming a foreign nonce or transaction ID.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "encodings/encodings.h"
#include "envelopes/env_helpers.h"
#include "sessions/scep_server_internal.h"
#include "tests/sessions/session_peers.h"

namespace sceptest {

// Acts as the enrolment server for one test on a background thread. start() binds a loopback port
// and launches serve(), which handles connections one after another and sends each request either
// to a fixed reply or to answer(). answer() checks the signature, decrypts the content and keeps
// the certificate request, and certRep() turns that into a signed reply. The records read by the
// test are guarded by mutex_, while request_ and pended_ are used by the server thread without a
// lock, so call release() only after stop(). Errors on the server side are kept for failure() and
// not thrown.
class Responder {
 public:
  using Bytes = std::vector<uint8_t>;
  struct Options {
    // The key handles are borrowed: this class uses them but doesn't release them, so they must
    // outlive the server thread.
    int caKey = -1;       // signs the CertReps, with its certificate
    int issuerKey = -1;   // signs the certificates, when not caKey
    int decryptKey = -1;  // opens the requests: the CA's key or an RA's
    Bytes caAnswer;       // the GetCACert answer
    std::string caps = "POSTPKIOperation\nSHA-256\nAES\n";
    bool isChain = false;    // caAnswer holds a CA and an RA certificate
    bool iis = false;        // claims to be IIS, so the client uses the GET form
    bool pendFirst = false;  // the first PKCSReq is answered "pending"
    // These replace one value in a reply that is otherwise complete and correctly signed, so the
    // client can only notice by comparing it with what it sent.
    bool foreignNonce = false, foreignTransID = false;
  };
  explicit Responder(const Options& options) : options_(options) {}
  // The thread has to be joined first, because it may still be using the request that release()
  // drops.
  ~Responder() {
    stop();
    release();
  }

  bool start() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is free when it is picked but could be taken before the bind, so start() can still
    // return false. The socket then stays open until stop() closes it.
    port_ = sesstest::freePort();
    address.sin_port = htons(static_cast<uint16_t>(port_));
    if (listenFd_ < 0 || port_ <= 0 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listenFd_, 4) != 0) {
      return false;
    }
    // The socket is already listening when the thread starts, so a client may connect as soon as
    // start() returns.
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  // Joins before closing, so the descriptor isn't closed while the thread polls it. It can be
  // called again: the thread is then no longer joinable and the descriptor is -1.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
  }
  int port() const { return port_; }

  // What the client sent, for the tests to look at.
  std::vector<int> messageTypes() {
    // The accessors return copies made under the lock, so a test can look at them while the server
    // is still running.
    std::lock_guard<std::mutex> lock(mutex_);
    return messageTypes_;
  }
  std::vector<std::string> requestLines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requestLines_;
  }
  Bytes lastContent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastContent_;
  }
  std::string failure() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }

 private:
  // Waits up to 100 ms at a time, so that stop() is heard.
  bool waitReadable(int fd) {
    // 200 waits of 100 ms give up after about 20 seconds, so a client that never comes can't hang
    // the test for good.
    for (int i = 0; i < 200 && !stopping_; i++) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 100) > 0) return true;
    }
    return false;
  }
  void serve() {
    // At most four connections are taken, one at a time. A second client waits in the listen queue
    // until the first connection is closed.
    for (int connections = 0; connections < 4 && waitReadable(listenFd_); connections++) {
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      serveConnection(fd);
      ::close(fd);
    }
  }
  // One request: its first line and body; false when the client went.
  bool readRequest(int fd, std::string* line, Bytes* body) {
    std::string head;
    char ch = 0;
    // Reading one byte at a time stops exactly after the blank line, so no body byte is swallowed.
    // The limit is generous because the GET form carries the whole message in its first line.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 300000) {
      if (!waitReadable(fd) || ::read(fd, &ch, 1) != 1) return false;
      head += ch;
    }
    *line = head.substr(0, head.find("\r\n"));
    size_t contentLength = 0;
    const size_t at = head.find("Content-Length: ");
    // 16 is the length of "Content-Length: ". std::stoul stops at the carriage return after the
    // digits, and without the header the body is taken as empty.
    if (at != std::string::npos) contentLength = std::stoul(head.substr(at + 16));
    body->assign(contentLength, 0);
    // A read may return only part of the body, so the loop continues from the bytes already
    // received.
    for (size_t got = 0; got < contentLength;) {
      if (!waitReadable(fd)) return false;
      const ssize_t n = ::read(fd, body->data() + got, contentLength - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  void reply(int fd, const Bytes& body, const std::string& type) {
    // The connection stays open after a reply, so the client needs the length to know where the
    // body ends.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (options_.iis) head += "Server: Microsoft-IIS/10.0\r\n";
    head += "\r\n";
    // The body is copied by range, since DER can contain zero bytes that would cut a C string
    // short.
    std::string all = head + std::string(body.begin(), body.end());
    (void)!::write(fd, all.data(), all.size());
  }
  void serveConnection(int fd) {
    // One connection can carry up to eight requests, such as the capabilities, the CA certificate
    // and then the operation. It ends earlier when the client closes it.
    for (int requests = 0; requests < 8; requests++) {
      std::string line;
      Bytes body;
      if (!readRequest(fd, &line, &body)) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requestLines_.push_back(line);
      }
      if (line.find("GetCACaps") != std::string::npos) {
        reply(fd, Bytes(options_.caps.begin(), options_.caps.end()), "text/plain");
      } else if (line.find("GetCACert") != std::string::npos) {
        reply(fd, options_.caAnswer,
              options_.isChain ? "application/x-x509-ca-ra-cert" : "application/x-x509-ca-cert");
      } else {
        // rfind() from position 0 tests whether the line starts with "GET ". Such a request has no
        // body, so the message comes from the query.
        if (line.rfind("GET ", 0) == 0) body = fromQuery(line);
        reply(fd, answer(body), "application/x-pki-message");
      }
    }
  }
  // The message of the GET form: unescaped, then base64-decoded.
  static Bytes fromQuery(const std::string& line) {
    const size_t at = line.find("message=");
    if (at == std::string::npos) return {};
    // Takes the text from after "message=" (8 characters) to the last space, which precedes the
    // HTTP version. A line ending in "message=QUI%3D HTTP/1.1" gives "QUI%3D".
    const std::string escaped = line.substr(at + 8, line.rfind(' ') - at - 8);
    std::string text;
    for (size_t i = 0; i < escaped.size(); i++) {
      // "%3D" becomes "=", so "QUI%3D" turns into "QUI=". Adding 2 skips the digits and the loop
      // skips the percent sign. A plain "+" is kept as it is because it is a base64 character.
      if (escaped[i] == '%' && i + 2 < escaped.size()) {
        text += static_cast<char>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        text += escaped[i];
      }
    }
    // Decoded base64 is never longer than its text, so the text's size is enough.
    Bytes out(text.size());
    int32_t length = 0;
    if (qv::base64decode(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                         static_cast<int32_t>(text.size()), qv::BASE64_FORMAT_NONE) != 0) {
      return {};
    }
    out.resize(static_cast<size_t>(length));
    return out;
  }
  void fail(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first failure is kept, as later ones are often just its consequences.
    if (failure_.empty()) failure_ = text;
  }
  static int32_t setText(int32_t object, int32_t attribute, const void* data, int32_t length) {
    qv::MessageData msgData;
    qv::setMessageData(&msgData, const_cast<void*>(data), length);
    return qv::krnlSendMessage(object, qv::internalMessage(qv::MSG_SET_ATTRIBUTE_STRING), &msgData,
                               attribute);
  }
  // Opens the request and builds the CertRep; an empty answer when the request didn't open.
  Bytes answer(const Bytes& message) {
    Bytes buffer(message);
    // Every later step works in this one buffer, each result overwriting the last: the signed
    // content, the decrypted request, the certificate and finally the reply. The extra 16384 bytes
    // leave room for the results that are larger than the request.
    buffer.resize(message.size() + 16384);
    const int32_t size = static_cast<int32_t>(buffer.size());
    qv::ErrorInfo errorInfo;
    qv::clearErrorString(&errorInfo);
    int32_t length = 0, sigResult = 0, signer = -1, attributes = -1;
    if (message.empty() ||
        qv::envelopeSigCheck(buffer.data(), static_cast<int32_t>(message.size()), buffer.data(),
                             size, &length, QUIL_UNUSED, &sigResult, &signer, &attributes,
                             &errorInfo) != 0 ||
        sigResult != 0 || attributes == -1) {
      fail("the request's signed data didn't open");
      return {};
    }
    uint8_t transID[64], nonce[64];
    // The lengths and the type start at 0 because the reads below ignore their status; a missing
    // attribute then gives an empty value.
    int32_t transIDlength = 0, nonceLength = 0, messageType = 0;
    (void)qv::scepGetString(attributes, QUIL_ATTR_CMS_SCEP_TRANSACTIONID, transID, 64,
                            &transIDlength);
    (void)qv::scepGetString(attributes, QUIL_ATTR_CMS_SCEP_SENDERNONCE, nonce, 64, &nonceLength);
    (void)qv::getScepStatusValue(attributes, QUIL_ATTR_CMS_SCEP_MESSAGETYPE, &messageType);
    qv::releaseScepHandle(&attributes);
    // length goes in as the size of the signed content and comes out as the size of the decrypted
    // data.
    if (qv::envelopeUnwrap(buffer.data(), length, buffer.data(), size, &length, options_.decryptKey,
                           nullptr, 0, &errorInfo) != 0) {
      fail("the request's enveloped data didn't open");
      qv::releaseScepHandle(&signer);
      return {};
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messageTypes_.push_back(messageType);
      lastContent_.assign(buffer.begin(), buffer.begin() + length);
    }
    // Type 19 is the message that carries a certificate request. Other types leave request_ alone,
    // so a later poll is answered with the certificate for the request kept here.
    if (messageType == 19) {
      qv::releaseScepHandle(&request_);
      qv::CreateObjectInfo createInfo;
      qv::setMessageCreateObjectInfo(&createInfo, QUIL_CERTTYPE_PKCS10_REQUEST);
      createInfo.strArg1 = buffer.data();
      createInfo.strArgLen1 = length;
      if (qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE,
                              qv::internalMessage(qv::MSG_DEV_CREATE_OBJECT_INDIRECT), &createInfo,
                              qv::OBJTYPE_CERTIFICATE) == 0) {
        request_ = createInfo.objectHandle;
      }
    }
    // With pendFirst set, the first type 19 message gets "pending" and sets pended_. Whatever
    // follows, a poll or another request, is answered with a certificate.
    const bool pending = options_.pendFirst && messageType == 19 && !pended_;
    pended_ = pended_ || pending;
    Bytes out = certRep(pending, signer, transID, transIDlength, nonce, nonceLength, &buffer);
    qv::releaseScepHandle(&signer);
    return out;
  }
  // signer is the certificate that signed the client's message. The reply is encrypted for it, so
  // the client can open it with the key it signed with.
  Bytes certRep(bool pending, int32_t signer, const uint8_t* transID, int32_t transIDlength,
                const uint8_t* nonce, int32_t nonceLength, Bytes* buffer) {
    const int32_t size = static_cast<int32_t>(buffer->size());
    qv::ErrorInfo errorInfo;
    qv::clearErrorString(&errorInfo);
    int32_t length = 0;
    int32_t status = 0;
    // A pending reply has no content to build, so it goes straight to the attributes.
    if (!pending) {
      // The certificate for the request kept from the PKCSReq.
      qv::CreateObjectInfo createInfo;
      qv::setMessageCreateObjectInfo(&createInfo, QUIL_CERTTYPE_CERTIFICATE);
      status = qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE,
                                   qv::internalMessage(qv::MSG_DEV_CREATE_OBJECT), &createInfo,
                                   qv::OBJTYPE_CERTIFICATE);
      int32_t cert = status == 0 ? createInfo.objectHandle : -1;
      int32_t request = request_;
      // Each step runs only if the one before it succeeded, so the first error survives to the
      // check at the end and the certificate is released on either path.
      if (status == 0) {
        // The certificate takes its details from the request, which has to happen before it is
        // signed.
        status = qv::krnlSendMessage(cert, qv::internalMessage(qv::MSG_SET_ATTRIBUTE), &request,
                                     QUIL_ATTR_CERT_CERTREQUEST);
      }
      if (status == 0) {
        status =
            qv::krnlSendMessage(cert, qv::internalMessage(qv::MSG_CERT_SIGN), nullptr,
                                options_.issuerKey != -1 ? options_.issuerKey : options_.caKey);
      }
      qv::MessageData msgData;
      qv::setMessageData(&msgData, buffer->data(), size);
      if (status == 0) {
        status = qv::krnlSendMessage(cert, qv::internalMessage(qv::MSG_CERT_EXPORT), &msgData,
                                     QUIL_CERTFORMAT_CERTCHAIN);
      }
      qv::releaseScepHandle(&cert);
      if (status == 0) {
        status = qv::envelopeWrap(buffer->data(), msgData.length, buffer->data(), size, &length,
                                  QUIL_FORMAT_CMS, 0, signer, nullptr, 0, &errorInfo);
      }
      if (status != 0) {
        fail("the certificate couldn't be issued");
        return {};
      }
    }
    int32_t attributes = -1;
    qv::CreateObjectInfo createInfo;
    qv::setMessageCreateObjectInfo(&createInfo, QUIL_CERTTYPE_CMS_ATTRIBUTES);
    status = qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE,
                                 qv::internalMessage(qv::MSG_DEV_CREATE_OBJECT), &createInfo,
                                 qv::OBJTYPE_CERTIFICATE);
    if (status == 0) attributes = createInfo.objectHandle;
    // 16 bytes long like the client's own nonce, so the comparison fails on the value and not on
    // the length.
    const uint8_t foreign[16] = {0x5A, 0x5A, 0x5A};
    if (status == 0) {
      status = options_.foreignTransID
                   ? setText(attributes, QUIL_ATTR_CMS_SCEP_TRANSACTIONID, "someone-else", 12)
                   : setText(attributes, QUIL_ATTR_CMS_SCEP_TRANSACTIONID, transID, transIDlength);
    }
    if (status == 0) status = setText(attributes, QUIL_ATTR_CMS_SCEP_MESSAGETYPE, "3", 1);
    if (status == 0) {
      // "3" reports pending and "0" reports success. The message type "3" set above is the CertRep
      // type and is the same for both.
      status = setText(attributes, QUIL_ATTR_CMS_SCEP_PKISTATUS, pending ? "3" : "0", 1);
    }
    if (status == 0) {
      status = options_.foreignNonce
                   ? setText(attributes, QUIL_ATTR_CMS_SCEP_RECIPIENTNONCE, foreign, 16)
                   : setText(attributes, QUIL_ATTR_CMS_SCEP_RECIPIENTNONCE, nonce, nonceLength);
    }
    if (status == 0) {
      // A pending reply is signed over no content at all: its meaning lies entirely in the signed
      // attributes.
      status = pending ? qv::envelopeSign(nullptr, 0, buffer->data(), size, &length, 0,
                                          options_.caKey, attributes, &errorInfo)
                       : qv::envelopeSign(buffer->data(), length, buffer->data(), size, &length, 0,
                                          options_.caKey, attributes, &errorInfo);
    }
    qv::releaseScepHandle(&attributes);
    if (status != 0) {
      fail("the CertRep couldn't be signed");
      return {};
    }
    return Bytes(buffer->begin(), buffer->begin() + length);
  }

  Options options_;
  int listenFd_ = -1, port_ = 0;
  // Atomic because the test thread sets it in stop() while the server thread reads it between
  // waits.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> messageTypes_;
  std::vector<std::string> requestLines_;
  Bytes lastContent_;
  std::string failure_;
  int32_t request_ = -1;
  bool pended_ = false;

 public:
  // The kept request goes before the library ends.
  void release() { qv::releaseScepHandle(&request_); }
};

}  // namespace sceptest
