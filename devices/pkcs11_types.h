// Our declarations of the published cryptographic token interface (version 2.x): the types,
// constants and function list that token modules export. Only what this library calls or reads
// is named; the function list has every slot in the standard's order so that it matches the
// module's table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pkcs11_abi.h"

namespace qv {

using CK_BYTE = unsigned char;
using CK_CHAR = unsigned char;
using CK_UTF8CHAR = unsigned char;
using CK_BBOOL = unsigned char;
using CK_FLAGS = CK_ULONG;
using CK_RV = CK_ULONG;
using CK_SLOT_ID = CK_ULONG;
using CK_SESSION_HANDLE = CK_ULONG;
using CK_OBJECT_HANDLE = CK_ULONG;
using CK_OBJECT_CLASS = CK_ULONG;
using CK_KEY_TYPE = CK_ULONG;
using CK_CERTIFICATE_TYPE = CK_ULONG;
using CK_ATTRIBUTE_TYPE = CK_ULONG;
using CK_MECHANISM_TYPE = CK_ULONG;
using CK_USER_TYPE = CK_ULONG;
using CK_NOTIFICATION = CK_ULONG;
using CK_VOID_PTR = void*;

inline constexpr CK_BBOOL CK_TRUE = 1;
inline constexpr CK_BBOOL CK_FALSE = 0;
// With a 64-bit CK_ULONG this is 0xFFFFFFFFFFFFFFFF. A module stores it in ulValueLen for an
// attribute it won't or can't return, so compare against it before using a length to allocate or
// copy.
inline constexpr CK_ULONG CK_UNAVAILABLE_INFORMATION = ~static_cast<CK_ULONG>(0);
// The bits are the same as CK_UNAVAILABLE_INFORMATION and both types are CK_ULONG, so the compiler
// won't notice one used for the other. The standard's own invalid handle is 0, which is a
// different value.
inline constexpr CK_SESSION_HANDLE CK_INVALID_HANDLE_ALL_ONES = ~static_cast<CK_ULONG>(0);

// The minor number counts hundredths, so version 2.20 is major 2, minor 20. The struct is two
// bytes with no alignment need, which is why padding follows it wherever a CK_ULONG or pointer
// comes next.
struct CK_VERSION {
  CK_BYTE major;
  CK_BYTE minor;
};

struct CK_INFO {
  CK_VERSION cryptokiVersion;
  // Text fields in these info structures are padded with blanks and have no terminating zero, so
  // they must be read by their array size, not with string functions.
  CK_UTF8CHAR manufacturerID[32];
  CK_FLAGS flags;
  CK_UTF8CHAR libraryDescription[32];
  CK_VERSION libraryVersion;
};

// This describes the reader, and can be had with no token inserted. CKF_TOKEN_PRESENT in flags
// tells whether CK_TOKEN_INFO can be asked for.
struct CK_SLOT_INFO {
  CK_UTF8CHAR slotDescription[64];
  CK_UTF8CHAR manufacturerID[32];
  CK_FLAGS flags;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
};

// The four text fields take 96 bytes, so flags is aligned without padding. The module writes
// through this layout, so a field moved or resized here shifts what is read from those after it.
struct CK_TOKEN_INFO {
  CK_UTF8CHAR label[32];
  CK_UTF8CHAR manufacturerID[32];
  CK_UTF8CHAR model[16];
  CK_CHAR serialNumber[16];
  CK_FLAGS flags;
  // The session and memory counts may hold CK_UNAVAILABLE_INFORMATION instead of a number, and a
  // maximum of 0 means there is no practical limit, not that no session can be opened.
  CK_ULONG ulMaxSessionCount;
  CK_ULONG ulSessionCount;
  CK_ULONG ulMaxRwSessionCount;
  CK_ULONG ulRwSessionCount;
  // PIN limits are in bytes, so a UTF-8 PIN can reach the maximum with fewer characters.
  CK_ULONG ulMaxPinLen;
  CK_ULONG ulMinPinLen;
  CK_ULONG ulTotalPublicMemory;
  CK_ULONG ulFreePublicMemory;
  CK_ULONG ulTotalPrivateMemory;
  CK_ULONG ulFreePrivateMemory;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
  // Fourteen digits, YYYYMMDDhhmmss, are followed by two reserved characters. getTokenTime checks
  // and copies just the first 14. The field means something only when flags has
  // CKF_CLOCK_ON_TOKEN.
  CK_CHAR utcTime[16];
};

// The fields are ASCII digits, not binary numbers: the year 1999 is the four characters 1, 9, 9,
// 9.
struct CK_DATE {
  CK_CHAR year[4];
  CK_CHAR month[2];
  CK_CHAR day[2];
};

// For a read, ulValueLen is the buffer's capacity going in and the value's length coming out. With
// pValue null only the length is returned, so a value of unknown size takes two calls: ask for the
// length, allocate, then read.
struct CK_ATTRIBUTE {
  CK_ATTRIBUTE_TYPE type;
  void* pValue;
  CK_ULONG ulValueLen;  // in bytes
};

// A mechanism without parameters takes a null pointer and length 0. For the CBC mechanisms
// pParameter is the initialisation vector, 8 bytes for DES and triple DES and 16 for AES.
struct CK_MECHANISM {
  CK_MECHANISM_TYPE mechanism;
  void* pParameter;
  CK_ULONG ulParameterLen;
};

// The unit of the key sizes depends on the mechanism: RSA reports bits, so 2048, while AES reports
// bytes, so 32 for a 256-bit key. Convert before comparing them with a common limit.
struct CK_MECHANISM_INFO {
  CK_ULONG ulMinKeySize;
  CK_ULONG ulMaxKeySize;
  CK_FLAGS flags;
};

using CK_CREATEMUTEX = CK_RV (*)(void** mutex);
using CK_DESTROYMUTEX = CK_RV (*)(void* mutex);
using CK_LOCKMUTEX = CK_RV (*)(void* mutex);
using CK_UNLOCKMUTEX = CK_RV (*)(void* mutex);

// The four callbacks must be supplied together or all be null. With them null, CKF_OS_LOCKING_OK
// in flags asks the module to use the system's own locks. pReserved must be null.
struct CK_C_INITIALIZE_ARGS {
  CK_CREATEMUTEX CreateMutex;
  CK_DESTROYMUTEX DestroyMutex;
  CK_LOCKMUTEX LockMutex;
  CK_UNLOCKMUTEX UnlockMutex;
  CK_FLAGS flags;
  void* pReserved;
};

using CK_NOTIFY = CK_RV (*)(CK_SESSION_HANDLE session, CK_NOTIFICATION event, void* application);

struct CK_FUNCTION_LIST;

// Every entry point, in the standard's order.
struct CK_FUNCTION_LIST {
  // Two bytes of version and six of padding put the first pointer at offset 8.
  CK_VERSION version;
  // The argument is a CK_C_INITIALIZE_ARGS passed as void pointer, or null when the module won't
  // be called from several threads at once.
  CK_RV (*C_Initialize)(void* initArgs);
  CK_RV (*C_Finalize)(void* reserved);
  CK_RV (*C_GetInfo)(CK_INFO* info);
  // This has the same signature as CK_C_GetFunctionList, the type for the symbol looked up in the
  // module. The returned table belongs to the module and must not be freed.
  CK_RV (*C_GetFunctionList)(CK_FUNCTION_LIST** list);
  // A null slotList returns just the number of slots in count. Otherwise count must hold the
  // array's capacity on entry. C_GetMechanismList works the same way.
  CK_RV (*C_GetSlotList)(CK_BBOOL tokenPresent, CK_SLOT_ID* slotList, CK_ULONG* count);
  CK_RV (*C_GetSlotInfo)(CK_SLOT_ID slot, CK_SLOT_INFO* info);
  CK_RV (*C_GetTokenInfo)(CK_SLOT_ID slot, CK_TOKEN_INFO* info);
  CK_RV (*C_GetMechanismList)(CK_SLOT_ID slot, CK_MECHANISM_TYPE* list, CK_ULONG* count);
  CK_RV (*C_GetMechanismInfo)(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);
  // The label has no length argument: the module reads exactly 32 bytes, so a shorter name must be
  // padded with blanks first. The PIN is the security officer's.
  CK_RV (*C_InitToken)(CK_SLOT_ID slot, CK_UTF8CHAR* pin, CK_ULONG pinLen, CK_UTF8CHAR* label);
  // This sets the ordinary user's PIN and needs a read/write session in which the security officer
  // is logged in.
  CK_RV (*C_InitPIN)(CK_SESSION_HANDLE session, CK_UTF8CHAR* pin, CK_ULONG pinLen);
  CK_RV (*C_SetPIN)(CK_SESSION_HANDLE session, CK_UTF8CHAR* oldPin, CK_ULONG oldLen,
                    CK_UTF8CHAR* newPin, CK_ULONG newLen);
  // CKF_SERIAL_SESSION must always be in flags. CKF_RW_SESSION is added when the session is to
  // change token objects.
  CK_RV (*C_OpenSession)(CK_SLOT_ID slot, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                         CK_SESSION_HANDLE* session);
  CK_RV (*C_CloseSession)(CK_SESSION_HANDLE session);
  CK_RV (*C_CloseAllSessions)(CK_SLOT_ID slot);
  // The session info structure has no declaration in this header, hence the void pointer.
  CK_RV (*C_GetSessionInfo)(CK_SESSION_HANDLE session, void* info);
  CK_RV (*C_GetOperationState)(CK_SESSION_HANDLE session, CK_BYTE* state, CK_ULONG* stateLen);
  CK_RV (*C_SetOperationState)(CK_SESSION_HANDLE session, CK_BYTE* state, CK_ULONG stateLen,
                               CK_OBJECT_HANDLE encryptionKey, CK_OBJECT_HANDLE authKey);
  // Login state belongs to the token and not to one session: the application's other sessions with
  // that token become logged in too, and C_Logout ends it for all of them.
  CK_RV (*C_Login)(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR* pin,
                   CK_ULONG pinLen);
  CK_RV (*C_Logout)(CK_SESSION_HANDLE session);
  CK_RV (*C_CreateObject)(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attrs, CK_ULONG count,
                          CK_OBJECT_HANDLE* object);
  CK_RV (*C_CopyObject)(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attrs,
                        CK_ULONG count, CK_OBJECT_HANDLE* newObject);
  CK_RV (*C_DestroyObject)(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
  CK_RV (*C_GetObjectSize)(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG* size);
  // One unreadable attribute doesn't stop the others. Its ulValueLen is set to
  // CK_UNAVAILABLE_INFORMATION, the rest are still filled in, and the call returns an error, so
  // check each entry as well as the return value.
  CK_RV (*C_GetAttributeValue)(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                               CK_ATTRIBUTE* attrs, CK_ULONG count);
  CK_RV (*C_SetAttributeValue)(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                               CK_ATTRIBUTE* attrs, CK_ULONG count);
  // A search runs as Init, repeated C_FindObjects until it returns a count of 0, then Final.
  // Leaving out Final keeps the search active and the next Init on that session fails with
  // CKR_OPERATION_ACTIVE. An empty template matches every object the session can see.
  CK_RV (*C_FindObjectsInit)(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attrs, CK_ULONG count);
  CK_RV (*C_FindObjects)(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects,
                         CK_ULONG maxCount, CK_ULONG* count);
  CK_RV (*C_FindObjectsFinal)(CK_SESSION_HANDLE session);
  // Init fixes the mechanism and key. It is followed either by one C_Encrypt or by updates and a
  // Final, not by a mix. Decryption, digests and signatures follow the same pattern.
  CK_RV (*C_EncryptInit)(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                         CK_OBJECT_HANDLE key);
  // A call with out null returns the needed size and leaves the operation active. A call that
  // delivers the output ends it, so another Init is needed for the next message.
  CK_RV (*C_Encrypt)(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out,
                     CK_ULONG* outLen);
  CK_RV (*C_EncryptUpdate)(CK_SESSION_HANDLE session, CK_BYTE* part, CK_ULONG partLen,
                           CK_BYTE* out, CK_ULONG* outLen);
  CK_RV (*C_EncryptFinal)(CK_SESSION_HANDLE session, CK_BYTE* out, CK_ULONG* outLen);
  CK_RV (*C_DecryptInit)(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                         CK_OBJECT_HANDLE key);
  CK_RV (*C_Decrypt)(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out,
                     CK_ULONG* outLen);
  CK_RV (*C_DecryptUpdate)(CK_SESSION_HANDLE session, CK_BYTE* part, CK_ULONG partLen,
                           CK_BYTE* out, CK_ULONG* outLen);
  CK_RV (*C_DecryptFinal)(CK_SESSION_HANDLE session, CK_BYTE* out, CK_ULONG* outLen);
  CK_RV (*C_DigestInit)(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism);
  CK_RV (*C_Digest)(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out,
                    CK_ULONG* outLen);
  CK_RV (*C_DigestUpdate)(CK_SESSION_HANDLE session, CK_BYTE* part, CK_ULONG partLen);
  CK_RV (*C_DigestKey)(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key);
  CK_RV (*C_DigestFinal)(CK_SESSION_HANDLE session, CK_BYTE* out, CK_ULONG* outLen);
  CK_RV (*C_SignInit)(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV (*C_Sign)(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig,
                  CK_ULONG* sigLen);
  CK_RV (*C_SignUpdate)(CK_SESSION_HANDLE session, CK_BYTE* part, CK_ULONG partLen);
  CK_RV (*C_SignFinal)(CK_SESSION_HANDLE session, CK_BYTE* sig, CK_ULONG* sigLen);
  CK_RV (*C_SignRecoverInit)(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                             CK_OBJECT_HANDLE key);
  CK_RV (*C_SignRecover)(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG dataLen,
                         CK_BYTE* sig, CK_ULONG* sigLen);
  CK_RV (*C_VerifyInit)(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                        CK_OBJECT_HANDLE key);
  // The signature is input here, so its length is passed by value, whereas C_Sign takes a pointer
  // through which it returns the length.
  CK_RV (*C_Verify)(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig,
                    CK_ULONG sigLen);
  CK_RV (*C_VerifyUpdate)(CK_SESSION_HANDLE session, CK_BYTE* part, CK_ULONG partLen);
  CK_RV (*C_VerifyFinal)(CK_SESSION_HANDLE session, CK_BYTE* sig, CK_ULONG sigLen);
  CK_RV (*C_VerifyRecoverInit)(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                               CK_OBJECT_HANDLE key);
  CK_RV (*C_VerifyRecover)(CK_SESSION_HANDLE session, CK_BYTE* sig, CK_ULONG sigLen,
                           CK_BYTE* data, CK_ULONG* dataLen);
  // The four combined calls work on two operations that were each started with their own Init, and
  // pass one piece of data through both.
  CK_RV (*C_DigestEncryptUpdate)(CK_SESSION_HANDLE session, CK_BYTE* part, CK_ULONG partLen,
                                 CK_BYTE* out, CK_ULONG* outLen);
  CK_RV (*C_DecryptDigestUpdate)(CK_SESSION_HANDLE session, CK_BYTE* part, CK_ULONG partLen,
                                 CK_BYTE* out, CK_ULONG* outLen);
  CK_RV (*C_SignEncryptUpdate)(CK_SESSION_HANDLE session, CK_BYTE* part, CK_ULONG partLen,
                               CK_BYTE* out, CK_ULONG* outLen);
  CK_RV (*C_DecryptVerifyUpdate)(CK_SESSION_HANDLE session, CK_BYTE* part, CK_ULONG partLen,
                                 CK_BYTE* out, CK_ULONG* outLen);
  CK_RV (*C_GenerateKey)(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* attrs,
                         CK_ULONG count, CK_OBJECT_HANDLE* key);
  // The halves become separate objects with separate handles and templates, so attributes such as
  // CKA_SIGN go in the private one and CKA_VERIFY in the public one.
  CK_RV (*C_GenerateKeyPair)(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                             CK_ATTRIBUTE* publicAttrs, CK_ULONG publicCount,
                             CK_ATTRIBUTE* privateAttrs, CK_ULONG privateCount,
                             CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey);
  CK_RV (*C_WrapKey)(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                     CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key, CK_BYTE* wrapped,
                     CK_ULONG* wrappedLen);
  // The wrapped bytes carry the key value but not its role, so the template has to supply the
  // class, key type and permitted uses.
  CK_RV (*C_UnwrapKey)(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                       CK_OBJECT_HANDLE unwrappingKey, CK_BYTE* wrapped, CK_ULONG wrappedLen,
                       CK_ATTRIBUTE* attrs, CK_ULONG count, CK_OBJECT_HANDLE* key);
  CK_RV (*C_DeriveKey)(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                       CK_OBJECT_HANDLE baseKey, CK_ATTRIBUTE* attrs, CK_ULONG count,
                       CK_OBJECT_HANDLE* key);
  CK_RV (*C_SeedRandom)(CK_SESSION_HANDLE session, CK_BYTE* seed, CK_ULONG seedLen);
  CK_RV (*C_GenerateRandom)(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG length);
  // This and the next entry are leftovers of parallel function management. They must keep their
  // places, since without them C_WaitForSlotEvent would be read 16 bytes too early.
  CK_RV (*C_GetFunctionStatus)(CK_SESSION_HANDLE session);
  CK_RV (*C_CancelFunction)(CK_SESSION_HANDLE session);
  CK_RV (*C_WaitForSlotEvent)(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved);
};

using CK_C_GetFunctionList = CK_RV (*)(CK_FUNCTION_LIST** list);

// The layouts every module on this platform was built with.
static_assert(sizeof(CK_ULONG) == 8);
// 2 bytes of version, 32 of text and 6 of padding reach 40, flags ends at 48, the description at
// 80 and the library version at 82, which rounds up to 88 for 8-byte alignment.
static_assert(sizeof(CK_INFO) == 88);
// Each has three 8-byte members, so a packed or 32-bit CK_ULONG build would fail here instead of
// misreading a module's data.
static_assert(sizeof(CK_ATTRIBUTE) == 24 && sizeof(CK_MECHANISM) == 24 &&
              sizeof(CK_MECHANISM_INFO) == 24);
static_assert(sizeof(CK_DATE) == 8);
// This is 8 + 67 * 8 = 544 with 67 pointers ahead of the last. It catches an added or missing
// entry but not two that were swapped, so order still has to be checked by eye.
static_assert(offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent) == 8 + 67 * sizeof(void*));

// Return values.
inline constexpr CK_RV CKR_OK = 0x000;
inline constexpr CK_RV CKR_HOST_MEMORY = 0x002;
inline constexpr CK_RV CKR_SLOT_ID_INVALID = 0x003;
inline constexpr CK_RV CKR_GENERAL_ERROR = 0x005;
inline constexpr CK_RV CKR_FUNCTION_FAILED = 0x006;
inline constexpr CK_RV CKR_ARGUMENTS_BAD = 0x007;
// This and the next code come from C_GetAttributeValue with the other attributes already filled
// in, so they needn't mean that the whole read was useless.
inline constexpr CK_RV CKR_ATTRIBUTE_SENSITIVE = 0x011;
inline constexpr CK_RV CKR_ATTRIBUTE_TYPE_INVALID = 0x012;
inline constexpr CK_RV CKR_DATA_INVALID = 0x020;
inline constexpr CK_RV CKR_DATA_LEN_RANGE = 0x021;
inline constexpr CK_RV CKR_DEVICE_ERROR = 0x030;
inline constexpr CK_RV CKR_DEVICE_MEMORY = 0x031;
inline constexpr CK_RV CKR_DEVICE_REMOVED = 0x032;
inline constexpr CK_RV CKR_ENCRYPTED_DATA_INVALID = 0x040;
inline constexpr CK_RV CKR_ENCRYPTED_DATA_LEN_RANGE = 0x041;
inline constexpr CK_RV CKR_FUNCTION_NOT_SUPPORTED = 0x054;
inline constexpr CK_RV CKR_KEY_HANDLE_INVALID = 0x060;
inline constexpr CK_RV CKR_KEY_SIZE_RANGE = 0x062;
inline constexpr CK_RV CKR_KEY_TYPE_INCONSISTENT = 0x063;
inline constexpr CK_RV CKR_KEY_FUNCTION_NOT_PERMITTED = 0x068;
inline constexpr CK_RV CKR_KEY_NOT_WRAPPABLE = 0x069;
inline constexpr CK_RV CKR_KEY_UNEXTRACTABLE = 0x06A;
inline constexpr CK_RV CKR_MECHANISM_INVALID = 0x070;
inline constexpr CK_RV CKR_MECHANISM_PARAM_INVALID = 0x071;
inline constexpr CK_RV CKR_OBJECT_HANDLE_INVALID = 0x082;
// An Init call found an operation of that kind still unfinished on the session.
inline constexpr CK_RV CKR_OPERATION_ACTIVE = 0x090;
inline constexpr CK_RV CKR_OPERATION_NOT_INITIALIZED = 0x091;
inline constexpr CK_RV CKR_PIN_INCORRECT = 0x0A0;
inline constexpr CK_RV CKR_PIN_INVALID = 0x0A1;
inline constexpr CK_RV CKR_PIN_LEN_RANGE = 0x0A2;
inline constexpr CK_RV CKR_PIN_EXPIRED = 0x0A3;
inline constexpr CK_RV CKR_PIN_LOCKED = 0x0A4;
inline constexpr CK_RV CKR_SESSION_CLOSED = 0x0B0;
inline constexpr CK_RV CKR_SESSION_HANDLE_INVALID = 0x0B3;
inline constexpr CK_RV CKR_SESSION_READ_ONLY = 0x0B5;
inline constexpr CK_RV CKR_SESSION_EXISTS = 0x0B6;
// The security officer can't log in while a read-only session is open with the token, and
// CKR_SESSION_READ_WRITE_SO_EXISTS is the reverse: no read-only session can be opened while the
// officer is logged in.
inline constexpr CK_RV CKR_SESSION_READ_ONLY_EXISTS = 0x0B7;
inline constexpr CK_RV CKR_SESSION_READ_WRITE_SO_EXISTS = 0x0B8;
inline constexpr CK_RV CKR_SIGNATURE_INVALID = 0x0C0;
inline constexpr CK_RV CKR_SIGNATURE_LEN_RANGE = 0x0C1;
inline constexpr CK_RV CKR_TEMPLATE_INCOMPLETE = 0x0D0;
inline constexpr CK_RV CKR_TEMPLATE_INCONSISTENT = 0x0D1;
inline constexpr CK_RV CKR_TOKEN_NOT_PRESENT = 0x0E0;
inline constexpr CK_RV CKR_TOKEN_NOT_RECOGNIZED = 0x0E1;
inline constexpr CK_RV CKR_TOKEN_WRITE_PROTECTED = 0x0E2;
inline constexpr CK_RV CKR_UNWRAPPING_KEY_SIZE_RANGE = 0x0F1;
inline constexpr CK_RV CKR_USER_ALREADY_LOGGED_IN = 0x100;
inline constexpr CK_RV CKR_USER_NOT_LOGGED_IN = 0x101;
inline constexpr CK_RV CKR_USER_PIN_NOT_INITIALIZED = 0x102;
inline constexpr CK_RV CKR_USER_TYPE_INVALID = 0x103;
inline constexpr CK_RV CKR_USER_ANOTHER_ALREADY_LOGGED_IN = 0x104;
inline constexpr CK_RV CKR_WRAPPED_KEY_INVALID = 0x110;
inline constexpr CK_RV CKR_WRAPPED_KEY_LEN_RANGE = 0x112;
inline constexpr CK_RV CKR_WRAPPING_KEY_SIZE_RANGE = 0x114;
inline constexpr CK_RV CKR_RANDOM_NO_RNG = 0x121;
// The length argument has been set to the size needed and the operation stays active, so the call
// can be repeated with a larger buffer without a new Init.
inline constexpr CK_RV CKR_BUFFER_TOO_SMALL = 0x150;
inline constexpr CK_RV CKR_INFORMATION_SENSITIVE = 0x170;
inline constexpr CK_RV CKR_CRYPTOKI_NOT_INITIALIZED = 0x190;
// The module is already in use in this process, perhaps through other code, in which case calling
// C_Finalize would end that use as well.
inline constexpr CK_RV CKR_CRYPTOKI_ALREADY_INITIALIZED = 0x191;
// This is the start of a range, not a single code: vendor errors are this value or above, so test
// with >= and not for equality.
inline constexpr CK_RV CKR_VENDOR_DEFINED = 0x80000000UL;

// Slot, token, session, mechanism and initialisation flags.
inline constexpr CK_FLAGS CKF_TOKEN_PRESENT = 0x001;
inline constexpr CK_FLAGS CKF_REMOVABLE_DEVICE = 0x002;
inline constexpr CK_FLAGS CKF_HW_SLOT = 0x004;
// Token flags start here and reuse the slot flags' bits: 0x001 is CKF_TOKEN_PRESENT in
// CK_SLOT_INFO but CKF_RNG in CK_TOKEN_INFO. Test a flag only against the field it belongs to.
inline constexpr CK_FLAGS CKF_RNG = 0x001;
inline constexpr CK_FLAGS CKF_WRITE_PROTECTED = 0x002;
inline constexpr CK_FLAGS CKF_LOGIN_REQUIRED = 0x004;
inline constexpr CK_FLAGS CKF_USER_PIN_INITIALIZED = 0x008;
inline constexpr CK_FLAGS CKF_CLOCK_ON_TOKEN = 0x040;
inline constexpr CK_FLAGS CKF_TOKEN_INITIALIZED = 0x400;
// These two go to C_OpenSession. An ordinary read/write session passes 0x002 | 0x004 = 0x006.
inline constexpr CK_FLAGS CKF_RW_SESSION = 0x002;
inline constexpr CK_FLAGS CKF_SERIAL_SESSION = 0x004;
// Mechanism flags, from CK_MECHANISM_INFO, start here. The values skipped between the signing,
// verifying and generating bits belong to the recovery variants.
inline constexpr CK_FLAGS CKF_HW = 0x00001;
inline constexpr CK_FLAGS CKF_ENCRYPT = 0x00100;
inline constexpr CK_FLAGS CKF_DECRYPT = 0x00200;
inline constexpr CK_FLAGS CKF_DIGEST = 0x00400;
inline constexpr CK_FLAGS CKF_SIGN = 0x00800;
inline constexpr CK_FLAGS CKF_VERIFY = 0x02000;
inline constexpr CK_FLAGS CKF_GENERATE = 0x08000;
inline constexpr CK_FLAGS CKF_GENERATE_KEY_PAIR = 0x10000;
inline constexpr CK_FLAGS CKF_WRAP = 0x20000;
inline constexpr CK_FLAGS CKF_UNWRAP = 0x40000;
inline constexpr CK_FLAGS CKF_DERIVE = 0x80000;
// This one is for CK_C_INITIALIZE_ARGS, and is the fourth flag here with the value 0x002.
inline constexpr CK_FLAGS CKF_OS_LOCKING_OK = 0x002;

// Users.
inline constexpr CK_USER_TYPE CKU_SO = 0;
inline constexpr CK_USER_TYPE CKU_USER = 1;

// Object classes, key types and certificate types.
inline constexpr CK_OBJECT_CLASS CKO_DATA = 0;
inline constexpr CK_OBJECT_CLASS CKO_CERTIFICATE = 1;
inline constexpr CK_OBJECT_CLASS CKO_PUBLIC_KEY = 2;
// A key pair is stored as two objects with nothing in the token joining them. By convention both,
// and their certificate, carry the same CKA_ID.
inline constexpr CK_OBJECT_CLASS CKO_PRIVATE_KEY = 3;
inline constexpr CK_OBJECT_CLASS CKO_SECRET_KEY = 4;
inline constexpr CK_KEY_TYPE CKK_RSA = 0x00;
inline constexpr CK_KEY_TYPE CKK_DSA = 0x01;
inline constexpr CK_KEY_TYPE CKK_DH = 0x02;
inline constexpr CK_KEY_TYPE CKK_GENERIC_SECRET = 0x10;
inline constexpr CK_KEY_TYPE CKK_DES = 0x13;
inline constexpr CK_KEY_TYPE CKK_DES3 = 0x15;
inline constexpr CK_KEY_TYPE CKK_AES = 0x1F;
inline constexpr CK_CERTIFICATE_TYPE CKC_X_509 = 0;

// Attributes.
inline constexpr CK_ATTRIBUTE_TYPE CKA_CLASS = 0x000;
inline constexpr CK_ATTRIBUTE_TYPE CKA_TOKEN = 0x001;
inline constexpr CK_ATTRIBUTE_TYPE CKA_PRIVATE = 0x002;
inline constexpr CK_ATTRIBUTE_TYPE CKA_LABEL = 0x003;
// What this holds depends on the object: the encoded certificate, a secret key's bytes, or for DSA
// and DH the public value y or the private value x.
inline constexpr CK_ATTRIBUTE_TYPE CKA_VALUE = 0x011;
inline constexpr CK_ATTRIBUTE_TYPE CKA_URL = 0x089;
inline constexpr CK_ATTRIBUTE_TYPE CKA_CERTIFICATE_TYPE = 0x080;
inline constexpr CK_ATTRIBUTE_TYPE CKA_ISSUER = 0x081;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SERIAL_NUMBER = 0x082;
inline constexpr CK_ATTRIBUTE_TYPE CKA_KEY_TYPE = 0x100;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SUBJECT = 0x101;
inline constexpr CK_ATTRIBUTE_TYPE CKA_ID = 0x102;
// A sensitive key can't be read in plain form, but can still leave the token wrapped if
// CKA_EXTRACTABLE is true. Both have to be set to keep a key inside altogether: sensitive true and
// extractable false.
inline constexpr CK_ATTRIBUTE_TYPE CKA_SENSITIVE = 0x103;
inline constexpr CK_ATTRIBUTE_TYPE CKA_ENCRYPT = 0x104;
inline constexpr CK_ATTRIBUTE_TYPE CKA_DECRYPT = 0x105;
inline constexpr CK_ATTRIBUTE_TYPE CKA_WRAP = 0x106;
inline constexpr CK_ATTRIBUTE_TYPE CKA_UNWRAP = 0x107;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SIGN = 0x108;
inline constexpr CK_ATTRIBUTE_TYPE CKA_VERIFY = 0x10A;
inline constexpr CK_ATTRIBUTE_TYPE CKA_DERIVE = 0x10C;
inline constexpr CK_ATTRIBUTE_TYPE CKA_MODULUS = 0x120;
// This is in bits, 2048 for example, while CKA_VALUE_LEN is in bytes, 32 for a 256-bit AES key.
inline constexpr CK_ATTRIBUTE_TYPE CKA_MODULUS_BITS = 0x121;
inline constexpr CK_ATTRIBUTE_TYPE CKA_PUBLIC_EXPONENT = 0x122;
inline constexpr CK_ATTRIBUTE_TYPE CKA_PRIVATE_EXPONENT = 0x123;
inline constexpr CK_ATTRIBUTE_TYPE CKA_PRIME_1 = 0x124;
inline constexpr CK_ATTRIBUTE_TYPE CKA_PRIME_2 = 0x125;
inline constexpr CK_ATTRIBUTE_TYPE CKA_EXPONENT_1 = 0x126;
inline constexpr CK_ATTRIBUTE_TYPE CKA_EXPONENT_2 = 0x127;
inline constexpr CK_ATTRIBUTE_TYPE CKA_COEFFICIENT = 0x128;
// These are p, q and g as unsigned big-endian bytes, found by type and not by position. PKCS #3
// Diffie-Hellman keys have no CKA_SUBPRIME.
inline constexpr CK_ATTRIBUTE_TYPE CKA_PRIME = 0x130;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SUBPRIME = 0x131;
inline constexpr CK_ATTRIBUTE_TYPE CKA_BASE = 0x132;
inline constexpr CK_ATTRIBUTE_TYPE CKA_VALUE_LEN = 0x161;
inline constexpr CK_ATTRIBUTE_TYPE CKA_EXTRACTABLE = 0x162;

// Mechanisms.
inline constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS_KEY_PAIR_GEN = 0x0000;
// The token adds the padding, which takes at least 11 bytes, so a 2048-bit key accepts up to 256 -
// 11 = 245 bytes. CKM_RSA_X_509 adds none, leaving the formatting to the caller.
inline constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS = 0x0001;
inline constexpr CK_MECHANISM_TYPE CKM_RSA_X_509 = 0x0003;
inline constexpr CK_MECHANISM_TYPE CKM_DSA_KEY_PAIR_GEN = 0x0010;
// The input is a hash made beforehand, and the signature is r and s side by side at fixed length,
// 40 bytes for a 160-bit q, not an ASN.1 sequence.
inline constexpr CK_MECHANISM_TYPE CKM_DSA = 0x0011;
inline constexpr CK_MECHANISM_TYPE CKM_DH_PKCS_KEY_PAIR_GEN = 0x0020;
// The mechanism parameter is the other party's public value, and the result is a new secret key
// object.
inline constexpr CK_MECHANISM_TYPE CKM_DH_PKCS_DERIVE = 0x0021;
inline constexpr CK_MECHANISM_TYPE CKM_DES_KEY_GEN = 0x0120;
inline constexpr CK_MECHANISM_TYPE CKM_DES_ECB = 0x0121;
// No padding is added, so the data must be a multiple of 8 bytes, or of 16 for CKM_AES_CBC.
inline constexpr CK_MECHANISM_TYPE CKM_DES_CBC = 0x0122;
inline constexpr CK_MECHANISM_TYPE CKM_DES3_KEY_GEN = 0x0131;
inline constexpr CK_MECHANISM_TYPE CKM_DES3_ECB = 0x0132;
inline constexpr CK_MECHANISM_TYPE CKM_DES3_CBC = 0x0133;
inline constexpr CK_MECHANISM_TYPE CKM_SHA_1_HMAC = 0x0221;
inline constexpr CK_MECHANISM_TYPE CKM_SHA256_HMAC = 0x0251;
// The size isn't implied by the mechanism, so the template must have CKA_VALUE_LEN.
// CKM_AES_KEY_GEN needs it too, but the DES generators don't, as their key lengths are fixed.
inline constexpr CK_MECHANISM_TYPE CKM_GENERIC_SECRET_KEY_GEN = 0x0350;
inline constexpr CK_MECHANISM_TYPE CKM_AES_KEY_GEN = 0x1080;
inline constexpr CK_MECHANISM_TYPE CKM_AES_ECB = 0x1081;
inline constexpr CK_MECHANISM_TYPE CKM_AES_CBC = 0x1082;

}  // namespace qv
