// Fuzz target: the OCSP client's handling of a responder's answer, as it is once it sits in the
// receive buffer, for a fixed request (openssl's, without a nonce, so that the signer checks
// are reached) whose CA the owner trusts. Seeds (ocsp_answer_corpus/): openssl responses good,
// revoked and unknown, signed by the CA, by a delegated responder, without certificates, with a
// bad signature and naming the responder by key, and two status-only refusals.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/kernel/kernel.h"
#include "core/kernel/kernel_internal.h"
#include "sessions/ocsp.h"
#include "tests/sessions/ocsp_fuzz_support.h"

namespace {

using namespace qv;

struct Fixture {
  int session = -1, request = -1, ca = -1;
  std::vector<uint8_t> requestData;
  bool ready = false;
};

SessionInfo* recordOf(int session) {
  const ObjectInfo& info = getObjectTable()[session];
  return static_cast<SessionInfo*>(objectDataOf(info));
}

Fixture makeFixture() {
  Fixture k;
  if (quilInit() != 0) return k;
  const std::vector<uint8_t> ca = ocspfuzz::readFile(ocspfuzz::dataDir() / "ocsp_fuzz_ca.der");
  k.requestData = ocspfuzz::readFile(ocspfuzz::dataDir() / "ocsp_fuzz_request.der");
  if (quilImportCert(ca.data(), static_cast<int>(ca.size()), QUIL_UNUSED, &k.ca) != 0) return k;
  int32_t trusted = k.ca;
  (void)krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_USER_TRUST_MGMT), &trusted,
                        MSG_TRUSTMGMT_ADD);
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, QUIL_CERTTYPE_OCSP_REQUEST);
  createInfo.strArg1 = k.requestData.data();
  createInfo.strArgLen1 = static_cast<int32_t>(k.requestData.size());
  if (krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                      &createInfo, OBJTYPE_CERTIFICATE) != 0) {
    return k;
  }
  k.request = createInfo.objectHandle;
  k.ready = quilCreateSession(&k.session, QUIL_UNUSED, QUIL_SESSION_OCSP) == 0;
  return k;
}

Fixture& fixture() {
  static Fixture f = makeFixture();
  return f;
}

// Everything the fixture made goes, and the library ends: 0 when nothing was left behind.
int releaseFixture() {
  Fixture& k = fixture();
  int32_t trusted = k.ca;
  if (k.ca >= 0) {
    (void)krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_USER_TRUST_MGMT), &trusted,
                          MSG_TRUSTMGMT_DELETE);
  }
  if (k.session >= 0) (void)quilDestroySession(k.session);
  if (k.request >= 0) (void)krnlSendNotifier(k.request, internalMessage(MSG_DEC_REFCOUNT));
  if (k.ca >= 0) (void)quilDestroyCert(k.ca);
  k = Fixture{};
  return quilEnd();
}

int32_t runOne(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  if (!f.ready) std::abort();
  if (size < 4 || size > 16384) return 0;
  SessionInfo* record = recordOf(f.session);
  // The request as the session holds it before an exchange, and the answer in a buffer of the
  // session's size whose bytes after the answer are never meant to be read.
  if (record->requestObject == -1) {
    if (krnlSendNotifier(f.request, internalMessage(MSG_INC_REFCOUNT)) != 0) std::abort();
    record->requestObject = f.request;
  }
  keepIssuerKeyHash(ocspInfo(record), f.requestData.data(),
                    static_cast<int32_t>(f.requestData.size()));
  std::vector<uint8_t> buffer(data, data + size);
  record->receiveBuffer = buffer.data();
  record->receiveBufSize = static_cast<int32_t>(buffer.size());
  record->receiveBufEnd = static_cast<int32_t>(size);
  const int32_t status = processOcspAnswer(record, 0);
  record->receiveBuffer = nullptr;
  record->receiveBufSize = SESSION_MIN_BUFSIZE;
  record->receiveBufEnd = 0;
  if (record->responseObject != -1) {
    if (status != 0) std::abort();  // only an accepted answer becomes the response
    (void)krnlSendNotifier(record->responseObject, internalMessage(MSG_DEC_REFCOUNT));
    record->responseObject = -1;
  }
  ocspfuzz::requirePublic(status);
  return status;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The fixture lives for the whole run; it goes at exit, before the leak check. It is made
  // first, so that the release runs before the fixture's own destructor.
  static const bool releasedAtExit =
      (fixture(), std::atexit([] { (void)releaseFixture(); }) == 0);
  (void)releasedAtExit;
  (void)runOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(OcspAnswerFuzz, ReplaysSeedCorpus) {
  int accepted = 0;
  const int seeds = ocspfuzz::replaySeeds("ocsp_answer_corpus", [&](const uint8_t* data,
                                                                    size_t size) {
    if (runOne(data, size) == 0) accepted++;
  });
  EXPECT_GE(seeds, 9);
  // The CA-signed and delegated answers (good, revoked, unknown, by key) are taken whole.
  EXPECT_GE(accepted, 4);
  EXPECT_EQ(releaseFixture(), 0);
}
#endif
