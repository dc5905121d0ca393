// The HTTP keyset: certificates fetched from a web server with one GET each over the connection
// opened with the keyset, by name or URI query or from the bare URL. A fetched certificate must be
// the one asked for: plain HTTP lets anyone on the path answer.
#include <cstdint>
#include <cstring>

#include "certificates/certificates.h"
#include "devices/pkcs11_cert.h"
#include "encodings/asn1.h"
#include "keysets/keyset.h"
#include "streams/http.h"

namespace qv {
namespace {

// setAccessMethodHTTP installs three functions in the keyset's slots, and they share one network
// stream and one response buffer. The init function opens the stream in the kind's reserved
// storage and sets it up for GET requests. Each lookup then sends a request on it, reads the
// answer into keyData, builds a certificate object from it and checks that object before handing
// out its handle. The shutdown function closes the stream and frees the buffer, so init must have
// succeeded before a lookup runs.
constexpr int32_t kResponseBufferSize = 8192;
constexpr int32_t kMinUrl = 4;
constexpr int32_t kMaxUrl = 254;
constexpr int32_t kMaxQueryValue = 64;
constexpr int32_t kHttpPort = 80;

// The storage pointer is cast only for the HTTP kind, since a file keyset keeps a FileKeysetInfo
// there. Callers turn the null result into QUIL_ERROR_INTERNAL.
[[nodiscard]] OtherKeysetInfo* otherInfo(KeysetInfo* keysetInfo) noexcept {
  return keysetInfo->type == KEYSET_HTTP
             ? static_cast<OtherKeysetInfo*>(keysetInfo->keysetStorage)
             : nullptr;
}

// The network stream lives in the kind's reserved storage, aligned for its pointers.
[[nodiscard]] Stream* httpStream(OtherKeysetInfo* info) noexcept {
  // Aligning can skip up to alignof(Stream) - 1 bytes, so the reserved space has to hold those as
  // well as the stream.
  static_assert(sizeof(Stream) + alignof(Stream) <= sizeof(OtherKeysetInfo::reserved));
  auto address = reinterpret_cast<uintptr_t>(info->reserved);
  // Rounds up to the next aligned address: with an alignment of 8, 0x1003 becomes 0x100A and then
  // 0x1008. The result is the same on every call as long as the storage stays where it is.
  address = (address + alignof(Stream) - 1) & ~static_cast<uintptr_t>(alignof(Stream) - 1);
  return reinterpret_cast<Stream*>(address);
}

[[nodiscard]] int32_t initFunction(KeysetInfo* keysetInfo, const char* name, int32_t nameLength,
                                   int32_t options) noexcept {
  OtherKeysetInfo* info = otherInfo(keysetInfo);
  if (info == nullptr || name == nullptr || options != 0) return QUIL_ERROR_INTERNAL;
  if (nameLength < kMinUrl || nameLength > kMaxUrl) return QUIL_ERROR_INTERNAL;
  Stream* stream = httpStream(info);
  std::memset(stream, 0, sizeof(Stream));
  info->bufPos = 0;
  NetConnectInfo connectInfo;
  initNetConnectInfo(&connectInfo, keysetInfo->ownerHandle, -1, -1, NET_OPTION_HOSTNAME);
  connectInfo.name = name;
  connectInfo.nameLength = nameLength;
  connectInfo.port = kHttpPort;
  int32_t status = sNetConnect(stream, STREAM_PROTOCOL_HTTP, &connectInfo, &keysetInfo->errorInfo);
  // A failed connect returns at once; sNetDisconnect is called here only after sNetConnect has
  // succeeded.
  if (statusError(status)) return status;
  status = sioctlSet(stream, STREAM_IOCTL_HTTPREQTYPE, HTTP_REQTYPE_GET);
  // Once connected, waits for answers use the read time-out rather than the connect one.
  if (statusOK(status)) status = sioctlSet(stream, STREAM_IOCTL_USEREADTIMEOUT, TRUE_WORD);
  // The connection is closed when a setting is refused, and the caller gets the setting's error
  // rather than the result of the disconnect.
  if (statusError(status)) (void)sNetDisconnect(stream);
  return status;
}

[[nodiscard]] int32_t shutdownFunction(KeysetInfo* keysetInfo) noexcept {
  OtherKeysetInfo* info = otherInfo(keysetInfo);
  if (info == nullptr) return QUIL_ERROR_INTERNAL;
  // The disconnect status is held back until the buffer is freed, so a failing disconnect doesn't
  // leak it.
  const int32_t status = sNetDisconnect(httpStream(info));
  if (keysetInfo->keyData.get() != nullptr) safeBufferFree(keysetInfo->keyData.get());
  keysetInfo->keyData.set(nullptr);
  keysetInfo->keyDataSize = 0;
  info->bufPos = 0;
  return status;
}

// The fetched certificate must name what was asked for, case-blind over the whole length: the
// holder name for a name, the holder's alternative name for a URI.
[[nodiscard]] int32_t checkCertificate(int32_t certificate, int32_t keyIDtype, const void* keyID,
                                       int32_t keyIDlength, ErrorInfo* errorInfo) noexcept {
  // Whatever error matchID gives, the certificate's reference is dropped and the caller sees
  // QUIL_ERROR_INVALID, so the handle must not be used after a failure.
  if (statusOK(matchID(certificate, keyIDtype, keyID, keyIDlength))) return QUIL_OK;
  (void)krnlSendNotifier(certificate, internalMessage(MSG_DEC_REFCOUNT));
  retExt(QUIL_ERROR_INVALID, errorInfo,
         "Certificate fetched for ID type %s doesn't actually correspond to the given ID",
         keyIDtype == QUIL_KEYID_NAME ? "name" : "URI");
}

[[nodiscard]] int32_t fetchResponse(KeysetInfo* keysetInfo, Stream* stream,
                                    const HttpQueryInfo* query, int32_t* length) noexcept {
  HttpDataInfo httpData;
  // The request carries no buffer, only the query. A null query asks for the URL the connection
  // was opened with.
  int32_t status = initHttpInfo(&httpData, nullptr, 0, 0, query, nullptr);
  if (statusOK(status)) status = swrite(stream, &httpData, sizeof(HttpDataInfo));
  if (statusError(status)) {
    sNetGetErrorInfo(stream, &keysetInfo->errorInfo);
    return status;
  }
  status = initHttpInfo(&httpData, keysetInfo->keyData.get(), keysetInfo->keyDataSize, 0, nullptr,
                        nullptr);
  if (statusError(status)) return status;
  // Lets the layer replace the buffer when the response doesn't fit, so the starting 8192 bytes
  // are not a ceiling.
  httpData.bufferResize = true;
  status = sread(stream, &httpData, sizeof(HttpDataInfo));
  // This comes before the status check because the buffer may have been replaced even when the
  // read failed. keyData has to follow it, or the next lookup and the shutdown would work on an
  // outdated pointer.
  if (httpData.bufferResize && httpData.buffer != nullptr &&
      httpData.bufSize >= kResponseBufferSize) {
    // The layer may have moved the response into a larger buffer, which is kept.
    keysetInfo->keyData.set(httpData.buffer);
    keysetInfo->keyDataSize = httpData.bufSize;
  }
  if (statusError(status)) {
    sNetGetErrorInfo(stream, &keysetInfo->errorInfo);
    // Not found concerns one certificate and not the connection, so the error is cleared and the
    // stream can serve another lookup. Other errors are left on the stream.
    if (status == QUIL_ERROR_NOTFOUND) sClearError(stream);
    return status;
  }
  *length = httpData.bytesTransferred;
  return QUIL_OK;
}

[[nodiscard]] int32_t getItemFunction(KeysetInfo* keysetInfo, int32_t* objectHandle,
                                      int32_t itemType, int32_t keyIDtype, const void* keyID,
                                      int32_t keyIDlength, void* auxInfo, int32_t* auxInfoLength,
                                      int32_t flags) noexcept {
  OtherKeysetInfo* info = otherInfo(keysetInfo);
  if (info == nullptr || objectHandle == nullptr || itemType != KEYMGMT_ITEM_PUBLICKEY ||
      (keyIDtype != QUIL_KEYID_NAME && keyIDtype != QUIL_KEYID_URI) || keyID == nullptr ||
      keyIDlength < 2 || keyIDlength > 1023 || auxInfo != nullptr ||
      (auxInfoLength != nullptr && *auxInfoLength != 0) || flags < 0 ||
      flags >= KEYMGMT_FLAG_LIMIT) {
    return QUIL_ERROR_INTERNAL;
  }
  *objectHandle = -1;
  ErrorInfo* errorInfo = &keysetInfo->errorInfo;
  const auto* id = static_cast<const char*>(keyID);
  // The ID "[none]" stands for no ID at all: no query is sent, and there is nothing to compare the
  // certificate with afterwards.
  const bool isNone = keyIDlength == 6 && strFindStr(id, 6, "[none]", 6) == 0;
  // An ID of 65 to 1023 characters is reported as a bad argument before anything is sent, while
  // one outside 2 to 1023 has already failed as an internal error.
  if (!isNone && keyIDlength > kMaxQueryValue) return QUIL_ARGERROR_STR1;
  const HttpQueryInfo query{keyIDtype == QUIL_KEYID_URI ? "uri" : "name",
                            keyIDtype == QUIL_KEYID_URI ? 3 : 4,
                            id,
                            keyIDlength,
                            nullptr,
                            0};
  // Allocated at the first lookup and reused by later ones, at whatever size it has grown to.
  if (keysetInfo->keyData.get() == nullptr) {
    void* buffer = safeBufferAlloc(kResponseBufferSize);
    if (buffer == nullptr) return QUIL_ERROR_MEMORY;
    keysetInfo->keyData.set(buffer);
    keysetInfo->keyDataSize = kResponseBufferSize;
  }
  info->bufPos = 0;
  int32_t length = 0;
  int32_t status =
      fetchResponse(keysetInfo, httpStream(info), isNone ? nullptr : &query, &length);
  if (statusError(status)) return status;
  int32_t objectLength = 0;
  // The length comes from the encoded object itself, so if 1500 bytes arrive and the object takes
  // 1200, only those 1200 go to the certificate import.
  status = getLongObjectLength(keysetInfo->keyData.get(), length, &objectLength);
  if (statusError(status)) {
    retExt(status, errorInfo, "Data fetched from the server isn't a certificate");
  }
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, 0);
  createInfo.strArg1 = keysetInfo->keyData.get();
  createInfo.strArgLen1 = objectLength;
  status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                           &createInfo, OBJTYPE_CERTIFICATE);
  if (statusError(status)) return status;
  if (!isNone) {
    // The handle reaches the caller only after this check; on a mismatch *objectHandle is still
    // -1.
    status = checkCertificate(createInfo.objectHandle, keyIDtype, keyID, keyIDlength, errorInfo);
    if (statusError(status)) return status;
  }
  *objectHandle = createInfo.objectHandle;
  return QUIL_OK;
}

}  // namespace

int32_t setAccessMethodHTTP(KeysetInfo* keysetInfo) noexcept {
  if (keysetInfo == nullptr || keysetInfo->type != KEYSET_HTTP) return QUIL_ERROR_INTERNAL;
  keysetInfo->initFunction.set(initFunction);
  keysetInfo->shutdownFunction.set(shutdownFunction);
  keysetInfo->getItemFunction.set(getItemFunction);
  return QUIL_OK;
}

}  // namespace qv
