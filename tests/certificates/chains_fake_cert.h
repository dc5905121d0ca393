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
      return 0;
    case qv::MSG_CHANGE_NOTIFY:
      info.lockDepth += *static_cast<int32_t*>(data) != 0 ? 1 : -1;
      return 0;
    case qv::MSG_SET_ATTRIBUTE:
      return value == qv::QUIL_IATTR_INITIALISED ? 0 : QUIL_ERROR_NOTAVAIL;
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
inline int32_t makeFakeCert(const Bytes& encoding, bool selfSigned = false) {
  int32_t handle = -1;
  void* data = nullptr;
  if (qv::krnlCreateObject(&handle, &data, sizeof(FakeCertRecord), qv::OBJTYPE_CERTIFICATE,
                           qv::SUBTYPE_CERT_CERT, 0, qv::DEFAULT_USER_HANDLE, 0,
                           fakeCertMessage) != 0) {
    return -1;
  }
  auto* record = static_cast<FakeCertRecord*>(data);
  qv::CertificateInfo& info = record->info;
  info.type = QUIL_CERTTYPE_CERTIFICATE;
  info.flags.set(selfSigned ? qv::CERTFLAG_SELF_SIGNED : 0);
  info.version = 3;
  info.typeInfo.set(&record->certPart);
  record->certPart.chainPos = -1;
  info.encodedObject = static_cast<uint8_t*>(std::malloc(encoding.size()));
  std::memcpy(info.encodedObject, encoding.data(), encoding.size());
  info.encodedObjectLength = static_cast<int32_t>(encoding.size());
  info.keyContext = -1;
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
