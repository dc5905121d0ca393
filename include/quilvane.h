/* Quilvane public C interface: every exported function, record and constant.
 * Handles, lengths, values and statuses are 32-bit signed integers (0 = success). */
#ifndef QUILVANE_H
#define QUILVANE_H

#ifdef __cplusplus
extern "C" {
#endif

/* special values */
#define QUIL_USE_DEFAULT        (-100)
#define QUIL_UNUSED             (-101)
#define QUIL_RANDOM_FASTPOLL    (-300)   /* (quilAddRandom without data) */
#define QUIL_RANDOM_SLOWPOLL    (-301)
/* Booleans read through quilGetAttribute come back as 1; any non-zero value written is TRUE. */

/* status codes */
#define QUIL_ERROR_PARAM1       (-1)     /* PARAM1..PARAM7 = -1..-7 */
#define QUIL_ERROR_PARAM2       (-2)
#define QUIL_ERROR_PARAM3       (-3)
#define QUIL_ERROR_PARAM4       (-4)
#define QUIL_ERROR_PARAM5       (-5)
#define QUIL_ERROR_PARAM6       (-6)
#define QUIL_ERROR_PARAM7       (-7)
#define QUIL_ERROR_MEMORY       (-10)
#define QUIL_ERROR_NOTINITED    (-11)
#define QUIL_ERROR_INITED       (-12)
#define QUIL_ERROR_NOSECURE     (-13)
#define QUIL_ERROR_RANDOM       (-14)
#define QUIL_ERROR_FAILED       (-15)
#define QUIL_ERROR_INTERNAL     (-16)
#define QUIL_ERROR_NOTAVAIL     (-20)
#define QUIL_ERROR_PERMISSION   (-21)
#define QUIL_ERROR_WRONGKEY     (-22)
#define QUIL_ERROR_INCOMPLETE   (-23)
#define QUIL_ERROR_COMPLETE     (-24)
#define QUIL_ERROR_TIMEOUT      (-25)
#define QUIL_ERROR_INVALID      (-26)
#define QUIL_ERROR_SIGNALLED    (-27)
#define QUIL_ERROR_OVERFLOW     (-30)
#define QUIL_ERROR_UNDERFLOW    (-31)
#define QUIL_ERROR_BADDATA      (-32)
#define QUIL_ERROR_SIGNATURE    (-33)
#define QUIL_ERROR_OPEN         (-40)
#define QUIL_ERROR_READ         (-41)
#define QUIL_ERROR_WRITE        (-42)
#define QUIL_ERROR_NOTFOUND     (-43)
#define QUIL_ERROR_DUPLICATE    (-44)
#define QUIL_ENVELOPE_RESOURCE  (-50)
/* Internal only, must NEVER be returned by an export :
   QUIL_ARGERROR_OBJECT -100, _VALUE -101, _STR1 -102, _STR2 -103, _NUM1 -104, _NUM2 -105,
   QUIL_STATUS_SPECIAL -123.  Caveat: quilAddRandom returns the kernel status untranslated . */
/* Codes -8, -9, -17..-19, -28, -29, -34..-39, -45..-49: (getStatusName -> "<<<Unknown>>>", ) */

/* algorithms (QUIL_ALGO_*): ranges */
/* The system device lists exactly 2,3,4,8,100,101,102,103,202,203,205,301,303,1000 . */
#define QUIL_ALGO_DES            1    /* name table 1 "DES"; "1, single DES" (not available) */
#define QUIL_ALGO_3DES           2
#define QUIL_ALGO_IDEA           3    /* getIDEACapability algo 3 + getter->QUIL_ALGO_IDEA */
#define QUIL_ALGO_CAST           4
#define QUIL_ALGO_RC2            5    /* name table 5 "RC2"; identifier at (not available) */
#define QUIL_ALGO_RC4            6    /* 6 "RC4"; "RC4 (6)" (not available) */
/* 7: ( getAlgoName(7) is "<<<Unknown>>>") */
#define QUIL_ALGO_AES            8
#define QUIL_ALGO_DH             100
#define QUIL_ALGO_RSA            101
#define QUIL_ALGO_DSA            102
#define QUIL_ALGO_ELGAMAL        103
/* 104: number used at without a name */
#define QUIL_ALGO_ECDSA          105  /* (not available) */
#define QUIL_ALGO_ECDH           106  /* "ECDH"; "ECDH (106)" (not available) */
#define QUIL_ALGO_MD5            202
#define QUIL_ALGO_SHA1           203
#define QUIL_ALGO_SHA2           205
#define QUIL_ALGO_SHAng          206  /* spelt with lower-case "ng"; value (not available) */
#define QUIL_ALGO_HMAC_SHA1      301
#define QUIL_ALGO_HMAC_SHA2      303
/* 304 = "HMAC-SHAng" : identifier . 200, 201, 204, 302 */
#define QUIL_ALGO_GENERIC_SECRET 1000 /* + cannot be created or queried through the API */
/* A QUIL_ALGO_NONE (0) name: (the name table's end row is {0,"NONE"}, ) */

/* modes: ConvInfo */
#define QUIL_MODE_ECB   1
#define QUIL_MODE_CBC   2    /* default mode of every built-in cipher ( step 8) */
#define QUIL_MODE_CFB   3    /* identifier never spelt out; formed from "QUIL_MODE_... (ECB 1, CBC 2, CFB 3, GCM 4)" */
#define QUIL_MODE_GCM   4    /* no built-in capability has GCM */
/* QUIL_MODE_NONE */

/* data formats: (public 1..5) */
#define QUIL_FORMAT_AUTO      1
#define QUIL_FORMAT_QUILVANE  2
#define QUIL_FORMAT_CMS       3
#define QUIL_FORMAT_SMIME     4
#define QUIL_FORMAT_PGP       5
/* internal only : QUIL_IFORMAT_SSL 6, QUIL_IFORMAT_TLS12 7, QUIL_IFORMAT_SSH 8 */

/* certificate types */
#define QUIL_CERTTYPE_CERTIFICATE         1
#define QUIL_CERTTYPE_ATTRIBUTE_CERT      2
#define QUIL_CERTTYPE_CERTCHAIN           3
#define QUIL_CERTTYPE_PKCS10_REQUEST      4
#define QUIL_CERTTYPE_CRMF_REQUEST        5
#define QUIL_CERTTYPE_REVOCATION_REQUEST  6
#define QUIL_CERTTYPE_CRL                 7
#define QUIL_CERTTYPE_CMS_ATTRIBUTES      8
#define QUIL_CERTTYPE_RTCS_REQUEST        9
#define QUIL_CERTTYPE_RTCS_RESPONSE       10
#define QUIL_CERTTYPE_OCSP_REQUEST        11
#define QUIL_CERTTYPE_OCSP_RESPONSE       12
#define QUIL_CERTTYPE_PKIUSER             13
/* internal import-only types  QUIL_ICERTTYPE_CMS_CERTSET 14,
   QUIL_ICERTTYPE_SSL_CERTCHAIN 15, QUIL_ICERTTYPE_REVINFO 16. QUIL_CERTTYPE_NONE (0):  */

/* certificate export formats */
#define QUIL_CERTFORMAT_CERTIFICATE           1
#define QUIL_CERTFORMAT_CERTCHAIN             2
#define QUIL_CERTFORMAT_TEXT_CERTIFICATE      3
#define QUIL_CERTFORMAT_TEXT_CERTCHAIN        4
#define QUIL_CERTFORMAT_TEXT_CERTIFICATE_ALT  5
#define QUIL_CERTFORMAT_TEXT_CERTCHAIN_ALT    6
/* internal (quilExportCert accepts 1..6 only, ): QUIL_ICERTFORMAT_CERTSET 7, _CERTSEQUENCE 8,
   _SSL_CERTCHAIN 9, _DATA 10; format 11 is in the kernel range but unnamed:  */

/* keyset types and options */
#define QUIL_KEYSET_FILE            1
#define QUIL_KEYSET_HTTP            2    /* read-only: only QUIL_KEYOPT_READONLY accepted */
#define QUIL_KEYSET_LDAP            3    /* always refused */
#define QUIL_KEYSET_ODBC            4
#define QUIL_KEYSET_DATABASE        5
#define QUIL_KEYSET_ODBC_STORE      6
#define QUIL_KEYSET_DATABASE_STORE  7
#define QUIL_KEYOPT_NONE            0
#define QUIL_KEYOPT_READONLY        1
#define QUIL_KEYOPT_CREATE          2
/* internal: QUIL_IKEYOPT_EXCLUSIVEACCESS 3 (quilKeysetOpen accepts 0..2 only, ) */

/* device types */
#define QUIL_DEVICE_SYSTEM     0    /* never opened through quilDeviceOpen (type range 1..4, ) */
#define QUIL_DEVICE_RESERVED1  1
#define QUIL_DEVICE_PKCS11     2
#define QUIL_DEVICE_RESERVED3  3
#define QUIL_DEVICE_HARDWARE   4

/* session types */
/* Only SSH=1 and CERTSTORE_SERVER=15 are spelt with their numbers; the rest are DERIVED from the rule
   "odd = client, even = server of the protocol below it" and the base types 1 SSH, 3 TLS, 5 RTCS, 7 OCSP,
   9 TSP, 11 CMP, 13 SCEP, 15 certificate store  TLS is named SSL,
   consistent with the subtype order at . */
#define QUIL_SESSION_SSH               1
#define QUIL_SESSION_SSH_SERVER        2    /* derived */
#define QUIL_SESSION_SSL               3    /* derived */
#define QUIL_SESSION_SSL_SERVER        4    /* derived */
#define QUIL_SESSION_RTCS              5    /* derived */
#define QUIL_SESSION_RTCS_SERVER       6    /* derived */
#define QUIL_SESSION_OCSP              7    /* derived */
#define QUIL_SESSION_OCSP_SERVER       8    /* derived */
#define QUIL_SESSION_TSP               9    /* derived */
#define QUIL_SESSION_TSP_SERVER        10   /* derived */
#define QUIL_SESSION_CMP               11   /* derived */
#define QUIL_SESSION_CMP_SERVER        12   /* derived */
#define QUIL_SESSION_SCEP              13   /* derived */
#define QUIL_SESSION_SCEP_SERVER       14   /* derived */
#define QUIL_SESSION_CERTSTORE_SERVER  15

/* user types: (not used by any export) */
#define QUIL_USER_SO      1
#define QUIL_USER_NORMAL  2
#define QUIL_USER_CA      3

/* key-ID types */
/* key-ID type 0 = "no ID / next item" is accepted by quilGetPublicKey/quilCAGetItem ; its name */
#define QUIL_KEYID_NAME   1
#define QUIL_KEYID_URI    2
/* internal (external senders may use only 1 and 2, ): QUIL_IKEYID_KEYID 3, _PGPKEYID 4, _CERTID 5,
   _SUBJECTID 6, _ISSUERID 7, _ISSUERANDSERIALNUMBER 8 */

/* cursor moves */
#define QUIL_CURSOR_FIRST     (-200)
#define QUIL_CURSOR_PREVIOUS  (-201)
#define QUIL_CURSOR_NEXT      (-202)
#define QUIL_CURSOR_LAST      (-203)

/* ---------------- error types (QUIL_ATTR_GEN_ERRORTYPE): gives 1 size, 2 value,
   3 absent, 4 present, 5 constraint, 6 issuer constraint; names with numbers: (1, 2),
    (3 absent),  (4 present) ---------------- */
/* 0 = no error (range 0..6, ); its name */
#define QUIL_ERRTYPE_ATTR_SIZE          1
#define QUIL_ERRTYPE_ATTR_VALUE         2
#define QUIL_ERRTYPE_ATTR_ABSENT        3
#define QUIL_ERRTYPE_ATTR_PRESENT       4
#define QUIL_ERRTYPE_CONSTRAINT         5
#define QUIL_ERRTYPE_ISSUERCONSTRAINT   6

/* object kinds in QueryObjectInfo.objectType */
#define QUIL_OBJECT_NONE              0
#define QUIL_OBJECT_ENCRYPTED_KEY     1
#define QUIL_OBJECT_PKCENCRYPTED_KEY  2
#define QUIL_OBJECT_SIGNATURE         4    /* value 3 unused */

/* CA actions: quilCACertManagement accepts 16..20 */
#define QUIL_CERTACTION_CREATE                  1
#define QUIL_CERTACTION_OPEN                    2
#define QUIL_CERTACTION_CLOSE                   3
#define QUIL_CERTACTION_ERROR                   4
#define QUIL_CERTACTION_ADD_USER                5
#define QUIL_CERTACTION_DELETE_USER             6
#define QUIL_CERTACTION_ADD_REQUEST             7
#define QUIL_CERTACTION_ADD_RENEWAL_REQUEST     8
#define QUIL_CERTACTION_ADD_REVOCATION_REQUEST  9
#define QUIL_CERTACTION_ISSUE_PENDING           10
#define QUIL_CERTACTION_ISSUE_COMPLETE          11
#define QUIL_CERTACTION_ISSUE_DROP              12
#define QUIL_CERTACTION_ISSUE_REVERSE           13
#define QUIL_CERTACTION_CLEANUP_REQUEST         14
#define QUIL_CERTACTION_CLEANUP_REVOKE          15
#define QUIL_CERTACTION_ISSUE_CERT              16
#define QUIL_CERTACTION_ISSUE_CRL               17
#define QUIL_CERTACTION_REVOKE_CERT             18
#define QUIL_CERTACTION_EXPIRE_CERT             19
#define QUIL_CERTACTION_CLEANUP                 20

/* revocation / validity status values: 2967 */
#define QUIL_OCSPSTATUS_NOTREVOKED        0
#define QUIL_OCSPSTATUS_REVOKED           1
#define QUIL_OCSPSTATUS_UNKNOWN           2
#define QUIL_CERTSTATUS_VALID             1
#define QUIL_CERTSTATUS_NOTVALID          2
#define QUIL_CERTSTATUS_NONAUTHORITATIVE  3
#define QUIL_CERTSTATUS_UNKNOWN           4

/* Content-type codes (QUIL_ATTR_ENV_CONTENTTYPE, QUIL_ATTR_CMS_CONTENTTYPE): values only, names .
   1 data, 2 signedData, 3 envelopedData, 5 digestedData, 6 encryptedData, 7 compressedData, 8 authData,
   9 authEnvelopedData, 10 TSTInfo, 11 Authenticode indirect data, 12/13/14 library RTCS types.
   Accepted set for the attribute: 1..3,5..7,10,12..15 .
   Names for key-usage bits, CRL reason codes, CMP/SCEP request types (QUIL_ATTR_SESS_REQUESTTYPE 1..5),
   TLS options (QUIL_ATTR_SESS_TLS_OPTIONS 0..127): . */

/* ================= attribute numbers ================= */
/* Internal attributes QUIL_IATTR_* 8001..8073  are never reachable from the API: the exports
   refuse attribute numbers outside 1..7005 with PARAM2 . */

/* QUIL_ATTR_PROP_* 2..7 : propertyACL */
/* columns: value type; range/length; external access low/high state (R read, W write, D delete); subtypes */
#define QUIL_ATTR_PROP_THREADPRIVATE                                       2  /* boolean; -; ext W/W; all objects */
#define QUIL_ATTR_PROP_OWNERTHREAD                                         3  /* numeric; any; ext RW/RW; all objects */
#define QUIL_ATTR_PROP_FORWARDCOUNT                                        4  /* numeric; 1..1000; ext RW/RW; all objects */
#define QUIL_ATTR_PROP_LOCKED                                              5  /* boolean; -; ext RW/RW; all objects */
#define QUIL_ATTR_PROP_USAGECOUNT                                          6  /* numeric; 1..1000; ext RW/RW; all objects */
#define QUIL_ATTR_PROP_BOOLEAN_7                                           7  /* boolean; -; ext -/-; all contexts */

/* QUIL_ATTR_GEN_* 10..16 : genericACL */
/* columns: value type; range/length; external access low/high state (R read, W write, D delete); subtypes */
#define QUIL_ATTR_GEN_ERRORTYPE                                           10  /* numeric; 0..6; ext R/R; all objects */
#define QUIL_ATTR_GEN_ERRORLOCUS                                          11  /* numeric; 0..7006; ext R/R; all objects */
#define QUIL_ATTR_GEN_ERRORMESSAGE                                        12  /* string; 0..512 bytes; ext R/R; all envelopes, all keysets, dev-pkcs11, dev-3, dev-hw, all sessions */
#define QUIL_ATTR_GEN_CURRENT_GROUP                                       13  /* special; by subtype: subACL_AttributeCurrentGroup; ext RW/RW; all certificate objects, deenv, ssh, ssh-srv */
#define QUIL_ATTR_GEN_CURRENT                                             14  /* special; by subtype: subACL_AttributeCurrent; ext RW/RW; all certificate objects, deenv, ssh, ssh-srv */
#define QUIL_ATTR_GEN_CURRENT_INSTANCE                                    15  /* special; by subtype: subACL_AttributeCurrentInstance; ext RW/RW; all certificate objects */
#define QUIL_ATTR_GEN_BUFFERSIZE                                          16  /* numeric; 8192..0xFFFFFFF; ext RW/R; all envelopes, all sessions */

/* QUIL_ATTR_OPT_* 101..143 : optionACL, defaults */
/* columns: value type; range/length; external access low/high state (R read, W write, D delete); subtypes */
#define QUIL_ATTR_OPT_DESCRIPTION                                        101  /* string; 16..64 bytes; ext R/R; all users */
#define QUIL_ATTR_OPT_COPYRIGHT                                          102  /* string; 16..64 bytes; ext R/R; all users */
#define QUIL_ATTR_OPT_VERSION_MAJOR                                      103  /* numeric; 3..3; ext R/R; all users */
#define QUIL_ATTR_OPT_VERSION_MINOR                                      104  /* numeric; 0..5; ext R/R; all users */
#define QUIL_ATTR_OPT_VERSION_STEPPING                                   105  /* numeric; 1..50; ext R/R; all users */
#define QUIL_ATTR_OPT_ENCR_ALGO                                          106  /* numeric; ranges 2..2,8..8 (allowedEncrAlgoSubranges); ext RW/RW; env, env-pgp, all users */
#define QUIL_ATTR_OPT_HASH_ALGO                                          107  /* numeric; 203..299; ext RW/RW; env, env-pgp, all users */
#define QUIL_ATTR_OPT_MAC_ALGO                                           108  /* numeric; 300..399; ext RW/RW; env, all users */
#define QUIL_ATTR_OPT_PKC_ALGO                                           109  /* numeric; 100..199; ext RW/RW; all users */
#define QUIL_ATTR_OPT_PKC_KEYSIZE                                        110  /* numeric; 64..512; ext RW/RW; all users */
#define QUIL_ATTR_OPT_NUMERIC_111                                        111  /* numeric; 0..0; ext -/-; all users */
#define QUIL_ATTR_OPT_NUMERIC_112                                        112  /* numeric; 0..0; ext -/-; all users */
#define QUIL_ATTR_OPT_KEYING_ALGO                                        113  /* numeric; 301..304; ext RW/RW; conv, all users */
#define QUIL_ATTR_OPT_KEYING_ITERATIONS                                  114  /* numeric; 1..50000; ext RW/RW; conv, all users */
#define QUIL_ATTR_OPT_CERT_ENCODEBLOBS                                   115  /* boolean; -; ext RW/RW; all users */
#define QUIL_ATTR_OPT_CERT_VALIDITY                                      116  /* numeric; 1..7300; ext RW/RW; all users */
#define QUIL_ATTR_OPT_CERT_UPDATEINTERVAL                                117  /* numeric; 1..365; ext RW/RW; all users */
#define QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL                               118  /* numeric; 0..3; ext RW/RW; all users */
#define QUIL_ATTR_OPT_BOOLEAN_119                                        119  /* boolean; -; ext RW/RW; all users */
#define QUIL_ATTR_OPT_CMS_DEFAULTATTRIBUTES                              120  /* boolean; -; ext RW/RW; all users */
#define QUIL_ATTR_OPT_LDAP_OBJECTCLASS                                   121  /* string; 2..64 bytes; ext -/-; ks-ldap, all users */
#define QUIL_ATTR_OPT_LDAP_OBJECTTYPE                                    122  /* numeric; one of 0,1,7 (allowedLDAPObjectTypes); ext -/-; ks-ldap, all users */
#define QUIL_ATTR_OPT_LDAP_FILTER                                        123  /* string; 2..64 bytes; ext -/-; ks-ldap, all users */
#define QUIL_ATTR_OPT_LDAP_CACERTNAME                                    124  /* string; 2..64 bytes; ext -/-; ks-ldap, all users */
#define QUIL_ATTR_OPT_LDAP_CERTNAME                                      125  /* string; 2..64 bytes; ext -/-; ks-ldap, all users */
#define QUIL_ATTR_OPT_LDAP_CRLNAME                                       126  /* string; 2..64 bytes; ext -/-; ks-ldap, all users */
#define QUIL_ATTR_OPT_LDAP_EMAILNAME                                     127  /* string; 2..64 bytes; ext -/-; ks-ldap, all users */
#define QUIL_ATTR_OPT_PKCS11_DRIVER1                                     128  /* string; 2..260 bytes; ext RWD/RWD; all users */
#define QUIL_ATTR_OPT_PKCS11_DRIVER2                                     129  /* string; 2..260 bytes; ext RWD/RWD; all users */
#define QUIL_ATTR_OPT_PKCS11_DRIVER3                                     130  /* string; 2..260 bytes; ext RWD/RWD; all users */
#define QUIL_ATTR_OPT_PKCS11_DRIVER4                                     131  /* string; 2..260 bytes; ext RWD/RWD; all users */
#define QUIL_ATTR_OPT_PKCS11_DRIVER5                                     132  /* string; 2..260 bytes; ext RWD/RWD; all users */
#define QUIL_ATTR_OPT_PKCS11_HARDWAREONLY                                133  /* boolean; -; ext RW/RW; all users */
#define QUIL_ATTR_OPT_NET_PROXYSERVER                                    134  /* string; 4..255 bytes; ext RWD/RWD; all sessions, all users */
#define QUIL_ATTR_OPT_STRING_135                                         135  /* string; 2..64 bytes; ext RWD/RWD; all sessions, all users */
#define QUIL_ATTR_OPT_NET_HTTPPROXY                                      136  /* string; 4..255 bytes; ext RWD/RWD; all sessions, all users */
#define QUIL_ATTR_OPT_NET_CONNECTTIMEOUT                                 137  /* numeric; 5..300; ext RW/R; all sessions, all users */
#define QUIL_ATTR_OPT_NET_READTIMEOUT                                    138  /* numeric; 0..300; ext RW/RW; all sessions, all users */
#define QUIL_ATTR_OPT_NET_WRITETIMEOUT                                   139  /* numeric; 0..300; ext RW/RW; all sessions, all users */
#define QUIL_ATTR_OPT_ASYNCINIT                                          140  /* boolean; -; ext RW/RW; user */
#define QUIL_ATTR_OPT_SIDECHANNELPROTECTION                              141  /* numeric; 0..2; ext RW/RW; pkc, user */
#define QUIL_ATTR_OPT_CONFIGCHANGED                                      142  /* boolean; -; ext RW/RW; all users */
#define QUIL_ATTR_OPT_SELFTEST                                           143  /* boolean; -; ext RW/RW; all users */

/* QUIL_ATTR_CTX_* 1001..1017 : contextACL */
/* columns: value type; range/length; external access low/high state (R read, W write, D delete); subtypes */
#define QUIL_ATTR_CTX_ALGO                                              1001  /* numeric; 1..1000; ext R/R; all contexts */
#define QUIL_ATTR_CTX_MODE                                              1002  /* numeric; 1..4; ext RW/R; conv */
#define QUIL_ATTR_CTX_ALGONAME                                          1003  /* string; 3..64 bytes; ext R/R; all contexts */
#define QUIL_ATTR_CTX_MODENAME                                          1004  /* string; 3..64 bytes; ext R/R; conv */
#define QUIL_ATTR_CTX_KEYSIZE                                           1005  /* numeric; 8..512; ext RW/R; conv, pkc, mac, generic */
#define QUIL_ATTR_CTX_BLOCKSIZE                                         1006  /* special; by subtype: subACL_CtxinfoBlocksize; ext RW/RW; conv, pkc, hash, mac */
#define QUIL_ATTR_CTX_IVSIZE                                            1007  /* numeric; 8..32; ext R/R; conv */
#define QUIL_ATTR_CTX_KEYING_ALGO                                       1008  /* numeric; one of 202,203,205,301,303,304 (allowedKeyingAlgos); ext RWD/R; conv, mac */
#define QUIL_ATTR_CTX_KEYING_ITERATIONS                                 1009  /* numeric; 1..50000; ext RWD/R; conv, mac */
#define QUIL_ATTR_CTX_KEYING_SALT                                       1010  /* string; 8..64 bytes; ext RWD/R; conv, mac */
#define QUIL_ATTR_CTX_KEYING_VALUE                                      1011  /* string; 1..1024 bytes; ext W/-; conv, mac */
#define QUIL_ATTR_CTX_KEY                                               1012  /* string; 8..256 bytes; ext W/-; conv, mac, generic */
#define QUIL_ATTR_CTX_KEY_COMPONENTS                                    1013  /* string; one of 2584,4132,768 (allowedPKCKeysizes); ext W/-; pkc */
#define QUIL_ATTR_CTX_IV                                                1014  /* string; 8..32 bytes; ext RW/RW; conv */
#define QUIL_ATTR_CTX_HASHVALUE                                         1015  /* string; 16..64 bytes; ext RD/RD; hash, mac */
#define QUIL_ATTR_CTX_LABEL                                             1016  /* string; 1..64 bytes; ext RWD/R; conv, pkc, mac */
#define QUIL_ATTR_CTX_PERSISTENT                                        1017  /* special; by subtype: subACL_CtxinfoPersistent; ext RWD/R; conv, pkc, mac */

/* QUIL_ATTR_CERT_* 2001..2033 : certificateACL */
/* columns: value type; range/length; external access low/high state (R read, W write, D delete); subtypes */
#define QUIL_ATTR_CERT_SELFSIGNED                                       2001  /* boolean; -; ext RWD/R; cert, p10, crmf, chain */
#define QUIL_ATTR_CERT_IMMUTABLE                                        2002  /* boolean; -; ext R/R; all certificate objects */
#define QUIL_ATTR_CERT_PLACEHOLDER                                      2003  /* boolean; -; ext RW/R; cert, chain */
#define QUIL_ATTR_CERT_CERTTYPE                                         2004  /* numeric; 1..16; ext R/R; all certificate objects */
#define QUIL_ATTR_CERT_FINGERPRINT_SHA1                                 2005  /* special; by subtype: subACL_CertinfoFingerprintSHA; ext -/R; cert, p10, crmf, revreq, chain, pkiuser */
#define QUIL_ATTR_CERT_FINGERPRINT_SHA2                                 2006  /* string; 32..32 bytes; ext -/R; cert, chain */
#define QUIL_ATTR_CERT_FINGERPRINT_SHANG                                2007  /* string; 32..32 bytes; ext -/R; cert, chain */
#define QUIL_ATTR_CERT_CERTCURSOR                                       2008  /* numeric; -200..-203; ext W/W; cert, chain, crl, rtcsreq, rtcsresp, ocspreq, ocspresp */
#define QUIL_ATTR_CERT_TRUSTED_USAGE                                    2009  /* numeric; 0..511; ext RWD/RWD; cert, chain */
#define QUIL_ATTR_CERT_TRUSTED_IMPLICIT                                 2010  /* boolean; -; ext -/RWD; cert, chain */
#define QUIL_ATTR_CERT_OCSP_SIGNERCERTS                                 2011  /* numeric; 0..2; ext RW/RW; ocspreq */
#define QUIL_ATTR_CERT_VERSION                                          2012  /* numeric; 1..3; ext R/R; cert, chain, attrcert, crl, rtcsreq, rtcsresp, ocspreq, ocspresp */
#define QUIL_ATTR_CERT_SERIALNUMBER                                     2013  /* string; 1..32 bytes; ext R/R; cert, revreq, chain, attrcert, crl */
#define QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO                             2014  /* object; objectCtxPKC: pkc; high state via attached context; ext W/-; cert, p10, crmf, chain */
#define QUIL_ATTR_CERT_CERTIFICATE                                      2015  /* object; objectCertificate: cert, chain; high state via attached certificate; ext W/-; crmf, revreq, chain, crl, rtcsreq, ocspreq */
#define QUIL_ATTR_CERT_CACERTIFICATE                                    2016  /* object; objectCertificate: cert, chain; high state via attached certificate; ext W/-; ocspreq */
#define QUIL_ATTR_CERT_ISSUERNAME                                       2017  /* boolean; -; ext R/R; cert, chain, attrcert, crl, ocspresp */
#define QUIL_ATTR_CERT_VALIDFROM                                        2018  /* time; -; ext RWD/R; cert, crmf, chain, attrcert */
#define QUIL_ATTR_CERT_VALIDTO                                          2019  /* time; -; ext RWD/R; cert, crmf, chain, attrcert */
#define QUIL_ATTR_CERT_SUBJECTNAME                                      2020  /* boolean; -; ext RD/R; cert, p10, crmf, chain, attrcert, pkiuser */
#define QUIL_ATTR_CERT_RESERVED2021                                     2021  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CERT_RESERVED2022                                     2022  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CERT_CERTREQUEST                                      2023  /* object; objectCertRequest: p10, crmf; high state; ext W/-; cert, chain, attrcert */
#define QUIL_ATTR_CERT_THISUPDATE                                       2024  /* time; -; ext RW/R; crl, ocspresp */
#define QUIL_ATTR_CERT_NEXTUPDATE                                       2025  /* time; -; ext RW/R; crl, ocspresp */
#define QUIL_ATTR_CERT_REVOCATIONDATE                                   2026  /* time; -; ext RWD/R; crl, rtcsresp, ocspresp */
#define QUIL_ATTR_CERT_REVOCATIONSTATUS                                 2027  /* numeric; 0..2; ext -/R; ocspresp */
#define QUIL_ATTR_CERT_CERTSTATUS                                       2028  /* numeric; 1..4; ext -/R; rtcsresp */
#define QUIL_ATTR_CERT_RESERVED2029                                     2029  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CERT_PKIUSER_ID                                       2030  /* string; 17..17 bytes; ext -/R; pkiuser */
#define QUIL_ATTR_CERT_PKIUSER_ISSUEPASSWORD                            2031  /* string; 23..23 bytes; ext -/R; pkiuser */
#define QUIL_ATTR_CERT_PKIUSER_REVPASSWORD                              2032  /* string; 23..23 bytes; ext -/R; pkiuser */
#define QUIL_ATTR_CERT_PKIUSER_RA                                       2033  /* boolean; -; ext RWD/R; pkiuser */

/* QUIL_ATTR_DN_* 2100..2115 : certNameACL */
/* columns: value type; range/length; external access low/high state (R read, W write, D delete); subtypes */
#define QUIL_ATTR_DN_COUNTRYNAME                                        2100  /* string; 2..2 bytes; ext RWD/R; cert, p10, crmf, chain, attrcert, crl, ocspresp, pkiuser */
#define QUIL_ATTR_DN_STATEORPROVINCENAME                                2101  /* wide string; 1..128 bytes; ext RWD/R; cert, p10, crmf, chain, attrcert, crl, ocspresp, pkiuser */
#define QUIL_ATTR_DN_LOCALITYNAME                                       2102  /* wide string; 1..128 bytes; ext RWD/R; cert, p10, crmf, chain, attrcert, crl, ocspresp, pkiuser */
#define QUIL_ATTR_DN_ORGANIZATIONNAME                                   2103  /* wide string; 1..64 bytes; ext RWD/R; cert, p10, crmf, chain, attrcert, crl, ocspresp, pkiuser */
#define QUIL_ATTR_DN_ORGANIZATIONALUNITNAME                             2104  /* wide string; 1..64 bytes; ext RWD/R; cert, p10, crmf, chain, attrcert, crl, ocspresp, pkiuser */
#define QUIL_ATTR_DN_COMMONNAME                                         2105  /* wide string; 1..64 bytes; ext RWD/R; cert, p10, crmf, chain, attrcert, crl, ocspresp, pkiuser */
#define QUIL_ATTR_DN_OTHERNAME_TYPEID                                   2106  /* string; 1..64 bytes; ext RWD/R; cert, p10, crmf, chain, attrcert, crl, pkiuser */
#define QUIL_ATTR_DN_OTHERNAME_VALUE                                    2107  /* string; 1..64 bytes; ext RWD/R; cert, p10, crmf, chain, attrcert, crl, pkiuser */
#define QUIL_ATTR_DN_RFC822NAME                                         2108  /* string; 7..255 bytes; ext RWD/R; cert, p10, crmf, chain, attrcert, crl, pkiuser */
#define QUIL_ATTR_DN_DNSNAME                                            2109  /* string; 4..255 bytes; ext RWD/R; cert, p10, crmf, chain, attrcert, crl, pkiuser */
#define QUIL_ATTR_DN_DIRECTORYNAME                                      2110  /* numeric; 0..TRUE; ext RD/R; cert, p10, crmf, chain, attrcert, crl, pkiuser */
#define QUIL_ATTR_DN_EDIPARTYNAME_NAMEASSIGNER                          2111  /* string; 1..64 bytes; ext RWD/R; cert, p10, crmf, chain, attrcert, crl, pkiuser */
#define QUIL_ATTR_DN_EDIPARTYNAME_PARTYNAME                             2112  /* string; 1..64 bytes; ext RWD/R; cert, p10, crmf, chain, attrcert, crl, pkiuser */
#define QUIL_ATTR_DN_UNIFORMRESOURCEIDENTIFIER                          2113  /* string; 12..255 bytes; ext RWD/R; cert, p10, crmf, chain, attrcert, crl, pkiuser */
#define QUIL_ATTR_DN_IPADDRESS                                          2114  /* string; one of 4,16 (allowedIPAddressSizes); ext RWD/R; cert, p10, crmf, chain, attrcert, crl, pkiuser */
#define QUIL_ATTR_DN_REGISTEREDID                                       2115  /* string; 1..64 bytes; ext RWD/R; cert, p10, crmf, chain, attrcert, crl, pkiuser */

/* QUIL_ATTR_EXT_* 2200..2385 : certExtensionACL */
/* columns: value type; range/length; external access low/high state (R read, W write, D delete); subtypes */
#define QUIL_ATTR_EXT_CHALLENGEPASSWORD                                 2200  /* string; 1..64 bytes; ext RWD/R; p10 */
#define QUIL_ATTR_EXT_EXTENDEDREASONCODE                                2201  /* numeric; 0..20; ext RWD/R; revreq, crl */
#define QUIL_ATTR_EXT_KEYFEATURES                                       2202  /* numeric; 0..7; ext R/R; cert, p10, crmf, chain */
#define QUIL_ATTR_EXT_AUTHORITYINFOACCESS                               2203  /* boolean; -; ext RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_AUTHORITYINFOACCESS_RTCS                          2204  /* numeric; 0..TRUE; ext RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_AUTHORITYINFOACCESS_OCSP                          2205  /* numeric; 0..TRUE; ext RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_AUTHORITYINFOACCESS_CAISSUERS                     2206  /* numeric; 0..TRUE; ext RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_AUTHORITYINFOACCESS_HTTPCERTS                     2207  /* numeric; 0..TRUE; ext RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_AUTHORITYINFOACCESS_HTTPCRLS                      2208  /* numeric; 0..TRUE; ext RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_RESERVED2209                                      2209  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2210                                      2210  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2211                                      2211  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2212                                      2212  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2213                                      2213  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2214                                      2214  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2215                                      2215  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2216                                      2216  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2217                                      2217  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2218                                      2218  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2219                                      2219  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2220                                      2220  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2221                                      2221  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2222                                      2222  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2223                                      2223  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2224                                      2224  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2225                                      2225  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_OCSP_NONCE                                        2226  /* string; 1..64 bytes; ext R/R; ocspreq, ocspresp */
#define QUIL_ATTR_EXT_OCSP_ACCEPTABLERESPONSES                          2227  /* boolean; -; ext RD/R; ocspreq */
#define QUIL_ATTR_EXT_OCSP_ACCEPTABLERESPONSES_BASIC                    2228  /* numeric; -101..-101; ext RWD/R; ocspreq */
#define QUIL_ATTR_EXT_OCSP_NOCHECK                                      2229  /* numeric; -101..-101; ext RWD/R; cert, chain */
#define QUIL_ATTR_EXT_OCSP_ARCHIVECUTOFF                                2230  /* time; -; ext RWD/R; ocspresp */
#define QUIL_ATTR_EXT_SUBJECTINFOACCESS                                 2231  /* boolean; -; ext RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_SUBJECTINFOACCESS_TIMESTAMPING                    2232  /* numeric; 0..TRUE; ext RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_SUBJECTINFOACCESS_CAREPOSITORY                    2233  /* numeric; 0..TRUE; ext RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_SUBJECTINFOACCESS_SIGNEDOBJECTREPOSITORY          2234  /* numeric; 0..TRUE; ext RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_SUBJECTINFOACCESS_RPKIMANIFEST                    2235  /* numeric; 0..TRUE; ext RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_SUBJECTINFOACCESS_SIGNEDOBJECT                    2236  /* numeric; 0..TRUE; ext RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_RESERVED2237                                      2237  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2238                                      2238  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2239                                      2239  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2240                                      2240  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2241                                      2241  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2242                                      2242  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2243                                      2243  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2244                                      2244  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2245                                      2245  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2246                                      2246  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2247                                      2247  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2248                                      2248  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2249                                      2249  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2250                                      2250  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2251                                      2251  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2252                                      2252  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2253                                      2253  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2254                                      2254  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2255                                      2255  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2256                                      2256  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2257                                      2257  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2258                                      2258  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2259                                      2259  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2260                                      2260  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2261                                      2261  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_SUBJECTDIRECTORYATTRIBUTES                        2262  /* boolean; -; ext R/R; cert, chain */
#define QUIL_ATTR_EXT_SUBJECTDIRECTORYATTRIBUTES_TYPE                   2263  /* string; 3..32 bytes; ext R/R; cert, chain */
#define QUIL_ATTR_EXT_SUBJECTDIRECTORYATTRIBUTES_VALUES                 2264  /* string; 1..1024 bytes; ext R/R; cert, chain */
#define QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER                              2265  /* string; 1..64 bytes; ext RD/R; cert, chain */
#define QUIL_ATTR_EXT_KEYUSAGE                                          2266  /* numeric; 1..511; ext RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_PRIVATEKEYUSAGEPERIOD                             2267  /* boolean; -; ext RD/R; cert, chain */
#define QUIL_ATTR_EXT_PRIVATEKEYUSAGEPERIOD_NOTBEFORE                   2268  /* time; -; ext RWD/R; cert, chain */
#define QUIL_ATTR_EXT_PRIVATEKEYUSAGEPERIOD_NOTAFTER                    2269  /* time; -; ext RWD/R; cert, chain */
#define QUIL_ATTR_EXT_SUBJECTALTNAME                                    2270  /* numeric; 0..TRUE; ext RD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_ISSUERALTNAME                                     2271  /* numeric; 0..TRUE; ext RD/R; cert, p10, crmf, chain */
#define QUIL_ATTR_EXT_BASICCONSTRAINTS                                  2272  /* boolean; -; ext RD/R; cert, chain, attrcert, pkiuser */
#define QUIL_ATTR_EXT_BASICCONSTRAINTS_CA                               2273  /* boolean; -; ext RWD/R; cert, chain, attrcert, pkiuser */
#define QUIL_ATTR_EXT_BASICCONSTRAINTS_PATHLENCONSTRAINT                2274  /* numeric; 0..64; ext RWD/R; cert, chain, attrcert, pkiuser */
#define QUIL_ATTR_EXT_CRLNUMBER                                         2275  /* numeric; 0..0x7FFFFF7F; ext RWD/R; crl */
#define QUIL_ATTR_EXT_REASONCODE                                        2276  /* numeric; 0..20; ext RWD/R; revreq, crl */
#define QUIL_ATTR_EXT_HOLDINSTRUCTIONCODE                               2277  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_INVALIDITYDATE                                    2278  /* time; -; ext RWD/R; revreq, crl */
#define QUIL_ATTR_EXT_DELTACRLINDICATOR                                 2279  /* numeric; 0..0x7FFFFF7F; ext RWD/R; crl */
#define QUIL_ATTR_EXT_ISSUINGDISTRIBUTIONPOINT                          2280  /* boolean; -; ext RD/R; crl */
#define QUIL_ATTR_EXT_ISSUINGDISTRIBUTIONPOINT_FULLNAME                 2281  /* numeric; 0..TRUE; ext RD/R; crl */
#define QUIL_ATTR_EXT_ISSUINGDISTRIBUTIONPOINT_ONLYCONTAINSUSERCERTS    2282  /* boolean; -; ext RWD/R; crl */
#define QUIL_ATTR_EXT_ISSUINGDISTRIBUTIONPOINT_ONLYCONTAINSCACERTS      2283  /* boolean; -; ext RWD/R; crl */
#define QUIL_ATTR_EXT_ISSUINGDISTRIBUTIONPOINT_ONLYSOMEREASONS          2284  /* numeric; 1..127; ext RWD/R; crl */
#define QUIL_ATTR_EXT_ISSUINGDISTRIBUTIONPOINT_INDIRECTCRL              2285  /* boolean; -; ext RWD/R; crl */
#define QUIL_ATTR_EXT_CERTIFICATEISSUER                                 2286  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_NAMECONSTRAINTS                                   2287  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_NAMECONSTRAINTS_PERMITTEDSUBTREES                 2288  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_NAMECONSTRAINTS_EXCLUDEDSUBTREES                  2289  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_CRLDISTRIBUTIONPOINTS                             2290  /* boolean; -; ext RD/R; cert, chain, attrcert, pkiuser */
#define QUIL_ATTR_EXT_CRLDISTRIBUTIONPOINTS_FULLNAME                    2291  /* numeric; 0..TRUE; ext RD/R; cert, chain, attrcert, pkiuser */
#define QUIL_ATTR_EXT_CRLDISTRIBUTIONPOINTS_REASONS                     2292  /* numeric; 1..127; ext RWD/R; cert, chain, attrcert, pkiuser */
#define QUIL_ATTR_EXT_CRLDISTRIBUTIONPOINTS_CRLISSUER                   2293  /* numeric; 0..TRUE; ext RD/R; cert, chain, attrcert, pkiuser */
#define QUIL_ATTR_EXT_CERTIFICATEPOLICIES                               2294  /* boolean; -; ext RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_CERTIFICATEPOLICIES_POLICYIDENTIFIER              2295  /* string; 3..32 bytes; ext RWD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_CERTIFICATEPOLICIES_CPSURI                        2296  /* string; 12..255 bytes; ext RWD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_CERTIFICATEPOLICIES_USERNOTICE_ORGANIZATION       2297  /* string; 1..200 bytes; ext RWD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_CERTIFICATEPOLICIES_USERNOTICE_NOTICENUMBERS      2298  /* numeric; 1..1024; ext RWD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_CERTIFICATEPOLICIES_USERNOTICE_EXPLICITTEXT       2299  /* string; 1..200 bytes; ext RWD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_POLICYMAPPINGS                                    2300  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_POLICYMAPPINGS_ISSUERDOMAINPOLICY                 2301  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_POLICYMAPPINGS_SUBJECTDOMAINPOLICY                2302  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_AUTHORITYKEYIDENTIFIER                            2303  /* boolean; -; ext RD/R; cert, chain, crl */
#define QUIL_ATTR_EXT_AUTHORITYKEYIDENTIFIER_KEYIDENTIFIER              2304  /* string; 1..64 bytes; ext RD/R; cert, chain, crl */
#define QUIL_ATTR_EXT_AUTHORITYKEYIDENTIFIER_CERTISSUER                 2305  /* numeric; 0..TRUE; ext RD/R; cert, chain, crl */
#define QUIL_ATTR_EXT_AUTHORITYKEYIDENTIFIER_CERTSERIALNUMBER           2306  /* string; 1..64 bytes; ext RD/R; cert, chain, crl */
#define QUIL_ATTR_EXT_POLICYCONSTRAINTS                                 2307  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_POLICYCONSTRAINTS_REQUIREEXPLICITPOLICY           2308  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_POLICYCONSTRAINTS_INHIBITPOLICYMAPPING            2309  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_EXTKEYUSAGE                                       2310  /* numeric; -101..-101; ext RD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_MSINDIVIDUALCODESIGNING               2311  /* numeric; -101..-101; ext RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_MSCOMMERCIALCODESIGNING               2312  /* numeric; -101..-101; ext RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_MSCERTTRUSTLISTSIGNING                2313  /* numeric; -101..-101; ext RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_MSTIMESTAMPSIGNING                    2314  /* numeric; -101..-101; ext RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_MSSERVERGATEDCRYPTO                   2315  /* numeric; -101..-101; ext RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_MSENCRYPTEDFILESYSTEM                 2316  /* numeric; -101..-101; ext RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_SERVERAUTH                            2317  /* numeric; -101..-101; ext RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_CLIENTAUTH                            2318  /* numeric; -101..-101; ext RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_CODESIGNING                           2319  /* numeric; -101..-101; ext RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_EMAILPROTECTION                       2320  /* numeric; -101..-101; ext RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_IPSECENDSYSTEM                        2321  /* numeric; -101..-101; ext RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_IPSECTUNNEL                           2322  /* numeric; -101..-101; ext RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_IPSECUSER                             2323  /* numeric; -101..-101; ext RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_TIMESTAMPING                          2324  /* numeric; -101..-101; ext RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_OCSPSIGNING                           2325  /* numeric; -101..-101; ext RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_TELETRUST                             2326  /* numeric; -101..-101; ext RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_ANYEXTENDEDKEYUSAGE                   2327  /* numeric; -101..-101; ext RD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_NSSERVERGATEDCRYPTO                   2328  /* numeric; -101..-101; ext RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_VSSERVERGATEDCRYPTOCA                 2329  /* numeric; -101..-101; ext RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_RESERVED2330                                      2330  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2331                                      2331  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2332                                      2332  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2333                                      2333  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2334                                      2334  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2335                                      2335  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2336                                      2336  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2337                                      2337  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2338                                      2338  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2339                                      2339  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2340                                      2340  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2341                                      2341  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2342                                      2342  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2343                                      2343  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2344                                      2344  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2345                                      2345  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2346                                      2346  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2347                                      2347  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2348                                      2348  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2349                                      2349  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2350                                      2350  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2351                                      2351  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2352                                      2352  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2353                                      2353  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2354                                      2354  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2355                                      2355  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2356                                      2356  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2357                                      2357  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2358                                      2358  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2359                                      2359  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2360                                      2360  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2361                                      2361  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2362                                      2362  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2363                                      2363  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2364                                      2364  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2365                                      2365  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2366                                      2366  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2367                                      2367  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2368                                      2368  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2369                                      2369  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2370                                      2370  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2371                                      2371  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2372                                      2372  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2373                                      2373  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2374                                      2374  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2375                                      2375  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2376                                      2376  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2377                                      2377  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2378                                      2378  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2379                                      2379  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2380                                      2380  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2381                                      2381  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2382                                      2382  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2383                                      2383  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2384                                      2384  /* listed as a number with no access for any sender */
#define QUIL_ATTR_EXT_RESERVED2385                                      2385  /* listed as a number with no access for any sender */

/* QUIL_ATTR_CMS_* 2500..2584 : certSmimeACL */
/* columns: value type; range/length; external access low/high state (R read, W write, D delete); subtypes */
#define QUIL_ATTR_CMS_CONTENTTYPE                                       2500  /* numeric; ranges 1..3,5..6,7..7,10..10,12..14,15..15 (allowedContentTypeSubranges); ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_MESSAGEDIGEST                                     2501  /* string; 16..64 bytes; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SIGNINGTIME                                       2502  /* time; -; ext R/R; cmsattr */
#define QUIL_ATTR_CMS_RESERVED2503                                      2503  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2504                                      2504  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES                                 2505  /* boolean; -; ext RD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_DESEDE3CBC                      2506  /* numeric; -101..-101; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_AES128CBC                       2507  /* numeric; -101..-101; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_CAST5CBC                        2508  /* numeric; -101..-101; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_PLACEHOLDER2509                 2509  /* numeric; -101..-101; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_SHA256                          2510  /* numeric; -101..-101; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_SHA1                            2511  /* numeric; -101..-101; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_PLACEHOLDER2512                 2512  /* numeric; -101..-101; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_HMACSHA256                      2513  /* numeric; -101..-101; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_HMACSHA1                        2514  /* numeric; -101..-101; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_AUTHENC256                      2515  /* numeric; -101..-101; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_AUTHENC128                      2516  /* numeric; -101..-101; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_PLACEHOLDER2517                 2517  /* numeric; -101..-101; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_SHA256WITHRSA                   2518  /* numeric; -101..-101; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_SHA1WITHRSA                     2519  /* numeric; -101..-101; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_DSAWITHSHA1                     2520  /* numeric; -101..-101; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_PLACEHOLDER2521                 2521  /* numeric; -101..-101; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_ECDSAWITHSHA256                 2522  /* numeric; -101..-101; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_ECDSAWITHSHA1                   2523  /* numeric; -101..-101; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_PREFERSIGNEDDATA                2524  /* numeric; -101..-101; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_CANNOTDECRYPTANY                2525  /* numeric; -101..-101; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_PREFERBINARYINSIDE              2526  /* numeric; -101..-101; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_RESERVED2527                                      2527  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2528                                      2528  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2529                                      2529  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2530                                      2530  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2531                                      2531  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2532                                      2532  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2533                                      2533  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2534                                      2534  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2535                                      2535  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2536                                      2536  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2537                                      2537  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2538                                      2538  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2539                                      2539  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2540                                      2540  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2541                                      2541  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2542                                      2542  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2543                                      2543  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2544                                      2544  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2545                                      2545  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2546                                      2546  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2547                                      2547  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2548                                      2548  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2549                                      2549  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2550                                      2550  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2551                                      2551  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_SIGNINGCERTIFICATE                                2552  /* boolean; -; ext RD/R; cmsattr */
#define QUIL_ATTR_CMS_SIGNINGCERTIFICATE_ESSCERTID                      2553  /* string; 32..1024 bytes; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SIGNINGCERTIFICATE_POLICIES                       2554  /* string; 3..32 bytes; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SIGNINGCERTIFICATEV2                              2555  /* boolean; -; ext RD/R; cmsattr */
#define QUIL_ATTR_CMS_SIGNINGCERTIFICATEV2_ESSCERTIDV2                  2556  /* string; 32..1024 bytes; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SIGNINGCERTIFICATEV2_POLICIES                     2557  /* string; 3..32 bytes; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_RESERVED2558                                      2558  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2559                                      2559  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2560                                      2560  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2561                                      2561  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2562                                      2562  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2563                                      2563  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2564                                      2564  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2565                                      2565  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2566                                      2566  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2567                                      2567  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2568                                      2568  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2569                                      2569  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RANDOMNONCE                                       2570  /* string; 4..64 bytes; ext RWD/R; cmsattr, rtcsreq */
#define QUIL_ATTR_CMS_SCEP_MESSAGETYPE                                  2571  /* string; 1..2 bytes; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SCEP_PKISTATUS                                    2572  /* string; 1..1 bytes; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SCEP_FAILINFO                                     2573  /* string; 1..1 bytes; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SCEP_SENDERNONCE                                  2574  /* string; 8..64 bytes; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SCEP_RECIPIENTNONCE                               2575  /* string; 8..64 bytes; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SCEP_TRANSACTIONID                                2576  /* string; 2..64 bytes; ext RWD/R; cmsattr */
#define QUIL_ATTR_CMS_RESERVED2577                                      2577  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2578                                      2578  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2579                                      2579  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2580                                      2580  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2581                                      2581  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2582                                      2582  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2583                                      2583  /* listed as a number with no access for any sender */
#define QUIL_ATTR_CMS_RESERVED2584                                      2584  /* listed as a number with no access for any sender */

/* QUIL_ATTR_KEYSET_* 3001..3002 : keysetACL */
/* columns: value type; range/length; external access low/high state (R read, W write, D delete); subtypes */
#define QUIL_ATTR_KEYSET_QUERY                                          3001  /* string; 6..64 bytes; ext W/W; ks-dbms, ks-store */
#define QUIL_ATTR_KEYSET_QUERY_REQUESTS                                 3002  /* string; 6..64 bytes; ext W/W; ks-store */

/* QUIL_ATTR_DEV_* 4001..4008 : deviceACL */
/* columns: value type; range/length; external access low/high state (R read, W write, D delete); subtypes */
#define QUIL_ATTR_DEV_INITIALISE                                        4001  /* string; 1..64 bytes; ext W/W; dev-pkcs11, dev-3, dev-hw */
#define QUIL_ATTR_DEV_AUTHENT_USER                                      4002  /* string; 1..64 bytes; ext W/W; dev-pkcs11, dev-3, dev-hw */
#define QUIL_ATTR_DEV_AUTHENT_SUPERVISOR                                4003  /* string; 1..64 bytes; ext W/-; dev-pkcs11, dev-3, dev-hw */
#define QUIL_ATTR_DEV_SET_USERPIN                                       4004  /* string; 1..64 bytes; ext -/W; dev-pkcs11, dev-3, dev-hw */
#define QUIL_ATTR_DEV_SET_SUPERVISORPIN                                 4005  /* string; 1..64 bytes; ext -/W; dev-pkcs11, dev-3, dev-hw */
#define QUIL_ATTR_DEV_ZEROISE                                           4006  /* string; 1..64 bytes; ext W/W; dev-pkcs11, dev-3, dev-hw */
#define QUIL_ATTR_DEV_LOGGEDIN                                          4007  /* boolean; -; ext R/R; dev-pkcs11, dev-3, dev-hw */
#define QUIL_ATTR_DEV_LABEL                                             4008  /* string; 1..64 bytes; ext R/R; dev-pkcs11, dev-3, dev-hw */

/* QUIL_ATTR_ENV_* 5001..5021 : envelopeACL */
/* columns: value type; range/length; external access low/high state (R read, W write, D delete); subtypes */
#define QUIL_ATTR_ENV_DATASIZE                                          5001  /* numeric; 0..0x7FDFFFFF; ext W/-; env, env-pgp */
#define QUIL_ATTR_ENV_COMPRESSION                                       5002  /* numeric; -101..-101; ext RW/R; env, env-pgp */
#define QUIL_ATTR_ENV_CONTENTTYPE                                       5003  /* special; by subtype: subACL_EnvinfoContentType; ext RW/R; all envelopes */
#define QUIL_ATTR_ENV_DETACHEDSIGNATURE                                 5004  /* boolean; -; ext RW/R; all envelopes */
#define QUIL_ATTR_ENV_SIGNATURE_RESULT                                  5005  /* numeric; ranges 0..0,-10..-50 (allowedSigResultSubranges); ext -/R; deenv */
#define QUIL_ATTR_ENV_INTEGRITY                                         5006  /* special; by subtype: subACL_EnvinfoIntegrity; ext W/R; all envelopes */
#define QUIL_ATTR_ENV_PASSWORD                                          5007  /* string; 1..64 bytes; ext W/-; all envelopes */
#define QUIL_ATTR_ENV_KEY                                               5008  /* object; objectCtxConv: conv; high state; ext W/-; env, deenv */
#define QUIL_ATTR_ENV_SIGNATURE                                         5009  /* special; by subtype: subACL_EnvinfoSignature; ext W/RW; all envelopes */
#define QUIL_ATTR_ENV_SIGNATURE_EXTRADATA                               5010  /* special; by subtype: subACL_EnvinfoSignatureExtraData; ext W/R; env, deenv */
#define QUIL_ATTR_ENV_RECIPIENT                                         5011  /* string; 1..64 bytes; ext W/-; env, env-pgp */
#define QUIL_ATTR_ENV_PUBLICKEY                                         5012  /* object; objectCtxPKC: pkc; high state via attached context; ext W/-; env, env-pgp */
#define QUIL_ATTR_ENV_PRIVATEKEY                                        5013  /* object; objectCtxPKC: pkc; high state via attached context; ext W/-; deenv */
#define QUIL_ATTR_ENV_PRIVATEKEY_LABEL                                  5014  /* string; 1..64 bytes; ext R/-; deenv */
#define QUIL_ATTR_ENV_OBJECT_5015                                       5015  /* object; objectCtxPKC: pkc; high state via attached context; ext -/-; env */
#define QUIL_ATTR_ENV_SESSIONKEY                                        5016  /* object; objectCtxConv: conv; high state; ext W/-; env, deenv */
#define QUIL_ATTR_ENV_HASH                                              5017  /* object; objectCtxHash: hash; high state; ext W/-; all envelopes */
#define QUIL_ATTR_ENV_TIMESTAMP                                         5018  /* special; by subtype: subACL_EnvinfoTimestamp; ext W/R; env, deenv */
#define QUIL_ATTR_ENV_KEYSET_SIGCHECK                                   5019  /* object; objectKeyset: all keysets, dev-pkcs11, dev-3, dev-hw; ext W/W; deenv */
#define QUIL_ATTR_ENV_KEYSET_ENCRYPT                                    5020  /* object; objectKeyset: all keysets, dev-pkcs11, dev-3, dev-hw; ext W/W; env, env-pgp */
#define QUIL_ATTR_ENV_KEYSET_DECRYPT                                    5021  /* object; objectKeyset: all keysets, dev-pkcs11, dev-3, dev-hw; ext W/W; deenv */

/* QUIL_ATTR_SESS_* 6001..6031 : sessionACL */
/* columns: value type; range/length; external access low/high state (R read, W write, D delete); subtypes */
#define QUIL_ATTR_SESS_ACTIVE                                           6001  /* special; by subtype: subACL_SessinfoActive; ext RW/RW; all sessions */
#define QUIL_ATTR_SESS_CONNECTIONACTIVE                                 6002  /* boolean; -; ext R/R; all sessions */
#define QUIL_ATTR_SESS_USERNAME                                         6003  /* special; by subtype: subACL_SessinfoUsername; ext RWD/RWD; ssh, ssh-srv, ssl, ssl-srv, cmp, cmp-srv, scep */
#define QUIL_ATTR_SESS_PASSWORD                                         6004  /* special; by subtype: subACL_SessinfoPassword; ext RWD/RWD; ssh, ssh-srv, ssl, ssl-srv, cmp, scep */
#define QUIL_ATTR_SESS_PRIVATEKEY                                       6005  /* special; by subtype: subACL_SessinfoPrivatekey; ext W/W; ssh, ssh-srv, ssl, ssl-srv, rtcs-srv, ocsp-srv, tsp-srv, cmp, cmp-srv, scep, scep-srv */
#define QUIL_ATTR_SESS_KEYSET                                           6006  /* special; by subtype: subACL_SessinfoKeyset; ext W/-; ssh-srv, ssl-srv, rtcs-srv, ocsp-srv, cmp-srv, scep-srv, certstore-srv */
#define QUIL_ATTR_SESS_AUTHRESPONSE                                     6007  /* numeric; one of -101,0,TRUE,1 (allowedAuthResponses); ext RW/RW; ssh-srv, ssl, ssl-srv */
#define QUIL_ATTR_SESS_SERVER_NAME                                      6008  /* string; 2..255 bytes; ext RWD/R; all sessions */
#define QUIL_ATTR_SESS_SERVER_PORT                                      6009  /* numeric; 21..49151; ext RWD/R; all sessions */
#define QUIL_ATTR_SESS_SERVER_FINGERPRINT                               6010  /* special; by subtype: subACL_SessinfoFingerprint; ext RW/R; ssh, ssh-srv, ssl, scep */
#define QUIL_ATTR_SESS_CLIENT_NAME                                      6011  /* string; 2..255 bytes; ext -/R; ssh-srv, ssl-srv, rtcs-srv, ocsp-srv, tsp-srv, cmp-srv, scep-srv, certstore-srv */
#define QUIL_ATTR_SESS_CLIENT_PORT                                      6012  /* numeric; 21..49151; ext -/R; ssh-srv, ssl-srv, rtcs-srv, ocsp-srv, tsp-srv, cmp-srv, scep-srv, certstore-srv */
#define QUIL_ATTR_SESS_CLIENTSESSION                                    6013  /* object; objectSessionDataClient: ssh, ssl; ext -/-; rtcs, rtcs-srv, ocsp, ocsp-srv, tsp, tsp-srv, cmp, cmp-srv, scep, scep-srv */
#define QUIL_ATTR_SESS_NETWORKSOCKET                                    6014  /* numeric; any; ext W/-; all sessions */
#define QUIL_ATTR_SESS_VERSION                                          6015  /* special; by subtype: subACL_SessinfoVersion; ext RW/R; ssh, ssh-srv, ssl, ssl-srv, ocsp, ocsp-srv */
#define QUIL_ATTR_SESS_REQUEST                                          6016  /* special; by subtype: subACL_SessinfoRequest; ext WD/WD; rtcs, ocsp, cmp, scep */
#define QUIL_ATTR_SESS_RESPONSE                                         6017  /* special; by subtype: subACL_SessinfoResponse; ext R/R; ssl, ssl-srv, rtcs, ocsp, tsp, cmp, cmp-srv, scep, scep-srv */
#define QUIL_ATTR_SESS_CACERTIFICATE                                    6018  /* special; by subtype: subACL_SessinfoCACertificate; ext W/R; cmp, scep */
#define QUIL_ATTR_SESS_REQUESTTYPE                                      6019  /* special; by subtype: subACL_SessinfoRequesttype; ext RW/RW; cmp, cmp-srv, scep, scep-srv */
#define QUIL_ATTR_SESS_PRIVKEYSET                                       6020  /* object; objectKeysetPrivate: ks-file, dev-pkcs11; ext W/-; cmp */
#define QUIL_ATTR_SESS_SSH_CHANNEL                                      6021  /* special; by subtype: subACL_SessinfoSSHChannel; ext -/-; ssh, ssh-srv */
#define QUIL_ATTR_SESS_SSH_CHANNEL_TYPE                                 6022  /* special; by subtype: subACL_SessinfoSSHChannelType; ext -/-; ssh, ssh-srv */
#define QUIL_ATTR_SESS_SSH_CHANNEL_ARG1                                 6023  /* special; by subtype: subACL_SessinfoSSHChannelArg1; ext -/-; ssh, ssh-srv */
#define QUIL_ATTR_SESS_SSH_CHANNEL_ARG2                                 6024  /* string; 5..64 bytes; ext -/-; ssh, ssh-srv */
#define QUIL_ATTR_SESS_SSH_CHANNEL_ACTIVE                               6025  /* boolean; -; ext -/-; ssh, ssh-srv */
#define QUIL_ATTR_SESS_TLS_OPTIONS                                      6026  /* numeric; 0..127; ext RW/R; ssl, ssl-srv */
#define QUIL_ATTR_SESS_SUBPROTOCOL                                      6027  /* special; by subtype: subACL_SessinfoSubprotocol; ext RW/R; ssl, ssl-srv */
#define QUIL_ATTR_SESS_TLS_STRING_6028                                  6028  /* string; 3..64 bytes; ext RW/R; ssl, ssl-srv */
#define QUIL_ATTR_SESS_TLS_STRING_6029                                  6029  /* string; 8..64 bytes; ext -/R; ssl */
#define QUIL_ATTR_SESS_TLS_STRING_6030                                  6030  /* string; 8..64 bytes; ext -/R; ssl */
#define QUIL_ATTR_SESS_TSP_MSGIMPRINT                                   6031  /* object; objectCtxHash: hash; high state; ext WD/WD; tsp */

/* QUIL_ATTR_USER_* 7001..7005 : userACL */
/* columns: value type; range/length; external access low/high state (R read, W write, D delete); subtypes */
#define QUIL_ATTR_USER_PASSWORD                                         7001  /* string; 1..64 bytes; ext W/-; all users */
#define QUIL_ATTR_USER_CAKEY_CERTSIGN                                   7002  /* object; objectCertificate: cert, chain; high state via attached certificate; ext W/-; user-ca */
#define QUIL_ATTR_USER_CAKEY_CRLSIGN                                    7003  /* object; objectCertificate: cert, chain; high state via attached certificate; ext W/-; user-ca */
#define QUIL_ATTR_USER_OBJECT_7004                                      7004  /* object; objectCertificate: cert, chain; high state via attached certificate; ext W/-; user-ca */
#define QUIL_ATTR_USER_CAKEY_SIGN                                       7005  /* object; objectCertificate: cert, chain; high state via attached certificate; ext W/-; user-ca */

/* ================= records ================= */
/* QueryCapabilityInfo, 80 bytes:  ("algoName 64 bytes, text terminated by a zero byte when shorter
   than 64; blockSize, minKeySize, keySize, maxKeySize int32 each, bytes, at offsets 0, 64, 68, 72, 76") */
typedef struct {
    char algoName[64];
    int  blockSize;
    int  minKeySize;
    int  keySize;
    int  maxKeySize;
} QueryCapabilityInfo;
typedef char quil_assert_qci_size[(sizeof(QueryCapabilityInfo) == 80) ? 1 : -1];

/* QueryObjectInfo (quilQueryObject):  "fields in this order and nothing between them".
   Total size not stated; 4*4 + 64 + 4 + 4 = 88 bytes by the field list. */
typedef struct {
    int           objectType;   /* QUIL_OBJECT_* */
    int           keyAlgo;
    int           keyMode;
    int           hashAlgo;
    unsigned char salt[64];
    int           saltSize;
    int           iterations;
} QueryObjectInfo;
typedef char quil_assert_qoi_size[(sizeof(QueryObjectInfo) == 88) ? 1 : -1];

/* Key-component records, the value of QUIL_ATTR_CTX_KEY_COMPONENTS (1013), . Each component
   is big-endian from the start of its buffer, with its length in BITS (0 = absent). */
typedef struct {                 /* 4132 bytes */
    int isPublicKey;             /* 1 public only, 0 private */
    unsigned char n[512];  int nLen;
    unsigned char e[512];  int eLen;
    unsigned char d[512];  int dLen;
    unsigned char p[512];  int pLen;
    unsigned char q[512];  int qLen;
    unsigned char u[512];  int uLen;
    unsigned char e1[512]; int e1Len;
    unsigned char e2[512]; int e2Len;
} RsaKeyComponents;
typedef char quil_assert_rsa_size[(sizeof(RsaKeyComponents) == 4132) ? 1 : -1];

typedef struct {                 /* 2584 bytes */
    int isPublicKey;
    unsigned char p[512]; int pLen;
    unsigned char q[512]; int qLen;
    unsigned char g[512]; int gLen;
    unsigned char y[512]; int yLen;
    unsigned char x[512]; int xLen;
} DlpKeyComponents;
typedef char quil_assert_dlp_size[(sizeof(DlpKeyComponents) == 2584) ? 1 : -1];

typedef struct {                 /* 768 bytes, no EC context exists, the record is only validated */
    int isPublicKey;
    int curveType;               /* 1..6 */
    struct { unsigned char value[72]; int bits; } explicitCurve[7];  /* field names ; must be empty */
    unsigned char qx[72]; int qxLen;   /* 72-byte size of qx/qy/d is from the 768-byte total */
    unsigned char qy[72]; int qyLen;
    unsigned char d[72];  int dLen;
} EccKeyComponents;
typedef char quil_assert_ecc_size[(sizeof(EccKeyComponents) == 768) ? 1 : -1];

/* ================= the 58 exports - all parameter TYPES (see section 1) ================= */
int quilInit(void);
int quilEnd(void);
/* Creates a context for the algorithm (1..304) through the system device (user QUIL_UNUSED) or the device named as user; *context is -1 until it succeeds; the caller owns the new handle. */
int quilCreateContext(int *context, int user, int algorithm);
/* Creates a context in the given device (2..1023); *context is -1 until it succeeds; the caller owns the handle. */
int quilDeviceCreateContext(int device, int *context, int algorithm);
/* Creates an empty certificate object of the type (1..13); *certificate is -1 until it succeeds; the caller owns the handle. */
int quilCreateCert(int *certificate, int user, int certType);
/* Opens a device of the type (1..4); a name is required (2..1023 characters, trimmed) for types 2 and 3 and read but not passed on for 1 and 4; *device is -1 until it succeeds. */
int quilDeviceOpen(int *device, int user, int deviceType, const char *name);
/* Creates an envelope for the format (1..5); *envelope is -1 until it succeeds; the caller owns the handle. */
int quilCreateEnvelope(int *envelope, int user, int format);
/* Opens the keyset of the type (1..7) by name (2..1023 characters, trimmed) with options 0..2 (checked before a blank name); *keyset is -1 until it succeeds. */
int quilKeysetOpen(int *keyset, int user, int keysetType, const char *name, int options);
/* Creates a session of the type (1..15); *session is -1 until it succeeds; the caller owns the handle. */
int quilCreateSession(int *session, int user, int sessionType);
int quilLogin(int *user, const char *name, const char *password);
int quilDestroyObject(int object);
int quilDestroyCert(int certificate);
int quilDestroyContext(int context);
int quilDestroyEnvelope(int envelope);
int quilDeviceClose(int device);
int quilKeysetClose(int keyset);
int quilDestroySession(int session);
int quilLogout(int user);
int quilGetAttribute(int object, int attribute, int *value);
/* Copies a string attribute into buffer, which must hold the whole value: size it with a length query first (buffer NULL); *length is -1 on failure. */
int quilGetAttributeString(int object, int attribute, void *buffer, int *length);
int quilSetAttribute(int object, int attribute, int value);
int quilSetAttributeString(int object, int attribute, const void *data, int length);
int quilDeleteAttribute(int object, int attribute);
/* Generates a key into the context (which then holds it); 0 or a status. */
int quilGenerateKey(int context);
/* Encrypts length bytes in place, or hashes them (hash and MAC contexts; length 0 completes the hash, and read-only data is accepted); a buffer a cipher can't write gives PARAM2. */
int quilEncrypt(int context, void *data, int length);
/* Decrypts length (1 or more) bytes in place; hash and MAC contexts give PARAM1; a missing IV gives QUIL_ERROR_NOTINITED. */
int quilDecrypt(int context, void *data, int length);
int quilExportKeyEx(void *buffer, int maxLength, int *length, int format, int exportKey, int sessionKeyContext);
int quilExportKey(void *buffer, int maxLength, int *length, int exportKey, int sessionKeyContext);
int quilImportKeyEx(const void *data, int length, int importKey, int sessionKeyContext, int *createdContext);
int quilImportKey(const void *data, int length, int importKey, int sessionKeyContext);
int quilCreateSignatureEx(void *buffer, int maxLength, int *length, int format, int signKey, int hashContext, int extraData);
int quilCreateSignature(void *buffer, int maxLength, int *length, int signKey, int hashContext);
int quilCheckSignatureEx(const void *signature, int length, int checkKey, int hashContext, int *extraData);
int quilCheckSignature(const void *signature, int length, int checkKey, int hashContext);
int quilQueryObject(const void *object, int length, QueryObjectInfo *info);
/* Signs the certificate object with the key; 0 or a status. */
int quilSignCert(int certificate, int signKey);
/* Checks the certificate's signature with the key (QUIL_UNUSED: none named); 0 or a status. */
int quilCheckCert(int certificate, int checkKey);
/* Imports an encoded certificate (256..0xFFFFFFE bytes, the length checked first; user QUIL_UNUSED only); *certificate is -1 until it succeeds; the caller owns the handle. */
int quilImportCert(const void *data, int length, int user, int *certificate);
/* Exports the certificate in the format (1..6) into buffer (maximum 256..0xFFFFFFE; its first 256 bytes are cleared) or, with NULL, reports the length; a format the object refuses gives PARAM3 (not PARAM4) or QUIL_ERROR_PERMISSION. */
int quilExportCert(void *buffer, int maxLength, int *length, int format, int certificate);
int quilGetCertExtension(int certificate, const char *oid, int *critical, void *buffer, int bufferLength, int *length);
int quilAddCertExtension(int certificate, const char *oid, int critical, const void *data, int length);
int quilDeleteCertExtension(int certificate, const char *oid);
/* Adds a PKI user record or a request to a CA store keyset; 0 or a status. */
int quilCAAddItem(int keyset, int item);
/* Fetches a CA-store item of the certificate type (1..6, 13) by key ID (type 1..2), or with key-ID type 0 and NULL the next one of a query; *item is -1 until it succeeds. */
int quilCAGetItem(int keyset, int *item, int certType, int keyIdType, const char *keyId);
/* Deletes the CA-store item of the certificate type (1, 4, 5, 6, 13) named by key ID; 0 or a status. */
int quilCADeleteItem(int keyset, int certType, int keyIdType, const char *keyId);
/* Runs the CA action (16..20) on the store with the CA key and request (QUIL_UNUSED where the action allows); *certificate, when given, is -1 until it succeeds. */
int quilCACertManagement(int *certificate, int action, int keyset, int caKey, int request);
/* Fetches a public key or certificate by key ID (type 1..2), or with type 0 and NULL the next one of a query; *key is -1 until it succeeds; the caller owns the handle. */
int quilGetPublicKey(int keyset, int *key, int keyIdType, const char *keyId);
/* Fetches a private key by key ID (type 1..2) with an optional password; *key is -1 until it succeeds; the caller owns the handle. */
int quilGetPrivateKey(int keyset, int *key, int keyIdType, const char *keyId, const char *password);
/* Fetches a secret key by key ID (type 1..2) with an optional password; *key is -1 until it succeeds; the caller owns the handle. */
int quilGetKey(int keyset, int *key, int keyIdType, const char *keyId, const char *password);
/* Stores a certificate (a CRL as revocation information) or public key in the keyset; 0 or a status. */
int quilAddPublicKey(int keyset, int certificate);
/* Stores a private key under the password, which is required (NULL gives PARAM3); 0 or a status. */
int quilAddPrivateKey(int keyset, int key, const char *password);
/* Deletes the key named by key ID (type 1..2); 0 or a status. */
int quilDeleteKey(int keyset, int keyIdType, const char *keyId);
/* Pushes length (1..0xFFFFFFE) bytes into an envelope or session; *bytesCopied, when given, says how many it took, also on failure. */
int quilPushData(int object, const void *data, int length, int *bytesCopied);
/* Pops up to length (1..0xFFFFFFE) bytes into buffer (its first 16 bytes cleared); *bytesCopied says how many came, also on failure. */
int quilPopData(int object, void *buffer, int length, int *bytesCopied);
/* Flushes the envelope or session (the end of the pushed data); 0 or a status. */
int quilFlushData(int object);
/* Fills the 80-byte record for the algorithm (0..304), or with NULL only reports whether it is available; a bad record pointer gives PARAM3 (not PARAM2). */
int quilQueryCapability(int algorithm, QueryCapabilityInfo *info);
/* As quilQueryCapability for the given device; a bad record pointer gives PARAM4 (not PARAM3). */
int quilDeviceQueryCapability(int device, int algorithm, QueryCapabilityInfo *info);
/* Adds 1..0xFFFFFFE bytes of entropy, or with NULL asks for a fast (QUIL_RANDOM_FASTPOLL) or slow (QUIL_RANDOM_SLOWPOLL) poll; 0 or a status. */
int quilAddRandom(const void *data, int length);


#ifdef __cplusplus
}
#endif

#endif /* QUILVANE_H */
