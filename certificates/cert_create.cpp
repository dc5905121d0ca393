// Creating certificate objects: the record and its per-type part in one kernel allocation, the
// system device's create rows (empty objects and imports from encoded data).
#include <cstddef>
#include <iterator>

#include "certificates/cert.h"
#include "certificates/cert_io.h"

namespace qv {
namespace {

// Builds certificate objects, either empty or from encoded data. createCertificateInfo looks up
// the type's row, asks the kernel for one block holding the common record and the per-type part
// behind it, and fills in the starting values. createCertificate wraps that with argument checks
// and then publishes the handle, or abandons the object if publishing fails.
// createCertificateIndirect only checks its arguments and leaves the work to importCert. Arguments
// are checked before anything is allocated, so a refused call leaves nothing to undo.
struct CertTypeInfo {
  int32_t type;
  int32_t subType;
  int32_t typeInfoSize;  // 0: the type has no per-type part
  int32_t version;
};

// One row per creatable type, indexed by type.
constexpr CertTypeInfo kCertTypes[] = {
    {QUIL_CERTTYPE_NONE, SUBTYPE_NONE, 0, 0},
    {QUIL_CERTTYPE_CERTIFICATE, SUBTYPE_CERT_CERT, sizeof(CertCertInfo), 3},
    {QUIL_CERTTYPE_ATTRIBUTE_CERT, SUBTYPE_CERT_ATTRCERT, sizeof(CertCertInfo), 2},
    {QUIL_CERTTYPE_CERTCHAIN, SUBTYPE_CERT_CERTCHAIN, sizeof(CertCertInfo), 3},
    {QUIL_CERTTYPE_PKCS10_REQUEST, SUBTYPE_CERT_PKCS10REQ, 0, 1},
    {QUIL_CERTTYPE_CRMF_REQUEST, SUBTYPE_CERT_CRMFREQ, sizeof(CertRequestInfo), 1},
    {QUIL_CERTTYPE_REVOCATION_REQUEST, SUBTYPE_CERT_REVREQ, sizeof(CertRequestInfo), 1},
    {QUIL_CERTTYPE_CRL, SUBTYPE_CERT_CRL, sizeof(CertRevInfo), 1},
    {QUIL_CERTTYPE_CMS_ATTRIBUTES, SUBTYPE_CERT_CMSATTR, 0, 1},
    {QUIL_CERTTYPE_RTCS_REQUEST, SUBTYPE_CERT_RTCSREQ, sizeof(CertValInfo), 1},
    {QUIL_CERTTYPE_RTCS_RESPONSE, SUBTYPE_CERT_RTCSRESP, sizeof(CertValInfo), 1},
    {QUIL_CERTTYPE_OCSP_REQUEST, SUBTYPE_CERT_OCSPREQ, sizeof(CertRevInfo), 1},
    {QUIL_CERTTYPE_OCSP_RESPONSE, SUBTYPE_CERT_OCSPRESP, sizeof(CertRevInfo), 1},
    {QUIL_CERTTYPE_PKIUSER, SUBTYPE_CERT_PKIUSER, sizeof(CertPkiUserInfo), 1},
};
// createCertificateInfo indexes the table with the type number, so a type added up to
// QUIL_CERTTYPE_PKIUSER without a row must stop the build.
static_assert(std::size(kCertTypes) == QUIL_CERTTYPE_PKIUSER + 1);

// The size check alone would let two swapped rows through, and an object would then get another
// type's part size, subtype and version.
consteval bool certTypesInOrder() {
  for (size_t i = 0; i < std::size(kCertTypes); i++) {
    if (kCertTypes[i].type != static_cast<int32_t>(i)) return false;
  }
  return true;
}
static_assert(certTypesInOrder());

// The per-type part follows the record, aligned for its pointers and 64-bit times.
inline constexpr size_t TYPEINFO_ALIGN = alignof(std::max_align_t);
// Rounds the record size up to the next multiple of the alignment, which works because alignments
// are powers of two. With a size of 1000 and an alignment of 16, 1015 with its low four bits
// cleared gives 1008.
inline constexpr int32_t TYPEINFO_OFFSET =
    static_cast<int32_t>((sizeof(CertificateInfo) + TYPEINFO_ALIGN - 1) & ~(TYPEINFO_ALIGN - 1));

// Expects the type to be set already. Types without a part pass null here, and the request and PKI
// user parts need nothing beyond the zeroed storage.
void initTypeInfo(CertificateInfo* certInfo, void* typeInfo) noexcept {
  certInfo->typeInfo.set(typeInfo);
  if (CertCertInfo* certCert = certCertInfo(certInfo)) {
    certCert->trustedUsage = -1;
    // -1 stands for the leaf itself; a zero would select the first certificate above it.
    certCert->chainPos = -1;
  } else if (CertRevInfo* rev = certRevInfo(certInfo)) {
    rev->revocations.set(nullptr);
    rev->currentRevocation.set(nullptr);
  } else if (CertValInfo* val = certValInfo(certInfo)) {
    val->validities.set(nullptr);
    val->currentValidity.set(nullptr);
  }
}

[[nodiscard]] bool isImportOptionSet(int32_t options) noexcept {
  constexpr int32_t allowed = IMPORT_OPTION_DATAONLY | IMPORT_OPTION_CERTSET |
                              IMPORT_OPTION_USAGE_ENCRYPT | IMPORT_OPTION_USAGE_SIGN;
  // Zero, meaning no options, passes. A single bit outside the four allowed ones refuses the whole
  // set.
  return options >= 0 && options <= IMPORT_OPTION_MAX && (options & ~allowed) == 0;
}

}  // namespace

int32_t createCertificateInfo(CertificateInfo** certInfoPtr, int32_t ownerHandle,
                              int32_t certType) noexcept {
  if (certInfoPtr == nullptr || ownerHandle < DEFAULT_USER_HANDLE ||
      ownerHandle >= MAX_NO_OBJECTS || certType < QUIL_CERTTYPE_CERTIFICATE ||
      certType > QUIL_CERTTYPE_LAST) {
    return QUIL_ERROR_INTERNAL;
  }
  *certInfoPtr = nullptr;
  // The import-only types become chains and CRLs on import, never objects of their own.
  if (certType > QUIL_CERTTYPE_PKIUSER) return QUIL_ERROR_NOTAVAIL;
  // The checks above leave only types from QUIL_CERTTYPE_CERTIFICATE to QUIL_CERTTYPE_PKIUSER, so
  // the index stays inside the table and must not be moved ahead of them.
  const CertTypeInfo& typeRow = kCertTypes[certType];

  void* block = nullptr;
  int32_t handle = -1;
  // The part shares the record's block, so both live and die together and the part is never freed
  // by itself.
  const int32_t status = krnlCreateObject(&handle, &block, TYPEINFO_OFFSET + typeRow.typeInfoSize,
                                          OBJTYPE_CERTIFICATE, typeRow.subType, OBJECT_CREATE_NONE,
                                          ownerHandle, 0, certificateMessageFunction);
  if (statusError(status)) return status;

  // The kernel hands over zeroed storage; what zero doesn't express is set here.
  auto* certInfo = static_cast<CertificateInfo*>(block);
  certInfo->type = certType;
  certInfo->flags.set(0);
  certInfo->version = typeRow.version;
  // Zero could be taken for a handle, so having no key is marked with -1.
  certInfo->keyContext = -1;
  certInfo->subjectDn.set(nullptr);
  certInfo->issuerDn.set(nullptr);
  certInfo->attributes.set(nullptr);
  certInfo->attributeCursor.set(nullptr);
  certInfo->savedAttributeCursor.set(nullptr);
  // Both selections point into this very record. A byte copy of the block elsewhere would still
  // refer to the subjectDn of the original.
  certInfo->selection.dnList = &certInfo->subjectDn;
  certInfo->savedSelection.dnList = &certInfo->subjectDn;
  certInfo->objectHandle = handle;
  certInfo->ownerHandle = ownerHandle;
  initTypeInfo(certInfo,
               typeRow.typeInfoSize > 0 ? static_cast<uint8_t*>(block) + TYPEINFO_OFFSET : nullptr);
  *certInfoPtr = certInfo;
  return QUIL_OK;
}

int32_t createCertificate(CreateObjectInfo* createInfo, const void* auxData,
                          int32_t auxValue) noexcept {
  // Only intArg1 and the owner are used; the other arguments tested here must be empty, so a
  // misdirected import call fails instead of losing its data.
  if (createInfo == nullptr || auxData != nullptr || auxValue != 0 ||
      createInfo->intArg1 < QUIL_CERTTYPE_CERTIFICATE || createInfo->intArg1 > QUIL_CERTTYPE_LAST ||
      createInfo->intArg2 != 0 || createInfo->strArg1 != nullptr || createInfo->strArgLen1 != 0) {
    return QUIL_ERROR_INTERNAL;
  }
  CertificateInfo* certInfo = nullptr;
  int32_t status = createCertificateInfo(&certInfo, createInfo->ownerHandle, createInfo->intArg1);
  if (statusError(status)) return status;
  const int32_t handle = certInfo->objectHandle;
  status = publishNewObject(handle, createInfo);
  // Once created, the object is not left behind on a publishing error: abandonNewObject takes the
  // handle and the status, and its result is what the caller sees.
  return statusError(status) ? abandonNewObject(handle, status) : QUIL_OK;
}

int32_t createCertificateIndirect(CreateObjectInfo* createInfo, const void* auxData,
                                  int32_t auxValue) noexcept {
  // Unlike createCertificate, this accepts QUIL_CERTTYPE_NONE and the import-only types, since
  // importCert receives the type as an argument.
  if (createInfo == nullptr || auxData != nullptr || auxValue != 0 ||
      createInfo->intArg1 < QUIL_CERTTYPE_NONE || createInfo->intArg1 > QUIL_CERTTYPE_LAST ||
      createInfo->strArg1 == nullptr || createInfo->strArgLen1 < 17 ||
      createInfo->strArgLen1 > MAX_ENCODED_OBJECT_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  // Options travel in intArg3; a key ID picks the leaf out of a collection and takes none.
  switch (createInfo->intArg2) {
    case 0:
      if (createInfo->strArg2 != nullptr || createInfo->strArgLen2 != 0 ||
          !isImportOptionSet(createInfo->intArg3)) {
        return QUIL_ERROR_INTERNAL;
      }
      break;
    case QUIL_IKEYID_KEYID:
    case QUIL_IKEYID_ISSUERANDSERIALNUMBER:
      // A key ID must come with at least three bytes of data, and intArg3 must be zero because
      // options are not combined with it.
      if (createInfo->strArg2 == nullptr || createInfo->strArgLen2 < 3 ||
          createInfo->strArgLen2 > MAX_INTLENGTH_SHORT || createInfo->intArg3 != 0) {
        return QUIL_ERROR_INTERNAL;
      }
      break;
    default:
      return QUIL_ERROR_INTERNAL;
  }
  int32_t handle = -1;
  const int32_t status =
      importCert(createInfo->strArg1, createInfo->strArgLen1, &handle, createInfo->ownerHandle,
                 createInfo->intArg2, createInfo->strArg2, createInfo->strArgLen2,
                 createInfo->intArg3, createInfo->intArg1);
  // The import's own status (QUIL_STATUS_SPECIAL included) goes back unchanged.
  if (statusError(status)) return status;
  // Written only on success, so after a failed import createInfo still holds whatever handle value
  // it had.
  createInfo->objectHandle = handle;
  return QUIL_OK;
}

}  // namespace qv
