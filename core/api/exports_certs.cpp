// Certificate signing, checking, import and export.
#include <cstring>

#include "core/api/api.h"
#include "core/api/arg_checks.h"
#include "core/api/command.h"
#include "core/api/error_maps.h"
#include "core/kernel/kernel.h"

namespace qv {
namespace {

// The types whose refusal of a format names the format (a numeric error of the call): those
// that have several export formats to choose from.
[[nodiscard]] constexpr bool refusesFormatAsParameter(int32_t certType) noexcept {
  // The range covers types 1 to 4 and depends on their order. Request types 5 and 6 and PKI users
  // fall outside it and lead to the permission error.
  return (certType >= QUIL_CERTTYPE_CERTIFICATE && certType <= QUIL_CERTTYPE_PKCS10_REQUEST) ||
         certType == QUIL_CERTTYPE_CRL;
}

}  // namespace

// The certificate's refusal of a format: another parameter, or no export of this object at all.
int32_t exportFormatRefusal(int32_t certificate) noexcept {
  int32_t certType = 0;
  const int32_t status =
      krnlSendMessage(certificate, MSG_GET_ATTRIBUTE, &certType, QUIL_ATTR_CERT_CERTTYPE);
  // Without a readable type the object itself is at fault, so the error names the certificate, the
  // fifth parameter of quilExportCert.
  if (statusError(status)) return QUIL_ERROR_PARAM5;
  return refusesFormatAsParameter(certType) ? mapError(maps::kExportCertMap, QUIL_ARGERROR_NUM1)
                                            : QUIL_ERROR_PERMISSION;
}

}  // namespace qv

using namespace qv;

QUIL_EXPORT int quilSignCert(int certificate, int signKey) {
  if (!isAppHandle(certificate)) return QUIL_ERROR_PARAM1;
  if (!isAppHandle(signKey)) return QUIL_ERROR_PARAM2;
  // The signing key travels as the message's numeric value, so a VALUE status from the kernel
  // becomes PARAM2, the key.
  return mapError(maps::kObjectValueMap,
                  krnlSendMessage(certificate, MSG_CERT_SIGN, nullptr, signKey));
}

QUIL_EXPORT int quilCheckCert(int certificate, int checkKey) {
  if (!isAppHandle(certificate)) return QUIL_ERROR_PARAM1;
  // Unlike signing, checking accepts QUIL_UNUSED as the key and hands it to the kernel as it is.
  if (!isHandleOrUnused(checkKey)) return QUIL_ERROR_PARAM2;
  return mapError(maps::kObjectValueMap,
                  krnlSendMessage(certificate, MSG_CERT_SIG_CHECK, nullptr, checkKey));
}

QUIL_EXPORT int quilImportCert(const void* data, int length, int user, int* certificate) {
  // The length comes before the pointer, because the buffer check needs a length already known to
  // be in range.
  if (!isInRange(length, API_CERT_DATA_MIN, MAX_BUFFER_SIZE)) return QUIL_ERROR_PARAM2;
  if (!isReadableBuffer(data, length)) return QUIL_ERROR_PARAM1;
  if (!isHandleOrUnused(user)) return QUIL_ERROR_PARAM3;
  if (!checkOutputPointer(certificate, -1)) return QUIL_ERROR_PARAM4;
  if (!isInitCalled()) return QUIL_ERROR_NOTINITED;
  if (user != QUIL_UNUSED) return QUIL_ERROR_FAILED;  // only the default user imports

  // Certificate type 0: the type is recognised from the data.
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, 0);
  createInfo.strArg1 = data;
  createInfo.strArgLen1 = length;
  // The internal message creates an internal object, which the application can't use yet; the
  // steps after it hand the object over.
  int32_t status =
      krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                      &createInfo, OBJTYPE_CERTIFICATE);
  if (statusError(status)) return mapError(maps::kImportCertMap, status);
  // If this fails, the object has already been released, so the error is returned without any
  // clean-up and no handle is given out.
  const int32_t externalStatus = makeObjectExternal(createInfo.objectHandle);
  if (statusError(externalStatus)) return mapError(maps::kImportCertMap, externalStatus);
  if (status == QUIL_OK) *certificate = createInfo.objectHandle;
  return status;
}

QUIL_EXPORT int quilExportCert(void* buffer, int maxLength, int* length, int format,
                               int certificate) {
  // A null buffer asks for the length alone, and maxLength is then ignored, whatever it holds.
  if (buffer != nullptr) {
    if (!isInRange(maxLength, API_CERT_DATA_MIN, MAX_BUFFER_SIZE)) return QUIL_ERROR_PARAM2;
    if (!isWritableBuffer(buffer, maxLength)) return QUIL_ERROR_PARAM1;
    // Only the minimum length is cleared: the range check has just proved that the buffer holds at
    // least that much. A failed export then leaves no old data at the start of the buffer.
    std::memset(buffer, 0, API_CERT_DATA_MIN);
  }
  if (!checkOutputPointer(length, -1)) return QUIL_ERROR_PARAM3;
  if (!isInRange(format, 1, API_EXPORT_FORMAT_MAX)) return QUIL_ERROR_PARAM4;
  if (!isAppHandle(certificate)) return QUIL_ERROR_PARAM5;

  MessageData msgData;
  // The message gets length 0 when there is no buffer, so an unchecked maxLength never reaches the
  // kernel.
  setMessageData(&msgData, buffer, buffer != nullptr ? maxLength : 0);
  const int32_t status = krnlSendMessage(certificate, MSG_CERT_EXPORT, &msgData, format);
  // Has to come before the general mapping. The map S, X, N, V, O would turn this status into
  // PARAM4 for every certificate, while the answer depends on the certificate's type.
  if (status == QUIL_ARGERROR_VALUE) return exportFormatRefusal(certificate);
  if (statusError(status)) return mapError(maps::kExportCertMap, status);
  *length = msgData.length;
  return QUIL_OK;
}
