// The PKCS #11 device, private to the device module: the module table, the device record that
// follows DeviceInfo, and the functions its parts share.
#pragma once

#include <cstdint>

#include "core/errors/error_info.h"
#include "devices/device_info.h"
#include "devices/pkcs11_types.h"

namespace qv {

inline constexpr int32_t MAX_PKCS11_DRIVERS = 5;
inline constexpr int32_t PKCS11_DRIVER_NAME_MAX = 40;
inline constexpr int32_t PKCS11_MAX_SLOTS = 16;
inline constexpr int32_t PKCS11_MAX_PIN = 64;
inline constexpr int32_t PKCS11_NAME_MAX = 1000;       // characters before "::"
inline constexpr int32_t PKCS11_SETNAME_MAX = 1023;
inline constexpr int64_t PKCS11_CLOCK_WINDOW = 86400;  // seconds either side of the system clock

struct Pkcs11DriverInfo {
  char name[PKCS11_DRIVER_NAME_MAX + 1];
  void* hModule;
  CK_FUNCTION_LIST* functionList;
};

struct Pkcs11Info {
  int32_t minPinSize;
  int32_t maxPinSize;
  char labelBuffer[DEVICE_LABEL_MAX + 1];
  CK_SESSION_HANDLE hSession;
  CK_SLOT_ID slotID;
  int32_t driverIndex;
  CK_FUNCTION_LIST* functionList;
  char soPin[PKCS11_MAX_PIN];
  int32_t soPinLength;
  int32_t hActiveObject;  // the token object whose MAC holds the session, -1 none
  ErrorInfo errorInfo;
};

// A PKCS #11 device's object data; created in secure memory because it keeps a PIN.
struct Pkcs11DeviceStorage {
  DeviceInfo deviceInfo;
  Pkcs11Info pkcs11Info;
};

// ---- Module table ----
// Loads the modules named by the options; 0 when one was loaded, -1 when none.
[[nodiscard]] int32_t deviceInitPKCS11() noexcept;
void deviceEndPKCS11() noexcept;
// The row, or null for a free row or an index outside the table.
[[nodiscard]] const Pkcs11DriverInfo* getPkcs11Driver(int32_t index) noexcept;
[[nodiscard]] bool pkcs11DriversLoaded() noexcept;

// ---- Status mapping, names, clock, PINs (pure) ----
[[nodiscard]] int32_t pkcs11MapError(CK_RV value, int32_t defaultStatus) noexcept;

struct Pkcs11Name {
  int32_t moduleLength;  // the module part: name[0 .. moduleLength)
  const char* token;     // the token part, null without "::"
  int32_t tokenLength;
};
[[nodiscard]] int32_t parsePkcs11Name(const char* name, int32_t nameLength,
                                      Pkcs11Name* parsed) noexcept;
// The module row a name's module part selects, or QUIL_ERROR_NOTFOUND.
[[nodiscard]] int32_t findPkcs11Driver(const char* name, int32_t moduleLength,
                                       int32_t* index) noexcept;
// TRUE when a token part is a slot index (one digit).
[[nodiscard]] bool pkcs11TokenIsDigit(const char* token, int32_t tokenLength) noexcept;
// TRUE when the label starts with the token part, compared without case.
[[nodiscard]] bool pkcs11LabelMatches(const CK_UTF8CHAR label[32], const char* token,
                                      int32_t tokenLength) noexcept;
[[nodiscard]] int32_t pkcs11PinLimits(CK_ULONG tokenMin, CK_ULONG tokenMax, int32_t* minPin,
                                      int32_t* maxPin) noexcept;
[[nodiscard]] int64_t getTokenTime(const CK_TOKEN_INFO* tokenInfo) noexcept;
[[nodiscard]] bool pkcs11ClockTrusted(int64_t tokenTime, int64_t systemTime) noexcept;
// The module description: blanks trimmed, "<<<No description>>>" when blank.
void pkcs11DescriptionName(const CK_UTF8CHAR description[32],
                           char name[PKCS11_DRIVER_NAME_MAX + 1]) noexcept;
// True when the module path names the NSS soft token (case-insensitive).
[[nodiscard]] bool pkcs11IsSoftokn(const char* path) noexcept;

// ---- The device ----
[[nodiscard]] int32_t setDevicePKCS11(DeviceInfo* device, const char* name,
                                      int32_t nameLength) noexcept;
[[nodiscard]] Pkcs11Info* pkcs11InfoOf(DeviceInfo* device) noexcept;
[[nodiscard]] bool sanityCheckPkcs11(const Pkcs11Info* info) noexcept;
[[nodiscard]] int32_t getCapabilities(DeviceInfo* device, bool publicKeyTable) noexcept;
void freeCapabilities(DeviceInfo* device) noexcept;
[[nodiscard]] int32_t pkcs11ControlFunction(DeviceInfo* device, int32_t attribute, void* data,
                                            int32_t dataLength,
                                            ObjectLockInfo* lockInfo) noexcept;
// The post-login probe: a DES session key and the start of an encryption with it.
[[nodiscard]] int32_t checkDriverBugs(Pkcs11Info* info, bool soSession) noexcept;
// Closes the session (logging out first) and clears the session flags.
void closePkcs11Session(DeviceInfo* device, Pkcs11Info* info) noexcept;
[[nodiscard]] int32_t initPKCS11Read(DeviceInfo* device) noexcept;

// ---- Token contexts ----
// Capability functions of token conventional and MAC contexts.
[[nodiscard]] int32_t genericEndFunction(ContextInfo* context) noexcept;
[[nodiscard]] int32_t cipherInitKey(ContextInfo* context, const void* key, int32_t keyLength) noexcept;
[[nodiscard]] int32_t hmacInitKey(ContextInfo* context, const void* key, int32_t keyLength) noexcept;
[[nodiscard]] int32_t cipherGenerateKey(ContextInfo* context, int32_t keySizeBits) noexcept;
[[nodiscard]] int32_t hmacGenerateKey(ContextInfo* context, int32_t keySizeBits) noexcept;
[[nodiscard]] int32_t cipherEncryptECB(ContextInfo* context, void* data, int32_t length) noexcept;
[[nodiscard]] int32_t cipherDecryptECB(ContextInfo* context, void* data, int32_t length) noexcept;
[[nodiscard]] int32_t cipherEncryptCBC(ContextInfo* context, void* data, int32_t length) noexcept;
[[nodiscard]] int32_t cipherDecryptCBC(ContextInfo* context, void* data, int32_t length) noexcept;
[[nodiscard]] int32_t hmac(ContextInfo* context, void* data, int32_t length) noexcept;

// The device a context depends on, acquired; release it with krnlReleaseObject.
[[nodiscard]] int32_t getContextDeviceInfo(int32_t contextHandle, int32_t* deviceHandle,
                                           Pkcs11Info** info) noexcept;

struct Pkcs11MechanismInfo {
  CK_MECHANISM_TYPE mechanism;
  CK_MECHANISM_TYPE keygenMechanism;   // CK_UNAVAILABLE_INFORMATION none
  CK_MECHANISM_TYPE defaultMechanism;  // CK_UNAVAILABLE_INFORMATION none
  CK_FLAGS requiredFlags;
  int32_t algo;
  int32_t mode;
  CK_KEY_TYPE keyType;
  EndFunction endFunction;
  InitKeyFunction initKeyFunction;
  CapGenerateKeyFunction generateKeyFunction;
  CryptFunction encryptFunction;
  CryptFunction decryptFunction;
  CryptFunction signFunction;
  CryptFunction sigCheckFunction;
};
inline constexpr CK_MECHANISM_TYPE PKCS11_NO_MECHANISM = CK_UNAVAILABLE_INFORMATION;
[[nodiscard]] const Pkcs11MechanismInfo* getMechanismInfoConv(int32_t* count) noexcept;
[[nodiscard]] const Pkcs11MechanismInfo* getMechanismInfoPKC(int32_t* count) noexcept;
// The ECB mechanism of a conventional algorithm, PKCS11_NO_MECHANISM when none.
[[nodiscard]] CK_MECHANISM_TYPE getMechanism(int32_t algo) noexcept;

}  // namespace qv

namespace qv {

// Key classes of getActionFlags and createDeviceObject.
inline constexpr int32_t KEYCLASS_PUBLIC = 1;
inline constexpr int32_t KEYCLASS_PRIVATE = 2;
inline constexpr int32_t KEYCLASS_SECRET = 3;

inline constexpr int32_t PKCS11_TEMPLATE_MAX = 64;
inline constexpr int32_t PKCS11_VALUE_BUFFER = 512;  // token values read for key contexts

// ---- Object reading ----
[[nodiscard]] int32_t findDeviceObjects(const Pkcs11Info* info, CK_OBJECT_HANDLE* object,
                                        CK_ATTRIBUTE* objectTemplate, int32_t count,
                                        bool unique) noexcept;
[[nodiscard]] int32_t findObject(const Pkcs11Info* info, CK_OBJECT_HANDLE* object,
                                 CK_ATTRIBUTE* objectTemplate, int32_t count) noexcept;
[[nodiscard]] int32_t findObjectEx(const Pkcs11Info* info, CK_OBJECT_HANDLE* object,
                                   CK_ATTRIBUTE* objectTemplate, int32_t count) noexcept;
// The value lands in localBuffer when it fits, else in heap memory the caller frees (a pointer
// other than localBuffer).
[[nodiscard]] int32_t getAttributeValue(const Pkcs11Info* info, CK_OBJECT_HANDLE object,
                                        CK_ATTRIBUTE_TYPE type, void** value, int32_t* length,
                                        void* localBuffer, int32_t localSize) noexcept;
void freeAttributeValue(void* value, const void* localBuffer) noexcept;
[[nodiscard]] int32_t getObjectLabel(const Pkcs11Info* info, CK_OBJECT_HANDLE object,
                                     char* buffer, int32_t bufferSize, int32_t* length) noexcept;
[[nodiscard]] int32_t findObjectFromObject(const Pkcs11Info* info, CK_OBJECT_HANDLE object,
                                           CK_OBJECT_CLASS objectClass,
                                           CK_OBJECT_HANDLE* found) noexcept;
[[nodiscard]] int32_t getActionFlags(const Pkcs11Info* info, CK_OBJECT_HANDLE object,
                                     int32_t keyClass, int32_t algo) noexcept;
// The permissions of a private key object together with its public object: tokens keep
// encryption and signature checking there. publicObject all ones: the CKA_ID sibling, if any.
[[nodiscard]] int32_t getKeyPairActionFlags(const Pkcs11Info* info, CK_OBJECT_HANDLE privateObject,
                                            CK_OBJECT_HANDLE publicObject, int32_t algo) noexcept;
// The issuer and serial entries (2) filled from an encoded issuerAndSerialNumber.
[[nodiscard]] int32_t addIAndSToTemplate(CK_ATTRIBUTE* entries, const void* data,
                                         int32_t length) noexcept;
// The 4-entry issuerAndSerialNumber template and its form with the serial's contents only.
[[nodiscard]] int32_t initIAndSTemplate(CK_ATTRIBUTE* iAndSTemplate, CK_ATTRIBUTE* altTemplate,
                                        const void* data, int32_t length) noexcept;
// A value read into a fixed 512-byte buffer; QUIL_ERROR_OVERFLOW when it doesn't fit.
[[nodiscard]] int32_t readAttributeValue(const Pkcs11Info* info, CK_OBJECT_HANDLE object,
                                         CK_ATTRIBUTE_TYPE type, uint8_t* buffer,
                                         int32_t* length) noexcept;

}  // namespace qv

namespace qv {

// The device a context depends on, held for one token call sequence.
class HeldDevice {
 public:
  explicit HeldDevice(const ContextInfo* context) noexcept {
    status_ = getContextDeviceInfo(context->objectHandle, &handle_, &info_);
  }
  ~HeldDevice() {
    if (statusOK(status_)) (void)krnlReleaseObject(handle_);
  }
  HeldDevice(const HeldDevice&) = delete;
  HeldDevice& operator=(const HeldDevice&) = delete;
  [[nodiscard]] int32_t status() const noexcept { return status_; }
  [[nodiscard]] Pkcs11Info* info() const noexcept { return info_; }

 private:
  int32_t status_ = QUIL_ERROR_INTERNAL;
  int32_t handle_ = -1;
  Pkcs11Info* info_ = nullptr;
};


// ---- Token public-key contexts ----
// An attribute template built entry by entry. A value that is empty, or of 16384 bytes or more,
// keeps no entry.
inline constexpr int32_t PKCS11_TEMPLATE_ENTRIES = 20;
struct Pkcs11Template {
  CK_ATTRIBUTE entries[PKCS11_TEMPLATE_ENTRIES];
  CK_ULONG count;
};
void setTemplateEntry(Pkcs11Template* entries, CK_ATTRIBUTE_TYPE type, const void* value,
                      CK_ULONG length) noexcept;
void setTemplateBoolean(Pkcs11Template* entries, CK_ATTRIBUTE_TYPE type, bool value) noexcept;
void wipeTemplate(Pkcs11Template* entries) noexcept;
// A private key's entries: CKA_TOKEN (tokenObject only), CKA_PRIVATE, CKA_SENSITIVE, not
// CKA_EXTRACTABLE, and the context's label.
void setPrivateKeyEntries(Pkcs11Template* entries, const ContextInfo* context,
                          bool tokenObject) noexcept;

[[nodiscard]] int32_t genericSign(Pkcs11Info* info, const ContextInfo* context,
                                  CK_MECHANISM_TYPE mechanism, const void* input,
                                  int32_t inputLength, void* output, int32_t outputLength,
                                  int32_t* written) noexcept;
// A private key's permissions include those of its public object (publicObject, or the CKA_ID
// sibling when that is CK_INVALID_HANDLE_ALL_ONES).
[[nodiscard]] int32_t updateActionFlags(const Pkcs11Info* info, int32_t contextHandle,
                                        CK_OBJECT_HANDLE object, int32_t algo, bool isPrivate,
                                        CK_OBJECT_HANDLE publicObject) noexcept;
// The context's key ID as CKA_ID of the key object and of second (unless all ones).
[[nodiscard]] int32_t writeKeyIDToObjects(const Pkcs11Info* info, int32_t contextHandle,
                                          CK_OBJECT_HANDLE object,
                                          CK_OBJECT_HANDLE second) noexcept;
// QUIL_IATTR_DEVICEOBJECT := object, altDeviceObject := second (unless all ones), persistent.
[[nodiscard]] int32_t storeKeyObjects(ContextInfo* context, CK_OBJECT_HANDLE object,
                                      CK_OBJECT_HANDLE second) noexcept;
// C_GenerateKeyPair with the templates (wiped afterwards); the token's answer mapped.
[[nodiscard]] int32_t generateKeyPair(const Pkcs11Info* info, CK_MECHANISM_TYPE mechanism,
                                      Pkcs11Template* publicTemplate,
                                      Pkcs11Template* privateTemplate,
                                      CK_OBJECT_HANDLE* publicKey,
                                      CK_OBJECT_HANDLE* privateKey) noexcept;
// The tail of a load or generation after the key info (status so far): the permissions from the
// token objects, and on any failure the objects made are destroyed again.
[[nodiscard]] int32_t completeTokenKey(const Pkcs11Info* info, ContextInfo* context,
                                       int32_t status, int32_t algo, bool isPrivate,
                                       CK_OBJECT_HANDLE object,
                                       CK_OBJECT_HANDLE publicObject) noexcept;
// Destroys what a failed load or generation created and forgets the handles.
void destroyKeyObjects(const Pkcs11Info* info, ContextInfo* context, CK_OBJECT_HANDLE first,
                       CK_OBJECT_HANDLE second) noexcept;

[[nodiscard]] int32_t rsaSetPublicComponents(const Pkcs11Info* info, int32_t contextHandle,
                                             CK_OBJECT_HANDLE object, bool fullLoad) noexcept;
[[nodiscard]] int32_t rsaSetKeyInfo(const Pkcs11Info* info, ContextInfo* context,
                                    CK_OBJECT_HANDLE object, CK_OBJECT_HANDLE second) noexcept;
[[nodiscard]] int32_t rsaInitKey(ContextInfo* context, const void* key, int32_t keyLength) noexcept;
[[nodiscard]] int32_t rsaGenerateKey(ContextInfo* context, int32_t keySizeBits) noexcept;
[[nodiscard]] int32_t rsaEncrypt(ContextInfo* context, void* buffer, int32_t length) noexcept;
[[nodiscard]] int32_t rsaDecrypt(ContextInfo* context, void* buffer, int32_t length) noexcept;
[[nodiscard]] int32_t rsaSign(ContextInfo* context, void* buffer, int32_t length) noexcept;
[[nodiscard]] int32_t rsaVerify(ContextInfo* context, void* buffer, int32_t length) noexcept;

// The values of a discrete-log SubjectPublicKeyInfo in their encoded order: the three domain
// parameters (DSA p, q, g; Diffie-Hellman p, g, q), then y. Lengths without leading zeros.
struct DlpPublicValues {
  uint8_t value[4][PKCS11_VALUE_BUFFER];
  int32_t length[4];
};
[[nodiscard]] int32_t readDlpPublicValues(const void* spki, int32_t spkiLength,
                                          DlpPublicValues* values) noexcept;
// A temporary software context of the system device works out the public values: of the key in
// record when one is given, else of a key it generates at its default size. Always released.
[[nodiscard]] int32_t softwareDlpValues(int32_t algo, const DlpKeyComponents* record,
                                        DlpPublicValues* values) noexcept;

// The software contexts' DSA and Diffie-Hellman actions carry the same names in qv.
namespace pkcs11 {

[[nodiscard]] int32_t dsaSetPublicComponents(const Pkcs11Info* info, int32_t contextHandle,
                                             CK_OBJECT_HANDLE object, bool fullLoad) noexcept;
[[nodiscard]] int32_t dsaInitKey(ContextInfo* context, const void* key, int32_t keyLength) noexcept;
[[nodiscard]] int32_t dsaGenerateKey(ContextInfo* context, int32_t keySizeBits) noexcept;
[[nodiscard]] int32_t dsaSign(ContextInfo* context, void* buffer, int32_t length) noexcept;
[[nodiscard]] int32_t dsaVerify(ContextInfo* context, void* buffer, int32_t length) noexcept;

[[nodiscard]] int32_t dhSetPublicComponents(const Pkcs11Info* info, int32_t contextHandle,
                                            CK_OBJECT_HANDLE object, const uint8_t* q,
                                            int32_t qLength) noexcept;
[[nodiscard]] int32_t dhInitKey(ContextInfo* context, const void* key, int32_t keyLength) noexcept;
[[nodiscard]] int32_t dhGenerateKey(ContextInfo* context, int32_t keySizeBits) noexcept;
[[nodiscard]] int32_t dhEncrypt(ContextInfo* context, void* buffer, int32_t length) noexcept;
[[nodiscard]] int32_t dhDecrypt(ContextInfo* context, void* buffer, int32_t length) noexcept;

}  // namespace pkcs11

}  // namespace qv
