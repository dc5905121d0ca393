// Fuzz target: the attribute reader. The first byte picks the wrapper (certificate, CRL, OCSP
// request, CMS attributes, RTCS request, PKCS #10) and the compliance level; the rest is the
// block. Whatever reads must check, write and read again to the same fields. Seeds: root and
// vector extension blocks, openssl signed attributes and request attribute sets.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "certificates/attributes.h"
#include "certificates/dn.h"
#include "encodings/asn1.h"
#include "tests/fuzz/encodings_fuzz_driver.h"

namespace {

constexpr int32_t kTypes[] = {QUIL_CERTTYPE_CERTIFICATE, QUIL_CERTTYPE_CRL,
                              QUIL_CERTTYPE_OCSP_REQUEST, QUIL_CERTTYPE_CMS_ATTRIBUTES,
                              QUIL_CERTTYPE_RTCS_REQUEST, QUIL_CERTTYPE_PKCS10_REQUEST};

void require(bool condition) {
  if (!condition) std::abort();
}

bool isPublicStatus(int32_t status) {
  return status == QUIL_ERROR_BADDATA || status == QUIL_ERROR_UNDERFLOW ||
         status == QUIL_ERROR_OVERFLOW || status == QUIL_ERROR_INTERNAL ||
         status == QUIL_ERROR_MEMORY || status == QUIL_ERROR_NOTAVAIL;
}

int32_t readList(const uint8_t* data, int32_t size, int32_t type, qv::AttrList* list) {
  qv::Stream stream{};
  qv::sMemConnect(&stream, data, size);
  int32_t locus = 0, errorType = 0;
  const int32_t status = qv::readAttributes(&stream, list, type,
                                            type == QUIL_CERTTYPE_CMS_ATTRIBUTES ? 0 : size,
                                            &locus, &errorType);
  (void)qv::sMemDisconnect(&stream);
  return status;
}

// The decoded fields (and, for CMS sets, the blobs) of two lists agree.
bool sameFields(qv::AttrList a, qv::AttrList b, bool withBlobs) {
  const qv::AttributeListItem* x = a.get();
  const qv::AttributeListItem* y = b.get();
  for (int count = 0; count < 2000; count++) {
    while (x != nullptr && x->attributeId == 0 && !withBlobs) x = x->next.get();
    while (y != nullptr && y->attributeId == 0 && !withBlobs) y = y->next.get();
    if (x == nullptr || y == nullptr) return x == y;
    if (x->attributeId != y->attributeId || x->fieldId != y->fieldId ||
        x->subFieldId != y->subFieldId || x->fieldType != y->fieldType) {
      return false;
    }
    if (x->fieldType == qv::ATTRFIELD_DN) {
      if (!qv::compareDN(&x->dnValue, &y->dnValue, false, nullptr)) return false;
    } else if (x->valueLength > 0 && x->attributeId != 0 && x->fieldType != qv::BER_BOOLEAN &&
               x->fieldType != qv::BER_INTEGER && x->fieldType != qv::BER_ENUMERATED &&
               x->fieldType != qv::BER_BITSTRING && x->fieldType != qv::ATTRFIELD_KEYOID &&
               x->fieldType != qv::ATTRFIELD_OIDCHOICE && x->fieldType != qv::BER_NULL) {
      if (x->valueLength != y->valueLength ||
          std::memcmp(x->value, y->value, static_cast<size_t>(x->valueLength)) != 0) {
        return false;
      }
    } else if (x->attributeId != 0 && x->intValue != y->intValue) {
      return false;
    }
    x = x->next.get();
    y = y->next.get();
  }
  return false;
}

void fuzzReadAttributes(const uint8_t* data, size_t size) {
  if (size < 2 || size > 16384) return;
  const int32_t type = kTypes[data[0] % std::size(kTypes)];
  const int32_t table =
      (type == QUIL_CERTTYPE_CMS_ATTRIBUTES || type == QUIL_CERTTYPE_RTCS_REQUEST)
          ? qv::ATTRIBUTE_TABLE_CMS
          : qv::ATTRIBUTE_TABLE_EXTENSIONS;
  // A copy of exactly the block, so that a read past it is caught.
  std::vector<uint8_t> block(data + 1, data + size);
  qv::AttrList first{qv::CHECKED_NULL};
  int32_t status = readList(block.data(), static_cast<int32_t>(block.size()), type, &first);
  if (status != qv::QUIL_OK) {
    require(isPublicStatus(status));
    qv::deleteAttributes(&first);
    return;
  }
  int32_t locus = 0, errorType = 0;
  status = qv::checkAttributes(table, first, &locus, &errorType);
  const int32_t size1 = (status == qv::QUIL_OK) ? qv::sizeofAttributes(first, type) : -1;
  if (size1 > 0) {
    std::vector<uint8_t> out(static_cast<size_t>(size1) + 16);
    qv::Stream stream{};
    qv::sMemOpen(&stream, out.data(), static_cast<int32_t>(out.size()));
    status = qv::writeAttributes(&stream, first, type, size1);
    const int32_t written = qv::stell(&stream);
    (void)qv::sMemDisconnect(&stream);
    // Text whose string type would change its length is the one refusal the writer makes.
    require(status == qv::QUIL_OK || status == QUIL_ERROR_BADDATA);
    if (status == qv::QUIL_OK) {
      qv::AttrList second{qv::CHECKED_NULL};
      status = readList(out.data(), written, type, &second);
      require(status == qv::QUIL_OK);
      require(sameFields(first, second, table == qv::ATTRIBUTE_TABLE_CMS));
      qv::deleteAttributes(&second);
    }
  }
  qv::deleteAttributes(&first);
}

}  // namespace

QV_FUZZ_TARGET(AttrcodecReadFuzz, "attrcodec_read_corpus", fuzzReadAttributes)
