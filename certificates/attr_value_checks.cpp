// Value checks that definition rows point at: e-mail addresses, DNS names, URLs and
// directory names held in GeneralNames.
#include <cstring>

#include "certificates/attributes.h"
#include "certificates/dn.h"
#include "core/common.h"

namespace qv {

// Checks the text and name values of GeneralName fields and reports 0 or an error type that says
// what is wrong. The e-mail, DNS and URL checks share checkURLString, which tests length, then
// characters, then scheme, then wildcards; directory names go to checkDN instead. The early length
// test, 7 to 254, also makes the later fixed-position reads valid.
int32_t checkURLString(const char* url, int32_t urlLength, int32_t mode) noexcept {
  if (url == nullptr || (mode != URLCHECK_EMAIL && mode != URLCHECK_DNS && mode != URLCHECK_URL)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (urlLength < 7 || urlLength > 254) return QUIL_ERRTYPE_ATTR_VALUE;

  // Printable ASCII without the characters RFC 3986 and RFC 5321 leave unsafe.
  static constexpr char refused[] = " \"<>[]\\^`{}|";
  int32_t i = 0;
  for (; i < urlLength && i < 256; i++) {
    const uint8_t ch = static_cast<uint8_t>(url[i]);
    if (ch < 0x21 || ch > 0x7E || std::memchr(refused, ch, sizeof(refused) - 1) != nullptr) {
      return QUIL_ERRTYPE_ATTR_VALUE;
    }
  }
  if (i >= 256) return QUIL_ERROR_INTERNAL;

  const char* rest = url;
  int32_t restLength = urlLength;
  int32_t schemeEnd = -1;
  int32_t separatorLength = 0;
  for (int32_t pos = 0; pos + 2 < urlLength; pos++) {
    if (url[pos] == ':' && url[pos + 1] == '/' && url[pos + 2] == '/') {
      schemeEnd = pos;
      separatorLength = 3;
      break;
    }
  }
  // The "://" form is searched first so that its slashes are not left in the remainder; a bare
  // colon, as in "mailto:", is the fallback.
  if (schemeEnd < 0) {
    const void* colon = std::memchr(url, ':', urlLength);
    if (colon != nullptr) {
      schemeEnd = static_cast<int32_t>(static_cast<const char*>(colon) - url);
      separatorLength = 1;
    }
  }
  if (schemeEnd >= 0) {
    if (schemeEnd < 2 || schemeEnd > 8 || schemeEnd >= urlLength - 3) {
      return QUIL_ERRTYPE_ATTR_SIZE;
    }
    rest = url + schemeEnd + separatorLength;
    restLength = urlLength - schemeEnd - separatorLength;
    // Outside URL mode a colon is an error, which also refuses a DNS name with a port.
    if (restLength <= 2 || mode != URLCHECK_URL) return QUIL_ERRTYPE_ATTR_VALUE;
  } else {
    if (mode == URLCHECK_URL) return QUIL_ERRTYPE_ATTR_VALUE;
    // A wildcard may open a DNS name or the local part of an address.
    const char wildcardEnd = (mode == URLCHECK_DNS) ? '.' : '@';
    if (url[0] == '*' && url[1] == wildcardEnd) {
      rest = url + 2;
      restLength = urlLength - 2;
    }
  }
  // An accepted leading wildcard has been skipped by now, so "*.example.com" passes as a DNS name
  // but "a.*.example.com" does not; a URL may hold no asterisk after its scheme.
  if (std::memchr(rest, '*', restLength) != nullptr) return QUIL_ERRTYPE_ATTR_VALUE;
  return 0;
}

namespace {

int32_t checkItemString(const AttributeListItem* item, int32_t mode) noexcept {
  if (item == nullptr || item->value == nullptr) return QUIL_ERRTYPE_ATTR_VALUE;
  const int32_t status =
      checkURLString(static_cast<const char*>(item->value), item->valueLength, mode);
  // Negative statuses become the value error type, so these checks report in one form.
  return (status < 0) ? QUIL_ERRTYPE_ATTR_VALUE : status;
}

}  // namespace

int32_t checkRFC822(const AttributeListItem* item) noexcept {
  return checkItemString(item, URLCHECK_EMAIL);
}

int32_t checkDNS(const AttributeListItem* item) noexcept {
  return checkItemString(item, URLCHECK_DNS);
}

int32_t checkURL(const AttributeListItem* item) noexcept {
  return checkItemString(item, URLCHECK_URL);
}

int32_t checkDirectoryName(const AttributeListItem* item) noexcept {
  if (item == nullptr) return QUIL_ERRTYPE_ATTR_VALUE;
  // Name constraints name subtrees, which need only the country.
  const bool isConstraint = item->fieldId == QUIL_ATTR_EXT_NAMECONSTRAINTS_PERMITTEDSUBTREES ||
                            item->fieldId == QUIL_ATTR_EXT_NAMECONSTRAINTS_EXCLUDEDSUBTREES;
  const int32_t flags =
      isConstraint ? DNCHECK_FLAG_COUNTRY : (DNCHECK_FLAG_COUNTRY | DNCHECK_FLAG_COMMONNAME);
  int32_t errorLocus = 0;
  int32_t errorType = 0;
  const int32_t status = checkDN(&item->dnValue, flags, &errorLocus, &errorType);
  if (status >= 0) return 0;
  // When checkDN fails without setting an error type, the general value error stands in, so a
  // failure can't come back as 0.
  return (errorType != 0) ? errorType : QUIL_ERRTYPE_ATTR_VALUE;
}

}  // namespace qv
