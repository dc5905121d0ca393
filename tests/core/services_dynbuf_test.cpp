// The memory pool, dynamic buffers read from test objects, reading another object's error text,
// and the reliable time, under a started library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/errors/error_info.h"
#include "core/services/services.h"
#include "services_test_objects.h"

namespace qv {
namespace {

using servicestest::createServiceTestObject;
using servicestest::destroyServiceTestObject;

TEST(MemPool, EightByteRoundingAndHeapFallback) {
  alignas(8) unsigned char buffer[64];
  MemPoolInfo pool;
  ASSERT_EQ(initMemPool(&pool, buffer, 64), QUIL_OK);
  void* first = getMemPool(&pool, 10);
  void* second = getMemPool(&pool, 10);
  EXPECT_EQ(first, buffer);
  EXPECT_EQ(second, buffer + 16);
  EXPECT_EQ(pool.storagePos, 32);
  // 32 + 40 > 64: from the heap, with the pool unchanged.
  void* heapBlock = getMemPool(&pool, 44);
  ASSERT_NE(heapBlock, nullptr);
  EXPECT_TRUE(heapBlock < static_cast<void*>(buffer) ||
              heapBlock >= static_cast<void*>(buffer + 64));
  EXPECT_EQ(pool.storagePos, 32);
  std::memset(heapBlock, 0x11, 44);
  freeMemPool(&pool, heapBlock);
  freeMemPool(&pool, first);  // pool space: left alone
  // Exactly what is left.
  EXPECT_EQ(getMemPool(&pool, 32), buffer + 32);
  EXPECT_EQ(pool.storagePos, 64);
  void* overflow = getMemPool(&pool, 1);
  ASSERT_NE(overflow, nullptr);
  freeMemPool(&pool, overflow);

  EXPECT_EQ(getMemPool(&pool, 16381), nullptr);
  EXPECT_EQ(getMemPool(&pool, 0), nullptr);
  EXPECT_EQ(initMemPool(&pool, buffer, 63), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(initMemPool(&pool, buffer, 16384), QUIL_ERROR_INTERNAL);
  MemPoolInfo broken{buffer, 64, 65};
  EXPECT_EQ(getMemPool(&broken, 8), nullptr);
}

// A keyset-file object with a value of chosen size and an extended error text.
struct TestKeyset {  // fits the test object's 1024 bytes
  int32_t valueLength;
  int32_t errorLength;
  char errorText[600];
};

// Answers a string read with `length` bytes of `value` (nothing for a length of 0).
int32_t answerString(MessageData* msgData, const void* value, int32_t length) {
  int32_t copied = 0;
  const int32_t status = attributeCopyParams(msgData->data, msgData->length, &copied,
                                             length > 0 ? value : nullptr, length);
  msgData->length = copied;
  return status;
}

int32_t keysetFunction(void* objectInfo, int32_t message, void* messageData, int32_t value) {
  auto* keyset = static_cast<TestKeyset*>(objectInfo);
  if (message != MSG_GET_ATTRIBUTE_STRING) return QUIL_OK;
  auto* msgData = static_cast<MessageData*>(messageData);
  if (value == QUIL_IATTR_USERINFO) {
    static unsigned char pattern[2048];
    for (int i = 0; i < 2048; i++) pattern[i] = static_cast<unsigned char>(i * 7 + 1);
    return answerString(msgData, pattern, keyset->valueLength);
  }
  if (value == QUIL_ATTR_GEN_ERRORMESSAGE) {
    return answerString(msgData, keyset->errorText, keyset->errorLength);
  }
  return QUIL_ERROR_NOTAVAIL;
}

// Refuses the time, as a token without a clock does.
int32_t clocklessDeviceFunction(void*, int32_t message, void*, int32_t value) {
  return (message == MSG_GET_ATTRIBUTE_STRING && value == QUIL_IATTR_TIME) ? QUIL_ERROR_NOTAVAIL
                                                                           : QUIL_OK;
}

int32_t plainFunction(void*, int32_t, void*, int32_t) { return QUIL_OK; }

// A certificate that exports 1500 bytes of DER or 20 bytes of chain.
int32_t certificateFunction(void*, int32_t message, void* messageData, int32_t value) {
  if (message != MSG_CERT_EXPORT) return QUIL_OK;
  static unsigned char encoded[1500];
  for (int i = 0; i < 1500; i++) encoded[i] = static_cast<unsigned char>(i);
  return answerString(static_cast<MessageData*>(messageData), encoded,
                      value == QUIL_CERTFORMAT_CERTIFICATE ? 1500 : 20);
}

class ServicesWithLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quilInit(), QUIL_OK);
    void* data = nullptr;
    keysetHandle_ =
        createServiceTestObject(OBJTYPE_KEYSET, SUBTYPE_KEYSET_FILE, keysetFunction, &data);
    ASSERT_GE(keysetHandle_, 2);
    keyset_ = static_cast<TestKeyset*>(data);
  }
  void TearDown() override {
    destroyServiceTestObject(keysetHandle_);
    EXPECT_EQ(quilEnd(), QUIL_OK);
  }
  void setErrorText(const std::string& text) {
    std::memcpy(keyset_->errorText, text.data(), text.size());
    keyset_->errorLength = static_cast<int32_t>(text.size());
  }
  int32_t keysetHandle_ = -1;
  TestKeyset* keyset_ = nullptr;
};

TEST_F(ServicesWithLibrary, DynBufInlineAndHeap) {
  keyset_->valueLength = 1024;
  DynBuf inlineValue;
  ASSERT_EQ(dynCreate(&inlineValue, keysetHandle_, QUIL_IATTR_USERINFO), QUIL_OK);
  EXPECT_EQ(inlineValue.data, inlineValue.dataBuffer);
  EXPECT_EQ(inlineValue.length, 1024);
  EXPECT_EQ(static_cast<unsigned char*>(inlineValue.data)[1023],
            static_cast<unsigned char>(1023 * 7 + 1));
  dynDestroy(&inlineValue);
  EXPECT_EQ(inlineValue.data, nullptr);
  EXPECT_EQ(inlineValue.length, 0);
  for (const unsigned char byte : inlineValue.dataBuffer) ASSERT_EQ(byte, 0);  // wiped

  keyset_->valueLength = 1025;
  DynBuf heapValue;
  ASSERT_EQ(dynCreate(&heapValue, keysetHandle_, QUIL_IATTR_USERINFO), QUIL_OK);
  EXPECT_NE(heapValue.data, heapValue.dataBuffer);
  EXPECT_EQ(heapValue.length, 1025);
  EXPECT_EQ(static_cast<unsigned char*>(heapValue.data)[1024],
            static_cast<unsigned char>(1024 * 7 + 1));
  dynDestroy(&heapValue);
  EXPECT_EQ(heapValue.data, nullptr);
  dynDestroy(&heapValue);  // harmless twice

  // An option read through a context goes to its user: the 25-character description, inline.
  const int32_t context = createServiceTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, plainFunction);
  ASSERT_GE(context, 2);
  DynBuf option;
  ASSERT_EQ(dynCreate(&option, context, QUIL_ATTR_OPT_DESCRIPTION), QUIL_OK);
  EXPECT_EQ(option.data, option.dataBuffer);
  EXPECT_EQ(option.length, 25);
  dynDestroy(&option);
  destroyServiceTestObject(context);

  // The first read's failure is returned; bad arguments are refused before any message.
  keyset_->valueLength = 0;
  DynBuf empty;
  EXPECT_EQ(dynCreate(&empty, keysetHandle_, QUIL_IATTR_USERINFO), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(empty.length, 0);
  EXPECT_EQ(dynCreate(&empty, 1, QUIL_IATTR_USERINFO), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(dynCreate(&empty, keysetHandle_, 8074), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(dynCreateCert(&empty, keysetHandle_, 3), QUIL_ERROR_INTERNAL);
}

TEST_F(ServicesWithLibrary, DynCreateCert) {
  const int32_t certificate =
      createServiceTestObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT, certificateFunction);
  ASSERT_GE(certificate, 2);
  DynBuf der;
  // Exports are read in the high state only: a signed certificate's.
  int32_t unused = QUIL_UNUSED;
  ASSERT_EQ(krnlSendMessage(certificate, internalMessage(MSG_SET_ATTRIBUTE), &unused,
                            QUIL_IATTR_INITIALISED),
            QUIL_OK);
  ASSERT_EQ(dynCreateCert(&der, certificate, QUIL_CERTFORMAT_CERTIFICATE), QUIL_OK);
  EXPECT_NE(der.data, der.dataBuffer);
  EXPECT_EQ(der.length, 1500);
  EXPECT_EQ(static_cast<unsigned char*>(der.data)[1499], static_cast<unsigned char>(1499));
  dynDestroy(&der);
  DynBuf chain;
  ASSERT_EQ(dynCreateCert(&chain, certificate, QUIL_CERTFORMAT_CERTCHAIN), QUIL_OK);
  EXPECT_EQ(chain.data, chain.dataBuffer);
  EXPECT_EQ(chain.length, 20);
  dynDestroy(&chain);
  destroyServiceTestObject(certificate);
}

TEST_F(ServicesWithLibrary, ReadErrorInfoAndObjectText) {
  setErrorText("token said no");
  ErrorInfo info;
  ASSERT_EQ(readErrorInfo(&info, keysetHandle_), QUIL_OK);
  EXPECT_EQ(std::string(info.errorString, static_cast<size_t>(info.errorStringLength)),
            "token said no");
  EXPECT_EQ(retExtObjFn(QUIL_ERROR_READ, &info, keysetHandle_, "Read of %s failed", "key"),
            QUIL_ERROR_READ);
  EXPECT_STREQ(info.errorString, "Read of key failed. Additional information: token said no");
  // 512 characters can't be read back whole (the limit is 511): nothing is appended.
  setErrorText(std::string(512, 'e'));
  EXPECT_EQ(readErrorInfo(&info, keysetHandle_), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(info.errorStringLength, 0);
  EXPECT_EQ(retExtObjFn(QUIL_ERROR_READ, &info, keysetHandle_, "short"), QUIL_ERROR_READ);
  EXPECT_STREQ(info.errorString, "short");
  // No text at all.
  keyset_->errorLength = 0;
  EXPECT_NE(readErrorInfo(&info, keysetHandle_), QUIL_OK);
  EXPECT_EQ(info.errorStringLength, 0);
}

TEST_F(ServicesWithLibrary, ReliableTime) {
  const int64_t now = getTime();
  ASSERT_NE(now, 0);
  const int64_t systemTime = getReliableTime(SYSTEM_DEVICE_HANDLE);
  EXPECT_GE(systemTime, now);
  EXPECT_LE(systemTime, now + 60);
  // An object that has no device of its own.
  const int64_t keysetTime = getReliableTime(keysetHandle_);
  EXPECT_GE(keysetTime, now);
  EXPECT_LE(keysetTime, now + 60);
  // A device that can't answer: the system device's time instead.
  const int32_t device =
      createServiceTestObject(OBJTYPE_DEVICE, SUBTYPE_DEV_PKCS11, clocklessDeviceFunction);
  ASSERT_GE(device, 2);
  const int64_t deviceTime = getReliableTime(device);
  EXPECT_GE(deviceTime, now);
  EXPECT_LE(deviceTime, now + 60);
  destroyServiceTestObject(device);
  for (const int32_t bad : {-1, 1, 1024, 1000, device}) {
    EXPECT_EQ(getReliableTime(bad), 0) << bad;
  }
}

TEST_F(ServicesWithLibrary, AlgoAvailableAsksTheSystemDevice) {
  EXPECT_EQ(algoAvailable(QUIL_ALGO_AES), TRUE_WORD);
  EXPECT_EQ(algoAvailable(999), FALSE_WORD);
  EXPECT_EQ(algoAvailable(1001), FALSE_WORD);
}

}  // namespace
}  // namespace qv
