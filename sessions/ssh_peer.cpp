// Peer software with known deviations, recognised from the software version of its
// identification line. Recognition only records flags; nothing here relaxes a check.
#include <cstring>

#include "sessions/ssh.h"

namespace qv {
namespace {

// Turns the software version a peer announces into SSH_QUIRK flags, which are merged into the
// session's protocol flags. recogniseSSHPeer follows at most one branch, chosen by the product
// name at the start of the string or by a leading digit, and the helper behind it compares version
// prefixes and returns a set of flags. The string travels with its length and is not assumed to be
// zero terminated, so single characters are read only at offsets the length is known to cover.
[[nodiscard]] bool startsWith(const char* text, int32_t length, const char* prefix) noexcept {
  const auto prefixLength = static_cast<int32_t>(strlen(prefix));
  return length >= prefixLength && memcmp(text, prefix, static_cast<size_t>(prefixLength)) == 0;
}

// The caller guarantees at least three version characters, so version[0] is read without a length
// test. Digits are compared as characters and the flags add up: 3.1 gets REALPKOK, OLDGEXREQUEST
// and PADRSASIG, while 3.9 gets NOPAMSUBMETHOD instead of PADRSASIG.
[[nodiscard]] int32_t openSSHQuirks(const char* version, int32_t length, int32_t softwareLength) noexcept {
  int32_t flags = SSH_QUIRK_REALPKOK;
  if (startsWith(version, length, "2.0")) flags |= SSH_QUIRK_RAWSESSIONID;
  if (startsWith(version, length, "3.8") || startsWith(version, length, "3.9") ||
      (softwareLength != 11 && startsWith(version, length, "3.10")) || version[0] > '3') {
    flags |= SSH_QUIRK_NOPAMSUBMETHOD;
  }
  if (startsWith(version, length, "3.")) {
    flags |= SSH_QUIRK_OLDGEXREQUEST;
    if (length > 2 && version[2] >= '0' && version[2] <= '2') flags |= SSH_QUIRK_PADRSASIG;
  }
  if (startsWith(version, length, "2.") && length > 2 && version[2] > '4') {
    flags |= SSH_QUIRK_PADRSASIG;
  }
  if ((startsWith(version, length, "7.") && length > 2 && version[2] >= '1') || version[0] >= '8') {
    flags |= SSH_QUIRK_NOMANDATORYALGOS;
  }
  return flags;
}

// The rules of the 2.x versions of one vendor's server.
[[nodiscard]] int32_t version2Quirks(const char* software, int32_t length) noexcept {
  // The tests are not exclusive, so a version collects the flags of each prefix it matches: 2.3.0
  // gets SHORTHMACKEY and the two flags shared by the whole 2. range, 2.4 only those two.
  int32_t flags = 0;
  if (startsWith(software, length, "2.0.0") || (length != 5 && startsWith(software, length, "2.0.10"))) {
    flags |= SSH_QUIRK_NOSECRETINKEYS;
  }
  if (startsWith(software, length, "2.0")) {
    flags |= SSH_QUIRK_BAREDSASIG | SSH_QUIRK_SMALLWINDOW | SSH_QUIRK_SHORTHMACKEY |
             SSH_QUIRK_EMPTYSERVICEACCEPT;
  }
  if (startsWith(software, length, "2.1")) {
    flags |= SSH_QUIRK_BAREDSASIG | SSH_QUIRK_SMALLWINDOW | SSH_QUIRK_RAWSESSIONID |
             SSH_QUIRK_SHORTHMACKEY;
  }
  if (startsWith(software, length, "2.2")) flags |= SSH_QUIRK_RAWSESSIONID | SSH_QUIRK_SHORTHMACKEY;
  if (startsWith(software, length, "2.3.0")) flags |= SSH_QUIRK_SHORTHMACKEY;
  if (startsWith(software, length, "2.")) flags |= SSH_QUIRK_EMPTYFAILURELIST | SSH_QUIRK_TEXTERRORS;
  return flags;
}

[[nodiscard]] int32_t numericVersionQuirks(const char* software, int32_t length) noexcept {
  int32_t blank = -1;
  for (int32_t i = 0; i < length; i++) {
    if (software[i] == ' ') {
      blank = i;
      break;
    }
  }
  // Without a blank, or with one at the very end, no product name follows and the version alone
  // decides. Leaving here also keeps restLength at 1 or more below.
  if (blank < 0 || blank == length - 1) {
    if (length == 3 && memcmp(software, "1.0", 3) == 0) return SSH_QUIRK_ABORTSATNEWKEYS;
    return software[0] == '2' ? version2Quirks(software, length) : 0;
  }
  const char* rest = software + blank + 1;
  const int32_t restLength = length - (blank + 1);
  switch (software[0]) {
    case '1':
      return startsWith(software, length, "1.7 SecureFX") ? SSH_QUIRK_RAWSESSIONID : 0;
    case '2':
      // VShell also uses a 2.x number but must not inherit the flags of the other 2.x server.
      return startsWith(rest, restLength, "VShell") ? 0 : version2Quirks(software, length);
    case '3':
      return length > 12 && startsWith(software, length, "3.0 SecureCRT") ? SSH_QUIRK_RAWSESSIONID
                                                                          : 0;
    case '5':
      return length > 9 && startsWith(rest, restLength, "SSH Tectia") ? SSH_QUIRK_NONEAUTHFIRST : 0;
    case '6':
    case '7':
    case '8':
    case '9':
      return startsWith(rest, restLength, "FlowSsh: ") && restLength >= 10
                 ? SSH_QUIRK_NOMANDATORYALGOS
                 : 0;
    default:
      return 0;
  }
}

}  // namespace

void recogniseSSHPeer(SessionInfo* sessionInfo, const char* software, int32_t length) noexcept {
  if (software == nullptr || length < 1) return;
  int32_t flags = 0;
  if (length >= 8 && startsWith(software, length, "quilvane")) {
    setSessionFlag(sessionInfo, SESSION_FLAG_PEERISSELF);
  }
  // More than ten characters leaves at least three after the eight of the prefix, which
  // openSSHQuirks relies on.
  if (length > 10 && startsWith(software, length, "OpenSSH_")) {
    flags = openSSHQuirks(software + 8, length - 8, length);
  } else if (length > 17 && startsWith(software, length, "PuTTY_Release_")) {
    flags = startsWith(software + 14, length - 14, "0.59") ? SSH_QUIRK_EMPTYIGNORE : 0;
  } else if (software[0] >= '0' && software[0] <= '9') {
    flags = numericVersionQuirks(software, length);
  }
  // Flags recorded earlier are kept and the new ones added. A word that fails its validity check
  // counts as zero, so its old content is dropped.
  const int32_t current =
      sessionInfo->protocolFlags.isValid() ? sessionInfo->protocolFlags.value : 0;
  sessionInfo->protocolFlags.set(current | flags);
}

}  // namespace qv
