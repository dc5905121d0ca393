// A stand-in certificate object for the chain code's own tests: a kernel object of the
// certificate type whose record holds an openssl-made encoding, and which answers only what the
// chain code asks of a member (its export, its SHA-1 fingerprint, its self-signed flag).
#pragma once

#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>

#include "tests/certificates/chains_lib_support.h"

namespace chainstest {

struct FakeCertRecord {
  qv::CertificateInfo info;
  qv::CertCertInfo certPart;
};

inline int32_t fakeCertMessage(void* objectInfoPtr, int32_t message, void* data,
                               int32_t value) noexcept {
  auto* record = static_cast<FakeCertRecord*>(objectInfoPtr);
  qv::CertificateInfo& info = record->info;
  switch (message) {
    case qv::MSG_DESTROY:
      std::free(info.encodedObject);
      info.encodedObject = nullptr;
      for (int32_t i = 0; i < record->certPart.chainEnd; i++) {
        (void)qv::krnlSendNotifier(record->certPart.chain[i],
                                   qv::internalMessage(qv::MSG_DEC_REFCOUNT));
      }
      if (info.keyContext != -1) {
        (void)qv::krnlSendNotifier(info.keyContext, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
      }
      return 0;
    case qv::MSG_CHANGE_NOTIFY:
      // The lock saves the cursor and its end puts it back, as a real certificate does.
      if (*static_cast<int32_t*>(data) != 0) {
        if (info.lockDepth++ == 0) info.savedChainPosition = record->certPart.chainPos;
      } else if (--info.lockDepth == 0) {
        record->certPart.chainPos = info.savedChainPosition;
      }
      return 0;
    case qv::MSG_SET_ATTRIBUTE: {
      if (value == qv::QUIL_IATTR_INITIALISED) return 0;
      if (value != QUIL_ATTR_CERT_CERTCURSOR) return QUIL_ERROR_NOTAVAIL;
      const int32_t move = *static_cast<int32_t*>(data);
      if (move == QUIL_CURSOR_FIRST) {
        record->certPart.chainPos = -1;
        return 0;
      }
      if (move != QUIL_CURSOR_NEXT || record->certPart.chainPos + 1 >= record->certPart.chainEnd) {
        return QUIL_ERROR_NOTFOUND;
      }
      record->certPart.chainPos++;
      return 0;
    }
    case qv::MSG_GET_ATTRIBUTE:
      if (value != QUIL_ATTR_CERT_SELFSIGNED) return QUIL_ERROR_NOTAVAIL;
      *static_cast<int32_t*>(data) = qv::certHasFlag(&info, qv::CERTFLAG_SELF_SIGNED) ? 1 : 0;
      return 0;
    case qv::MSG_GET_ATTRIBUTE_STRING: {
      if (value != QUIL_ATTR_CERT_FINGERPRINT_SHA1) return QUIL_ERROR_NOTAVAIL;
      auto* msg = static_cast<qv::MessageData*>(data);
      if (msg->data == nullptr || msg->length < 20) return QUIL_ERROR_OVERFLOW;
      SHA1(info.encodedObject, static_cast<size_t>(info.encodedObjectLength),
           static_cast<uint8_t*>(msg->data));
      msg->length = 20;
      return 0;
    }
    case qv::MSG_CERT_EXPORT: {
      if (value != QUIL_CERTFORMAT_CERTIFICATE) return QUIL_ERROR_NOTAVAIL;
      auto* msg = static_cast<qv::MessageData*>(data);
      if (msg->data != nullptr) {
        if (msg->length < info.encodedObjectLength) return QUIL_ERROR_OVERFLOW;
        std::memcpy(msg->data, info.encodedObject, static_cast<size_t>(info.encodedObjectLength));
      }
      msg->length = info.encodedObjectLength;
      return 0;
    }
    default:
      return QUIL_ERROR_NOTAVAIL;
  }
}

// An internal certificate object holding the encoding, in the high state as an imported one is.
// With members it is a chain of them (it takes a reference to each); keyContext, when given,
// becomes its key (the object takes the reference over).
inline int32_t makeFakeCert(const Bytes& encoding, bool selfSigned = false,
                            const std::vector<int32_t>& members = {}, int32_t keyContext = -1) {
  int32_t handle = -1;
  void* data = nullptr;
  const bool isChain = !members.empty();
  if (qv::krnlCreateObject(&handle, &data, sizeof(FakeCertRecord), qv::OBJTYPE_CERTIFICATE,
                           isChain ? qv::SUBTYPE_CERT_CERTCHAIN : qv::SUBTYPE_CERT_CERT, 0,
                           qv::DEFAULT_USER_HANDLE, 0, fakeCertMessage) != 0) {
    return -1;
  }
  auto* record = static_cast<FakeCertRecord*>(data);
  qv::CertificateInfo& info = record->info;
  info.type = isChain ? QUIL_CERTTYPE_CERTCHAIN : QUIL_CERTTYPE_CERTIFICATE;
  for (int32_t member : members) {
    (void)qv::krnlSendNotifier(member, qv::internalMessage(qv::MSG_INC_REFCOUNT));
    record->certPart.chain[record->certPart.chainEnd++] = member;
  }
  info.flags.set(selfSigned ? qv::CERTFLAG_SELF_SIGNED : 0);
  info.version = 3;
  info.typeInfo.set(&record->certPart);
  record->certPart.chainPos = -1;
  info.encodedObject = static_cast<uint8_t*>(std::malloc(encoding.size()));
  std::memcpy(info.encodedObject, encoding.data(), encoding.size());
  info.encodedObjectLength = static_cast<int32_t>(encoding.size());
  info.keyContext = keyContext;
  info.objectHandle = handle;
  info.ownerHandle = qv::DEFAULT_USER_HANDLE;
  int32_t zero = 0, unused = QUIL_UNUSED;
  if (qv::krnlSendMessage(handle, qv::internalMessage(qv::MSG_SET_ATTRIBUTE), &zero,
                          qv::QUIL_IATTR_STATUS) != 0 ||
      qv::krnlSendMessage(handle, qv::internalMessage(qv::MSG_SET_ATTRIBUTE), &unused,
                          qv::QUIL_IATTR_INITIALISED) != 0) {
    destroy(handle);
    return -1;
  }
  return handle;
}

// A chain record (not an object) over the given member handles, for the writers.
struct ChainRecord {
  qv::CertificateInfo info{};
  qv::CertCertInfo certPart{};
  Bytes own;
  ChainRecord(const Bytes& leaf, const std::vector<int32_t>& members, bool collection = false)
      : own(leaf) {
    info.type = QUIL_CERTTYPE_CERTCHAIN;
    info.flags.set(collection ? qv::CERTFLAG_CERT_SET : 0);
    info.typeInfo.set(&certPart);
    if (!collection) {
      info.encodedObject = own.data();
      info.encodedObjectLength = static_cast<int32_t>(own.size());
    }
    certPart.chainPos = -1;
    for (int32_t member : members) certPart.chain[certPart.chainEnd++] = member;
  }
};

}  // namespace chainstest
