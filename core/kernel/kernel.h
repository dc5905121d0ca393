// The security kernel: what the rest of the library may call. Every object lives in the kernel's
// table behind a handle, and every operation on it is a message checked here before the object
// sees it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/common.h"

namespace qv {

// ---------------------------------------------------------------------------------------------
// Object types, subtypes and classes
// ---------------------------------------------------------------------------------------------

inline constexpr int32_t OBJTYPE_NONE = 0;
inline constexpr int32_t OBJTYPE_CONTEXT = 1;
inline constexpr int32_t OBJTYPE_KEYSET = 2;
inline constexpr int32_t OBJTYPE_ENVELOPE = 3;
inline constexpr int32_t OBJTYPE_CERTIFICATE = 4;
inline constexpr int32_t OBJTYPE_DEVICE = 5;
inline constexpr int32_t OBJTYPE_SESSION = 6;
inline constexpr int32_t OBJTYPE_USER = 7;
inline constexpr int32_t OBJTYPE_LAST = 8;

[[nodiscard]] constexpr bool isValidType(int32_t type) noexcept {
  return type > OBJTYPE_NONE && type < OBJTYPE_LAST;
}

// A subtype is one class bit plus exactly one value bit within that class.
inline constexpr int32_t SUBTYPE_CLASS_A = 0x10000000;  // contexts, certificates
inline constexpr int32_t SUBTYPE_CLASS_B = 0x20000000;  // envelopes, keysets, devices
inline constexpr int32_t SUBTYPE_CLASS_C = 0x40000000;  // sessions, users
inline constexpr int32_t SUBTYPE_CLASS_MASK = 0x70000000;
inline constexpr int32_t SUBTYPE_NONE = 0;

inline constexpr int32_t SUBTYPE_CTX_CONV = SUBTYPE_CLASS_A | 0x00000001;
inline constexpr int32_t SUBTYPE_CTX_PKC = SUBTYPE_CLASS_A | 0x00000002;
inline constexpr int32_t SUBTYPE_CTX_HASH = SUBTYPE_CLASS_A | 0x00000004;
inline constexpr int32_t SUBTYPE_CTX_MAC = SUBTYPE_CLASS_A | 0x00000008;
inline constexpr int32_t SUBTYPE_CTX_GENERIC = SUBTYPE_CLASS_A | 0x00000010;
inline constexpr int32_t SUBTYPE_CERT_CERT = SUBTYPE_CLASS_A | 0x00000020;
inline constexpr int32_t SUBTYPE_CERT_PKCS10REQ = SUBTYPE_CLASS_A | 0x00000040;
inline constexpr int32_t SUBTYPE_CERT_CRMFREQ = SUBTYPE_CLASS_A | 0x00000080;
inline constexpr int32_t SUBTYPE_CERT_REVREQ = SUBTYPE_CLASS_A | 0x00000100;
inline constexpr int32_t SUBTYPE_CERT_CERTCHAIN = SUBTYPE_CLASS_A | 0x00000200;
inline constexpr int32_t SUBTYPE_CERT_ATTRCERT = SUBTYPE_CLASS_A | 0x00000400;
inline constexpr int32_t SUBTYPE_CERT_CRL = SUBTYPE_CLASS_A | 0x00000800;
inline constexpr int32_t SUBTYPE_CERT_CMSATTR = SUBTYPE_CLASS_A | 0x00001000;
inline constexpr int32_t SUBTYPE_CERT_RTCSREQ = SUBTYPE_CLASS_A | 0x00002000;
inline constexpr int32_t SUBTYPE_CERT_RTCSRESP = SUBTYPE_CLASS_A | 0x00004000;
inline constexpr int32_t SUBTYPE_CERT_OCSPREQ = SUBTYPE_CLASS_A | 0x00008000;
inline constexpr int32_t SUBTYPE_CERT_OCSPRESP = SUBTYPE_CLASS_A | 0x00010000;
inline constexpr int32_t SUBTYPE_CERT_PKIUSER = SUBTYPE_CLASS_A | 0x00020000;

inline constexpr int32_t SUBTYPE_ENV_ENV = SUBTYPE_CLASS_B | 0x00000001;
inline constexpr int32_t SUBTYPE_ENV_ENV_PGP = SUBTYPE_CLASS_B | 0x00000002;
inline constexpr int32_t SUBTYPE_ENV_DEENV = SUBTYPE_CLASS_B | 0x00000004;
inline constexpr int32_t SUBTYPE_KEYSET_FILE = SUBTYPE_CLASS_B | 0x00000008;
inline constexpr int32_t SUBTYPE_KEYSET_FILE_PGPPUBLIC = SUBTYPE_CLASS_B | 0x00000010;
inline constexpr int32_t SUBTYPE_KEYSET_FILE_READONLY = SUBTYPE_CLASS_B | 0x00000020;
inline constexpr int32_t SUBTYPE_KEYSET_DBMS = SUBTYPE_CLASS_B | 0x00000040;
inline constexpr int32_t SUBTYPE_KEYSET_DBMS_STORE = SUBTYPE_CLASS_B | 0x00000080;
inline constexpr int32_t SUBTYPE_KEYSET_HTTP = SUBTYPE_CLASS_B | 0x00000100;
inline constexpr int32_t SUBTYPE_KEYSET_LDAP = SUBTYPE_CLASS_B | 0x00000200;
inline constexpr int32_t SUBTYPE_DEV_SYSTEM = SUBTYPE_CLASS_B | 0x00000400;
inline constexpr int32_t SUBTYPE_DEV_PKCS11 = SUBTYPE_CLASS_B | 0x00000800;
inline constexpr int32_t SUBTYPE_DEV_RESERVED3 = SUBTYPE_CLASS_B | 0x00001000;
inline constexpr int32_t SUBTYPE_DEV_HARDWARE = SUBTYPE_CLASS_B | 0x00002000;

inline constexpr int32_t SUBTYPE_SESSION_SSH = SUBTYPE_CLASS_C | 0x00000001;
inline constexpr int32_t SUBTYPE_SESSION_SSH_SERVER = SUBTYPE_CLASS_C | 0x00000002;
inline constexpr int32_t SUBTYPE_SESSION_SSL = SUBTYPE_CLASS_C | 0x00000004;
inline constexpr int32_t SUBTYPE_SESSION_SSL_SERVER = SUBTYPE_CLASS_C | 0x00000008;
inline constexpr int32_t SUBTYPE_SESSION_RTCS = SUBTYPE_CLASS_C | 0x00000010;
inline constexpr int32_t SUBTYPE_SESSION_RTCS_SERVER = SUBTYPE_CLASS_C | 0x00000020;
inline constexpr int32_t SUBTYPE_SESSION_OCSP = SUBTYPE_CLASS_C | 0x00000040;
inline constexpr int32_t SUBTYPE_SESSION_OCSP_SERVER = SUBTYPE_CLASS_C | 0x00000080;
inline constexpr int32_t SUBTYPE_SESSION_TSP = SUBTYPE_CLASS_C | 0x00000100;
inline constexpr int32_t SUBTYPE_SESSION_TSP_SERVER = SUBTYPE_CLASS_C | 0x00000200;
inline constexpr int32_t SUBTYPE_SESSION_CMP = SUBTYPE_CLASS_C | 0x00000400;
inline constexpr int32_t SUBTYPE_SESSION_CMP_SERVER = SUBTYPE_CLASS_C | 0x00000800;
inline constexpr int32_t SUBTYPE_SESSION_SCEP = SUBTYPE_CLASS_C | 0x00001000;
inline constexpr int32_t SUBTYPE_SESSION_SCEP_SERVER = SUBTYPE_CLASS_C | 0x00002000;
inline constexpr int32_t SUBTYPE_SESSION_CERTSTORE_SERVER = SUBTYPE_CLASS_C | 0x00004000;
inline constexpr int32_t SUBTYPE_USER_SO = SUBTYPE_CLASS_C | 0x00008000;
inline constexpr int32_t SUBTYPE_USER_NORMAL = SUBTYPE_CLASS_C | 0x00010000;
// Outside the range the entry check admits (..0x4001FFFF): a CA user can never become an object.
inline constexpr int32_t SUBTYPE_USER_CA = SUBTYPE_CLASS_C | 0x00020000;

// Every subtype of one object type (for access tables).
inline constexpr int32_t ST_CTX_ANY =
    SUBTYPE_CTX_CONV | SUBTYPE_CTX_PKC | SUBTYPE_CTX_HASH | SUBTYPE_CTX_MAC | SUBTYPE_CTX_GENERIC;
inline constexpr int32_t ST_CERT_ANY = SUBTYPE_CLASS_A | 0x0003FFE0;
inline constexpr int32_t ST_ENV_ANY = SUBTYPE_ENV_ENV | SUBTYPE_ENV_ENV_PGP | SUBTYPE_ENV_DEENV;
inline constexpr int32_t ST_KEYSET_ANY = SUBTYPE_CLASS_B | 0x000003F8;
inline constexpr int32_t ST_DEV_ANY = SUBTYPE_CLASS_B | 0x00003C00;
inline constexpr int32_t ST_SESS_ANY = SUBTYPE_CLASS_C | 0x00007FFF;
inline constexpr int32_t ST_USER_ANY = SUBTYPE_USER_SO | SUBTYPE_USER_NORMAL | SUBTYPE_USER_CA;
inline constexpr int32_t ST_ANY_A = ST_CTX_ANY | ST_CERT_ANY;
inline constexpr int32_t ST_ANY_B = ST_ENV_ANY | ST_KEYSET_ANY | ST_DEV_ANY;
inline constexpr int32_t ST_ANY_C = ST_SESS_ANY | ST_USER_ANY;

// ---------------------------------------------------------------------------------------------
// Kernel messages
// ---------------------------------------------------------------------------------------------

inline constexpr int32_t MSG_NONE = 0;
inline constexpr int32_t MSG_DESTROY = 1;
inline constexpr int32_t MSG_INC_REFCOUNT = 2;
inline constexpr int32_t MSG_DEC_REFCOUNT = 3;
inline constexpr int32_t MSG_GET_DEPENDENT = 4;
inline constexpr int32_t MSG_SET_DEPENDENT = 5;
inline constexpr int32_t MSG_CLONE = 6;
inline constexpr int32_t MSG_GET_ATTRIBUTE = 7;
inline constexpr int32_t MSG_GET_ATTRIBUTE_STRING = 8;
inline constexpr int32_t MSG_SET_ATTRIBUTE = 9;
inline constexpr int32_t MSG_SET_ATTRIBUTE_STRING = 10;
inline constexpr int32_t MSG_DELETE_ATTRIBUTE = 11;
inline constexpr int32_t MSG_COMPARE = 12;
inline constexpr int32_t MSG_CHECK = 13;
inline constexpr int32_t MSG_SELF_TEST = 14;
inline constexpr int32_t MSG_CHANGE_NOTIFY = 15;
inline constexpr int32_t MSG_CTX_ENCRYPT = 16;
inline constexpr int32_t MSG_CTX_DECRYPT = 17;
inline constexpr int32_t MSG_CTX_SIGN = 18;
inline constexpr int32_t MSG_CTX_SIG_CHECK = 19;
inline constexpr int32_t MSG_CTX_HASH = 20;
inline constexpr int32_t MSG_CTX_GEN_KEY = 21;
inline constexpr int32_t MSG_CTX_GEN_IV = 22;
inline constexpr int32_t MSG_CERT_SIGN = 23;
inline constexpr int32_t MSG_CERT_SIG_CHECK = 24;
inline constexpr int32_t MSG_CERT_EXPORT = 25;
inline constexpr int32_t MSG_DEV_QUERY_CAPABILITY = 26;
inline constexpr int32_t MSG_DEV_EXPORT = 27;
inline constexpr int32_t MSG_DEV_IMPORT = 28;
inline constexpr int32_t MSG_DEV_SIGN = 29;
inline constexpr int32_t MSG_DEV_SIG_CHECK = 30;
inline constexpr int32_t MSG_DEV_DERIVE = 31;
inline constexpr int32_t MSG_DEV_KDF = 32;
inline constexpr int32_t MSG_DEV_CREATE_OBJECT = 33;
inline constexpr int32_t MSG_DEV_CREATE_OBJECT_INDIRECT = 34;
inline constexpr int32_t MSG_ENV_PUSH_DATA = 35;
inline constexpr int32_t MSG_ENV_POP_DATA = 36;
inline constexpr int32_t MSG_KEY_GET_KEY = 37;
inline constexpr int32_t MSG_KEY_SET_KEY = 38;
inline constexpr int32_t MSG_KEY_DELETE_KEY = 39;
inline constexpr int32_t MSG_KEY_GET_FIRST_CERT = 40;
inline constexpr int32_t MSG_KEY_GET_NEXT_CERT = 41;
inline constexpr int32_t MSG_KEY_CERT_MGMT = 42;
inline constexpr int32_t MSG_USER_USER_MGMT = 43;
inline constexpr int32_t MSG_USER_TRUST_MGMT = 44;
inline constexpr int32_t MSG_LAST = 45;

// Code inside the library sends the internal form (message | MSG_FLAG_INTERNAL); the exported
// functions send the plain form.
inline constexpr int32_t MSG_FLAG_INTERNAL = 0x100;
inline constexpr int32_t MSG_MASK = 0xFF;

[[nodiscard]] constexpr int32_t internalMessage(int32_t message) noexcept {
  return message | MSG_FLAG_INTERNAL;
}

// Values of MSG_CHANGE_NOTIFY, which the kernel passes to a message function directly.
inline constexpr int32_t MSG_CHANGENOTIFY_LOCKED = 1;  // data: the new lock value (certificates)
inline constexpr int32_t MSG_CHANGENOTIFY_CLONE = 2;   // data: the clone's handle (contexts)
inline constexpr int32_t MSG_CHANGENOTIFY_OWNER = 3;   // data: the clone's owner (contexts)

// Values of MSG_SET_DEPENDENT.
inline constexpr int32_t SETDEP_OPTION_NOINCREF = 1;  // link only
inline constexpr int32_t SETDEP_OPTION_INCREF = 2;    // link and take an internal reference

// Compare kinds (value of MSG_COMPARE).
inline constexpr int32_t MSG_COMPARE_NONE = 0;
inline constexpr int32_t MSG_COMPARE_HASH = 1;
inline constexpr int32_t MSG_COMPARE_ICV = 2;
inline constexpr int32_t MSG_COMPARE_KEYID = 3;
inline constexpr int32_t MSG_COMPARE_KEYID_PGP = 4;
inline constexpr int32_t MSG_COMPARE_KEYID_OPENPGP = 5;
inline constexpr int32_t MSG_COMPARE_SUBJECT = 6;
inline constexpr int32_t MSG_COMPARE_ISSUERANDSERIALNUMBER = 7;
inline constexpr int32_t MSG_COMPARE_SUBJECTKEYIDENTIFIER = 8;
inline constexpr int32_t MSG_COMPARE_FINGERPRINT_SHA1 = 9;
inline constexpr int32_t MSG_COMPARE_FINGERPRINT_SHA2 = 10;
inline constexpr int32_t MSG_COMPARE_FINGERPRINT_SHAng = 11;
inline constexpr int32_t MSG_COMPARE_CERTOBJ = 12;
inline constexpr int32_t MSG_COMPARE_TLS_MAC = 13;  // data: a TlsMacCheckInfo
inline constexpr int32_t MSG_COMPARE_LAST = 14;

// MSG_COMPARE_TLS_MAC to an HMAC-SHA1 or HMAC-SHA-256 context: the MAC of a decrypted
// MAC-then-encrypt TLS record, whose payload length is secret until the MAC holds, computed,
// found and compared in time and memory accesses set by the public fields alone. The verdict
// comes back in matchMask, all ones for a match and 0 otherwise, so that nothing on the way
// branches on it; the status is 0 whenever the check could be made.
struct TlsMacCheckInfo {
  const uint8_t* data;      // payload, MAC and padding
  int32_t dataLength;       // public: the record's decrypted length
  int32_t minPayload;       // public bounds of the payload length
  int32_t maxPayload;       // the MAC fits behind it: maxPayload + MAC size <= dataLength
  int32_t payloadLength;    // secret: minPayload..maxPayload
  uint8_t macHeader[11];    // seq_num, type and version; the length follows from payloadLength
  uint32_t matchMask;       // out
};

// Check kinds (value of MSG_CHECK).
inline constexpr int32_t MSG_CHECK_NONE = 0;
inline constexpr int32_t MSG_CHECK_PKC = 1;
inline constexpr int32_t MSG_CHECK_PKC_PRIVATE = 2;
inline constexpr int32_t MSG_CHECK_PKC_ENCRYPT = 3;
inline constexpr int32_t MSG_CHECK_PKC_DECRYPT = 4;
inline constexpr int32_t MSG_CHECK_PKC_SIGCHECK = 5;
inline constexpr int32_t MSG_CHECK_PKC_SIGN = 6;
inline constexpr int32_t MSG_CHECK_PKC_KA_EXPORT = 7;
inline constexpr int32_t MSG_CHECK_PKC_KA_IMPORT = 8;
inline constexpr int32_t MSG_CHECK_CONV = 9;
inline constexpr int32_t MSG_CHECK_HASH = 10;
inline constexpr int32_t MSG_CHECK_MAC = 11;
inline constexpr int32_t MSG_CHECK_CONV_NOKEY = 12;
inline constexpr int32_t MSG_CHECK_MAC_NOKEY = 13;
inline constexpr int32_t MSG_CHECK_KEYGEN = 14;
inline constexpr int32_t MSG_CHECK_PKC_ENCRYPT_ANYSTATE = 15;
inline constexpr int32_t MSG_CHECK_PKC_DECRYPT_ANYSTATE = 16;
inline constexpr int32_t MSG_CHECK_PKC_SIGCHECK_ANYSTATE = 17;
inline constexpr int32_t MSG_CHECK_PKC_SIGN_ANYSTATE = 18;
inline constexpr int32_t MSG_CHECK_PKC_KA_EXPORT_ANYSTATE = 19;
inline constexpr int32_t MSG_CHECK_PKC_KA_IMPORT_ANYSTATE = 20;
inline constexpr int32_t MSG_CHECK_CA_SIGCHECK = 21;
inline constexpr int32_t MSG_CHECK_CA_SIGN = 22;
inline constexpr int32_t MSG_CHECK_CA_SIGCHECK_ANYSTATE = 23;
inline constexpr int32_t MSG_CHECK_CA_SIGN_ANYSTATE = 24;
inline constexpr int32_t MSG_CHECK_CERT_VALIDITY = 25;
inline constexpr int32_t MSG_CHECK_LAST = 26;

// Value of MSG_USER_USER_MGMT and MSG_USER_TRUST_MGMT.
inline constexpr int32_t MSG_USERMGMT_ZEROISE = 1;
inline constexpr int32_t MSG_TRUSTMGMT_ADD = 1;
inline constexpr int32_t MSG_TRUSTMGMT_DELETE = 2;
inline constexpr int32_t MSG_TRUSTMGMT_CHECK = 3;
inline constexpr int32_t MSG_TRUSTMGMT_GETISSUER = 4;

// ---------------------------------------------------------------------------------------------
// Internal attributes (internal senders only)
// ---------------------------------------------------------------------------------------------

inline constexpr int32_t QUIL_IATTR_FIRST = 8001;
inline constexpr int32_t QUIL_IATTR_TYPE = 8001;
inline constexpr int32_t QUIL_IATTR_SUBTYPE = 8002;
inline constexpr int32_t QUIL_IATTR_STATUS = 8003;
inline constexpr int32_t QUIL_IATTR_INTERNAL = 8004;
inline constexpr int32_t QUIL_IATTR_ACTIONPERMS = 8005;
inline constexpr int32_t QUIL_IATTR_LOCKED = 8006;
inline constexpr int32_t QUIL_IATTR_INITIALISED = 8007;
inline constexpr int32_t QUIL_IATTR_KEYSIZE = 8008;
inline constexpr int32_t QUIL_IATTR_KEY_FLAGS = 8009;
inline constexpr int32_t QUIL_IATTR_KEYID = 8010;
inline constexpr int32_t QUIL_IATTR_KEYID_PGP2 = 8011;
inline constexpr int32_t QUIL_IATTR_KEYID_OPENPGP = 8012;
inline constexpr int32_t QUIL_IATTR_KEY_SPKI = 8013;
inline constexpr int32_t QUIL_IATTR_KEY_PGP = 8014;
inline constexpr int32_t QUIL_IATTR_KEY_SSH = 8015;
inline constexpr int32_t QUIL_IATTR_KEY_SSL = 8016;
inline constexpr int32_t QUIL_IATTR_KEY_SSL_EXT = 8017;
inline constexpr int32_t QUIL_IATTR_KEY_SPKI_DATAONLY = 8018;
inline constexpr int32_t QUIL_IATTR_KEY_PGP_DATAONLY = 8019;
inline constexpr int32_t QUIL_IATTR_DH_FIXEDPARAMS = 8020;
inline constexpr int32_t QUIL_IATTR_PKC_NUMERIC_8021 = 8021;
inline constexpr int32_t QUIL_IATTR_PGP_CREATIONTIME = 8022;
inline constexpr int32_t QUIL_IATTR_DEVICEOBJECT = 8023;
inline constexpr int32_t QUIL_IATTR_DEVICESTORAGEID = 8024;
inline constexpr int32_t QUIL_IATTR_EXISTINGLABEL = 8025;
inline constexpr int32_t QUIL_IATTR_KEYING_ALGOPARAM = 8026;
inline constexpr int32_t QUIL_IATTR_KDFPARAMS = 8027;
inline constexpr int32_t QUIL_IATTR_ENCPARAMS = 8028;
inline constexpr int32_t QUIL_IATTR_MACPARAMS = 8029;
inline constexpr int32_t QUIL_IATTR_AAD = 8030;
inline constexpr int32_t QUIL_IATTR_ICV = 8031;
inline constexpr int32_t QUIL_IATTR_SUBJECT = 8032;
inline constexpr int32_t QUIL_IATTR_ISSUER = 8033;
inline constexpr int32_t QUIL_IATTR_ISSUERANDSERIALNUMBER = 8034;
inline constexpr int32_t QUIL_IATTR_HOLDERNAME = 8035;
inline constexpr int32_t QUIL_IATTR_HOLDERALTNAME = 8036;
inline constexpr int32_t QUIL_IATTR_SPKI = 8037;
inline constexpr int32_t QUIL_IATTR_CERT_KEYALGO = 8038;
inline constexpr int32_t QUIL_IATTR_CERT_HASHALGO = 8039;
inline constexpr int32_t QUIL_IATTR_CHAIN_ADDCERT = 8040;
inline constexpr int32_t QUIL_IATTR_CRLENTRY = 8041;
inline constexpr int32_t QUIL_IATTR_RESPONDERURL = 8042;
inline constexpr int32_t QUIL_IATTR_RTCSREQUEST = 8043;
inline constexpr int32_t QUIL_IATTR_OCSPREQUEST = 8044;
inline constexpr int32_t QUIL_IATTR_REVREQUEST = 8045;
inline constexpr int32_t QUIL_IATTR_PKIUSERINFO = 8046;
inline constexpr int32_t QUIL_IATTR_CERTTEMPLATE = 8047;
inline constexpr int32_t QUIL_IATTR_REQFROMRA = 8048;
inline constexpr int32_t QUIL_IATTR_AUTHCERTID = 8049;
inline constexpr int32_t QUIL_IATTR_ESSCERTID = 8050;
inline constexpr int32_t QUIL_IATTR_CERTCOPY = 8051;
inline constexpr int32_t QUIL_IATTR_CERTCOPY_DATAONLY = 8052;
inline constexpr int32_t QUIL_IATTR_ENTROPY = 8053;
inline constexpr int32_t QUIL_IATTR_ENTROPY_QUALITY = 8054;
inline constexpr int32_t QUIL_IATTR_RANDOM_POLL = 8055;
inline constexpr int32_t QUIL_IATTR_DEVICE_NUMERIC_8056 = 8056;
inline constexpr int32_t QUIL_IATTR_RANDOM = 8057;
inline constexpr int32_t QUIL_IATTR_RANDOM_NONZERO = 8058;
inline constexpr int32_t QUIL_IATTR_DEVICE_NUMERIC_8059 = 8059;
inline constexpr int32_t QUIL_IATTR_RANDOM_NONCE = 8060;
inline constexpr int32_t QUIL_IATTR_TIME = 8061;
inline constexpr int32_t QUIL_IATTR_INCLUDESIGNCERT = 8062;
inline constexpr int32_t QUIL_IATTR_ATTRONLY = 8063;
inline constexpr int32_t QUIL_IATTR_CONFIGDATA = 8064;
inline constexpr int32_t QUIL_IATTR_USERINDEX = 8065;
inline constexpr int32_t QUIL_IATTR_USERID = 8066;
inline constexpr int32_t QUIL_IATTR_USERINFO = 8067;
inline constexpr int32_t QUIL_IATTR_TRUSTEDCERT_FIRST = 8068;
inline constexpr int32_t QUIL_IATTR_TRUSTEDCERT_NEXT = 8069;
inline constexpr int32_t QUIL_IATTR_HWDEVICE = 8070;
inline constexpr int32_t QUIL_IATTR_ENCODED_TIMESTAMP = 8071;
inline constexpr int32_t QUIL_IATTR_TRUSTEDCERTS_TOKEYSET = 8072;
inline constexpr int32_t QUIL_IATTR_TRUSTEDCERT = 8073;
inline constexpr int32_t QUIL_IATTR_LAST = 8073;

// Highest public attribute number.
inline constexpr int32_t QUIL_ATTR_LAST_PUBLIC = 7005;

// ---------------------------------------------------------------------------------------------
// Object flags and action permissions
// ---------------------------------------------------------------------------------------------

inline constexpr int32_t OBJECT_FLAG_NONE = 0x00;
inline constexpr int32_t OBJECT_FLAG_INTERNAL = 0x01;      // only internal messages reach it
inline constexpr int32_t OBJECT_FLAG_NOTINITED = 0x02;     // constructor has not finished
inline constexpr int32_t OBJECT_FLAG_HIGH = 0x04;          // high state (key loaded, signed, ...)
inline constexpr int32_t OBJECT_FLAG_SIGNALLED = 0x08;     // told to destroy itself while built
inline constexpr int32_t OBJECT_FLAG_STATICALLOC = 0x10;   // data in the static storage block
inline constexpr int32_t OBJECT_FLAG_SECUREMALLOC = 0x20;  // data from krnlMemalloc
inline constexpr int32_t OBJECT_FLAG_BOUND = 0x40;         // usable only by boundThread
inline constexpr int32_t OBJECT_FLAG_ATTRLOCKED = 0x80;    // properties locked
inline constexpr int32_t OBJECT_FLAG_MAX = 0xFF;

// Field n (bits 2n, 2n+1) of the permission word governs message MSG_CTX_ENCRYPT + n.
inline constexpr int32_t ACTION_PERM_ABSENT = 0;    // the algorithm can't do it
inline constexpr int32_t ACTION_PERM_DENIED = 1;    // possible but allowed to nobody
inline constexpr int32_t ACTION_PERM_INTERNAL = 2;  // internal messages only
inline constexpr int32_t ACTION_PERM_ALL = 3;
inline constexpr int32_t ACTION_PERM_MASK = 0x03;
inline constexpr int32_t ACTION_PERM_BITS = 2;
inline constexpr int32_t ACTION_PERM_COUNT = 6;  // encrypt, decrypt, sign, sigcheck, hash, genkey
inline constexpr int32_t ACTION_PERM_LAST = 0xFFF;

[[nodiscard]] constexpr int32_t mkActionPerm(int32_t action, int32_t perm) noexcept {
  return perm << ((action - MSG_CTX_ENCRYPT) * ACTION_PERM_BITS);
}
[[nodiscard]] constexpr int32_t getActionPerm(int32_t permissions, int32_t action) noexcept {
  return (permissions >> ((action - MSG_CTX_ENCRYPT) * ACTION_PERM_BITS)) & ACTION_PERM_MASK;
}

// The permission fields each kind of context may use.
inline constexpr int32_t ACTION_PERM_MASK_CONV = 0xC0F;     // encrypt, decrypt, generate key
inline constexpr int32_t ACTION_PERM_MASK_PKC = 0xCFF;      // + sign, signature check
inline constexpr int32_t ACTION_PERM_MASK_HASH = 0x300;     // hash
inline constexpr int32_t ACTION_PERM_MASK_MAC = 0xF00;      // hash, generate key
inline constexpr int32_t ACTION_PERM_MASK_GENERIC = 0xC00;  // generate key

// ---------------------------------------------------------------------------------------------
// Records that travel with messages
// ---------------------------------------------------------------------------------------------

// String-valued messages. For a read the length is the buffer size on entry and the number of
// bytes delivered on return; data nullptr with length 0 asks for the needed length.
struct MessageData {
  void* data;
  int32_t length;
};

constexpr void setMessageData(MessageData* msgData, void* data, int32_t length) noexcept {
  msgData->data = data;
  msgData->length = length;
}

// MSG_DEV_CREATE_OBJECT / MSG_DEV_CREATE_OBJECT_INDIRECT (value = object type).
struct CreateObjectInfo {
  int32_t objectHandle;  // -1 on entry, the new handle on return
  int32_t ownerHandle;   // -1: the kernel fills it in
  int32_t intArg1;
  int32_t intArg2;
  int32_t intArg3;
  const void* strArg1;
  const void* strArg2;
  int32_t strArgLen1;
  int32_t strArgLen2;
};

constexpr void setMessageCreateObjectInfo(CreateObjectInfo* createInfo, int32_t intArg1) noexcept {
  *createInfo = CreateObjectInfo{-1, -1, intArg1, 0, 0, nullptr, nullptr, 0, 0};
}

// The last steps of every constructor. A new object is marked ready (QUIL_IATTR_STATUS), which
// lets messages reach it, before its handle goes to the creator; a half-built one is destroyed
// and then marked ready so that the kernel can remove it, and the constructor's status returns.
[[nodiscard]] int32_t publishNewObject(int32_t handle, CreateObjectInfo* createInfo) noexcept;
[[nodiscard]] int32_t abandonNewObject(int32_t handle, int32_t status) noexcept;

// Devices, and messages whose table row asks for it, receive this instead of their data pointer.
// A handler that released or suspended its own object sets isReleased so that the kernel leaves
// the busy count alone.
struct ObjectLockInfo {
  void* objectInfoPtr;
  int32_t isReleased;  // TRUE_WORD / FALSE_WORD
};

// Mechanism records. The mechanism numbers (the message value) are the device module's:
// devices/devices.h.

// MSG_DEV_EXPORT / MSG_DEV_IMPORT. Handles QUIL_UNUSED when absent.
struct MechanismWrapInfo {
  void* wrappedData;
  int32_t wrappedDataLength;
  void* keyData;
  int32_t keyDataLength;
  int32_t keyContext;
  int32_t wrapContext;
  int32_t auxContext;
  int32_t auxInfo;
};

// MSG_DEV_SIGN / MSG_DEV_SIG_CHECK. hashContext2 is the second hash of an SSL signature.
struct MechanismSignInfo {
  void* signature;
  int32_t signatureLength;
  int32_t hashContext;
  int32_t hashContext2;
  int32_t signContext;
};

// MSG_DEV_DERIVE.
struct MechanismDeriveInfo {
  void* dataOut;
  int32_t dataOutLength;
  const void* dataIn;
  int32_t dataInLength;
  int32_t hashAlgo;
  int32_t hashParam;
  const void* salt;
  int32_t saltLength;
  int32_t iterations;
};

// MSG_DEV_KDF.
struct MechanismKdfInfo {
  int32_t keyContext;
  int32_t masterKeyContext;
  int32_t hashAlgo;
  int32_t hashParam;
  const void* salt;
  int32_t saltLength;
};

// Key-management items (value of MSG_KEY_GET_KEY .. MSG_KEY_GET_NEXT_CERT).
inline constexpr int32_t KEYMGMT_ITEM_NONE = 0;
inline constexpr int32_t KEYMGMT_ITEM_PUBLICKEY = 1;
inline constexpr int32_t KEYMGMT_ITEM_PRIVATEKEY = 2;
inline constexpr int32_t KEYMGMT_ITEM_SECRETKEY = 3;
inline constexpr int32_t KEYMGMT_ITEM_REQUEST = 4;
inline constexpr int32_t KEYMGMT_ITEM_REVREQUEST = 5;
inline constexpr int32_t KEYMGMT_ITEM_PKIUSER = 6;
inline constexpr int32_t KEYMGMT_ITEM_REVOCATIONINFO = 7;
inline constexpr int32_t KEYMGMT_ITEM_KEYMETADATA = 8;
inline constexpr int32_t KEYMGMT_ITEM_DATA = 9;
inline constexpr int32_t KEYMGMT_ITEM_LAST = 10;

// Key-ID types beyond the public QUIL_KEYID_NAME (1) and QUIL_KEYID_URI (2).
inline constexpr int32_t QUIL_IKEYID_KEYID = 3;
inline constexpr int32_t QUIL_IKEYID_PGPKEYID = 4;
inline constexpr int32_t QUIL_IKEYID_CERTID = 5;
inline constexpr int32_t QUIL_IKEYID_SUBJECTID = 6;
inline constexpr int32_t QUIL_IKEYID_ISSUERID = 7;
inline constexpr int32_t QUIL_IKEYID_ISSUERANDSERIALNUMBER = 8;
inline constexpr int32_t QUIL_KEYID_LAST = 9;

// KeyMgmtInfo.flags; every value is below 512.
inline constexpr int32_t KEYMGMT_FLAG_CHECKONLY = 0x01;     // only report whether the item is there
inline constexpr int32_t KEYMGMT_FLAG_LABELONLY = 0x02;     // the item's label, into auxInfo
inline constexpr int32_t KEYMGMT_FLAG_UPDATE = 0x04;        // a CA-store request renews a certificate
inline constexpr int32_t KEYMGMT_FLAG_CERTDATAONLY = 0x08;  // certificates without key contexts
inline constexpr int32_t KEYMGMT_FLAG_ENCRUSAGE = 0x20;     // never with KEYMGMT_FLAG_SIGNUSAGE
inline constexpr int32_t KEYMGMT_FLAG_SIGNUSAGE = 0x40;
inline constexpr int32_t KEYMGMT_FLAG_ISSUINGUSER = 0x80;   // the PKI user a certificate went to
inline constexpr int32_t KEYMGMT_FLAG_INITIALOP = 0x100;    // a user's initialisation request
inline constexpr int32_t KEYMGMT_FLAG_LIMIT = 512;
// The names the token devices use.
inline constexpr int32_t KEYMGMT_FLAG_EXISTS_ONLY = KEYMGMT_FLAG_CHECKONLY;
inline constexpr int32_t KEYMGMT_FLAG_LABEL_WANTED = KEYMGMT_FLAG_LABELONLY;
inline constexpr int32_t KEYMGMT_FLAG_CERT_DATAONLY = KEYMGMT_FLAG_CERTDATAONLY;

// MSG_KEY_GET_KEY .. MSG_KEY_GET_NEXT_CERT. objectHandle is returned by gets, supplied by sets,
// -1 on entry otherwise; auxInfo is a password, query state or item data.
struct KeyMgmtInfo {
  int32_t objectHandle;
  int32_t keyIDtype;
  const void* keyID;
  int32_t keyIDlength;
  void* auxInfo;
  int32_t auxInfoLength;
  int32_t flags;
};

// MSG_KEY_CERT_MGMT (value = QUIL_CERTACTION_*).
struct CertMgmtInfo {
  int32_t certHandle;  // returned
  int32_t caKey;
  int32_t request;
};

// ---------------------------------------------------------------------------------------------
// Function types of the dispatch tables
// ---------------------------------------------------------------------------------------------

// An object type's handler: object data (or ObjectLockInfo*), message number without the internal
// flag, data, value.
using MessageFunction = int32_t (*)(void* objectInfoPtr, int32_t message, void* messageDataPtr,
                                    int32_t messageValue);

// A module's start-up and shutdown hook.
inline constexpr int32_t MANAGEMENT_ACTION_NONE = 0;
inline constexpr int32_t MANAGEMENT_ACTION_PRE_INIT = 1;
inline constexpr int32_t MANAGEMENT_ACTION_INIT = 2;
inline constexpr int32_t MANAGEMENT_ACTION_PRE_SHUTDOWN = 3;
inline constexpr int32_t MANAGEMENT_ACTION_SHUTDOWN = 4;
using ManagementFunction = int32_t (*)(int32_t action);

// An object constructor in a device's create-object table.
using CreateObjectFunction = int32_t (*)(CreateObjectInfo* createInfo, const void* auxDataPtr,
                                         int32_t auxValue);

// ---------------------------------------------------------------------------------------------
// Messages and objects
// ---------------------------------------------------------------------------------------------

// The only way to act on an object. Before the first quilInit and after quilEnd: NOTINITED.
[[nodiscard]] int32_t krnlSendMessage(int32_t objectHandle, int32_t message, void* messageDataPtr,
                                      int32_t messageValue) noexcept;

// A message without data or value (reference counts, destroy, notifications).
[[nodiscard]] inline int32_t krnlSendNotifier(int32_t objectHandle, int32_t message) noexcept {
  return krnlSendMessage(objectHandle, message, nullptr, 0);
}

// Create flags: bit 0 puts the object data in secure memory; bits 1 and 2 are accepted and carry
// no meaning for the kernel.
inline constexpr int32_t OBJECT_CREATE_NONE = 0;
inline constexpr int32_t OBJECT_CREATE_SECURE = 0x01;
inline constexpr int32_t OBJECT_CREATE_MAX = 0x07;

// Creates an internal, not-yet-initialised object with one internal reference and zeroed data.
// The constructor finishes it and marks it ready with QUIL_IATTR_STATUS = 0.
[[nodiscard]] int32_t krnlCreateObject(int32_t* objectHandle, void** objectDataPtr,
                                       int32_t objectDataSize, int32_t type, int32_t subType,
                                       int32_t createFlags, int32_t ownerHandle,
                                       int32_t actionPermissions,
                                       MessageFunction messageFunction) noexcept;

// Direct access to another object's data, under the busy-count discipline. The key-material
// accessors for mechanism code are in core/kernel/key_access.h.
[[nodiscard]] int32_t krnlAcquireObject(int32_t objectHandle, int32_t type, void** objectPtr,
                                        int32_t refusalStatus) noexcept;
[[nodiscard]] int32_t krnlReleaseObject(int32_t objectHandle) noexcept;
// Handle 0 (system device) or 1 (default user): the holding thread gives it up completely and
// later takes it back with exactly the saved busy count.
[[nodiscard]] int32_t krnlSuspendObject(int32_t objectHandle, int32_t* savedBusyCount) noexcept;
[[nodiscard]] int32_t krnlResumeObject(int32_t objectHandle, int32_t savedBusyCount) noexcept;

// ---------------------------------------------------------------------------------------------
// Start-up and shutdown
// ---------------------------------------------------------------------------------------------

// Behind quilInit / quilEnd: the whole library-wide sequence with self-tests and module hooks.
[[nodiscard]] int32_t initQuilvane() noexcept;
[[nodiscard]] int32_t endQuilvane() noexcept;

// The kernel's own start and stop. krnlBeginInit returns with the init lock held.
[[nodiscard]] int32_t krnlBeginInit() noexcept;
void krnlCompleteInit() noexcept;
[[nodiscard]] int32_t krnlBeginShutdown() noexcept;
[[nodiscard]] int32_t krnlCompleteShutdown() noexcept;
// true once shutdown has begun (readable from any thread without a lock).
[[nodiscard]] bool krnlIsExiting() noexcept;

// Library load and unload (the shared library's constructor and destructor).
void preInit() noexcept;
void postShutdown() noexcept;

// Kernel levels, for the services that live beside the kernel. Atomic words: other threads read
// them without the kernel's locks.
inline constexpr int32_t INIT_LEVEL_NONE = 0;
inline constexpr int32_t INIT_LEVEL_KRNL = 1;
inline constexpr int32_t INIT_LEVEL_FULL = 2;
inline constexpr int32_t SHUTDOWN_LEVEL_NONE = 0;
inline constexpr int32_t SHUTDOWN_LEVEL_THREADS = 1;   // shutdown begun
inline constexpr int32_t SHUTDOWN_LEVEL_MESSAGES = 2;  // objects being destroyed
inline constexpr int32_t SHUTDOWN_LEVEL_MUTEXES = 3;   // locks being torn down
inline constexpr int32_t SHUTDOWN_LEVEL_ALL = 4;       // kernel stopped
[[nodiscard]] int32_t krnlGetInitLevel() noexcept;
[[nodiscard]] int32_t krnlGetShutdownLevel() noexcept;

// Module hooks run by start-up and shutdown, defined by their modules:
// certificates/ (trust table), contexts/ (key-material access), devices/ (device module),
// core/user/ (default user), keysets/, sessions/.
[[nodiscard]] int32_t certManagementFunction(int32_t action) noexcept;
[[nodiscard]] int32_t contextManagementFunction(int32_t action) noexcept;
[[nodiscard]] int32_t deviceManagementFunction(int32_t action) noexcept;
[[nodiscard]] int32_t userManagementFunction(int32_t action) noexcept;
[[nodiscard]] int32_t keysetManagementFunction(int32_t action) noexcept;
[[nodiscard]] int32_t sessionManagementFunction(int32_t action) noexcept;

// ---------------------------------------------------------------------------------------------
// Start-up self-tests
// ---------------------------------------------------------------------------------------------

// The functionality self-tests run right after the kernel has started, in table order
// (core/kernel/selftest_list.cpp); the kernel tests run last, once the module hooks have run.
// Each later subsystem adds its row there under its id below; a test proves the list complete.
enum SelfTestId : int32_t {
  SELFTEST_NONE = 0,
  SELFTEST_SAFETY_MECHANISMS = 1,  // guarded buffers and the control-flow check
  SELFTEST_MD5 = 2,                // contexts/: the capabilities' own self-tests
  SELFTEST_SHA1 = 3,
  SELFTEST_SHA2 = 4,
  SELFTEST_3DES = 5,
  SELFTEST_AES = 6,
  SELFTEST_INT_API = 7,     // core/: attribute and stream helpers
  SELFTEST_INT_STRING = 8,  // core/services/: bounded strings
  SELFTEST_INT_TIME = 9,    // core/services/: time
  SELFTEST_INT_BN = 10,     // bignum/
  SELFTEST_LAST = 11
};
enum KernelTestId : int32_t {
  KERNELTEST_NONE = 0,
  KERNELTEST_CONTEXT = 1,      // contexts/: the AES-context walk through the access checks
  KERNELTEST_CERTIFICATE = 2,  // certificates/: the certificate walk
  KERNELTEST_LAST = 3
};
using SelfTestFunction = int32_t (*)();  // 0 = pass
struct SelfTestInfo {
  int32_t id;  // SelfTestId or KernelTestId; 0 ends a list
  const char* name;
  SelfTestFunction testFunction;
};
[[nodiscard]] int32_t testFunctionality() noexcept;  // 0 or QUIL_ERROR_INTERNAL
[[nodiscard]] int32_t testKernel() noexcept;         // 0 or QUIL_ERROR_INTERNAL
[[nodiscard]] bool testSafetyMechanisms() noexcept;
// The lists as they stand (ended by an id-0 row), for the completeness test.
[[nodiscard]] const SelfTestInfo* getSelfTestList() noexcept;
[[nodiscard]] const SelfTestInfo* getKernelTestList() noexcept;

// ---------------------------------------------------------------------------------------------
// Static storage block (zero-filled, lives as long as the loaded library)
// ---------------------------------------------------------------------------------------------

inline constexpr int32_t SYSTEM_DEVICE_STORAGE_SIZE = 16384;
inline constexpr int32_t DEFAULT_USER_STORAGE_SIZE = 16384;
inline constexpr int32_t TRUSTMGR_STORAGE_SIZE = 8192;
inline constexpr int32_t SOCKETPOOL_STORAGE_SIZE = 16384;
inline constexpr int32_t SCOREBOARD_STORAGE_SIZE = 65536;
inline constexpr int32_t OPTIONINFO_STORAGE_SIZE = 16384;

[[nodiscard]] void* getSystemDeviceStorage() noexcept;
[[nodiscard]] void* getDefaultUserObjectStorage() noexcept;
[[nodiscard]] void* getTrustMgrStorage() noexcept;
[[nodiscard]] void* getSocketPoolStorage() noexcept;
[[nodiscard]] void* getScoreboardInfoStorage() noexcept;
[[nodiscard]] void* getOptionInfoStorage() noexcept;

// ---------------------------------------------------------------------------------------------
// Attribute access rows
// ---------------------------------------------------------------------------------------------

struct AttributeAcl;  // core/kernel/acl.h
// The access row of an attribute; internal attributes only for internal lookups. nullptr: none.
[[nodiscard]] const AttributeAcl* findAttributeACL(int32_t attribute, bool isInternal) noexcept;

// What a row grants and the kind of value it carries, for modules that keep their own
// definitions in step with the rows; the rows themselves stay private.
inline constexpr int32_t ATTRKIND_NONE = 0;
inline constexpr int32_t ATTRKIND_BOOLEAN = 1;
inline constexpr int32_t ATTRKIND_NUMERIC = 2;
inline constexpr int32_t ATTRKIND_STRING = 3;
inline constexpr int32_t ATTRKIND_WSTRING = 4;
inline constexpr int32_t ATTRKIND_OBJECT = 5;
inline constexpr int32_t ATTRKIND_TIME = 6;
inline constexpr int32_t ATTRKIND_SPECIAL = 7;
// QUIL_OK with the access word (0: no access for any sender) and value kind; NOTFOUND: no row.
[[nodiscard]] int32_t getAttributeAccessInfo(int32_t attribute, int32_t* access,
                                             int32_t* valueKind) noexcept;

// For the fork handlers only: the object-table lock taken and left around a fork, made anew in
// the child, and whether an object is busy in a thread other than the caller's.
void objectTableLockEnter() noexcept;
void objectTableLockExit() noexcept;
void objectTableLockResetInChild() noexcept;
[[nodiscard]] bool objectBusyInOtherThread(int32_t objectHandle) noexcept;

}  // namespace qv
