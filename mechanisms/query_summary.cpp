// The summary quilQueryObject hands out: the record's kind and algorithms, and for a
// password-based KEK its PRF or hash, salt and iterations.
#include <cstring>

#include "mechanisms/mechanism.h"
#include "mechanisms/query_object.h"
#include "streams/stream.h"

namespace qv {

int32_t queryObjectSummary(const void* data, int32_t length, QueryObjectInfo* summary) noexcept {
  std::memset(summary, 0, sizeof(QueryObjectInfo));
  if (data == nullptr || length < 1 || length > MAX_BUFFER_SIZE) return QUIL_ERROR_INTERNAL;
  const uint8_t first = *static_cast<const uint8_t*>(data);
  QueryInfo info;
  Stream stream;
  sMemConnect(&stream, data, length);
  // CMS and the own format start with a SEQUENCE or the [3] of a password recipient; anything
  // else is taken as an OpenPGP packet.
  int32_t status = (first == 0x30 || first == 0xA3) ? queryAsn1Object(&stream, &info)
                                                     : queryPgpObject(&stream, &info);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  summary->objectType = info.objectType;
  summary->keyAlgo = info.keyAlgo;
  summary->keyMode = info.keyMode;
  if (info.objectType == QUIL_OBJECT_SIGNATURE) summary->hashAlgo = info.hashAlgo;
  if (info.objectType == QUIL_OBJECT_ENCRYPTED_KEY && info.saltLength > 0) {
    if (info.saltLength > static_cast<int32_t>(sizeof(summary->salt))) {
      std::memset(summary, 0, sizeof(QueryObjectInfo));
      return QUIL_ERROR_INTERNAL;
    }
    std::memcpy(summary->salt, info.salt, static_cast<size_t>(info.saltLength));
    summary->saltSize = info.saltLength;
    summary->iterations = info.keySetupIterations;
    if (info.keySetupAlgo != 0) summary->hashAlgo = info.keySetupAlgo;
  }
  return QUIL_OK;
}

// The public record's layout, field by field: nothing between them.
static_assert(offsetof(QueryObjectInfo, objectType) == 0 && offsetof(QueryObjectInfo, keyAlgo) == 4 &&
              offsetof(QueryObjectInfo, keyMode) == 8 && offsetof(QueryObjectInfo, hashAlgo) == 12 &&
              offsetof(QueryObjectInfo, salt) == 16 && offsetof(QueryObjectInfo, saltSize) == 80 &&
              offsetof(QueryObjectInfo, iterations) == 84 && sizeof(QueryObjectInfo) == 88);

}  // namespace qv
