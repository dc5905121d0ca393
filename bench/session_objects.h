// Helpers the PKI benchmarks share: a key with its certificate attached, an attribute's text,
// and the wait for a server session's listener.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "core/kernel/kernel.h"
#include "quilvane.h"
#include "tests/contexts/rsa_key_text.h"

namespace benchpki {

// The key with its certificate attached, as a keyset read gives it.
inline bool attachCert(int key, const rsatest::Bytes& der) {
  qv::CreateObjectInfo info;
  qv::setMessageCreateObjectInfo(&info, QUIL_CERTTYPE_CERTIFICATE);
  info.intArg3 = 0x08;
  info.strArg1 = der.data();
  info.strArgLen1 = static_cast<int32_t>(der.size());
  if (qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE, qv::internalMessage(qv::MSG_DEV_CREATE_OBJECT_INDIRECT),
                          &info, qv::OBJTYPE_CERTIFICATE) != 0) {
    return false;
  }
  int32_t handle = info.objectHandle;
  const bool ok = qv::krnlSendMessage(key, qv::internalMessage(qv::MSG_SET_DEPENDENT), &handle,
                                      qv::SETDEP_OPTION_INCREF) == 0;
  (void)qv::krnlSendNotifier(handle, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
  return ok;
}

inline bool attachCert(int key, const std::string& file) {
  return attachCert(key, rsatest::readFile(file));
}

// Error texts from the database layer run long.
inline std::string attributeText(int object, int attribute) {
  char text[512] = {};
  int length = 0;
  if (quilGetAttributeString(object, attribute, text, &length) != 0) return "";
  return std::string(text, static_cast<size_t>(length));
}

// The server takes the first connection as its client, so no probe may connect: its listener
// shows in the socket table instead.
inline bool waitForListener(int port) {
  char wanted[48];
  std::snprintf(wanted, sizeof(wanted), ":%04X 00000000:0000 0A", port);
  for (int i = 0; i < 500; i++) {
    std::ifstream table("/proc/net/tcp");
    const std::string text((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
    if (text.find(wanted) != std::string::npos) return true;
    ::usleep(2000);
  }
  return false;
}

// A server session on the loopback port, with its store and signing key, not yet started.
inline int storeServerSession(int type, int port, int store, int key) {
  int server = -1;
  if (quilCreateSession(&server, QUIL_UNUSED, type) != 0) return -1;
  (void)quilSetAttributeString(server, QUIL_ATTR_SESS_SERVER_NAME, "127.0.0.1", 9);
  (void)quilSetAttribute(server, QUIL_ATTR_SESS_SERVER_PORT, port);
  (void)quilSetAttribute(server, QUIL_ATTR_OPT_NET_READTIMEOUT, 15);
  (void)quilSetAttribute(server, QUIL_ATTR_SESS_KEYSET, store);
  (void)quilSetAttribute(server, QUIL_ATTR_SESS_PRIVATEKEY, key);
  return server;
}

// A server whose client never connected waits on: a connection of our own ends it.
inline void releaseWaitingServer(int port) {
  (void)std::system(("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                     "' >/dev/null 2>&1").c_str());
}

}  // namespace benchpki
