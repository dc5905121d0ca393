// Fuzz target: a script of cursor moves, selections and reads over a record holding a decoded
// extension list and a subject name. Each pair of bytes is one step; after every step the
// selection passes its invariants and the cursor is an item of the list or none.
#include <cstdlib>
#include <vector>

#include "certificates/components.h"
#include "tests/certificates/attrcodec_record.h"
#include "tests/fuzz/encodings_fuzz_driver.h"

namespace {

using attrtest::Bytes;

// Each input replays as a script against one certificate record, so that any order of moves,
// selections and reads can be tried on the same starting data. The target decodes a fixed
// extension block, adds a common name to the subject, then turns every byte pair into one
// operation and its argument. Steps share the record's cursor and selection, so a later step
// starts from whatever earlier ones left behind. Statuses are ignored because refusals are
// expected; only a broken selection or a cursor outside the list aborts.
void require(bool condition) {
  if (!condition) std::abort();
}

const Bytes& sampleBlock() {
  using attrtest::extension;
  using attrtest::tlv;
  // Built once and reused, so every input starts from identical bytes and a saved input replays
  // the same way.
  static const Bytes block = [] {
    const auto text = [](uint8_t tag, const std::string& value) {
      return tlv(tag, Bytes(value.begin(), value.end()));
    };
    const Bytes name = tlv(0x30, tlv(0x31, tlv(0x30, attrtest::cat({Bytes{0x06, 0x03, 0x55, 0x04, 0x03},
                                                                    text(0x0C, "in a name")}))));
    return attrtest::certBlock({
        extension(attrtest::kOidSubjectKeyId, {0x04, 0x02, 0x01, 0x02}),
        extension(attrtest::kOidKeyUsage, {0x03, 0x02, 0x07, 0x80}, true),
        extension(attrtest::kOidSubjectAltName,
                  tlv(0x30, attrtest::cat({text(0x82, "a.example.com"), text(0x82, "b.example.com"),
                                           tlv(0xA4, name), text(0x86, "http://ex.com/")}))),
        extension(Bytes{0x06, 0x03, 0x55, 0x1D, 0x12}, tlv(0x30, text(0x81, "ca@example.com"))),
        extension(attrtest::kOidBasicConstraints, {0x30, 0x03, 0x01, 0x01, 0xFF}, true),
    });
  }();
  return block;
}

// Indexed by arg modulo the 15 entries, so arg 17 picks index 2, the key usage. Adding or
// reordering entries changes what existing corpus inputs do.
constexpr int32_t kNumbers[] = {
    QUIL_ATTR_EXT_SUBJECTALTNAME, QUIL_ATTR_EXT_ISSUERALTNAME, QUIL_ATTR_EXT_KEYUSAGE,
    QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, QUIL_ATTR_EXT_AUTHORITYINFOACCESS_OCSP,
    QUIL_ATTR_CERT_SUBJECTNAME, QUIL_ATTR_CERT_ISSUERNAME, QUIL_ATTR_DN_COMMONNAME,
    QUIL_ATTR_DN_ORGANIZATIONNAME, QUIL_ATTR_DN_DNSNAME, QUIL_ATTR_DN_DIRECTORYNAME,
    QUIL_ATTR_DN_RFC822NAME, QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER, 2385, 2100};

// Compares addresses, not contents, so a cursor left on an item no longer in the list fails even
// if an equal item exists.
bool cursorInList(const qv::CertificateInfo* cert) {
  const qv::AttributeListItem* cursor = cert->attributeCursor.get();
  if (cursor == nullptr) return true;
  for (const qv::AttributeListItem* item = cert->attributes.get(); item != nullptr;
       item = item->next.get()) {
    if (item == cursor) return true;
  }
  return false;
}

void fuzzCursorScript(const uint8_t* data, size_t size) {
  // Bounds one run to 256 steps.
  if (size > 512) return;
  attrtest::Record record(QUIL_CERTTYPE_CERTIFICATE);
  if (record.readExtensions(sampleBlock()) != 0) return;
  int32_t errorType = 0;
  (void)qv::insertDNComponent(&record.info.subjectDn, QUIL_ATTR_DN_COMMONNAME, "subject", 7,
                              &errorType);
  qv::CertificateInfo* cert = &record.info;
  // An odd trailing byte has no argument and is ignored.
  for (size_t i = 0; i + 1 < size; i += 2) {
    const uint8_t op = data[i], arg = data[i + 1];
    const int32_t level = QUIL_ATTR_GEN_CURRENT_GROUP + arg % 3;
    const int32_t number = kNumbers[arg % std::size(kNumbers)];
    int32_t value = 0;
    char buffer[64];
    // Level and move come from separate parts of arg: in case 0, arg 7 gives level offset 1 and
    // cursor offset 2.
    switch (op % 7) {
      case 0:
        (void)qv::setAttributeCursor(cert, level, QUIL_CURSOR_FIRST - (arg / 3) % 4);
        break;
      case 1:
        (void)qv::setAttributeCursor(cert, level, number);
        break;
      case 2:
        (void)qv::getCertComponent(cert, QUIL_ATTR_GEN_CURRENT_GROUP + arg % 3, &value);
        (void)qv::getCertComponent(cert, number, &value);
        break;
      case 3:
        (void)qv::getCertComponentString(cert, number, buffer, sizeof(buffer), &value);
        break;
      case 4:
        (void)qv::selectDN(cert, 0, qv::MUST_BE_PRESENT + arg % 2);
        break;
      case 5:
        (void)qv::selectGeneralName(cert, 0, qv::MUST_BE_PRESENT + arg % 2);
        break;
      default:
        (void)qv::setCertificateCursor(cert, QUIL_CURSOR_FIRST - arg % 4);
        break;
    }
    // Checked after refused steps too, since a failed move must also leave a consistent state.
    require(qv::sanityCheckSelectionInfo(cert));
    require(cursorInList(cert));
  }
}

}  // namespace

QV_FUZZ_TARGET(AttrcodecCursorFuzz, "attrcodec_cursor_corpus", fuzzCursorScript)
