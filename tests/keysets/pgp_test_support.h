// Helpers of the key ring tests: a GnuPG home holding Carol (ed25519), Alice (RSA with an
// Elgamal subkey) and Dave (DSA), made once per program, and lookups through the keyset messages.
#pragma once

#include <map>
#include <sstream>
#include <string>

#include "tests/keysets/keyset_test_support.h"

namespace qv::kstest {

inline constexpr char kGpgPassword[] = "ring-pass";

// A throw-away GnuPG home; its agent is stopped at the end.
class GpgRingHome {
 public:
  GpgRingHome() {
    char pattern[] = "/tmp/qv_pgp_home_XXXXXX";
    if (mkdtemp(pattern) != nullptr) home_ = pattern;
    // A small S2K count keeps the unwrap tests quick; gpg-agent applies it to its exports.
    std::ofstream(home_ + "/gpg-agent.conf") << "s2k-count 65536\n";
  }
  ~GpgRingHome() {
    if (home_.empty()) return;
    (void)runCommand("gpgconf --homedir '" + home_ + "' --kill all >/dev/null 2>&1");
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  GpgRingHome(const GpgRingHome&) = delete;
  GpgRingHome& operator=(const GpgRingHome&) = delete;
  [[nodiscard]] const std::string& path() const { return home_; }
  std::string gpg(const std::string& args, int* status = nullptr) const {
    return runCommand("gpg --homedir '" + home_ + "' --batch --pinentry-mode loopback --passphrase '" +
                          kGpgPassword + "' " + args + " 2>&1",
                      status);
  }
  // Key IDs of the primary keys and subkeys by the user ID's e-mail, in gpg's listing order.
  std::map<std::string, std::vector<std::string>> keyIDs() const {
    std::map<std::string, std::vector<std::string>> ids;
    std::istringstream lines(gpg("--with-colons --list-keys"));
    std::string line, current;
    std::vector<std::string> pending;
    while (std::getline(lines, line)) {
      std::vector<std::string> fields;
      std::stringstream fieldStream(line);
      for (std::string field; std::getline(fieldStream, field, ':');) fields.push_back(field);
      if (fields.size() < 10) continue;
      if (fields[0] == "pub") {
        pending.assign(1, fields[4]);
        current.clear();
      } else if (fields[0] == "sub") {
        pending.push_back(fields[4]);
      } else if (fields[0] == "uid" && current.empty()) {
        const size_t at = fields[9].find('<');
        current = fields[9].substr(at + 1, fields[9].find('>') - at - 1);
      }
      if (!current.empty()) ids[current] = pending;
    }
    return ids;
  }

 private:
  std::string home_;
};

// A key by any key-ID type, through the keyset message; flags are KEYMGMT_FLAG_*.
inline int getKey(int keyset, int itemType, int keyIdType, const Bytes& keyId, int* context,
                  const std::string& password = "", int flags = 0) {
  KeyMgmtInfo info{-1,
                   keyIdType,
                   keyId.data(),
                   static_cast<int32_t>(keyId.size()),
                   password.empty() ? nullptr : const_cast<char*>(password.data()),
                   static_cast<int32_t>(password.size()),
                   flags};
  const int status = krnlSendMessage(keyset, internalMessage(MSG_KEY_GET_KEY), &info, itemType);
  *context = info.objectHandle;
  return status;
}
inline Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline std::string hexOf(const Bytes& data) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The OpenPGP key ID a key context reports, in upper-case hex.
inline std::string openPgpKeyID(int context) {
  Bytes id(8);
  MessageData msgData{id.data(), 8};
  if (krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                      QUIL_IATTR_KEYID_OPENPGP) != 0) {
    return "";
  }
  return hexOf(id);
}

// Keys fetched through the internal message are internal objects.
inline int algorithmOf(int context) {
  int value = 0;
  return krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE), &value, QUIL_ATTR_CTX_ALGO) ==
                 0
             ? value
             : -1;
}
inline int releaseKey(int context) {
  return krnlSendNotifier(context, internalMessage(MSG_DEC_REFCOUNT));
}

inline std::string errorText(int object) {
  char text[600] = {};
  int length = 0;
  if (quilGetAttributeString(object, QUIL_ATTR_GEN_ERRORMESSAGE, text, &length) != 0) return "";
  return std::string(text, static_cast<size_t>(length));
}

inline std::string fixtureScript() { return dataPath("../pgp_fixtures.py"); }

}  // namespace qv::kstest
