// Plug-and-play enrolment into a SoftHSM2 token: the keys are generated on the token, and
// pkcs11-tool finds both of them with their certificates under the run's labels; a failed run
// takes its key off the token again, and a token with the keys refuses another run.
#include <cstdlib>
#include <cstring>

#include "tests/devices/softhsm_fixture.h"
#include "tests/sessions/pnp_test_support.h"

namespace {

constexpr char kToken[] = "pnptest";

class PnpToken : public pnptest::PnpFixture {
 protected:
  // A fresh token in the test folder; SoftHSM2 reads its configuration when it is bound, and a
  // process binds it only once, which this one test does.
  bool makeToken() {
    module_ = qv::softhsm::modulePath();
    if (module_.empty() || !sesstest::peerAvailable("/usr/bin/softhsm2-util", "softhsm2-util") ||
        !sesstest::peerAvailable("/usr/bin/pkcs11-tool", "pkcs11-tool")) {
      return false;
    }
    cmptest::run("mkdir -p " + path("tokens"));
    writeText("softhsm2.conf", "directories.tokendir = " + path("tokens") +
                                   "\nobjectstore.backend = file\nlog.level = ERROR\n");
    ::setenv("SOFTHSM2_CONF", path("softhsm2.conf").c_str(), 1);
    int status = -1;
    cmptest::run(std::string("softhsm2-util --init-token --free --label ") + kToken +
                     " --so-pin " + qv::softhsm::kSoPin + " --pin " + qv::softhsm::kUserPin,
                 &status);
    return status == 0;
  }
  // The ID line of the object of that kind with that label in pkcs11-tool's list, or "".
  static std::string objectId(const std::string& objects, const char* kind, const char* label) {
    for (size_t at = objects.find(kind); at != std::string::npos; at = objects.find(kind, at + 1)) {
      const std::string entry =
          objects.substr(at, objects.find("Object", at + std::strlen(kind)) - at);
      const size_t idAt = entry.find("ID:");
      if (entry.find(std::string("label:      ") + label + "\n") == std::string::npos ||
          idAt == std::string::npos) {
        continue;
      }
      const size_t start = entry.find_first_not_of(' ', idAt + 3);
      return entry.substr(start, entry.find('\n', start) - start);
    }
    return "";
  }
  std::string module_;
};

TEST_F(PnpToken, EnrolsBothKeysOntoAToken) {
  if (!makeToken()) {
    if (std::getenv("CI") != nullptr) FAIL() << "needs SoftHSM2 and pkcs11-tool";
    GTEST_SKIP() << "needs SoftHSM2 and pkcs11-tool";
  }
  ASSERT_EQ(qv::krnlWaitSemaphore(qv::SEMAPHORE_DRIVERBIND), qv::TRUE_WORD);
  if (!qv::pkcs11DriversLoaded()) {
    ASSERT_EQ(qv::softhsm::setOption(QUIL_ATTR_OPT_PKCS11_DRIVER1, module_), 0);
    ASSERT_EQ(qv::deviceInitPKCS11(), 0);
  }
  int device = -1;
  ASSERT_EQ(quilDeviceOpen(&device, QUIL_UNUSED, QUIL_DEVICE_PKCS11,
                           (std::string("[Autodetect]::") + kToken).c_str()),
            0);
  ASSERT_EQ(quilSetAttributeString(device, QUIL_ATTR_DEV_AUTHENT_USER, qv::softhsm::kUserPin, 4),
            0);
  // A run the server ends right after the signature certificate leaves no key on the token.
  ASSERT_TRUE(startServer());
  {
    pnptest::ClosingRelay relay;
    const int relayPort = relay.start(server_.port, 3);
    ASSERT_GT(relayPort, 0);
    const int failing = pnpSession(device, relayPort);
    EXPECT_EQ(activate(failing), QUIL_ERROR_READ) << errorText(failing);
    relay.stop();
    dropSession(failing);
  }
  resetServer();
  EXPECT_EQ(qv::softhsm::countObjects(device, "Signature key"), 0);

  // A new user's run succeeds; one more finds the keys there.
  ASSERT_NO_FATAL_FAILURE(addUser());
  ASSERT_TRUE(startServer());
  const int client = pnpSession(device);
  EXPECT_EQ(activate(client), 0) << errorText(client);
  EXPECT_EQ(serverStatuses(), (std::vector<int>{0, 0, 0})) << errorText(server_.session);
  dropSession(client);
  resetServer();
  ASSERT_TRUE(startServer());
  const int again = pnpSession(device);
  EXPECT_EQ(activate(again), QUIL_ERROR_DUPLICATE);
  EXPECT_NE(errorText(again).find("Signature key is already present in device"),
            std::string::npos)
      << errorText(again);
  (void)serverStatuses();
  dropSession(again);
  (void)quilDeviceClose(device);

  const std::string objects =
      cmptest::run("pkcs11-tool --module " + module_ + " --token-label " + kToken +
                   " --login --pin " + qv::softhsm::kUserPin + " --list-objects 2>&1");
  // Each private key under its label, and a certificate with the same ID beside it (the token
  // labels certificates by their holder's name).
  for (const char* label : {"Signature key", "Encryption key"}) {
    SCOPED_TRACE(label);
    const std::string id = objectId(objects, "Private Key Object", label);
    ASSERT_FALSE(id.empty()) << objects;
    bool certFound = false;
    for (size_t at = objects.find("Certificate Object"); at != std::string::npos && !certFound;
         at = objects.find("Certificate Object", at + 1)) {
      certFound = objects.substr(at, objects.find("Object", at + 18) - at).find(id) !=
                  std::string::npos;
    }
    EXPECT_TRUE(certFound) << objects;
  }
  EXPECT_FALSE(objectId(objects, "Certificate Object", "Test CMP CA").empty()) << objects;
}

}  // namespace
