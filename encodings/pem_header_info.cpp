// PEM header and trailer lines by certificate type (RFC 7468 labels).
#include <iterator>

#include "core/common.h"
#include "encodings/base64_tables.h"
#include "encodings/encodings.h"

namespace qv {
namespace {

constexpr int32_t kNoCertType = 0;  // rows no writer picks

template <size_t H, size_t T>
constexpr PemHeaderInfo pemRow(int32_t certType, const char (&header)[H],
                               const char (&trailer)[T]) {
  return {certType, header, static_cast<int32_t>(H - 1), trailer, static_cast<int32_t>(T - 1)};
}

// Writers take the first row of a type. The rows after the primary ones are labels that other
// software writes; reading accepts any BEGIN line, so they are kept only for reference.
constexpr PemHeaderInfo kHeaderInfo[] = {
    pemRow(QUIL_CERTTYPE_CERTIFICATE, "-----BEGIN CERTIFICATE-----\r\n",
           "-----END CERTIFICATE-----\r\n"),
    pemRow(QUIL_CERTTYPE_ATTRIBUTE_CERT, "-----BEGIN ATTRIBUTE CERTIFICATE-----\r\n",
           "-----END ATTRIBUTE CERTIFICATE-----\r\n"),
    pemRow(QUIL_CERTTYPE_CERTCHAIN, "-----BEGIN CERTIFICATE CHAIN-----\r\n",
           "-----END CERTIFICATE CHAIN-----\r\n"),
    pemRow(QUIL_CERTTYPE_PKCS10_REQUEST, "-----BEGIN NEW CERTIFICATE REQUEST-----\r\n",
           "-----END NEW CERTIFICATE REQUEST-----\r\n"),
    pemRow(QUIL_CERTTYPE_CRMF_REQUEST, "-----BEGIN NEW CERTIFICATE REQUEST-----\r\n",
           "-----END NEW CERTIFICATE REQUEST-----\r\n"),
    // RFC 7468 section 9: the label peers read a CRL under.
    pemRow(QUIL_CERTTYPE_CRL, "-----BEGIN X509 CRL-----\r\n", "-----END X509 CRL-----\r\n"),
    // PKCS #7 certificate sets, the label peers read them under (RFC 7468 section 8).
    pemRow(BASE64_CERTTYPE_PKCS7, "-----BEGIN PKCS7-----\r\n", "-----END PKCS7-----\r\n"),
    // Read-only alternatives.
    pemRow(QUIL_CERTTYPE_CERTIFICATE, "-----BEGIN X509 CERTIFICATE-----\r\n",
           "-----END X509 CERTIFICATE-----\r\n"),
    pemRow(QUIL_CERTTYPE_PKCS10_REQUEST, "-----BEGIN CERTIFICATE REQUEST-----\r\n",
           "-----END CERTIFICATE REQUEST-----\r\n"),
    pemRow(QUIL_CERTTYPE_CRL, "-----BEGIN CERTIFICATE REVOCATION LIST-----\r\n",
           "-----END CERTIFICATE REVOCATION LIST-----\r\n"),
    pemRow(kNoCertType, "-----BEGIN CERTIFICATE OBJECT-----\r\n",
           "-----END CERTIFICATE OBJECT-----\r\n"),
};

}  // namespace

const PemHeaderInfo* findPemHeaderInfo(int32_t certType) noexcept {
  if (certType == kNoCertType) return nullptr;
  for (const PemHeaderInfo& row : kHeaderInfo) {
    if (row.certType == certType) return &row;
  }
  return nullptr;
}

}  // namespace qv
