// The checks around context actions, key generation, compare and check requests, data
// transfer, exports and trust requests.
#include <cstring>

#include "kernel_fixture.h"
#include "platform/platform.h"

namespace qv::kerneltest {
namespace {

using KernelDispatch = BareKernel;

constexpr int32_t ALL_CONV = 0xC0F;  // encrypt, decrypt and generate key for everyone

// Returns the kernel's own status when it refuses the request. A test object answers QUIL_OK to
// this message, so QUIL_OK here means the request got past every kernel check. The buffer's
// content doesn't matter, as the test object never touches it.
int32_t encrypt(int32_t handle, bool internal) {
  static uint8_t buffer[16];
  return krnlSendMessage(handle, internal ? internalMessage(MSG_CTX_ENCRYPT) : MSG_CTX_ENCRYPT,
                         buffer, sizeof(buffer));
}
// The kind of check travels in the message value and no data goes with it. As with encrypt(),
// QUIL_OK shows that the kernel let the request through to an object that agrees to anything.
int32_t check(int32_t handle, int32_t kind, bool internal = true) {
  return krnlSendMessage(handle, internal ? internalMessage(MSG_CHECK) : MSG_CHECK, nullptr, kind);
}

// Each step removes one obstacle at a time, so the status names the check that is still failing:
// first the missing key, then the used-up count, then the action permission.
TEST_F(KernelDispatch, ActionsNeedAKeyUsesLeftAndPermission) {
  TestObject* data = nullptr;
  const int32_t context =
      createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE, ALL_CONV, &data);
  // Without this the external encrypt below could be refused because the sender can't reach the
  // object, which would hide the missing-key status that the next line expects.
  ASSERT_EQ(makeExternal(context), QUIL_OK);
  EXPECT_EQ(encrypt(context, false), QUIL_ERROR_NOTINITED);
  ASSERT_EQ(makeHigh(context), QUIL_OK);
  // A count of one: the first encrypt spends it and succeeds, the second finds nothing left and
  // gets QUIL_ERROR_PERMISSION.
  int32_t uses = 1;
  ASSERT_EQ(krnlSendMessage(context, MSG_SET_ATTRIBUTE, &uses, QUIL_ATTR_PROP_USAGECOUNT), QUIL_OK);
  EXPECT_EQ(encrypt(context, false), QUIL_OK);
  // Taken after the successful encrypt. An unchanged count afterwards proves that the kernel
  // refused the second request before the object's message function ran.
  const int32_t seen = data->messageCount;
  EXPECT_EQ(encrypt(context, false), QUIL_ERROR_PERMISSION);
  EXPECT_EQ(data->messageCount, seen);

  // Encrypt is for internal senders only, key generation is for everyone, and decrypt is left out
  // on purpose. That gives two different refusals below: QUIL_ERROR_PERMISSION for an action the
  // sender may not use, QUIL_ERROR_NOTAVAIL for one with no permission at all.
  const int32_t internalOnly =
      createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE,
                       mkActionPerm(MSG_CTX_ENCRYPT, ACTION_PERM_INTERNAL) |
                           mkActionPerm(MSG_CTX_GEN_KEY, ACTION_PERM_ALL));
  // Reachable and keyed, so that the sender is the only difference between the refused encrypt and
  // the accepted one.
  ASSERT_EQ(makeExternal(internalOnly), QUIL_OK);
  ASSERT_EQ(makeHigh(internalOnly), QUIL_OK);
  EXPECT_EQ(encrypt(internalOnly, false), QUIL_ERROR_PERMISSION);
  EXPECT_EQ(encrypt(internalOnly, true), QUIL_OK);
  // No permission field at all: the algorithm can't do it.
  EXPECT_EQ(krnlSendMessage(internalOnly, internalMessage(MSG_CTX_DECRYPT), &uses, 4),
            QUIL_ERROR_NOTAVAIL);
  // A key is generated once.
  EXPECT_EQ(krnlSendNotifier(internalOnly, MSG_CTX_GEN_KEY), QUIL_ERROR_PERMISSION);
  // This context stays in the low state: makeHigh() isn't called. The test object does nothing on
  // MSG_CTX_GEN_KEY except count it, so the high state seen afterwards was set by the kernel once
  // the object had returned QUIL_OK.
  const int32_t fresh =
      createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE, ALL_CONV);
  EXPECT_EQ(krnlSendNotifier(fresh, internalMessage(MSG_CTX_GEN_KEY)), QUIL_OK);
  EXPECT_TRUE(isHighState(readEntry(fresh)));
}

// The objects differ from each other in as little as possible, so that each row of the table has
// one reason for its result.
TEST_F(KernelDispatch, ChecksByKindStateAndPermission) {
  const int32_t keyed =
      createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE, ALL_CONV);
  const int32_t empty =
      createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE, ALL_CONV);
  // Permissions are zero here, but the context is made high below. Its QUIL_ERROR_NOTAVAIL
  // therefore comes from the permissions and can't be mistaken for a missing key.
  const int32_t noPerms = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
  const int32_t hash = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_HASH);
  const int32_t keyset = createTestObject(OBJTYPE_KEYSET, SUBTYPE_KEYSET_FILE);
  ASSERT_EQ(makeHigh(keyed), QUIL_OK);
  ASSERT_EQ(makeHigh(noPerms), QUIL_OK);
  struct Case {
    int32_t handle, kind, expected;
  };
  // State errors come in pairs: a keyed context fails the check that wants no key with
  // QUIL_ERROR_INITED, and an empty one fails the check that wants a key with
  // QUIL_ERROR_NOTINITED. An object of a type or subtype the check doesn't apply to gives
  // QUIL_ARGERROR_OBJECT.
  const Case cases[] = {
      {keyed, MSG_CHECK_CONV, QUIL_OK},
      {keyed, MSG_CHECK_CONV_NOKEY, QUIL_ERROR_INITED},
      {empty, MSG_CHECK_CONV, QUIL_ERROR_NOTINITED},
      {empty, MSG_CHECK_CONV_NOKEY, QUIL_OK},
      {empty, MSG_CHECK_KEYGEN, QUIL_OK},
      {noPerms, MSG_CHECK_CONV, QUIL_ERROR_NOTAVAIL},
      {hash, MSG_CHECK_CONV, QUIL_ARGERROR_OBJECT},
      {keyed, MSG_CHECK_PKC, QUIL_ARGERROR_OBJECT},
      {keyset, MSG_CHECK_PKC_ENCRYPT_ANYSTATE, QUIL_OK},  // stores pass in either state
      {keyset, MSG_CHECK_PKC, QUIL_ARGERROR_OBJECT},
      {DEFAULT_USER_HANDLE, MSG_CHECK_PKC, QUIL_ARGERROR_OBJECT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(c.handle, c.kind), c.expected) << c.handle << " kind " << c.kind;
  }
  // An exhausted key fails every check.
  int32_t uses = 1;
  ASSERT_EQ(
      krnlSendMessage(keyed, internalMessage(MSG_SET_ATTRIBUTE), &uses, QUIL_ATTR_PROP_USAGECOUNT),
      QUIL_OK);
  // Spends the single use. The check that follows is the one from the table's first row, which
  // passed while the key had no limit set.
  ASSERT_EQ(encrypt(keyed, true), QUIL_OK);
  EXPECT_EQ(check(keyed, MSG_CHECK_CONV), QUIL_ARGERROR_OBJECT);
}

// The link runs from the key to the certificate and the checks are sent to the key only, so
// whatever the certificate sees was passed on by the kernel.
TEST_F(KernelDispatch, ACheckHoldsForTheCertificateAKeyCarries) {
  TestObject* certData = nullptr;
  const int32_t key = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_PKC, DEFAULT_USER_HANDLE, 0xFF);
  const int32_t certificate =
      createTestObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT, DEFAULT_USER_HANDLE, 0, &certData);
  ASSERT_EQ(linkDependent(key, certificate), QUIL_OK);
  ASSERT_EQ(makeHigh(key), QUIL_OK);
  // The certificate is unsigned: the key alone would pass, the pair doesn't.
  EXPECT_EQ(check(key, MSG_CHECK_PKC_SIGCHECK), QUIL_ERROR_NOTINITED);
  // The only change between the two signature checks, which pins the earlier refusal on the
  // certificate's state.
  ASSERT_EQ(makeHigh(certificate), QUIL_OK);
  const int32_t seen = certData->messageCount;
  EXPECT_EQ(check(key, MSG_CHECK_PKC_SIGCHECK), QUIL_OK);
  // Exactly one more message, and it is a check: the kernel asks the certificate once for each
  // check of the key.
  EXPECT_EQ(certData->messageCount, seen + 1);
  EXPECT_EQ(certData->lastMessage, MSG_CHECK);
}

// What a certificate's key usage allows in either state is the certificate's answer alone: its
// key context isn't one of the objects those checks apply to.
TEST_F(KernelDispatch, EitherStateChecksStayWithTheCertificate) {
  TestObject* keyData = nullptr;
  const int32_t key =
      createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_PKC, DEFAULT_USER_HANDLE, 0xFF, &keyData);
  const int32_t certificate = createTestObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT);
  // Linked the other way round from the test above: the certificate is now the object being asked
  // and the key is its dependent.
  ASSERT_EQ(linkDependent(certificate, key), QUIL_OK);
  ASSERT_EQ(makeHigh(key), QUIL_OK);
  ASSERT_EQ(makeHigh(certificate), QUIL_OK);
  // Taken after the setup, so that messages sent while linking and raising the objects don't
  // count.
  const int32_t seen = keyData->messageCount;
  for (const int32_t kind : {MSG_CHECK_PKC_SIGN_ANYSTATE, MSG_CHECK_CA_SIGN_ANYSTATE,
                             MSG_CHECK_CA_SIGCHECK_ANYSTATE, MSG_CHECK_PKC_KA_IMPORT_ANYSTATE}) {
    EXPECT_EQ(check(certificate, kind), QUIL_OK) << kind;
  }
  // Four checks passed and none reached the key. Looking only at the status wouldn't show this,
  // because the key would have agreed too.
  EXPECT_EQ(keyData->messageCount, seen);
  // The high-state checks still hold for both.
  EXPECT_EQ(check(certificate, MSG_CHECK_PKC_SIGCHECK), QUIL_OK);
  EXPECT_EQ(keyData->messageCount, seen + 1);
}

// Test objects answer QUIL_OK to MSG_COMPARE without looking at the value. Success here means that
// the kernel accepted the target and the length, not that anything matched.
TEST_F(KernelDispatch, ComparesNeedAHighTargetAndAFittingValue) {
  const int32_t hash = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_HASH);
  const int32_t certificate = createTestObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT);
  const int32_t other = createTestObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT);
  uint8_t value[64] = {};
  MessageData msgData{value, 20};
  EXPECT_EQ(krnlSendMessage(hash, internalMessage(MSG_COMPARE), &msgData, MSG_COMPARE_HASH),
            QUIL_ERROR_INTERNAL);  // no hash yet
  ASSERT_EQ(makeHigh(hash), QUIL_OK);
  ASSERT_EQ(makeHigh(certificate), QUIL_OK);
  struct Case {
    int32_t handle, kind, length, expected;
  };
  // Lengths are tried on both sides of each limit: a hash takes 16 to 64 bytes inclusive, so 15
  // and 65 fail, while a SHA-1 fingerprint must be exactly 20. The 65 is only a declared length,
  // one more than the array holds.
  const Case cases[] = {
      {hash, MSG_COMPARE_HASH, 16, QUIL_OK},
      {hash, MSG_COMPARE_HASH, 64, QUIL_OK},
      {hash, MSG_COMPARE_HASH, 15, QUIL_ERROR_INTERNAL},
      {hash, MSG_COMPARE_HASH, 65, QUIL_ERROR_INTERNAL},
      {certificate, MSG_COMPARE_FINGERPRINT_SHA1, 20, QUIL_OK},
      {certificate, MSG_COMPARE_FINGERPRINT_SHA1, 21, QUIL_ERROR_INTERNAL},
      {certificate, MSG_COMPARE_SUBJECT, 2, QUIL_OK},
  };
  for (const Case& c : cases) {
    msgData.length = c.length;
    EXPECT_EQ(krnlSendMessage(c.handle, internalMessage(MSG_COMPARE), &msgData, c.kind), c.expected)
        << c.kind << " of " << c.length;
  }
  // A certificate compared with another one that isn't signed yet.
  int32_t otherHandle = other;
  EXPECT_EQ(
      krnlSendMessage(certificate, internalMessage(MSG_COMPARE), &otherHandle, MSG_COMPARE_CERTOBJ),
      QUIL_ERROR_INTERNAL);
  // Nothing else changes before the repeat, so the kernel must look at the state of the
  // certificate named in the data as well as at the target's.
  ASSERT_EQ(makeHigh(other), QUIL_OK);
  EXPECT_EQ(
      krnlSendMessage(certificate, internalMessage(MSG_COMPARE), &otherHandle, MSG_COMPARE_CERTOBJ),
      QUIL_OK);
}

// Never written: the loader maps it read-only.
const uint8_t readOnlyBuffer[8192] = {1};

TEST_F(KernelDispatch, DataBuffersByDirection) {
  TestObject* data = nullptr;
  const int32_t envelope =
      createTestObject(OBJTYPE_ENVELOPE, SUBTYPE_ENV_ENV, DEFAULT_USER_HANDLE, 0, &data);
  uint8_t buffer[32] = {};
  struct Case {
    int32_t message;
    const void* data;
    int32_t length, expected;
  };
  // A push only reads the caller's buffer, so read-only memory will do; a pop has to write to it,
  // so the same memory is refused. Null with zero length is a flush for a push but an error for a
  // pop. The last row is not null, so a plain null test wouldn't catch it.
  const Case cases[] = {
      {MSG_ENV_PUSH_DATA, nullptr, 0, QUIL_OK},  // a flush
      {MSG_ENV_PUSH_DATA, nullptr, 5, QUIL_ARGERROR_NUM1},
      {MSG_ENV_PUSH_DATA, buffer, 0, QUIL_ARGERROR_NUM1},
      {MSG_ENV_PUSH_DATA, buffer, 32, QUIL_OK},
      {MSG_ENV_PUSH_DATA, readOnlyBuffer, 32, QUIL_OK},
      {MSG_ENV_POP_DATA, nullptr, 0, QUIL_ARGERROR_STR1},
      {MSG_ENV_POP_DATA, buffer, 32, QUIL_OK},
      {MSG_ENV_POP_DATA, readOnlyBuffer, 32, QUIL_ARGERROR_STR1},
      {MSG_ENV_POP_DATA, reinterpret_cast<const void*>(0x1000), 32, QUIL_ARGERROR_STR1},
  };
  for (const Case& c : cases) {
    const int32_t seen = data->messageCount;
    // The cast only satisfies MessageData's pointer type. The test object doesn't write to the
    // buffer for these messages.
    MessageData msgData{const_cast<void*>(c.data), c.length};
    EXPECT_EQ(krnlSendMessage(envelope, internalMessage(c.message), &msgData, 0), c.expected)
        << c.message << " " << c.length;
    // An accepted request reaches the envelope once, a refused one not at all. The count is read
    // again for each row, so the rows don't depend on each other.
    EXPECT_EQ(data->messageCount, seen + (c.expected == QUIL_OK ? 1 : 0));
  }
}

// Whether an export is allowed depends on the format, the sender, the subtype and the state
// together. The data stays null with zero length throughout, so it can't be what changes the
// result.
TEST_F(KernelDispatch, ExportsFollowTheirFormatRows) {
  const int32_t certificate = createTestObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT);
  const int32_t request = createTestObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_REVREQ);
  ASSERT_EQ(makeExternal(certificate), QUIL_OK);
  MessageData msgData{nullptr, 0};
  EXPECT_EQ(krnlSendMessage(certificate, MSG_CERT_EXPORT, &msgData, QUIL_CERTFORMAT_CERTIFICATE),
            QUIL_ERROR_PERMISSION);  // not signed yet
  ASSERT_EQ(makeHigh(certificate), QUIL_OK);
  EXPECT_EQ(krnlSendMessage(certificate, MSG_CERT_EXPORT, &msgData, QUIL_CERTFORMAT_CERTIFICATE),
            QUIL_OK);
  // The internal formats don't exist for applications; 11 has no row at all.
  EXPECT_EQ(krnlSendMessage(certificate, MSG_CERT_EXPORT, &msgData, 7), QUIL_ARGERROR_VALUE);
  EXPECT_EQ(krnlSendMessage(certificate, internalMessage(MSG_CERT_EXPORT), &msgData, 7), QUIL_OK);
  EXPECT_EQ(krnlSendMessage(certificate, internalMessage(MSG_CERT_EXPORT), &msgData, 11),
            QUIL_ERROR_INTERNAL);
  // The request was never made high, yet this format is exported: the signed state is not a
  // condition for every format.
  EXPECT_EQ(krnlSendMessage(request, internalMessage(MSG_CERT_EXPORT), &msgData, 10), QUIL_OK);
  EXPECT_EQ(krnlSendMessage(request, internalMessage(MSG_CERT_EXPORT), &msgData,
                            QUIL_CERTFORMAT_CERTIFICATE),
            QUIL_ARGERROR_VALUE);
}

TEST_F(KernelDispatch, TrustRequestsNameASignedCertificate) {
  // The user is the target of all these messages, so its own state is settled before the
  // certificates are varied.
  ASSERT_EQ(makeHigh(DEFAULT_USER_HANDLE), QUIL_OK);
  const int32_t certificate = createTestObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT);
  const int32_t chain = createTestObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERTCHAIN);
  const int32_t request = createTestObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_PKCS10REQ);
  ASSERT_EQ(makeHigh(chain), QUIL_OK);
  ASSERT_EQ(makeHigh(request), QUIL_OK);
  // Relies on the action values being consecutive. Each action gets three handles: a certificate
  // that isn't signed, a signed object of the wrong subtype, and a signed chain. Only the last
  // passes, so neither state nor subtype is enough alone.
  for (int32_t action = MSG_TRUSTMGMT_ADD; action <= MSG_TRUSTMGMT_GETISSUER; action++) {
    int32_t handle = certificate;
    EXPECT_EQ(
        krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_USER_TRUST_MGMT), &handle, action),
        QUIL_ARGERROR_NUM1)
        << action;
    handle = request;
    EXPECT_EQ(
        krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_USER_TRUST_MGMT), &handle, action),
        QUIL_ARGERROR_NUM1);
    handle = chain;
    EXPECT_EQ(
        krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_USER_TRUST_MGMT), &handle, action),
        QUIL_OK);
  }
  // The chain was accepted for every action in the loop, so the action value 5 is the only
  // possible reason for this refusal.
  int32_t handle = chain;
  EXPECT_EQ(krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_USER_TRUST_MGMT), &handle, 5),
            QUIL_ERROR_INTERNAL);
}

}  // namespace
}  // namespace qv::kerneltest
