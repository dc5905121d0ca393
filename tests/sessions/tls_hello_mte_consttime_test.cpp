// The whole check of a decrypted MAC-then-encrypt record, padding and MAC, under valgrind's
// memcheck: with the record marked undefined, padding 0, padding 255, a bad padding byte and a
// bad MAC raise no memcheck error (no branch or address depends on the record, the HMAC
// context's part included) until the verdict is made public, and all four verdicts are right.
// TlsHelloMteConstTime.UnderMemcheck runs the inner test in a child under valgrind.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>
#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>

#include <cstdio>
#include <string>

#include "core/kernel/kernel.h"
#include "sessions/tls_record_crypt.h"
#include "tests/sessions/tls_memcheck.h"
#include "tests/sessions/tls_test_support.h"

namespace tlstest {
namespace {

using namespace qv;

// payload || HMAC-SHA1 under sequence number 0 || padding, as TLS 1.0 application data.
Bytes record(const Bytes& macKey, size_t payload, int padValue, bool badPad, bool badMac) {
  Bytes data(payload, 0x3C);
  const uint8_t header[13] = {0, 0, 0, 0, 0, 0, 0, 0, 23, 3, 1,
                              static_cast<uint8_t>(payload >> 8), static_cast<uint8_t>(payload)};
  Bytes macInput(header, header + 13);
  macInput.insert(macInput.end(), data.begin(), data.end());
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  HMAC(EVP_sha1(), macKey.data(), static_cast<int>(macKey.size()), macInput.data(),
       macInput.size(), mac, &macLength);
  data.insert(data.end(), mac, mac + macLength);
  data.insert(data.end(), static_cast<size_t>(padValue) + 1, static_cast<uint8_t>(padValue));
  if (badPad) data[data.size() - 3] ^= 1;
  if (badMac) data[payload + 4] ^= 0x80;
  return data;
}

class TlsHelloMteUnderMemcheck : public TlsTest {};

TEST_F(TlsHelloMteUnderMemcheck, NoFaultShowsBeforeTheVerdict) {
  if (!RUNNING_ON_VALGRIND) GTEST_SKIP() << "needs valgrind's memcheck (the outer test runs it)";
  const Bytes macKey(20, 0x6B);
  SessionInfo* session = sesstest::sessionRecord(create(QUIL_SESSION_SSL));
  ASSERT_NE(session, nullptr);
  CreateObjectInfo create;
  setMessageCreateObjectInfo(&create, QUIL_ALGO_HMAC_SHA1);
  ASSERT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT), &create,
                            OBJTYPE_CONTEXT),
            0);
  MessageData msgData;
  setMessageData(&msgData, const_cast<uint8_t*>(macKey.data()), 20);
  ASSERT_EQ(krnlSendMessage(create.objectHandle, internalMessage(MSG_SET_ATTRIBUTE_STRING),
                            &msgData, QUIL_ATTR_CTX_KEY),
            0);
  session->readMacContext = create.objectHandle;  // released with the session
  session->macSize = 20;
  session->cipherBlockSize = 16;
  session->version = 1;
  struct Case {
    const char* name;
    size_t payload;
    int padValue;
    bool badPad, badMac;
  };
  const Case cases[] = {{"padding 0", 11, 0, false, false},
                        {"padding 255", 12, 255, false, false},
                        {"a bad padding byte", 12, 255, true, false},
                        {"a bad MAC", 11, 0, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = record(macKey, c.payload, c.padValue, c.badPad, c.badMac);
    ASSERT_EQ(data.size() % 16, 0u);
    sslSessionInfo(session)->readSeqNo = 0;
    (void)VALGRIND_MAKE_MEM_UNDEFINED(data.data(), data.size());
    const long before = static_cast<long>(VALGRIND_COUNT_ERRORS);
    uint32_t good = 0;
    int32_t payload = 0;
    int32_t status = checkMacThenEncryptRecord(session, data.data(),
                                               static_cast<int32_t>(data.size()), 23, &payload,
                                               &good);
    const long after = static_cast<long>(VALGRIND_COUNT_ERRORS);
    (void)VALGRIND_MAKE_MEM_DEFINED(&good, sizeof(good));
    (void)VALGRIND_MAKE_MEM_DEFINED(&payload, sizeof(payload));
    (void)VALGRIND_MAKE_MEM_DEFINED(&status, sizeof(status));
    EXPECT_EQ(after, before);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(good != 0, !c.badPad && !c.badMac);
    if (good != 0) {
      EXPECT_EQ(payload, static_cast<int32_t>(c.payload));
    }
  }
}

TEST(TlsHelloMteConstTime, UnderMemcheck) {
  expectPassUnderMemcheck("TlsHelloMteUnderMemcheck.*", "[  PASSED  ] 1 test");
}

}  // namespace
}  // namespace tlstest
