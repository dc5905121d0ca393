// Fuzz target: a protected TLS record through the record reader's checks, checkPacketHeader over
// its header (with the explicit IV) and unwrapPacketSSL over its body, on a session keyed with
// fixed keys. Byte 0 picks the mode: bit 0 encrypt-then-MAC, bit 1 TLS 1.2 with explicit IVs
// (else TLS 1.0, chained), bit 2 3DES (else AES-128), always HMAC-SHA1; the rest is the record.
// Nothing may read past the record, every status is public and never internal, and the session
// leaves nothing behind. In the ordinary test build it replays its seeds (tls_rec_unwrap_corpus/:
// a "hello" record in each mode, made by an independent implementation), each of which must
// give "hello".
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/kernel/kernel.h"
#include "sessions/tls.h"
#include "tests/public_status.h"
#include "tests/sessions/session_test_support.h"
#include "tests/sessions/tls_fuzz_seeds.h"
#ifdef QV_LIBFUZZER
#include "tests/sessions/session_test_protocols.cpp"
#endif

namespace {

using namespace qv;

std::vector<uint8_t> pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> out(length);
  for (size_t i = 0; i < length; i++) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

int32_t keyedContext(int32_t algorithm, const std::vector<uint8_t>& key, size_t ivSize) {
  CreateObjectInfo create;
  setMessageCreateObjectInfo(&create, algorithm);
  if (krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT), &create,
                      OBJTYPE_CONTEXT) != 0) {
    return -1;
  }
  MessageData msgData;
  setMessageData(&msgData, const_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
  int32_t status = krnlSendMessage(create.objectHandle, internalMessage(MSG_SET_ATTRIBUTE_STRING),
                                   &msgData, QUIL_ATTR_CTX_KEY);
  if (status == 0 && ivSize > 0) {
    std::vector<uint8_t> iv = pattern(ivSize, 0x99);
    setMessageData(&msgData, iv.data(), static_cast<int32_t>(ivSize));
    status = krnlSendMessage(create.objectHandle, internalMessage(MSG_SET_ATTRIBUTE_STRING),
                             &msgData, QUIL_ATTR_CTX_IV);
  }
  return create.objectHandle;
}

int checkOne(const uint8_t* data, size_t size, std::string* payload = nullptr) {
  // The reader hands the header check a whole fixed header, never less.
  if (size < 1 + TLS_HEADER_SIZE) return 0;
  const int initStatus = quilInit();
  if (initStatus != 0 && initStatus != QUIL_ERROR_INITED) return 1;
  const int before = sesstest::liveObjects();
  int session = -1;
  if (quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_SSL) != 0) return 2;
  SessionInfo* record = sesstest::sessionRecord(session);
  SSLSessionInfo* sslInfo = sslSessionInfo(record);
  if (sslInfo == nullptr) return 2;
  const int mode = data[0];
  const bool des = (mode & 4) != 0;
  const size_t block = des ? 8 : 16;
  const int32_t cipher = des ? QUIL_ALGO_3DES : QUIL_ALGO_AES;
  record->readCipherContext = keyedContext(cipher, pattern(des ? 24 : 16, 0x11), block);
  record->readMacContext = keyedContext(QUIL_ALGO_HMAC_SHA1, pattern(20, 0x55), 0);
  record->cipherBlockSize = static_cast<int32_t>(block);
  record->macSize = 20;
  record->version = (mode & 2) != 0 ? 3 : 1;
  sslInfo->ivSize = (mode & 2) != 0 ? static_cast<int32_t>(block) : 0;
  setSessionFlag(record, SESSION_FLAG_SECUREREAD);
  if ((mode & 1) != 0) setTlsFlag(record, TLS_PFLAG_ENCTHENMAC);

  int result = 0;
  // The record in a buffer of its own size, so that a read past it is caught.
  const size_t headerSize = TLS_HEADER_SIZE + static_cast<size_t>(sslInfo->ivSize);
  const size_t recordSize = size - 1;
  std::vector<uint8_t> header(data + 1, data + 1 + std::min(recordSize, headerSize));
  Stream stream;
  sMemConnect(&stream, header.data(), static_cast<int32_t>(header.size()));
  int32_t length = 0;
  int32_t status = checkPacketHeader(record, &stream, &length, TLS_MSG_APPLICATION_DATA, 0, 16896);
  (void)sMemDisconnect(&stream);
  if (!isPublicStatus(status) || status == QUIL_ERROR_INTERNAL) result = 3;
  if (status == 0 && recordSize >= headerSize &&
      static_cast<size_t>(length) <= recordSize - headerSize) {
    std::vector<uint8_t> body(data + 1 + headerSize, data + 1 + headerSize + length);
    int32_t payloadLength = -1;
    status = unwrapPacketSSL(record, body.data(), length, &payloadLength,
                             TLS_MSG_APPLICATION_DATA);
    if (!isPublicStatus(status) || status == QUIL_ERROR_INTERNAL) result = 4;
    if (status == 0 && (payloadLength < 0 || payloadLength > length)) result = 5;
    if (status == 0 && payload != nullptr) {
      payload->assign(reinterpret_cast<const char*>(body.data()),
                      static_cast<size_t>(payloadLength));
    }
    if (status != 0 && payload != nullptr) *payload = "status " + std::to_string(status);
  }
  if (quilDestroyObject(session) != 0) result = 6;
  if (sesstest::liveObjects() != before) result = 7;
  return result;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (checkOne(data, size) > 2) std::abort();
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(TlsRecUnwrapFuzz, ReplaysSeedCorpus) {
  int seeds = 0;
  for (auto& [name, bytes] : sesstest::readSeeds("tls_rec_unwrap_corpus")) {
    SCOPED_TRACE(name);
    std::string payload;
    EXPECT_EQ(checkOne(bytes.data(), bytes.size(), &payload), 0);
    EXPECT_EQ(payload, "hello");
    // The same record with its last byte spoilt is refused, in public.
    bytes.back() ^= 0x01;
    EXPECT_EQ(checkOne(bytes.data(), bytes.size(), &payload), 0);
    EXPECT_NE(payload, "hello");
    seeds++;
  }
  EXPECT_EQ(seeds, 8);
  (void)quilEnd();
}
#endif
