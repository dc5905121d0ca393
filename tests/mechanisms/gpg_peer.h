// A throw-away GnuPG home for the tests that compare with gpg; its agent is stopped at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "mech_test_support.h"

namespace qv::mechtest {

class GpgHome {
 public:
  GpgHome() {
    char pattern[] = "/tmp/qv_mech_gpg_XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir != nullptr) home_ = dir;
  }
  ~GpgHome() {
    if (home_.empty()) return;
    (void)runCommand(env() + "gpgconf --kill gpg-agent >/dev/null 2>&1");
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  [[nodiscard]] bool usable() const {
    int status = 0;
    (void)runCommand("command -v gpg >/dev/null 2>&1", &status);
    return !home_.empty() && status == 0;
  }
  [[nodiscard]] std::string env() const { return "GNUPGHOME='" + home_ + "' "; }
  [[nodiscard]] const std::string& path() const { return home_; }
  // gpg in batch mode with a loopback passphrase.
  [[nodiscard]] std::string gpg(const std::string& passphrase, const std::string& args,
                                int* status = nullptr) const {
    return runCommand(env() + "gpg --batch --pinentry-mode loopback --passphrase '" + passphrase +
                          "' " + args + " 2>&1",
                      status);
  }

 private:
  std::string home_;
};

// The text after `key` up to the next character in `stops`.
inline std::string fieldAfter(const std::string& text, const std::string& key,
                              const std::string& stops = " ,'\n") {
  const size_t at = text.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  const size_t end = text.find_first_of(stops, start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace qv::mechtest
