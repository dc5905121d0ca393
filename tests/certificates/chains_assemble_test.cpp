// Assembling a chain from a keyset, on a stand-in keyset that serves stand-in certificates: the
// walk stops at a self-signed certificate or when the keyset has no issuer, a ninth certificate
// overflows, and every failure leaves nothing behind.
#include "certificates/chain_internal.h"
#include "tests/certificates/chains_fake_cert.h"

namespace {

using chainstest::Bytes;
using chainstest::der;

// What the stand-in keyset serves, in order; selfSigned marks the roots.
struct Served {
  std::vector<std::string> names;
  // Runs parallel to names: both are indexed by the same position, so they need equal lengths.
  std::vector<bool> selfSigned;
  int32_t failAt = -1;  // this position answers QUIL_ERROR_READ
  // Index of the next answer. A first-certificate request puts it back to 0, and each request then
  // moves it on, even one that fails.
  int32_t next = 0;
  int32_t nextCalls = 0;
};
// The message function finds its answers through this pointer, so it has to be set before a
// certificate is requested; assemble sets it and TearDown clears it.
Served* served = nullptr;

int32_t fakeKeysetMessage(void*, int32_t message, void* data, int32_t value) noexcept {
  // Answered without touching served, which TearDown has already cleared by the time the base
  // class runs.
  if (message == qv::MSG_DESTROY) return 0;
  if (message == qv::MSG_SET_ATTRIBUTE) return value == qv::QUIL_IATTR_INITIALISED ? 0 : -20;
  if (message != qv::MSG_KEY_GET_FIRST_CERT && message != qv::MSG_KEY_GET_NEXT_CERT) {
    return QUIL_ERROR_NOTAVAIL;
  }
  auto* info = static_cast<qv::KeyMgmtInfo*>(data);
  if (message == qv::MSG_KEY_GET_FIRST_CERT) {
    served->next = 0;
  } else {
    served->nextCalls++;
  }
  const int32_t position = served->next++;
  if (position == served->failAt) return QUIL_ERROR_READ;
  if (position >= static_cast<int32_t>(served->names.size())) return QUIL_ERROR_NOTFOUND;
  // Each answer makes a new object and hands over its handle, so a walk that fails later has to
  // release what it fetched.
  info->objectHandle = chainstest::makeFakeCert(der(served->names[static_cast<size_t>(position)]),
                                                served->selfSigned[static_cast<size_t>(position)]);
  return info->objectHandle >= 0 ? 0 : QUIL_ERROR_INTERNAL;
}

class ChainsAssemble : public chainstest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    void* data = nullptr;
    ASSERT_EQ(qv::krnlCreateObject(&keyset_, &data, 64, qv::OBJTYPE_KEYSET,
                                   qv::SUBTYPE_KEYSET_DBMS, 0, qv::DEFAULT_USER_HANDLE, 0,
                                   fakeKeysetMessage),
              0);
    int32_t zero = 0, unused = QUIL_UNUSED;
    ASSERT_EQ(qv::krnlSendMessage(keyset_, qv::internalMessage(qv::MSG_SET_ATTRIBUTE), &zero,
                                  qv::QUIL_IATTR_STATUS),
              0);
    ASSERT_EQ(qv::krnlSendMessage(keyset_, qv::internalMessage(qv::MSG_SET_ATTRIBUTE), &unused,
                                  qv::QUIL_IATTR_INITIALISED),
              0);
    keep(keyset_);
    // Taken after the keyset exists, so the keyset is part of the count and later differences come
    // from the assembly.
    baseline_ = chainstest::liveObjects();
  }
  void TearDown() override {
    served = nullptr;
    LibraryTest::TearDown();
  }
  // Key ID lookups with the data-only flag take the keyset's first answer as it is.
  int32_t assemble(Served* serve, int32_t* result) {
    served = serve;
    const Bytes keyId(20, 0x11);
    return qv::assembleCertChain(result, keyset_, qv::QUIL_IKEYID_KEYID, keyId.data(), 20, 0x08);
  }
  int32_t keyset_ = -1;
  int32_t baseline_ = 0;
};

TEST_F(ChainsAssemble, WalkStopsAtTheSelfSignedRoot) {
  Served serve{{"leaf", "int", "root", "other"}, {false, false, true, true}};
  int32_t result = -1;
  const int32_t status = assemble(&serve, &result);
  EXPECT_EQ(serve.nextCalls, 2);  // the root ends the walk; "other" is never asked for
  if (status == 0) {
    keep(result);
    EXPECT_EQ(chainstest::chainMembers(result),
              (std::vector<Bytes>{der("leaf"), der("int"), der("root")}));
  } else {
    // The leaf is re-made through the certificate import; without it nothing may survive.
    EXPECT_EQ(result, -1);
    EXPECT_EQ(chainstest::liveObjects(), baseline_);
  }
}

TEST_F(ChainsAssemble, NoIssuerInTheKeysetGivesTheLeaf) {
  Served serve{{"leaf"}, {false}};
  int32_t result = -1;
  ASSERT_EQ(assemble(&serve, &result), 0);
  keep(result);
  // The leaf isn't self-signed, so one issuer is asked for. Position 1 equals the number of names,
  // the answer is QUIL_ERROR_NOTFOUND, and the walk ends there with success.
  EXPECT_EQ(serve.nextCalls, 1);
  EXPECT_EQ(chainstest::chainMembers(result), std::vector<Bytes>{der("leaf")});
  EXPECT_EQ(chainstest::liveObjects(), baseline_ + 1);
}

TEST_F(ChainsAssemble, FailuresLeaveNothing) {
  struct Case {
    const char* what;
    Served serve;
    int32_t status;
  };
  const std::vector<std::string> nine(9, "leaf");
  // The middle case serves the leaf at position 0 and fails at position 1, so a certificate is
  // already held when the error comes. In the last, the first request finds nothing, which is an
  // error, unlike a missing issuer.
  const Case cases[] = {
      {"a ninth certificate", {nine, std::vector<bool>(9, false)}, QUIL_ERROR_OVERFLOW},
      {"the keyset fails midway", {{"leaf", "int", "root"}, {false, false, true}, 1},
       QUIL_ERROR_READ},
      {"nothing for the key ID", {{}, {}}, QUIL_ERROR_NOTFOUND},
  };
  for (const Case& c : cases) {
    Served serve = c.serve;
    // Starts at a value other than -1, so the check below proves that the failing call reset it.
    int32_t result = 5;
    EXPECT_EQ(assemble(&serve, &result), c.status) << c.what;
    EXPECT_EQ(result, -1) << c.what;
    EXPECT_EQ(chainstest::liveObjects(), baseline_) << c.what;
  }
}

TEST_F(ChainsAssemble, ArgumentsOutsideTheLimits) {
  const Bytes keyId(20, 0x11);
  int32_t result = 5;
  EXPECT_EQ(qv::assembleCertChain(&result, 1, qv::QUIL_IKEYID_KEYID, keyId.data(), 20, 0),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::assembleCertChain(&result, keyset_, 0, keyId.data(), 20, 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::assembleCertChain(&result, keyset_, qv::QUIL_IKEYID_KEYID, keyId.data(), 1024, 0),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::assembleCertChain(&result, keyset_, qv::QUIL_IKEYID_KEYID, keyId.data(), 20, 0x80),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(result, -1);
}

}  // namespace
