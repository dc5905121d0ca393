// Shared by the OpenPGP envelope tests: a gpg home with an RSA key (signing primary, encryption
// subkey) made once, its keys loaded as contexts with gpg's key IDs, and one-call envelope runs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/envelopes/env_test_support.h"
#include "tests/mechanisms/pgp_key_support.h"

namespace qv::pgpenvtest {

using mechtest::Bytes;
using mechtest::GpgHome;

inline constexpr int32_t kSecretKeyTag = 5, kSecretSubkeyTag = 7;

struct GpgKeys {
  std::unique_ptr<GpgHome> home;
  mechtest::GpgRsaKey primary, subkey, second;
  std::string email;
  bool ok = false;
};

// One gpg home for the whole program: key generation is slow.
inline GpgKeys& gpgKeys() {
  static GpgKeys keys;
  static bool tried = false;
  if (tried) return keys;
  tried = true;
  keys.home = std::make_unique<GpgHome>();
  if (!keys.home->usable()) return keys;
  keys.email = "pgpenv@example.org";
  int status = -1;
  (void)keys.home->gpg("", "--quick-gen-key 'Env Test <" + keys.email + ">' rsa2048 sign never",
                       &status);
  if (status != 0) return keys;
  const std::string fpr =
      mechtest::fieldAfter(keys.home->gpg("", "--with-colons --fingerprint"), "fpr:::::::::", ":");
  (void)keys.home->gpg("", "--quick-add-key " + fpr + " rsa2048 encr never", &status);
  if (status != 0) return keys;
  const std::string path = keys.home->path() + "/secret.gpg";
  (void)keys.home->gpg("", "--export-secret-keys -o '" + path + "'", &status);
  if (status != 0) return keys;
  bool havePrimary = false, haveSubkey = false;
  for (const mechtest::PgpPacket& packet : mechtest::pgpPackets(rsatest::readFile(path))) {
    const Bytes body(packet.packet.begin() + static_cast<long>(packet.bodyStart),
                     packet.packet.end());
    if (packet.tag == kSecretKeyTag)
      havePrimary = mechtest::readUnprotectedRsaKey(body, &keys.primary);
    if (packet.tag == kSecretSubkeyTag)
      haveSubkey = mechtest::readUnprotectedRsaKey(body, &keys.subkey);
  }
  // A second recipient, its primary key an encryption key.
  (void)keys.home->gpg("", "--quick-gen-key 'Second <second@example.org>' rsa2048 encr never",
                       &status);
  if (status != 0) return keys;
  (void)keys.home->gpg("", "--yes --export-secret-keys -o '" + path + "' second@example.org",
                       &status);
  bool haveSecond = false;
  for (const mechtest::PgpPacket& packet : mechtest::pgpPackets(rsatest::readFile(path))) {
    const Bytes body(packet.packet.begin() + static_cast<long>(packet.bodyStart),
                     packet.packet.end());
    if (packet.tag == kSecretKeyTag)
      haveSecond = mechtest::readUnprotectedRsaKey(body, &keys.second);
  }
  keys.ok = status == 0 && havePrimary && haveSubkey && haveSecond;
  return keys;
}

inline bool ciRequiresPeers() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

#define REQUIRE_GPG_KEYS()                                            \
  if (!::qv::pgpenvtest::gpgKeys().ok) {                              \
    if (::qv::pgpenvtest::ciRequiresPeers()) FAIL() << "gpg missing"; \
    GTEST_SKIP() << "gpg not available";                              \
  }

class PgpEnvTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(quilInit(), QUIL_OK); }
  void TearDown() override {
    for (const int handle : objects_) (void)quilDestroyObject(handle);
    EXPECT_EQ(quilEnd(), QUIL_OK);
  }
  int keep(int handle) {
    objects_.push_back(handle);
    return handle;
  }
  // gpg's keys as contexts that carry gpg's key IDs.
  int signKey() {
    const GpgKeys& keys = gpgKeys();
    return keep(
        mechtest::rsaContextCreatedAt(keys.primary.components, keys.primary.created, "gpg signer"));
  }
  int decryptKey() {
    const GpgKeys& keys = gpgKeys();
    return keep(mechtest::rsaContextCreatedAt(keys.subkey.components, keys.subkey.created,
                                              "gpg recipient"));
  }
  int secondKey() {
    const GpgKeys& keys = gpgKeys();
    return keep(mechtest::rsaContextCreatedAt(keys.second.components, keys.second.created,
                                              "second recipient"));
  }
  int envelope(int format) {
    int handle = -1;
    EXPECT_EQ(quilCreateEnvelope(&handle, QUIL_UNUSED, format), QUIL_OK);
    return handle;
  }

  std::vector<int> objects_;
};

// An OpenPGP envelope over the data: configure() adds what it needs.
template <typename Configure>
envtest::RunResult pgpEnvelope(const Bytes& data, Configure configure, size_t pushSize = 65536) {
  int handle = -1;
  EXPECT_EQ(quilCreateEnvelope(&handle, QUIL_UNUSED, QUIL_FORMAT_PGP), QUIL_OK);
  EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_ENV_DATASIZE, static_cast<int>(data.size())), 0);
  configure(handle);
  envtest::RunResult result = envtest::pushPopAll(handle, data, pushSize, 65536);
  const int destroyStatus = quilDestroyEnvelope(handle);
  if (result.status == 0) result.status = destroyStatus;
  return result;
}

// A de-envelope that answers a resource stop once with the attribute and value (or the
// password), then runs to the end; the signature result when asked, else -1.
struct OpenResult {
  Bytes output;
  int status = 0;
  int sigResult = -1;
  int integrity = -1;
  int contentType = -1;
  std::string errorText;
};
struct OpenOptions {
  int resourceAttribute = 0;  // QUIL_ATTR_ENV_PRIVATEKEY, _KEY ... or 0
  int resourceValue = -1;
  std::string password;
  int sigKey = -1;        // checks the signature with this key
  int hash = -1;          // a detached signature's hash
  bool detached = false;  // the detached data follows the signature
  Bytes detachedData;
  size_t pushSize = 65536;
};
inline OpenResult pgpOpen(const Bytes& message, const OpenOptions& options) {
  OpenResult result;
  int handle = -1;
  EXPECT_EQ(quilCreateEnvelope(&handle, QUIL_UNUSED, QUIL_FORMAT_AUTO), QUIL_OK);
  if (options.hash >= 0 || options.detached) {
    EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_ENV_DETACHEDSIGNATURE, 1), 0);
  }
  if (options.hash >= 0) {
    EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_ENV_HASH, options.hash), 0);
  }
  size_t offset = 0;
  bool answered = false;
  Bytes chunk(65536);
  for (int guard = 0; guard < 10000000; guard++) {
    int status = 0;
    if (offset < message.size()) {
      const size_t piece = std::min(options.pushSize, message.size() - offset);
      int copied = 0;
      status = quilPushData(handle, message.data() + offset, static_cast<int>(piece), &copied);
      // A resource stop that took the whole piece reports no count.
      if (status == QUIL_ENVELOPE_RESOURCE && copied == 0) copied = static_cast<int>(piece);
      offset += static_cast<size_t>(copied);
    } else {
      status = quilFlushData(handle);
    }
    if (status == QUIL_ENVELOPE_RESOURCE && !answered) {
      answered = true;
      int added = 0;
      if (!options.password.empty()) {
        added = quilSetAttributeString(handle, QUIL_ATTR_ENV_PASSWORD, options.password.data(),
                                       static_cast<int>(options.password.size()));
      } else if (options.resourceAttribute != 0) {
        added = quilSetAttribute(handle, options.resourceAttribute, options.resourceValue);
      } else {
        added = QUIL_ENVELOPE_RESOURCE;
      }
      if (added != 0) {
        result.status = added;
        break;
      }
      continue;
    }
    int popped = 0;
    for (int pops = 0; pops < 10000000; pops++) {
      popped = 0;
      const int popStatus =
          quilPopData(handle, chunk.data(), static_cast<int>(chunk.size()), &popped);
      result.output.insert(result.output.end(), chunk.begin(), chunk.begin() + popped);
      if (popStatus != 0 && popStatus != QUIL_ERROR_UNDERFLOW) {
        if (result.status == 0) result.status = popStatus;
        break;
      }
      if (popped == 0) break;
    }
    if (status == QUIL_ERROR_OVERFLOW || status == QUIL_ERROR_UNDERFLOW) continue;
    if (status != 0) {
      if (result.status == 0) result.status = status;
      break;
    }
    if (offset >= message.size() && result.status == 0) break;
    if (result.status != 0) break;
  }
  if (options.detached || options.hash >= 0) {
    // The detached data, or with a supplied hash none, then its end.
    int copied = 0;
    if (!options.detachedData.empty()) {
      EXPECT_EQ(quilPushData(handle, options.detachedData.data(),
                             static_cast<int>(options.detachedData.size()), &copied),
                0);
    }
    EXPECT_EQ(quilFlushData(handle), 0);
  }
  char text[512] = {};
  int textLength = 0;
  if (quilGetAttributeString(handle, QUIL_ATTR_GEN_ERRORMESSAGE, text, &textLength) == 0 &&
      textLength > 0 && textLength < static_cast<int>(sizeof(text))) {
    result.errorText.assign(text, static_cast<size_t>(textLength));
  }
  (void)quilGetAttribute(handle, QUIL_ATTR_ENV_INTEGRITY, &result.integrity);
  (void)quilGetAttribute(handle, QUIL_ATTR_ENV_CONTENTTYPE, &result.contentType);
  if (options.sigKey >= 0) {
    // Setting the key runs the check and answers with its result, which the result
    // attribute then repeats.
    const int checked = quilSetAttribute(handle, QUIL_ATTR_ENV_SIGNATURE, options.sigKey);
    EXPECT_EQ(quilGetAttribute(handle, QUIL_ATTR_ENV_SIGNATURE_RESULT, &result.sigResult), 0);
    EXPECT_EQ(checked, result.sigResult);
  }
  (void)quilDestroyEnvelope(handle);
  return result;
}

// Opens layer after layer while each gives nested content (at most four): the first with the
// options, the rest as they are; the layers opened in *layers.
inline OpenResult pgpOpenNested(const Bytes& message, const OpenOptions& options,
                                int* layers = nullptr) {
  OpenResult result = pgpOpen(message, options);
  int count = 1;
  for (; count < 4 && result.status == 0 && result.contentType == 7; count++) {
    result = pgpOpen(result.output, {});
  }
  if (layers != nullptr) *layers = count;
  return result;
}

inline std::string gpgOut(const std::string& args, int* status = nullptr) {
  return gpgKeys().home->gpg("", args, status);
}
inline std::string tempPath(const std::string& name) { return gpgKeys().home->path() + "/" + name; }

// Opening with a private key when the envelope asks for one.
inline OpenOptions keyOptions(int key) {
  OpenOptions options;
  options.resourceAttribute = QUIL_ATTR_ENV_PRIVATEKEY;
  options.resourceValue = key;
  return options;
}

// gpg's output for the data with the arguments (password pw123), the data from a file or
// from stdin.
inline Bytes gpgMessage(const Bytes& data, const std::string& args, bool fromPipe = false) {
  rsatest::writeFile(tempPath("in.bin"), data);
  (void)std::remove(tempPath("gpg.pgp").c_str());
  const std::string input =
      fromPipe ? "< '" + tempPath("in.bin") + "'" : "'" + tempPath("in.bin") + "'";
  int status = -1;
  const std::string log = gpgOut("--trust-model always --yes --passphrase pw123 -o '" +
                                     tempPath("gpg.pgp") + "' " + args + " " + input,
                                 &status);
  EXPECT_EQ(status, 0) << log;
  return rsatest::readFile(tempPath("gpg.pgp"));
}

}  // namespace qv::pgpenvtest
