// Helpers the PKI benchmarks share: a key with its certificate attached, an attribute's text,
// and the wait for a server session's listener.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "core/kernel/kernel.h"
#include "tests/contexts/rsa_key_text.h"

namespace benchpki {

// The key with its certificate attached, as a keyset read gives it.
inline bool attachCert(int key, const std::string& file) {
  const rsatest::Bytes der = rsatest::readFile(file);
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

}  // namespace benchpki
