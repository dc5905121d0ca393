// Mechanism, key-management and CA-management records against their rule tables.
#include <cstring>

#include "devices/devices.h"
#include "kernel_fixture.h"

namespace qv::kerneltest {
namespace {

using KernelMechanisms = BareKernel;

// Fills the four lowest two-bit action fields. One test wraps with publicKey and the other signs
// with it, so the grant has to cover both uses.
constexpr int32_t ALL_PKC = 0xFF;

// With internal set, the message goes out in the form the library uses; without it, in the form an
// application's call has. The default is internal, so a case about what applications may do must
// pass false.
int32_t send(int32_t handle, int32_t message, void* data, int32_t value, bool internal = true) {
  return krnlSendMessage(handle, internal ? internalMessage(message) : message, data, value);
}

// The system device stands in for the device every mechanism reaches.
class MechanismObjects : public BareKernel {
 protected:
  void SetUp() override {
    // The base set-up comes first because the objects below are created in the kernel it prepares.
    BareKernel::SetUp();
    session = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE, 0xC0F);
    // Created exactly like session, so that the presence of a key is the one difference between
    // them. A case that passes with one and fails with the other is therefore about the key and
    // not about type or permissions.
    emptySession = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE, 0xC0F);
    publicKey = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_PKC, DEFAULT_USER_HANDLE, ALL_PKC);
    hash = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_HASH, DEFAULT_USER_HANDLE, 0x300);
    secret = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_GENERIC, DEFAULT_USER_HANDLE, 0xC00);
    // emptySession is left out because imports and derivations need a target without a key. A
    // failed ASSERT in SetUp keeps the test body from running, so the tests can rely on the other
    // four being in the high state.
    for (int32_t handle : {session, publicKey, hash, secret}) ASSERT_EQ(makeHigh(handle), QUIL_OK);
  }
  // These hold -1, which the kernel doesn't accept as a handle, until SetUp has filled them.
  int32_t session = -1, emptySession = -1, publicKey = -1, hash = -1, secret = -1;
  // Backs the pointer and length pairs of the wrap cases. The largest length they claim is 1041
  // bytes, so a check that probes the whole range stays inside the array.
  uint8_t buffer[4352] = {};
};

// The status tells which part of the record broke its rule. QUIL_ARGERROR_NUM1 points at the
// context holding the key, QUIL_ARGERROR_NUM2 at the one that wraps it, and QUIL_ERROR_INTERNAL
// covers bad buffers, fields that should be unused and mechanisms without a row for that message.
TEST_F(MechanismObjects, WrapRulesByField) {
  struct Case {
    const char* what;
    int32_t message, mechanism;
    // In order: the wrapped data and its length, the raw key data and its length, the key's
    // context, the wrapping context and the auxiliary context, followed by one more field that
    // stays QUIL_UNUSED here.
    MechanismWrapInfo info;
    int32_t expected;
  };
  uint8_t* b = buffer;
  // On an export a null buffer of length 0 asks for the size and passes, whereas a real buffer
  // needs at least 126 bytes: 126 is accepted and 125 is not. A CMS import can't use that query,
  // since it has to be given data to unwrap. Export needs a key in the key context and import
  // needs that context empty, so the same 128 bytes pass with emptySession and fail with session.
  // Raw wrapping swaps the context for key data of at most 256 bytes. The self-test mechanism
  // takes no contexts at all and exists for export alone.
  const Case cases[] = {
      {"length query",
       MSG_DEV_EXPORT,
       MECHANISM_ENC_PKCS1,
       {nullptr, 0, nullptr, 0, session, publicKey, QUIL_UNUSED, QUIL_UNUSED},
       QUIL_OK},
      {"126 bytes",
       MSG_DEV_EXPORT,
       MECHANISM_ENC_PKCS1,
       {b, 126, nullptr, 0, session, publicKey, QUIL_UNUSED, QUIL_UNUSED},
       QUIL_OK},
      {"125 bytes",
       MSG_DEV_EXPORT,
       MECHANISM_ENC_PKCS1,
       {b, 125, nullptr, 0, session, publicKey, QUIL_UNUSED, QUIL_UNUSED},
       QUIL_ERROR_INTERNAL},
      {"1041 bytes",
       MSG_DEV_EXPORT,
       MECHANISM_ENC_PKCS1,
       {b, 1041, nullptr, 0, session, publicKey, QUIL_UNUSED, QUIL_UNUSED},
       QUIL_ERROR_INTERNAL},
      {"100 bytes",
       MSG_DEV_EXPORT,
       MECHANISM_ENC_PKCS1,
       {b, 100, nullptr, 0, session, publicKey, QUIL_UNUSED, QUIL_UNUSED},
       QUIL_ERROR_INTERNAL},
      {"key without a key",
       MSG_DEV_EXPORT,
       MECHANISM_ENC_PKCS1,
       {nullptr, 0, nullptr, 0, emptySession, publicKey, QUIL_UNUSED, QUIL_UNUSED},
       QUIL_ARGERROR_NUM1},
      {"wrap key of the wrong kind",
       MSG_DEV_EXPORT,
       MECHANISM_ENC_PKCS1,
       {nullptr, 0, nullptr, 0, session, hash, QUIL_UNUSED, QUIL_UNUSED},
       QUIL_ARGERROR_NUM2},
      {"key data where none goes",
       MSG_DEV_EXPORT,
       MECHANISM_ENC_PKCS1,
       {nullptr, 0, b, 16, session, publicKey, QUIL_UNUSED, QUIL_UNUSED},
       QUIL_ERROR_INTERNAL},
      {"aux context given",
       MSG_DEV_EXPORT,
       MECHANISM_ENC_PKCS1,
       {nullptr, 0, nullptr, 0, session, publicKey, hash, QUIL_UNUSED},
       QUIL_ERROR_INTERNAL},
      {"raw key data 8..256",
       MSG_DEV_EXPORT,
       MECHANISM_ENC_PKCS1_RAW,
       {nullptr, 0, b, 256, QUIL_UNUSED, publicKey, QUIL_UNUSED, QUIL_UNUSED},
       QUIL_OK},
      {"raw key data 257",
       MSG_DEV_EXPORT,
       MECHANISM_ENC_PKCS1_RAW,
       {nullptr, 0, b, 257, QUIL_UNUSED, publicKey, QUIL_UNUSED, QUIL_UNUSED},
       QUIL_ERROR_INTERNAL},
      {"no row for 9",
       MSG_DEV_EXPORT,
       9,
       {nullptr, 0, nullptr, 0, session, publicKey, QUIL_UNUSED, QUIL_UNUSED},
       QUIL_ERROR_INTERNAL},
      {"import into a keyed context",
       MSG_DEV_IMPORT,
       MECHANISM_ENC_PKCS1,
       {b, 128, nullptr, 0, session, publicKey, QUIL_UNUSED, QUIL_UNUSED},
       QUIL_ARGERROR_NUM1},
      {"import into an empty one",
       MSG_DEV_IMPORT,
       MECHANISM_ENC_PKCS1,
       {b, 128, nullptr, 0, emptySession, publicKey, QUIL_UNUSED, QUIL_UNUSED},
       QUIL_OK},
      {"CMS import needs its data",
       MSG_DEV_IMPORT,
       MECHANISM_ENC_CMS,
       {nullptr, 0, nullptr, 0, emptySession, session, QUIL_UNUSED, QUIL_UNUSED},
       QUIL_ERROR_INTERNAL},
      {"PKCS #8 wrap has no row",
       MSG_DEV_IMPORT,
       MECHANISM_PRIVATEKEYWRAP_PKCS8,
       {b, 128, nullptr, 0, publicKey, session, QUIL_UNUSED, QUIL_UNUSED},
       QUIL_ERROR_INTERNAL},
      {"self-test inside",
       MSG_DEV_EXPORT,
       MECHANISM_SELFTEST_ENC,
       {nullptr, 0, nullptr, 0, QUIL_UNUSED, QUIL_UNUSED, QUIL_UNUSED, QUIL_UNUSED},
       QUIL_OK},
      {"self-test with a key",
       MSG_DEV_EXPORT,
       MECHANISM_SELFTEST_ENC,
       {nullptr, 0, nullptr, 0, session, QUIL_UNUSED, QUIL_UNUSED, QUIL_UNUSED},
       QUIL_ERROR_INTERNAL},
      {"self-test on import",
       MSG_DEV_IMPORT,
       MECHANISM_SELFTEST_ENC,
       {nullptr, 0, nullptr, 0, QUIL_UNUSED, QUIL_UNUSED, QUIL_UNUSED, QUIL_UNUSED},
       QUIL_ERROR_INTERNAL},
  };
  for (const Case& c : cases) {
    // The table is const while the message takes a plain pointer to its data, so the record is
    // copied. The copy also keeps a send from altering the table.
    MechanismWrapInfo info = c.info;
    EXPECT_EQ(send(SYSTEM_DEVICE_HANDLE, c.message, &info, c.mechanism), c.expected) << c.what;
  }
}

TEST_F(MechanismObjects, SignAndDeriveRules) {
  // A signature of null and length 0 is a size query, which signing accepts. The check below sends
  // the very same record, so the message alone turns the result into a refusal.
  MechanismSignInfo sign{nullptr, 0, hash, QUIL_UNUSED, publicKey};
  EXPECT_EQ(send(SYSTEM_DEVICE_HANDLE, MSG_DEV_SIGN, &sign, MECHANISM_SIG_PKCS1), QUIL_OK);
  EXPECT_EQ(send(SYSTEM_DEVICE_HANDLE, MSG_DEV_SIG_CHECK, &sign, MECHANISM_SIG_PKCS1),
            QUIL_ERROR_INTERNAL);  // a check needs its signature
  // session is keyed but is no hash context, so the refusal concerns its kind and is reported
  // against the first context.
  sign.hashContext = session;
  EXPECT_EQ(send(SYSTEM_DEVICE_HANDLE, MSG_DEV_SIGN, &sign, MECHANISM_SIG_PKCS1),
            QUIL_ARGERROR_NUM1);
  // This mechanism takes two hash contexts. Both are filled with a proper hash, which leaves
  // session, a conventional context where a signing key belongs, as the part that is refused.
  sign = {nullptr, 0, hash, hash, session};
  EXPECT_EQ(send(SYSTEM_DEVICE_HANDLE, MSG_DEV_SIGN, &sign, MECHANISM_SIG_SSL), QUIL_ARGERROR_NUM2);
  MechanismSignInfo selfTest{nullptr, 0, QUIL_UNUSED, QUIL_UNUSED, QUIL_UNUSED};
  EXPECT_EQ(send(SYSTEM_DEVICE_HANDLE, MSG_DEV_SIGN, &selfTest, MECHANISM_SELFTEST_SIGN), QUIL_OK);
  // Applications can't run self-tests, on any device.
  const int32_t token = createTestObject(OBJTYPE_DEVICE, SUBTYPE_DEV_PKCS11);
  // Without this step the external message below would fail with QUIL_ARGERROR_OBJECT, because an
  // application can't reach an internal object, and the self-test rule would never be consulted.
  ASSERT_EQ(makeExternal(token), QUIL_OK);
  // The internal send passes on the same token with the same record, so the next refusal depends
  // on nothing but the message's form.
  EXPECT_EQ(send(token, MSG_DEV_SIGN, &selfTest, MECHANISM_SELFTEST_SIGN, true), QUIL_OK);
  EXPECT_EQ(send(token, MSG_DEV_SIGN, &selfTest, MECHANISM_SELFTEST_SIGN, false),
            QUIL_ERROR_INTERNAL);

  // PBKDF2 at each bound and one past it.
  uint8_t out[256], in[1024], salt[512];
  // The fields follow the order in which they enter the derive record, ending with the status the
  // kernel should give.
  struct Case {
    int32_t outLength, inLength, hashAlgo, saltLength, iterations, expected;
  };
  // The rows bracket the limits. Iterations run from 1 to 50000, hash algorithm numbers from 301
  // to 304, and the input needs at least 1 byte. Output may be 256 bytes but not 257. A salt of 3
  // bytes is too short, while 8 and 512 are accepted. The fifth row takes the output, input and
  // salt at the full size of their arrays in one record, so it also shows that the large values
  // are allowed together.
  const Case cases[] = {
      {32, 16, 301, 8, 1, QUIL_OK},
      {32, 16, 301, 8, 50000, QUIL_OK},
      {32, 16, 301, 8, 50001, QUIL_ERROR_INTERNAL},
      {32, 16, 301, 8, 0, QUIL_ERROR_INTERNAL},
      {256, 1024, 304, 512, 1, QUIL_OK},
      {257, 16, 301, 8, 1, QUIL_ERROR_INTERNAL},
      {32, 1, 301, 8, 1, QUIL_OK},
      {32, 0, 301, 8, 1, QUIL_ERROR_INTERNAL},
      {32, 16, 300, 8, 1, QUIL_ERROR_INTERNAL},
      {32, 16, 305, 8, 1, QUIL_ERROR_INTERNAL},
      {32, 16, 301, 3, 1, QUIL_ERROR_INTERNAL},
  };
  for (const Case& c : cases) {
    MechanismDeriveInfo derive{out, c.outLength, in,           c.inLength,  c.hashAlgo,
                               0,   salt,        c.saltLength, c.iterations};
    // The rows have no description, so the five numbers are printed to identify the one that
    // failed.
    EXPECT_EQ(send(SYSTEM_DEVICE_HANDLE, MSG_DEV_DERIVE, &derive, MECHANISM_DERIVE_PBKDF2),
              c.expected)
        << c.outLength << " " << c.inLength << " " << c.hashAlgo << " " << c.saltLength << " "
        << c.iterations;
  }
  // This mechanism wants QUIL_USE_DEFAULT where PBKDF2 wants an explicit hash. The second send
  // changes nothing but that field, to 203, and is refused for it.
  MechanismDeriveInfo tls{out, 48, in, 48, QUIL_USE_DEFAULT, 0, salt, 64, 1};
  EXPECT_EQ(send(SYSTEM_DEVICE_HANDLE, MSG_DEV_DERIVE, &tls, MECHANISM_DERIVE_SSL), QUIL_OK);
  tls.hashAlgo = 203;
  EXPECT_EQ(send(SYSTEM_DEVICE_HANDLE, MSG_DEV_DERIVE, &tls, MECHANISM_DERIVE_SSL),
            QUIL_ERROR_INTERNAL);

  // This form derives from one context into another instead of between buffers: secret supplies
  // the input and emptySession receives the key.
  MechanismKdfInfo kdf{emptySession, secret, 301, 0, salt, 8};
  EXPECT_EQ(send(SYSTEM_DEVICE_HANDLE, MSG_DEV_KDF, &kdf, MECHANISM_DERIVE_PBKDF2), QUIL_OK);
  // The target has to be empty, as on an import, but breaking the rule gives QUIL_ERROR_INTERNAL
  // here and not QUIL_ARGERROR_NUM1.
  kdf.keyContext = session;  // already keyed
  EXPECT_EQ(send(SYSTEM_DEVICE_HANDLE, MSG_DEV_KDF, &kdf, MECHANISM_DERIVE_PBKDF2),
            QUIL_ERROR_INTERNAL);
}

// The same record can pass on one store and fail on another, because the rules depend on the
// store's subtype, the item, the message and its form together. An ID type that a store can't
// search by gives QUIL_ERROR_NOTFOUND, while an item that it can't supply gives
// QUIL_ARGERROR_OBJECT.
TEST_F(KernelMechanisms, KeyManagementRecords) {
  const int32_t file = createTestObject(OBJTYPE_KEYSET, SUBTYPE_KEYSET_FILE);
  const int32_t pgp = createTestObject(OBJTYPE_KEYSET, SUBTYPE_KEYSET_FILE_PGPPUBLIC);
  const int32_t store = createTestObject(OBJTYPE_KEYSET, SUBTYPE_KEYSET_DBMS_STORE);
  const int32_t database = createTestObject(OBJTYPE_KEYSET, SUBTYPE_KEYSET_DBMS);
  const int32_t token = createTestObject(OBJTYPE_DEVICE, SUBTYPE_DEV_PKCS11);
  // No certificate is linked to this key. The database therefore refuses it as a public key with
  // QUIL_ARGERROR_NUM1, while the file accepts the identical record.
  const int32_t key = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_PKC);
  ASSERT_EQ(makeHigh(key), QUIL_OK);
  // file has to be external because several cases address it as an application would. Were it
  // internal, they would end with QUIL_ARGERROR_OBJECT before their record was looked at.
  for (int32_t handle : {file, pgp}) ASSERT_EQ(makeExternal(handle), QUIL_OK);
  // The cases pass the lengths 5 for this name and 6 for the password, which leave out the
  // terminating null.
  const char name[] = "alice";
  const char password[] = "secret";
  char labelBuffer[64];
  // The item is sent as the message value, and the record as its data.
  struct Case {
    const char* what;
    int32_t handle, message, item;
    // In order: the key's handle, the ID type, the ID and its length, an auxiliary buffer and its
    // length, and the flags. The auxiliary buffer has two uses: it carries a password, or it
    // receives a label when KEYMGMT_FLAG_LABELONLY is set.
    KeyMgmtInfo info;
    // The form matters for the internal ID types: a key ID is refused with QUIL_ARGERROR_NUM1 from
    // outside and accepted from inside on the same file.
    bool internal;
    int32_t expected;
  };
  // A get starts with -1 as the handle, and a real handle on entry is refused. A file accepts a
  // 6-byte password but not a 1-byte one, and a token accepts none. A label request must bring a
  // buffer. The flag decides how a token reads that buffer: with it the get passes, and without it
  // the buffer gives QUIL_ARGERROR_STR2. On a set the flag doesn't help, and the token refuses the
  // buffer as it would a password.
  const Case cases[] = {
      // An external get that passes would need the object to hand a key back: these stop at
      // the check or pass it internally.
      {"name on a PGP ring",
       pgp,
       MSG_KEY_GET_KEY,
       KEYMGMT_ITEM_PUBLICKEY,
       {-1, QUIL_KEYID_NAME, name, 5, nullptr, 0, 0},
       true,
       QUIL_OK},
      {"key ID from outside",
       file,
       MSG_KEY_GET_KEY,
       KEYMGMT_ITEM_PUBLICKEY,
       {-1, QUIL_IKEYID_KEYID, name, 5, nullptr, 0, 0},
       false,
       QUIL_ARGERROR_NUM1},
      {"key ID from inside",
       file,
       MSG_KEY_GET_KEY,
       KEYMGMT_ITEM_PUBLICKEY,
       {-1, QUIL_IKEYID_KEYID, name, 5, nullptr, 0, 0},
       true,
       QUIL_OK},
      {"certificate ID on a file",
       file,
       MSG_KEY_GET_KEY,
       KEYMGMT_ITEM_PUBLICKEY,
       {-1, QUIL_IKEYID_CERTID, name, 5, nullptr, 0, 0},
       true,
       QUIL_ERROR_NOTFOUND},
      {"type 6 anywhere",
       store,
       MSG_KEY_GET_KEY,
       KEYMGMT_ITEM_PUBLICKEY,
       {-1, QUIL_IKEYID_SUBJECTID, name, 5, nullptr, 0, 0},
       true,
       QUIL_ERROR_NOTFOUND},
      {"a one-byte name",
       file,
       MSG_KEY_GET_KEY,
       KEYMGMT_ITEM_PUBLICKEY,
       {-1, QUIL_KEYID_NAME, name, 1, nullptr, 0, 0},
       false,
       QUIL_ARGERROR_STR1},
      {"no ID where one is needed",
       file,
       MSG_KEY_GET_KEY,
       KEYMGMT_ITEM_PUBLICKEY,
       {-1, 0, nullptr, 0, nullptr, 0, 0},
       false,
       QUIL_ARGERROR_NUM1},
      {"private key without password",
       file,
       MSG_KEY_GET_KEY,
       KEYMGMT_ITEM_PRIVATEKEY,
       {-1, QUIL_KEYID_NAME, name, 5, nullptr, 0, 0},
       true,
       QUIL_OK},
      {"private key with password",
       file,
       MSG_KEY_GET_KEY,
       KEYMGMT_ITEM_PRIVATEKEY,
       {-1, QUIL_KEYID_NAME, name, 5, const_cast<char*>(password), 6, 0},
       true,
       QUIL_OK},
      {"private key from a store",
       store,
       MSG_KEY_GET_KEY,
       KEYMGMT_ITEM_PRIVATEKEY,
       {-1, QUIL_KEYID_NAME, name, 5, nullptr, 0, 0},
       true,
       QUIL_ARGERROR_OBJECT},
      {"store under a 1-byte password",
       file,
       MSG_KEY_SET_KEY,
       KEYMGMT_ITEM_PRIVATEKEY,
       {key, 0, nullptr, 0, const_cast<char*>(password), 1, 0},
       true,
       QUIL_ARGERROR_STR1},
      {"store under a password",
       file,
       MSG_KEY_SET_KEY,
       KEYMGMT_ITEM_PRIVATEKEY,
       {key, 0, nullptr, 0, const_cast<char*>(password), 6, 0},
       true,
       QUIL_OK},
      {"a password for a token",
       token,
       MSG_KEY_SET_KEY,
       KEYMGMT_ITEM_PRIVATEKEY,
       {key, 0, nullptr, 0, const_cast<char*>(password), 6, 0},
       true,
       QUIL_ARGERROR_STR1},
      {"a token stores its own way",
       token,
       MSG_KEY_SET_KEY,
       KEYMGMT_ITEM_PRIVATEKEY,
       {key, 0, nullptr, 0, nullptr, 0, 0},
       true,
       QUIL_OK},
      {"a public key without its certificate",
       database,
       MSG_KEY_SET_KEY,
       KEYMGMT_ITEM_PUBLICKEY,
       {key, 0, nullptr, 0, nullptr, 0, 0},
       true,
       QUIL_ARGERROR_NUM1},
      {"a public key into a file",
       file,
       MSG_KEY_SET_KEY,
       KEYMGMT_ITEM_PUBLICKEY,
       {key, 0, nullptr, 0, nullptr, 0, 0},
       true,
       QUIL_OK},
      {"a returned handle on entry",
       file,
       MSG_KEY_GET_KEY,
       KEYMGMT_ITEM_PUBLICKEY,
       {key, QUIL_KEYID_NAME, name, 5, nullptr, 0, 0},
       true,
       QUIL_ERROR_INTERNAL},
      {"flags outside the row",
       file,
       MSG_KEY_GET_KEY,
       KEYMGMT_ITEM_SECRETKEY,
       {-1, QUIL_KEYID_NAME, name, 5, nullptr, 0, 0x02},
       true,
       QUIL_ERROR_INTERNAL},
      {"list without state",
       store,
       MSG_KEY_GET_FIRST_CERT,
       KEYMGMT_ITEM_REQUEST,
       {-1, QUIL_KEYID_NAME, name, 5, nullptr, 0, 0},
       true,
       QUIL_OK},
      {"list on a file without state",
       file,
       MSG_KEY_GET_FIRST_CERT,
       KEYMGMT_ITEM_PUBLICKEY,
       {-1, QUIL_KEYID_NAME, name, 5, nullptr, 0, 0},
       true,
       QUIL_ARGERROR_STR1},
      // A label request carries the label's buffer, whatever the store and the item.
      {"label of a public key",
       file,
       MSG_KEY_GET_KEY,
       KEYMGMT_ITEM_PUBLICKEY,
       {-1, QUIL_KEYID_NAME, name, 5, labelBuffer, sizeof(labelBuffer), KEYMGMT_FLAG_LABELONLY},
       true,
       QUIL_OK},
      {"label of a public key without a buffer",
       file,
       MSG_KEY_GET_KEY,
       KEYMGMT_ITEM_PUBLICKEY,
       {-1, QUIL_KEYID_NAME, name, 5, nullptr, 0, KEYMGMT_FLAG_LABELONLY},
       true,
       QUIL_ERROR_INTERNAL},
      {"label of a token's private key",
       token,
       MSG_KEY_GET_KEY,
       KEYMGMT_ITEM_PRIVATEKEY,
       {-1, QUIL_KEYID_NAME, name, 5, labelBuffer, sizeof(labelBuffer), KEYMGMT_FLAG_LABELONLY},
       true,
       QUIL_OK},
      {"label of a token's private key without a buffer",
       token,
       MSG_KEY_GET_KEY,
       KEYMGMT_ITEM_PRIVATEKEY,
       {-1, QUIL_KEYID_NAME, name, 5, nullptr, 0, KEYMGMT_FLAG_LABELONLY},
       true,
       QUIL_ERROR_INTERNAL},
      {"label of a token's public key",
       token,
       MSG_KEY_GET_KEY,
       KEYMGMT_ITEM_PUBLICKEY,
       {-1, QUIL_KEYID_NAME, name, 5, labelBuffer, sizeof(labelBuffer), KEYMGMT_FLAG_LABELONLY},
       true,
       QUIL_OK},
      {"a buffer to a token without a label request",
       token,
       MSG_KEY_GET_KEY,
       KEYMGMT_ITEM_PRIVATEKEY,
       {-1, QUIL_KEYID_NAME, name, 5, labelBuffer, sizeof(labelBuffer), 0},
       true,
       QUIL_ARGERROR_STR2},
      {"a label flag on a token store",
       token,
       MSG_KEY_SET_KEY,
       KEYMGMT_ITEM_PRIVATEKEY,
       {key, 0, nullptr, 0, labelBuffer, sizeof(labelBuffer), KEYMGMT_FLAG_LABELONLY},
       true,
       QUIL_ARGERROR_STR1},
      {"label of a private key in a file",
       file,
       MSG_KEY_GET_KEY,
       KEYMGMT_ITEM_PRIVATEKEY,
       {-1, QUIL_KEYID_NAME, name, 5, labelBuffer, sizeof(labelBuffer), KEYMGMT_FLAG_LABELONLY},
       true,
       QUIL_OK},
      {"item 10",
       file,
       MSG_KEY_GET_KEY,
       10,
       {-1, 0, nullptr, 0, nullptr, 0, 0},
       true,
       QUIL_ERROR_INTERNAL},
  };
  for (const Case& c : cases) {
    // The kernel gets a copy, so whatever a get writes into the record can't reach the const
    // table.
    KeyMgmtInfo info = c.info;
    EXPECT_EQ(send(c.handle, c.message, &info, c.item, c.internal), c.expected) << c.what;
  }
}

TEST_F(KernelMechanisms, CaManagementRecords) {
  const int32_t store = createTestObject(OBJTYPE_KEYSET, SUBTYPE_KEYSET_DBMS_STORE);
  const int32_t caKey =
      createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_PKC, DEFAULT_USER_HANDLE, 0xFF);
  const int32_t caCert = createTestObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT);
  const int32_t request = createTestObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_PKCS10REQ);
  // The link is how the kernel gets from the CA key to its certificate. The records below name the
  // key alone, yet the certificate's state decides whether it may issue.
  ASSERT_EQ(linkDependent(caKey, caCert), QUIL_OK);
  ASSERT_EQ(makeHigh(caKey), QUIL_OK);
  ASSERT_EQ(makeHigh(request), QUIL_OK);
  // Some of the requests below use the external form, so the store must be reachable for
  // applications. Otherwise their statuses would say nothing about the action.
  ASSERT_EQ(makeExternal(store), QUIL_OK);
  CertMgmtInfo info{-1, caKey, request};
  // Applications may not ask for this action. The same record passes further down in its internal
  // form, once the CA certificate is ready.
  EXPECT_EQ(send(store, MSG_KEY_CERT_MGMT, &info, QUIL_CERTACTION_ISSUE_PENDING, false),
            QUIL_ARGERROR_VALUE);
  // Creation is refused even from inside the library. It still differs from the unknown action 6
  // below, which gives QUIL_ERROR_INTERNAL.
  EXPECT_EQ(send(store, MSG_KEY_CERT_MGMT, &info, QUIL_CERTACTION_CREATE, true),
            QUIL_ARGERROR_VALUE);
  EXPECT_EQ(send(store, MSG_KEY_CERT_MGMT, &info, 6, true), QUIL_ERROR_INTERNAL);
  // The CA certificate isn't signed yet.
  CertMgmtInfo crl{-1, caKey, QUIL_UNUSED};
  EXPECT_EQ(send(store, MSG_KEY_CERT_MGMT, &crl, QUIL_CERTACTION_ISSUE_CRL, true),
            QUIL_ARGERROR_NUM1);
  // Nothing in the CRL record changes between the two sends. Moving the certificate to the high
  // state is what turns QUIL_ARGERROR_NUM1 into QUIL_OK.
  ASSERT_EQ(makeHigh(caCert), QUIL_OK);
  EXPECT_EQ(send(store, MSG_KEY_CERT_MGMT, &crl, QUIL_CERTACTION_ISSUE_CRL, true), QUIL_OK);
  EXPECT_EQ(send(store, MSG_KEY_CERT_MGMT, &info, QUIL_CERTACTION_ISSUE_PENDING, true), QUIL_OK);
  // caCert is in the high state by now, so its state can't be the objection. It is a certificate
  // where a request belongs, and the second object in the record is the one reported.
  CertMgmtInfo wrongRequest{-1, caKey, caCert};
  EXPECT_EQ(send(store, MSG_KEY_CERT_MGMT, &wrongRequest, QUIL_CERTACTION_ISSUE_CERT, true),
            QUIL_ARGERROR_NUM2);
  // Cleanup works on the store alone, so both handles must be QUIL_UNUSED. Filling in even a valid
  // CA key makes the record fail.
  CertMgmtInfo cleanup{-1, QUIL_UNUSED, QUIL_UNUSED};
  EXPECT_EQ(send(store, MSG_KEY_CERT_MGMT, &cleanup, QUIL_CERTACTION_CLEANUP, false), QUIL_OK);
  cleanup.caKey = caKey;
  EXPECT_EQ(send(store, MSG_KEY_CERT_MGMT, &cleanup, QUIL_CERTACTION_CLEANUP, false),
            QUIL_ARGERROR_NUM1);
}

}  // namespace
}  // namespace qv::kerneltest
