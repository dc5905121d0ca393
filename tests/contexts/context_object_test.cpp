// The context object: creation through the kernel, then its message handler, attributes and
// action guards. Attribute messages go to the handler directly until the kernel's context
// access rows exist.
#include <cctype>
#include <functional>

#include "contexts/aes_engine.h"
#include "core/kernel/kernel_internal.h"
#include "ctx_test_support.h"

namespace qvtest {
namespace {

using qv::CapabilityInfo;
using qv::ContextInfo;
using qv::internalMessage;

std::string contextCapabilityName(const ContextInfo* ctx) {
  const CapabilityInfo* cap = qv::contextCapability(ctx);
  return std::string(cap->algoName, static_cast<size_t>(cap->algoNameLen));
}

// Starts the kernel for each test and gives up the created contexts before ending it. create goes
// through the kernel and records the handle; send and the helpers built on it then call the
// message handler with the raw record, so the kernel's own handling of messages plays no part in
// them.
class ContextObject : public ::testing::Test {
 protected:
  void SetUp() override {
    const int32_t status = qv::initQuilvane();
    ASSERT_TRUE(status == 0 || status == QUIL_ERROR_INITED) << status;
  }
  void TearDown() override {
    // The references must go while the kernel is still up, so this loop comes before endQuilvane.
    // Records handed out by create must not be used after it.
    for (int32_t handle : handles_) {
      (void)qv::krnlSendNotifier(handle, internalMessage(qv::MSG_DEC_REFCOUNT));
    }
    handles_.clear();
    (void)qv::endQuilvane();
  }
  // Creates a context and returns its record (the kernel keeps it alive until TearDown).
  ContextInfo* create(const CapabilityInfo* cap, int32_t flags = 0) {
    int32_t handle = -1;
    if (qv::createContextFromCapability(&handle, qv::DEFAULT_USER_HANDLE, cap, flags) != 0) {
      return nullptr;
    }
    handles_.push_back(handle);
    // Contexts can't be acquired; the test reads the record from the object table.
    return static_cast<ContextInfo*>(qv::objectDataOf(qv::getObjectTable()[handle]));
  }
  // Mind the order: the attribute or the check kind travels in the last argument, while data
  // carries the value or a MessageData.
  static int32_t send(ContextInfo* ctx, int32_t message, void* data, int32_t value) {
    return qv::contextMessageFunction(ctx, message, data, value);
  }
  static int32_t getInt(ContextInfo* ctx, int32_t attribute, int32_t* value) {
    return send(ctx, qv::MSG_GET_ATTRIBUTE, value, attribute);
  }
  static int32_t setInt(ContextInfo* ctx, int32_t attribute, int32_t value) {
    return send(ctx, qv::MSG_SET_ATTRIBUTE, &value, attribute);
  }
  static int32_t setString(ContextInfo* ctx, int32_t attribute, const Bytes& data) {
    qv::MessageData msg{const_cast<uint8_t*>(data.data()), static_cast<int32_t>(data.size())};
    return send(ctx, qv::MSG_SET_ATTRIBUTE_STRING, &msg, attribute);
  }
  static int32_t getString(ContextInfo* ctx, int32_t attribute, std::string* out) {
    uint8_t buffer[128] = {};
    // length goes in as the room in the buffer, 128 bytes, and comes back as the size of the
    // value. The string is built from that size, so binary values such as hashes keep their zero
    // bytes. On failure out stays as it was.
    qv::MessageData msg{buffer, sizeof(buffer)};
    const int32_t status = send(ctx, qv::MSG_GET_ATTRIBUTE_STRING, &msg, attribute);
    if (status == 0) out->assign(reinterpret_cast<char*>(buffer), static_cast<size_t>(msg.length));
    return status;
  }
  std::vector<int32_t> handles_;
};

TEST_F(ContextObject, CreationDefaultsAndOpensslPeer) {
  ContextInfo* aes = create(qv::getAESCapability());
  ASSERT_NE(aes, nullptr);
  EXPECT_TRUE(qv::sanityCheckContext(aes));
  int32_t value = 0;
  std::string text;
  EXPECT_EQ(getInt(aes, QUIL_ATTR_CTX_MODE, &value), 0);
  EXPECT_EQ(value, QUIL_MODE_CBC);
  EXPECT_EQ(getString(aes, QUIL_ATTR_CTX_MODENAME, &text), 0);
  EXPECT_EQ(text, "CBC");
  EXPECT_EQ((reinterpret_cast<uintptr_t>(qv::convInfo(aes)->keyState) & 15), 0u);

  // Key and IV set as attributes encrypt as the openssl command line does.
  const Bytes key = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes iv = fromHex("000102030405060708090a0b0c0d0e0f");
  ASSERT_EQ(setString(aes, QUIL_ATTR_CTX_KEY, key), 0);
  ASSERT_EQ(setString(aes, QUIL_ATTR_CTX_IV, iv), 0);
  // Two whole AES blocks, encrypted in place, so plain keeps the input for the peer. The -nopad
  // option holds the peer's output at 32 bytes; padding would add a third block.
  Bytes data = fromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  const Bytes plain = data;
  ASSERT_EQ(send(aes, qv::MSG_CTX_ENCRYPT, data.data(), 32), 0);
  EXPECT_EQ(toHex(data), toHex(runPeer("openssl enc -aes-128-cbc -nopad -K " + toHex(key) +
                                           " -iv " + toHex(iv),
                                       plain)));

  // Unlisted, out-of-range algorithms.
  qv::CapabilityListEntry node{};
  // A list of a single AES node, ended by a checked null link. setChecked stores a pointer
  // together with its complement, so these fields need it even for null.
  qv::setChecked(node.info, qv::getAESCapability());
  qv::setChecked(node.next, static_cast<const qv::CapabilityListEntry*>(nullptr));
  struct Row {
    int32_t algo;
    int32_t status;
  };
  // DES is a known algorithm that the list lacks, while 0 and 1001 lie outside the accepted range
  // and give a different status. In all three cases no handle may come back: it must be -1.
  for (const Row& r : {Row{QUIL_ALGO_DES, QUIL_ERROR_NOTAVAIL}, Row{0, QUIL_ERROR_INTERNAL},
                       Row{1001, QUIL_ERROR_INTERNAL}}) {
    qv::CreateObjectInfo info{};
    qv::setMessageCreateObjectInfo(&info, r.algo);
    info.ownerHandle = qv::DEFAULT_USER_HANDLE;
    EXPECT_EQ(qv::createContext(&info, &node, 0), r.status) << r.algo;
    EXPECT_EQ(info.objectHandle, -1);
  }
  // Through the system device's create-object table and capability list.
  for (const Row& r : {Row{QUIL_ALGO_DES, QUIL_ERROR_NOTAVAIL}, Row{QUIL_ALGO_IDEA, 0},
                       Row{QUIL_ALGO_HMAC_SHA2, 0}, Row{QUIL_ALGO_GENERIC_SECRET, 0}}) {
    qv::CreateObjectInfo info{};
    qv::setMessageCreateObjectInfo(&info, r.algo);
    EXPECT_EQ(qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE, internalMessage(qv::MSG_DEV_CREATE_OBJECT),
                                  &info, qv::OBJTYPE_CONTEXT),
              r.status)
        << r.algo;
    if (r.status == 0) {
      handles_.push_back(info.objectHandle);
    } else {
      EXPECT_EQ(info.objectHandle, -1);
    }
  }
  // A hash context is ready at once.
  ContextInfo* sha = create(qv::getSHA2Capability());
  ASSERT_NE(sha, nullptr);
  Bytes abc = textBytes("abc");
  ASSERT_EQ(send(sha, qv::MSG_CTX_HASH, abc.data(), 3), 0);
  // A hash call with length 0 ends the message and completes the digest. The value expected below
  // is SHA-256 of "abc", so a SHA-2 context that was given no settings uses that variant.
  ASSERT_EQ(send(sha, qv::MSG_CTX_HASH, abc.data(), 0), 0);
  ASSERT_EQ(getString(sha, QUIL_ATTR_CTX_HASHVALUE, &text), 0);
  EXPECT_EQ(toHex(textBytes(text)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Attribute rules with their locus and type.
TEST_F(ContextObject, AttributeRules) {
  ContextInfo* aes = create(qv::getAESCapability());
  ContextInfo* des = create(qv::get3DESCapability());
  ContextInfo* hmac = create(qv::getHmacSHA2Capability());
  ASSERT_TRUE(aes && des && hmac);
  int32_t value = 0;
  std::string text;
  // The steps run in order on three shared contexts, and later ones build on earlier ones: the key
  // size 32 must be set before 16 can be refused. The actions are stored as functions so that they
  // run inside the loop, under their own trace.
  struct Step {
    const char* what;
    std::function<int32_t()> action;
    int32_t status;
    ContextInfo* locusOf;
    int32_t locus;
    int32_t errorType;
  };
  const Step steps[] = {
      {"key size default", [&] { return getInt(aes, QUIL_ATTR_CTX_KEYSIZE, &value); }, 0, nullptr, 0, 0},
      {"key size 32", [&] { return setInt(aes, QUIL_ATTR_CTX_KEYSIZE, 32); }, 0, nullptr, 0, 0},
      {"key size again", [&] { return setInt(aes, QUIL_ATTR_CTX_KEYSIZE, 16); }, QUIL_ERROR_INITED,
       aes, QUIL_ATTR_CTX_KEYSIZE, QUIL_ERRTYPE_ATTR_PRESENT},
      {"HMAC key size 64", [&] { return setInt(hmac, QUIL_ATTR_CTX_KEYSIZE, 64); }, 0, nullptr, 0, 0},
      {"mode CFB", [&] { return setInt(des, QUIL_ATTR_CTX_MODE, QUIL_MODE_CFB); }, 0, nullptr, 0, 0},
      {"mode again", [&] { return setInt(des, QUIL_ATTR_CTX_MODE, QUIL_MODE_ECB); },
       QUIL_ERROR_INITED, des, QUIL_ATTR_CTX_MODE, QUIL_ERRTYPE_ATTR_PRESENT},
      {"IV absent", [&] { return getString(aes, QUIL_ATTR_CTX_IV, &text); }, QUIL_ERROR_NOTINITED,
       aes, QUIL_ATTR_CTX_IV, QUIL_ERRTYPE_ATTR_ABSENT},
      {"salt absent", [&] { return getString(aes, QUIL_ATTR_CTX_KEYING_SALT, &text); },
       QUIL_ERROR_NOTINITED, aes, QUIL_ATTR_CTX_KEYING_SALT, QUIL_ERRTYPE_ATTR_ABSENT},
      {"10-byte AES key", [&] { return setString(aes, QUIL_ATTR_CTX_KEY, Bytes(10, 1)); },
       qv::QUIL_ARGERROR_NUM1, nullptr, 0, 0},
      {"persistent without device key", [&] { return setInt(aes, QUIL_ATTR_CTX_PERSISTENT, 1); },
       QUIL_ERROR_PERMISSION, nullptr, 0, 0},
      {"hash as MAC keying algorithm",
       [&] { return setInt(hmac, QUIL_ATTR_CTX_KEYING_ALGO, QUIL_ALGO_SHA1); },
       qv::QUIL_ARGERROR_NUM1, hmac, QUIL_ATTR_CTX_KEYING_ALGO, QUIL_ERRTYPE_ATTR_VALUE},
      {"SHAng keying algorithm", [&] { return setInt(aes, QUIL_ATTR_CTX_KEYING_ALGO, 304); },
       QUIL_ERROR_NOTAVAIL, aes, QUIL_ATTR_CTX_KEYING_ALGO, QUIL_ERRTYPE_ATTR_VALUE},
      {"GCM mode", [&] { return setInt(aes, QUIL_ATTR_CTX_MODE, QUIL_MODE_GCM); },
       QUIL_ERROR_NOTAVAIL, aes, QUIL_ATTR_CTX_MODE, QUIL_ERRTYPE_ATTR_PRESENT},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.action(), s.status);
    if (s.locusOf != nullptr) {
      EXPECT_EQ(s.locusOf->errorLocus, s.locus);
      EXPECT_EQ(s.locusOf->errorType, s.errorType);
    }
  }
  EXPECT_EQ(getInt(aes, QUIL_ATTR_CTX_KEYSIZE, &value), 0);
  EXPECT_EQ(value, 32);
  // The step that asked for 64 succeeded, yet the stored length is 32: the request was cut down
  // rather than refused.
  EXPECT_EQ(qv::macInfo(hmac)->userKeyLength, 32);
  // des was switched to CFB above, where data is handled byte by byte, so the block size reported
  // is 1 and not the cipher's 8.
  EXPECT_EQ(getInt(des, QUIL_ATTR_CTX_BLOCKSIZE, &value), 0);
  EXPECT_EQ(value, 1);
  // The MAC that refused a hash as keying algorithm still works.
  EXPECT_TRUE(qv::sanityCheckContext(hmac));
  // The key brings its own length: the digest expected below is the known HMAC-SHA-256 of "Hi
  // There" under these 20 bytes, whatever size was set before.
  ASSERT_EQ(setString(hmac, QUIL_ATTR_CTX_KEY, Bytes(20, 0x0B)), 0);
  Bytes message = textBytes("Hi There");
  ASSERT_EQ(send(hmac, qv::MSG_CTX_HASH, message.data(), 8), 0);
  ASSERT_EQ(send(hmac, qv::MSG_CTX_HASH, message.data(), 0), 0);
  ASSERT_EQ(getString(hmac, QUIL_ATTR_CTX_HASHVALUE, &text), 0);
  EXPECT_EQ(toHex(textBytes(text)),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // Device object 5000: stored and marks the key loaded, but not reported.
  ContextInfo* cast = create(qv::getCASTCapability());
  ASSERT_EQ(setInt(cast, QUIL_ATTR_CTX_KEYSIZE, 16), 0);
  EXPECT_EQ(setInt(cast, qv::QUIL_IATTR_DEVICEOBJECT, 5000), 0);
  EXPECT_TRUE(qv::hasContextFlag(cast, qv::CTXFLAG_KEY_SET));
  EXPECT_EQ(getInt(cast, qv::QUIL_IATTR_DEVICEOBJECT, &value), QUIL_ERROR_NOTFOUND);
}

// Key loading: ECB sets the IV flag, CBC not; compare and check answers.
TEST_F(ContextObject, KeyLoadCompareAndCheck) {
  ContextInfo* ecb = create(qv::getAESCapability());
  ContextInfo* cbc = create(qv::getAESCapability());
  ASSERT_TRUE(ecb && cbc);
  ASSERT_EQ(setInt(ecb, QUIL_ATTR_CTX_MODE, QUIL_MODE_ECB), 0);
  EXPECT_EQ(send(ecb, qv::MSG_CTX_GEN_IV, nullptr, 0), QUIL_ERROR_NOTAVAIL);
  // The two check kinds answer in opposite ways: before a key is loaded CONV fails and KEYGEN
  // passes, and after loading they swap.
  EXPECT_EQ(send(cbc, qv::MSG_CHECK, nullptr, qv::MSG_CHECK_CONV), QUIL_ERROR_NOTINITED);
  EXPECT_EQ(send(cbc, qv::MSG_CHECK, nullptr, qv::MSG_CHECK_KEYGEN), 0);
  ASSERT_EQ(setString(ecb, QUIL_ATTR_CTX_KEY, Bytes(16, 3)), 0);
  ASSERT_EQ(setString(cbc, QUIL_ATTR_CTX_KEY, Bytes(16, 3)), 0);
  EXPECT_TRUE(qv::hasContextFlag(ecb, qv::CTXFLAG_IV_SET));
  EXPECT_FALSE(qv::hasContextFlag(cbc, qv::CTXFLAG_IV_SET));
  EXPECT_EQ(send(cbc, qv::MSG_CHECK, nullptr, qv::MSG_CHECK_KEYGEN), QUIL_ERROR_INITED);
  EXPECT_EQ(send(cbc, qv::MSG_CHECK, nullptr, qv::MSG_CHECK_CONV), 0);
  EXPECT_EQ(send(cbc, qv::MSG_CHECK, nullptr, qv::MSG_CHECK_PKC_ENCRYPT_ANYSTATE),
            QUIL_ERROR_INTERNAL);

  // A persistent device key needs a label before a key arrives.
  ContextInfo* persistent =
      create(qv::getAESCapability(), qv::CTXCREATE_DEVICE_KEY | qv::CTXCREATE_PERSISTENT);
  ASSERT_NE(persistent, nullptr);
  // Both ways of giving the context a key, generating and loading, are held back, and the locus
  // names the attribute that is missing.
  EXPECT_EQ(send(persistent, qv::MSG_CTX_GEN_KEY, nullptr, 0), QUIL_ERROR_NOTINITED);
  EXPECT_EQ(setString(persistent, QUIL_ATTR_CTX_KEY, Bytes(16, 1)), QUIL_ERROR_NOTINITED);
  EXPECT_EQ(persistent->errorLocus, QUIL_ATTR_CTX_LABEL);
  // A context created with a device key accepts this attribute; in AttributeRules one without it
  // gets QUIL_ERROR_PERMISSION.
  EXPECT_EQ(setInt(persistent, QUIL_ATTR_CTX_PERSISTENT, 1), 0);

  ContextInfo* sha1 = create(qv::getSHA1Capability());
  ASSERT_NE(sha1, nullptr);
  Bytes expected = fromHex("a9993e364706816aba3e25717850c26c9cd0d89d");
  qv::MessageData msg{expected.data(), 20};
  // The hash is still open, so there is no digest to compare with; that is reported as incomplete
  // and not as a mismatch.
  EXPECT_EQ(send(sha1, qv::MSG_COMPARE, &msg, qv::MSG_COMPARE_HASH), QUIL_ERROR_INCOMPLETE);
  Bytes abc = textBytes("abc");
  ASSERT_EQ(send(sha1, qv::MSG_CTX_HASH, abc.data(), 3), 0);
  ASSERT_EQ(send(sha1, qv::MSG_CTX_HASH, abc.data(), 0), 0);
  EXPECT_EQ(send(sha1, qv::MSG_COMPARE, &msg, qv::MSG_COMPARE_HASH), 0);
  // These are the first 16 bytes of the right digest: a matching prefix isn't enough, the length
  // must agree too. Here -1 is the answer for no match.
  qv::MessageData shortMsg{expected.data(), 16};
  EXPECT_EQ(send(sha1, qv::MSG_COMPARE, &shortMsg, qv::MSG_COMPARE_HASH), -1);
  EXPECT_EQ(send(cbc, qv::MSG_COMPARE, &msg, qv::MSG_COMPARE_ICV), QUIL_ERROR_NOTAVAIL);
  EXPECT_EQ(send(sha1, qv::MSG_CTX_HASH, abc.data(), 3), QUIL_ERROR_COMPLETE);
  EXPECT_EQ(send(sha1, qv::MSG_DELETE_ATTRIBUTE, nullptr, QUIL_ATTR_CTX_HASHVALUE), 0);
  EXPECT_EQ(send(sha1, qv::MSG_CTX_HASH, abc.data(), 3), 0);
}

// Password-derived keys: the derivation runs through the system device's PBKDF2 mechanism; a
// refused one leaves the context as it was.
TEST_F(ContextObject, DeriveKeyAndLabels) {
  ContextInfo* aes = create(qv::getAESCapability());
  ASSERT_NE(aes, nullptr);
  // Salt, iterations and algorithm must be set before the keying value, since setting that value
  // is what starts the derivation.
  ASSERT_EQ(setString(aes, QUIL_ATTR_CTX_KEYING_SALT, textBytes("saltsalt")), 0);
  ASSERT_EQ(setInt(aes, QUIL_ATTR_CTX_KEYING_ITERATIONS, 1000), 0);
  ASSERT_EQ(setInt(aes, QUIL_ATTR_CTX_KEYING_ALGO, QUIL_ALGO_HMAC_SHA2), 0);
  // Both outcomes are allowed. Where the derivation succeeds, the key is compared with the peer's;
  // where it is refused, the context must show no key.
  const int32_t status = setString(aes, QUIL_ATTR_CTX_KEYING_VALUE, textBytes("password"));
  if (status == 0) {
    // The peer gets the same inputs: 73616c74 is "salt" in hex, written twice for "saltsalt", with
    // 1000 rounds of HMAC-SHA-256 and 16 bytes of key.
    const Bytes peer = runPeer(
        "openssl kdf -keylen 16 -kdfopt digest:SHA256 -kdfopt pass:password "
        "-kdfopt hexsalt:73616c7473616c74 -kdfopt iter:1000 PBKDF2",
        {});
    std::string peerHex;
    for (uint8_t ch : peer) {
      // The tool prints hex digits with separators between them. Keeping the digits alone, in
      // lower case, gives a string that can be compared with toHex output.
      if (std::isxdigit(ch)) peerHex += static_cast<char>(std::tolower(ch));
    }
    EXPECT_EQ(toHex(qv::convInfo(aes)->userKey, 16), peerHex);
    EXPECT_TRUE(qv::hasContextFlag(aes, qv::CTXFLAG_KEY_SET));
  } else {
    EXPECT_FALSE(qv::hasContextFlag(aes, qv::CTXFLAG_KEY_SET));
    EXPECT_EQ(qv::convInfo(aes)->userKeyLength, 0);
    // The salt was set by its own call before the derivation, so a refusal must not clear it.
    EXPECT_EQ(qv::convInfo(aes)->saltLength, 8);
  }
  ContextInfo* unsalted = create(qv::getAESCapability());
  ASSERT_NE(unsalted, nullptr);
  // With no salt set by the caller, a derivation that succeeds has supplied one itself, 8 bytes
  // long.
  if (setString(unsalted, QUIL_ATTR_CTX_KEYING_VALUE, textBytes("password")) != 0) {
    EXPECT_EQ(qv::convInfo(unsalted)->saltLength, 0);  // nothing kept from a refused derivation
    EXPECT_EQ(qv::convInfo(unsalted)->keyingAlgo, 0);
  } else {
    EXPECT_EQ(qv::convInfo(unsalted)->saltLength, 8);
  }
  // Labels: once only; on a system-device context no device lookup is made.
  EXPECT_EQ(setString(aes, QUIL_ATTR_CTX_LABEL, textBytes("my key")), 0);
  EXPECT_EQ(setString(aes, QUIL_ATTR_CTX_LABEL, textBytes("other")), QUIL_ERROR_INITED);
  EXPECT_EQ(aes->errorLocus, QUIL_ATTR_CTX_LABEL);
  std::string label;
  EXPECT_EQ(getString(aes, QUIL_ATTR_CTX_LABEL, &label), 0);
  EXPECT_EQ(label, "my key");
  EXPECT_EQ(send(aes, qv::MSG_DELETE_ATTRIBUTE, nullptr, QUIL_ATTR_CTX_LABEL), 0);
  EXPECT_EQ(send(aes, qv::MSG_DELETE_ATTRIBUTE, nullptr, QUIL_ATTR_CTX_LABEL), QUIL_ERROR_NOTFOUND);
}

// MSG_CHECK kinds by context type, keyed and not.
TEST_F(ContextObject, CheckKindsByType) {
  ContextInfo* conv = create(qv::getAESCapability());
  ContextInfo* hash = create(qv::getMD5Capability());
  ContextInfo* mac = create(qv::getHmacSHA1Capability());
  ContextInfo* generic = create(qv::getGenericSecretCapability());
  ASSERT_TRUE(conv && hash && mac && generic);
  struct Row {
    ContextInfo* ctx;
    int32_t kind;
    int32_t unkeyed;
    int32_t keyed;
  };
  // A missing key is reported before an unsuitable kind: MSG_CHECK_PKC_SIGN_ANYSTATE on the cipher
  // gives QUIL_ERROR_NOTINITED without a key and QUIL_ERROR_INTERNAL with one, and
  // MSG_CHECK_PKC_KA_EXPORT on the generic secret also changes its refusal once a key is there.
  // The two NOKEY kinds pass either way.
  const Row rows[] = {
      {conv, qv::MSG_CHECK_CONV, QUIL_ERROR_NOTINITED, 0},
      {conv, qv::MSG_CHECK_CONV_NOKEY, 0, 0},
      {conv, qv::MSG_CHECK_KEYGEN, 0, QUIL_ERROR_INITED},
      {conv, qv::MSG_CHECK_CA_SIGN, QUIL_ERROR_NOTINITED, 0},
      {conv, qv::MSG_CHECK_PKC_SIGN_ANYSTATE, QUIL_ERROR_NOTINITED, QUIL_ERROR_INTERNAL},
      {hash, qv::MSG_CHECK_HASH, 0, 0},
      {hash, qv::MSG_CHECK_KEYGEN, QUIL_ERROR_NOTAVAIL, QUIL_ERROR_NOTAVAIL},
      {mac, qv::MSG_CHECK_MAC, QUIL_ERROR_NOTINITED, 0},
      {mac, qv::MSG_CHECK_MAC_NOKEY, 0, 0},
      {generic, qv::MSG_CHECK_KEYGEN, 0, QUIL_ERROR_INITED},
      {generic, qv::MSG_CHECK_PKC_KA_EXPORT, QUIL_ERROR_NOTINITED, qv::QUIL_ARGERROR_OBJECT},
  };
  // The unkeyed pass must come first, because the keys loaded for the second pass stay in the
  // contexts. hash gets no key, so its two columns are equal.
  for (bool keyed : {false, true}) {
    if (keyed) {
      ASSERT_EQ(setString(conv, QUIL_ATTR_CTX_KEY, Bytes(16, 1)), 0);
      ASSERT_EQ(setString(mac, QUIL_ATTR_CTX_KEY, Bytes(20, 2)), 0);
      ASSERT_EQ(setString(generic, QUIL_ATTR_CTX_KEY, Bytes(16, 3)), 0);
    }
    for (const Row& r : rows) {
      EXPECT_EQ(send(r.ctx, qv::MSG_CHECK, nullptr, r.kind), keyed ? r.keyed : r.unkeyed)
          << contextCapabilityName(r.ctx) << " kind " << r.kind << (keyed ? " keyed" : "");
    }
  }
  // A compare kind on the wrong type is an internal error, not an answer.
  Bytes value(16, 0);
  qv::MessageData msg{value.data(), 16};
  // The status depends on the context type: the same ICV compare on an AES context in CBC mode
  // gives QUIL_ERROR_NOTAVAIL in KeyLoadCompareAndCheck.
  EXPECT_EQ(send(hash, qv::MSG_COMPARE, &msg, qv::MSG_COMPARE_ICV), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(send(conv, qv::MSG_COMPARE, &msg, qv::MSG_COMPARE_HASH), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(send(conv, qv::MSG_SELF_TEST, nullptr, 0), QUIL_ERROR_INTERNAL);
}

// A clone landing at another 16-byte alignment moves its key state and encrypts like its source.
TEST_F(ContextObject, CloneAtAnotherAlignment) {
  ContextInfo* aes = create(qv::getAESCapability());
  ASSERT_NE(aes, nullptr);
  ASSERT_EQ(setString(aes, QUIL_ATTR_CTX_KEY, Bytes(16, 0x42)), 0);
  ASSERT_EQ(setString(aes, QUIL_ATTR_CTX_IV, Bytes(16, 0x24)), 0);
  // Adds up the source's block: the context record, the cipher record, the AES state and 16 spare
  // bytes for aligning that state. It must follow any change to that layout, or the copy would be
  // cut short or read too far.
  const size_t blockSize = sizeof(ContextInfo) + sizeof(qv::ConvInfo) + sizeof(qv::AesEngine) + 16;
  alignas(16) static uint8_t copyArea[4096];
  uint8_t* shifted = copyArea + 8;  // the copy's state lands at another offset
  std::memcpy(shifted, aes, blockSize);
  auto* clone = reinterpret_cast<ContextInfo*>(shifted);
  int32_t newHandle = aes->objectHandle + 1;
  // Until this message is handled, the copied bytes still hold the source's pointers and a key
  // state placed to suit the source's alignment, so the clone must not be used before it.
  ASSERT_EQ(send(clone, qv::MSG_CHANGE_NOTIFY, &newHandle, qv::MSG_CHANGENOTIFY_CLONE), 0);
  // Offsets from typeInfo are compared, since plain addresses would differ for any copy and prove
  // nothing about the move.
  EXPECT_NE(reinterpret_cast<uint8_t*>(qv::convInfo(clone)->keyState) -
                reinterpret_cast<uint8_t*>(clone->typeInfo),
            reinterpret_cast<uint8_t*>(qv::convInfo(aes)->keyState) -
                reinterpret_cast<uint8_t*>(aes->typeInfo));
  Bytes a(48, 0x11), b(48, 0x11);
  // The source goes first: if the clone still shared its chaining value, the second call would
  // continue from the source's last block and give other output.
  ASSERT_EQ(send(aes, qv::MSG_CTX_ENCRYPT, a.data(), 48), 0);
  ASSERT_EQ(send(clone, qv::MSG_CTX_ENCRYPT, b.data(), 48), 0);
  EXPECT_EQ(toHex(a), toHex(b));
  (void)qv::getAESCapability()->endFunction(clone);

  ContextInfo* generic = create(qv::getGenericSecretCapability());
  ASSERT_NE(generic, nullptr);
  EXPECT_EQ(send(generic, qv::MSG_CHANGE_NOTIFY, &newHandle, qv::MSG_CHANGENOTIFY_CLONE),
            QUIL_ERROR_INTERNAL);
}

// Clones made by the kernel: a hash state cloned twice mid-stream finishes twice to the same
// digest; a keyed AES context's clone encrypts like its source.
TEST_F(ContextObject, KernelClones) {
  auto linkToSystemDevice = [](ContextInfo* ctx) {
    int32_t device = qv::SYSTEM_DEVICE_HANDLE;
    return qv::krnlSendMessage(ctx->objectHandle, internalMessage(qv::MSG_SET_DEPENDENT), &device,
                               qv::SETDEP_OPTION_INCREF);
  };
  ContextInfo* sha = create(qv::getSHA1Capability());
  ContextInfo* copies[2] = {create(qv::getSHA1Capability()), create(qv::getSHA1Capability())};
  ASSERT_TRUE(sha && copies[0] && copies[1]);
  ASSERT_EQ(linkToSystemDevice(sha), 0);
  Bytes ab = textBytes("ab"), c = textBytes("c");
  ASSERT_EQ(qv::krnlSendMessage(sha->objectHandle, internalMessage(qv::MSG_CTX_HASH), ab.data(), 2), 0);
  // Both clones are taken after "ab" and before the message ends, so each needs a hash state of
  // its own: "ab" plus its own "c" gives the digest of "abc". With a shared state the second copy
  // would have taken in more than that.
  for (ContextInfo* copy : copies) {
    ASSERT_EQ(qv::krnlSendMessage(sha->objectHandle, internalMessage(qv::MSG_CLONE), nullptr,
                                  copy->objectHandle),
              0);
  }
  for (ContextInfo* copy : copies) {
    ASSERT_EQ(qv::krnlSendMessage(copy->objectHandle, internalMessage(qv::MSG_CTX_HASH), c.data(), 1), 0);
    ASSERT_EQ(qv::krnlSendMessage(copy->objectHandle, internalMessage(qv::MSG_CTX_HASH), c.data(), 0), 0);
    EXPECT_EQ(toHex(qv::hashInfo(copy)->hashValue, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  }

  ContextInfo* aes = create(qv::getAESCapability());
  ContextInfo* aesCopy = create(qv::getAESCapability());
  ASSERT_TRUE(aes && aesCopy);
  ASSERT_EQ(linkToSystemDevice(aes), 0);
  ASSERT_EQ(setString(aes, QUIL_ATTR_CTX_KEY, Bytes(32, 0x5A)), 0);
  ASSERT_EQ(setString(aes, QUIL_ATTR_CTX_IV, Bytes(16, 0xA5)), 0);
  int32_t unused = QUIL_UNUSED;
  // The AES key and IV were given to the handler directly. This message goes through the kernel,
  // ahead of the clone and the encryptions that do so too.
  ASSERT_EQ(qv::krnlSendMessage(aes->objectHandle, internalMessage(qv::MSG_SET_ATTRIBUTE), &unused,
                                qv::QUIL_IATTR_INITIALISED),
            0);
  ASSERT_EQ(qv::krnlSendMessage(aes->objectHandle, internalMessage(qv::MSG_CLONE), nullptr,
                                aesCopy->objectHandle),
            0);
  Bytes a(64, 0x3C), b(64, 0x3C);
  ASSERT_EQ(qv::krnlSendMessage(aes->objectHandle, internalMessage(qv::MSG_CTX_ENCRYPT), a.data(), 64), 0);
  ASSERT_EQ(qv::krnlSendMessage(aesCopy->objectHandle, internalMessage(qv::MSG_CTX_ENCRYPT), b.data(), 64), 0);
  EXPECT_EQ(toHex(a), toHex(b));
  // Generating a key needs the random pool; a failed generation leaves the context without one.
  ContextInfo* fresh = create(qv::getAESCapability());
  ASSERT_NE(fresh, nullptr);
  // Either result is accepted here; what is checked is that a failure leaves neither the key flag
  // nor a key length behind.
  const int32_t generated =
      qv::krnlSendMessage(fresh->objectHandle, internalMessage(qv::MSG_CTX_GEN_KEY), nullptr, 0);
  if (generated != 0) {
    EXPECT_FALSE(qv::hasContextFlag(fresh, qv::CTXFLAG_KEY_SET));
    EXPECT_EQ(qv::convInfo(fresh)->userKeyLength, 0);
  }
}

// --- Action guards on object-less contexts with test-only capabilities ----------------------

int32_t identityCrypt(ContextInfo*, void*, int32_t) noexcept { return qv::QUIL_OK; }
// Inverts the first half and reports success: of 32 bytes, 0 to 15 change and 16 to 31 stay. The
// "half changed" row shows that this is enough for the output to pass as encrypted.
int32_t halfCrypt(ContextInfo*, void* data, int32_t length) noexcept {
  auto* bytes = static_cast<uint8_t*>(data);
  for (int32_t i = 0; i < length / 2; i++) bytes[i] ^= 0xFF;
  return qv::QUIL_OK;
}
// Uses the raw key bytes as the key state, with no schedule. Nothing bounds the length here, so
// the key must fit the 32 bytes that testInfo reports.
int32_t testInitKey(ContextInfo* ctx, const void* key, int32_t length) noexcept {
  std::memcpy(static_cast<uint8_t*>(qv::convInfo(ctx)->keyState), key, static_cast<size_t>(length));
  return qv::QUIL_OK;
}
// This and wrongKey leave the data alone, so whatever the test finds in the buffer afterwards is
// the work of the action code around them.
int32_t signatureBad(ContextInfo*, void*, int32_t) noexcept { return QUIL_ERROR_SIGNATURE; }
int32_t wrongKey(ContextInfo*, void*, int32_t) noexcept { return QUIL_ERROR_WRONGKEY; }
int32_t testInfo(int32_t kind, ContextInfo* ctx, void* data, int32_t length) noexcept {
  return qv::getInfoWithStateSize(32, kind, ctx, data, length);
}

// One function serves for encrypting, decrypting and signature checks, so a test row picks the
// path by its message alone. The tests hand contexts the record's address, so the returned value
// must be kept in a variable that outlives them.
CapabilityInfo testCipherRecord(qv::CryptFunction crypt) {
  CapabilityInfo cap{};
  cap.algo = QUIL_ALGO_AES;
  cap.blockSize = 16;
  cap.algoName = "TEST";
  cap.algoNameLen = 4;
  cap.minKeySize = 16;
  cap.keySize = 16;
  cap.maxKeySize = 32;
  cap.getInfoFunction = testInfo;
  cap.initKeyFunction = testInitKey;
  cap.encryptFunction = cap.decryptFunction = crypt;
  cap.sigCheckFunction = crypt;
  return cap;
}

// Puts a context by hand into the keyed state that processActionMessage works on: key bytes, state
// size and checksum, the two cipher functions and the flags. No kernel or message handler is
// involved.
struct GuardedContext {
  StaticContext ctx;
  explicit GuardedContext(const CapabilityInfo* cap) : ctx(cap, qv::CTXTYPE_CONV) {
    qv::ConvInfo* conv = ctx.conv();
    conv->mode = QUIL_MODE_ECB;
    const Bytes key(16, 0x77);
    (void)testInitKey(ctx.get(), key.data(), 16);
    conv->keyStateSize = 32;
    // Taken after the key is copied in, as it covers all 32 bytes. A later change to them makes
    // the next action fail, as the "key state altered" row shows.
    conv->keyStateChecksum = qv::keyStateChecksum(conv->keyState, 32);
    qv::setChecked(ctx.get()->encryptFunction, cap->encryptFunction);
    qv::setChecked(ctx.get()->decryptFunction, cap->decryptFunction);
    qv::setContextFlag(ctx.get(), qv::CTXFLAG_KEY_SET | qv::CTXFLAG_IV_SET);
  }
};

// The key size of a device-held key keeps to the range its access row gives, so a caller that
// reaches the handler directly can't leave a record its own check refuses.
TEST_F(ContextObject, DeviceKeySizeOutsideItsRangeIsRefused) {
  ContextInfo* aes = create(qv::getAESCapability());
  ASSERT_NE(aes, nullptr);
  ASSERT_EQ(setString(aes, QUIL_ATTR_CTX_LABEL, Bytes{'k', 'e', 'y', ' ', 'o', 'n', 'e'}), 0);
  ASSERT_EQ(setString(aes, QUIL_ATTR_CTX_KEYING_VALUE,
                      Bytes{'p', 'a', 's', 's', 'w', 'o', 'r', 'd'}), 0);
  for (const int32_t size : {0, 7, 513}) {
    EXPECT_EQ(setInt(aes, qv::QUIL_IATTR_KEYSIZE, size), qv::QUIL_ARGERROR_NUM1) << size;
    EXPECT_TRUE(qv::sanityCheckContext(aes)) << size;
  }
  EXPECT_EQ(setInt(aes, qv::QUIL_IATTR_KEYSIZE, 16), 0);
  EXPECT_TRUE(qv::sanityCheckContext(aes));
}

TEST(ContextActions, GuardsAroundTheCipher) {
  const CapabilityInfo identity = testCipherRecord(identityCrypt);
  const CapabilityInfo half = testCipherRecord(halfCrypt);
  const CapabilityInfo badSig = testCipherRecord(signatureBad);
  const CapabilityInfo badKey = testCipherRecord(wrongKey);
  const Bytes plain(32, 0x61);
  struct Row {
    const char* what;
    const CapabilityInfo* cap;
    int32_t message;
    int32_t length;
    bool alterKeyState;
    int32_t status;
    // Spell it as one of these four: the checks below compare the text, and another word would
    // match none of them.
    const char* after;  // "plain", "changed", "zero", "fill"
  };
  // Unchanged output after a successful call counts as a failed encryption, but 8 bytes are too
  // few for that test and pass. An altered key state stops the action with the data still plain,
  // although halfCrypt would have changed it. A bad signature leaves the data as it was, while a
  // wrong key wipes it.
  const Row rows[] = {
      {"identity cipher", &identity, qv::MSG_CTX_ENCRYPT, 32, false, QUIL_ERROR_FAILED, "fill"},
      {"identity under 9 bytes", &identity, qv::MSG_CTX_ENCRYPT, 8, false, 0, "plain"},
      {"half changed", &half, qv::MSG_CTX_ENCRYPT, 32, false, 0, "changed"},
      {"key state altered", &half, qv::MSG_CTX_ENCRYPT, 32, true, QUIL_ERROR_FAILED, "plain"},
      {"signature bad", &badSig, qv::MSG_CTX_SIG_CHECK, 32, false, QUIL_ERROR_SIGNATURE, "plain"},
      {"wrong key", &badKey, qv::MSG_CTX_SIG_CHECK, 32, false, QUIL_ERROR_WRONGKEY, "zero"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    GuardedContext guarded(r.cap);
    if (r.alterKeyState) static_cast<uint8_t*>(guarded.ctx.conv()->keyState)[5] ^= 1;
    Bytes data = plain;
    EXPECT_EQ(qv::processActionMessage(guarded.ctx.get(), r.message, data.data(), r.length),
              r.status);
    const Bytes head(data.begin(), data.begin() + r.length);
    const std::string after = r.after;
    if (after == "plain") {
      EXPECT_EQ(head, Bytes(plain.begin(), plain.begin() + r.length));
    }
    if (after == "zero") {
      EXPECT_EQ(head, Bytes(static_cast<size_t>(r.length), 0));
    }
    // The kernel isn't running here, so no nonce can be had: the 0x2A fill stands in.
    if (after == "fill") {
      EXPECT_EQ(head, Bytes(static_cast<size_t>(r.length), 0x2A));
    }
    if (after == "changed") {
      EXPECT_NE(head, Bytes(plain.begin(), plain.begin() + r.length));
    }
  }
  // AES-CBC over 8 bytes fails in the cipher and the plaintext is gone; CFB over 8 passes.
  for (int32_t mode : {QUIL_MODE_CBC, QUIL_MODE_CFB}) {
    StaticContext aes(qv::getAESCapability(), qv::CTXTYPE_CONV);
    qv::ConvInfo* conv = aes.conv();
    conv->mode = mode;
    ASSERT_EQ(aes.loadKey(Bytes(16, 9)), 0);
    ASSERT_EQ(aes.setIV(Bytes(16, 1)), 0);
    conv->keyStateSize = sizeof(qv::AesEngine);
    // Taken after both key and IV are set, because it covers the whole AesEngine and that includes
    // the chaining value.
    conv->keyStateChecksum = qv::keyStateChecksum(conv->keyState, conv->keyStateSize);
    const CapabilityInfo* cap = qv::getAESCapability();
    qv::setChecked(aes.get()->encryptFunction,
                   mode == QUIL_MODE_CBC ? cap->encryptCBCFunction : cap->encryptCFBFunction);
    qv::setContextFlag(aes.get(), qv::CTXFLAG_KEY_SET);
    Bytes data(8, 0x61);
    EXPECT_EQ(qv::processActionMessage(aes.get(), qv::MSG_CTX_ENCRYPT, data.data(), 8),
              mode == QUIL_MODE_CBC ? QUIL_ERROR_FAILED : 0);
    EXPECT_NE(data, Bytes(8, 0x61));
  }
}

TEST(Capabilities, ListWalkDescriptionAndSanity) {
  // Both vectors get their full size here and must not grow later, as the nodes hold pointers into
  // records and to one another.
  std::vector<qv::CapabilityListEntry> nodes(60);
  std::vector<CapabilityInfo> records(60, *qv::getMD5Capability());
  for (size_t i = 0; i < nodes.size(); i++) {
    // The identifiers run from 200 to 249 and then repeat from 200 to 209, so 290 and 291, given
    // out below, are unique.
    records[i].algo = static_cast<int32_t>(200 + i % 50);
    qv::setChecked(nodes[i].info, static_cast<const CapabilityInfo*>(&records[i]));
    qv::setChecked(nodes[i].next, i + 1 < nodes.size() ? &nodes[i + 1] : nullptr);
  }
  records[49].algo = 290;  // node 50
  records[50].algo = 291;  // node 51
  EXPECT_EQ(qv::findCapabilityInfo(nodes.data(), 290), &records[49]);
  // The walk covers 50 nodes: index 49 is still reached and index 50 no longer is, even though its
  // link is intact. Such a limit also ends the search in a list that loops.
  EXPECT_EQ(qv::findCapabilityInfo(nodes.data(), 291), nullptr);
  // Breaks the link out of the fourth node. The walk stops there, so 290, found a moment ago, is
  // out of reach.
  nodes[3].next.complement ^= 1;
  EXPECT_EQ(qv::findCapabilityInfo(nodes.data(), 290), nullptr);

  QueryCapabilityInfo info;
  qv::getCapabilityInfo(&info, qv::getAESCapability());
  EXPECT_STREQ(info.algoName, "AES");
  EXPECT_EQ(info.blockSize, 16);
  EXPECT_EQ(info.minKeySize, 16);
  EXPECT_EQ(info.keySize, 16);
  EXPECT_EQ(info.maxKeySize, 32);
  CapabilityInfo longName = *qv::getAESCapability();
  longName.algoNameLen = 70;
  qv::getCapabilityInfo(&info, &longName);
  // info still holds the AES values from the call before, so an empty name and a block size of 0
  // show that a name length of 70 clears the description instead of leaving old values in it.
  EXPECT_EQ(info.algoName[0], 0);
  EXPECT_EQ(info.blockSize, 0);

  struct Bad {
    const char* what;
    CapabilityInfo record;
  };
  std::vector<Bad> bad;
  // r is reloaded from a good record for every case and has one field altered, so each rejection
  // has a single cause. push_back stores a copy, which later edits to r don't reach.
  CapabilityInfo r = *qv::getAESCapability();
  r.decryptCBCFunction = nullptr;
  bad.push_back({"CBC encrypt without decrypt", r});
  r = *qv::getSHA1Capability();
  r.keySize = 16;
  bad.push_back({"hash with a key size", r});
  r = *qv::getHmacSHA1Capability();
  // For a MAC the block size is the length of its output.
  r.blockSize = 12;
  bad.push_back({"MAC with output 12", r});
  r = *qv::getMD5Capability();
  r.algo = 500;
  bad.push_back({"algorithm 500", r});
  r = *qv::getAESCapability();
  r.selfTestFunction = nullptr;
  bad.push_back({"no self-test", r});
  for (const Bad& b : bad) EXPECT_FALSE(qv::sanityCheckCapability(&b.record)) << b.what;
}

}  // namespace
}  // namespace qvtest
