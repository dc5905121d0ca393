/* Quilvane: the public C interface of libqv64.
 *
 * Conventions that hold for every function below:
 * - Every function returns a status: 0 for success, a negative QUIL_ERROR_* code for failure.
 *   Nothing is thrown and nothing is printed.
 * - Objects are named by handles, small integers the library hands out (2..1023). The caller owns
 *   each handle it receives and gives it back with the matching destroy or close function.
 *   QUIL_UNUSED stands for "no object" where a function allows it.
 * - Arguments are checked from left to right and the first bad one is reported as
 *   QUIL_ERROR_PARAM1..PARAM7, by its position. Pointers must be valid (outside the first 64 KiB)
 *   and readable or writable as the function needs.
 * - Output handles and lengths are set to -1, and byte counts to 0, before anything else is done:
 *   on failure they keep that value and never hold a partial result.
 * - Text arguments (names, key IDs, passwords, OIDs) are zero-terminated, 2..1023 characters,
 *   trimmed of surrounding white space, and must not be blank.
 * - Before quilInit and after quilEnd a call whose arguments pass their checks answers
 *   QUIL_ERROR_NOTINITED.
 * - When an attribute is refused, the object's QUIL_ATTR_GEN_ERRORTYPE (QUIL_ERRTYPE_*) and
 *   QUIL_ATTR_GEN_ERRORLOCUS (the attribute at fault) say why; envelopes, keysets, devices and
 *   sessions also keep a text in QUIL_ATTR_GEN_ERRORMESSAGE.
 * - Objects may be used from any thread; the library serialises access itself. An object bound
 *   to a thread (QUIL_ATTR_PROP_OWNERTHREAD, QUIL_ATTR_PROP_THREADPRIVATE) is hidden from every
 *   other thread, which is answered as for an unknown handle.
 * Handles, lengths, values and statuses are 32-bit signed integers. */
#ifndef QUILVANE_H
#define QUILVANE_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Special values ---- */
#define QUIL_USE_DEFAULT        (-100)   /* the library's default for this argument */
#define QUIL_UNUSED             (-101)   /* no object, no value */
#define QUIL_RANDOM_FASTPOLL    (-300)   /* quilAddRandom without data: a quick entropy poll */
#define QUIL_RANDOM_SLOWPOLL    (-301)   /* quilAddRandom without data: a thorough entropy poll */
/* Booleans read through quilGetAttribute come back as 1; any non-zero value written is true. */

/* ---- Status codes ---- */
/* The argument in this position is wrong: out of range, a bad pointer, an unknown handle. */
#define QUIL_ERROR_PARAM1       (-1)
#define QUIL_ERROR_PARAM2       (-2)
#define QUIL_ERROR_PARAM3       (-3)
#define QUIL_ERROR_PARAM4       (-4)
#define QUIL_ERROR_PARAM5       (-5)
#define QUIL_ERROR_PARAM6       (-6)
#define QUIL_ERROR_PARAM7       (-7)
/* Resources and the library's state */
#define QUIL_ERROR_MEMORY       (-10)    /* out of memory */
#define QUIL_ERROR_NOTINITED    (-11)    /* the library, or the item asked for, is not set up yet */
#define QUIL_ERROR_INITED       (-12)    /* already set up */
#define QUIL_ERROR_NOSECURE     (-13)    /* refused as not secure enough (a key too short) */
#define QUIL_ERROR_RANDOM       (-14)    /* not enough entropy to produce random data */
#define QUIL_ERROR_FAILED       (-15)    /* the operation failed (a self-test, a refused login) */
#define QUIL_ERROR_INTERNAL     (-16)    /* an internal consistency check failed */
/* The object and the operation */
#define QUIL_ERROR_NOTAVAIL     (-20)    /* not available: not built or not supported here */
#define QUIL_ERROR_PERMISSION   (-21)    /* not allowed on this object, or not in its current state */
#define QUIL_ERROR_WRONGKEY     (-22)    /* the key given is not the right one */
#define QUIL_ERROR_INCOMPLETE   (-23)    /* the object is not complete; quilEnd: objects were left */
#define QUIL_ERROR_COMPLETE     (-24)    /* the object is complete and can't be changed */
#define QUIL_ERROR_TIMEOUT      (-25)    /* a network or device wait ran out */
#define QUIL_ERROR_INVALID      (-26)    /* an item is not valid (a certificate outside its rules) */
#define QUIL_ERROR_SIGNALLED    (-27)    /* the object was disabled after an earlier fault */
/* The data */
#define QUIL_ERROR_OVERFLOW     (-30)    /* the output does not fit, or more data than can be taken */
#define QUIL_ERROR_UNDERFLOW    (-31)    /* not enough data */
#define QUIL_ERROR_BADDATA      (-32)    /* the data is damaged or of an unknown format */
#define QUIL_ERROR_SIGNATURE    (-33)    /* the signature does not match */
/* Keysets and other storage */
#define QUIL_ERROR_OPEN         (-40)    /* could not be opened */
#define QUIL_ERROR_READ         (-41)    /* could not be read */
#define QUIL_ERROR_WRITE        (-42)    /* could not be written */
#define QUIL_ERROR_NOTFOUND     (-43)    /* no such item */
#define QUIL_ERROR_DUPLICATE    (-44)    /* the item is already there */
/* Envelopes */
#define QUIL_ENVELOPE_RESOURCE  (-50)    /* the envelope needs a key, password or signature first */

/* ---- Algorithms ---- */
/* quilQueryCapability says which of them this build offers: DES, IDEA, RC2, RC4, ECDSA, ECDH and
   SHAng are numbered but not available. */
#define QUIL_ALGO_DES            1    /* conventional ciphers 1..99 */
#define QUIL_ALGO_3DES           2
#define QUIL_ALGO_IDEA           3
#define QUIL_ALGO_CAST           4
#define QUIL_ALGO_RC2            5
#define QUIL_ALGO_RC4            6
#define QUIL_ALGO_AES            8
#define QUIL_ALGO_DH             100  /* public-key algorithms 100..199 */
#define QUIL_ALGO_RSA            101
#define QUIL_ALGO_DSA            102
#define QUIL_ALGO_ELGAMAL        103
#define QUIL_ALGO_ECDSA          105
#define QUIL_ALGO_ECDH           106
#define QUIL_ALGO_MD5            202  /* hash algorithms 200..299 */
#define QUIL_ALGO_SHA1           203
#define QUIL_ALGO_SHA2           205  /* SHA-256; QUIL_ATTR_CTX_BLOCKSIZE 48 or 64: SHA-384, -512 */
#define QUIL_ALGO_SHAng          206
#define QUIL_ALGO_HMAC_SHA1      301  /* MAC algorithms 300..399 */
#define QUIL_ALGO_HMAC_SHA2      303
#define QUIL_ALGO_GENERIC_SECRET 1000 /* created by key exchange only, never by quilCreateContext */

/* ---- Cipher modes (QUIL_ATTR_CTX_MODE) ---- */
#define QUIL_MODE_ECB   1
#define QUIL_MODE_CBC   2    /* the default of every block cipher */
#define QUIL_MODE_CFB   3
#define QUIL_MODE_GCM   4    /* numbered, offered by no built-in cipher */

/* ---- Data formats (envelopes, key export, signatures) ---- */
#define QUIL_FORMAT_AUTO      1    /* recognised from the data on import */
#define QUIL_FORMAT_QUILVANE  2    /* the library's own format */
#define QUIL_FORMAT_CMS       3
#define QUIL_FORMAT_SMIME     4
#define QUIL_FORMAT_PGP       5

/* ---- Certificate object types (quilCreateCert) ---- */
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

/* ---- Certificate export formats (quilExportCert) ---- */
#define QUIL_CERTFORMAT_CERTIFICATE           1    /* DER */
#define QUIL_CERTFORMAT_CERTCHAIN             2    /* DER, the whole chain */
#define QUIL_CERTFORMAT_TEXT_CERTIFICATE      3    /* base64 text with header lines */
#define QUIL_CERTFORMAT_TEXT_CERTCHAIN        4
#define QUIL_CERTFORMAT_TEXT_CERTIFICATE_ALT  5
#define QUIL_CERTFORMAT_TEXT_CERTCHAIN_ALT    6

/* ---- Keyset types and options (quilKeysetOpen) ---- */
#define QUIL_KEYSET_FILE            1
#define QUIL_KEYSET_HTTP            2    /* read-only: opened with QUIL_KEYOPT_READONLY only */
#define QUIL_KEYSET_LDAP            3    /* always refused */
#define QUIL_KEYSET_ODBC            4
#define QUIL_KEYSET_DATABASE        5
#define QUIL_KEYSET_ODBC_STORE      6
#define QUIL_KEYSET_DATABASE_STORE  7
#define QUIL_KEYOPT_NONE            0
#define QUIL_KEYOPT_READONLY        1
#define QUIL_KEYOPT_CREATE          2

/* ---- Device types (quilDeviceOpen) ---- */
#define QUIL_DEVICE_SYSTEM     0    /* always open; never opened through quilDeviceOpen */
#define QUIL_DEVICE_RESERVED1  1
#define QUIL_DEVICE_PKCS11     2
#define QUIL_DEVICE_RESERVED3  3
#define QUIL_DEVICE_HARDWARE   4

/* ---- Session types (quilCreateSession): odd a client, even the server of the same protocol ---- */
#define QUIL_SESSION_SSH               1
#define QUIL_SESSION_SSH_SERVER        2
#define QUIL_SESSION_SSL               3    /* TLS */
#define QUIL_SESSION_SSL_SERVER        4
#define QUIL_SESSION_RTCS              5
#define QUIL_SESSION_RTCS_SERVER       6
#define QUIL_SESSION_OCSP              7
#define QUIL_SESSION_OCSP_SERVER       8
#define QUIL_SESSION_TSP               9
#define QUIL_SESSION_TSP_SERVER        10
#define QUIL_SESSION_CMP               11
#define QUIL_SESSION_CMP_SERVER        12
#define QUIL_SESSION_SCEP              13
#define QUIL_SESSION_SCEP_SERVER       14
#define QUIL_SESSION_CERTSTORE_SERVER  15

/* ---- User types (reserved; no function takes them yet) ---- */
#define QUIL_USER_SO      1
#define QUIL_USER_NORMAL  2
#define QUIL_USER_CA      3

/* ---- Key-ID types (keyset functions); 0 with a NULL key ID asks for the next item of a query ---- */
#define QUIL_KEYID_NAME   1
#define QUIL_KEYID_URI    2

/* ---- Cursor moves (QUIL_ATTR_GEN_CURRENT_GROUP, _CURRENT, _CURRENT_INSTANCE) ---- */
#define QUIL_CURSOR_FIRST     (-200)
#define QUIL_CURSOR_PREVIOUS  (-201)
#define QUIL_CURSOR_NEXT      (-202)
#define QUIL_CURSOR_LAST      (-203)

/* ---- Error types (QUIL_ATTR_GEN_ERRORTYPE; 0 = none recorded) ---- */
#define QUIL_ERRTYPE_ATTR_SIZE          1    /* the value has the wrong size */
#define QUIL_ERRTYPE_ATTR_VALUE         2    /* the value is out of range */
#define QUIL_ERRTYPE_ATTR_ABSENT        3    /* a needed attribute is missing */
#define QUIL_ERRTYPE_ATTR_PRESENT       4    /* the attribute is already there */
#define QUIL_ERRTYPE_CONSTRAINT         5    /* the value breaks a constraint */
#define QUIL_ERRTYPE_ISSUERCONSTRAINT   6    /* the value breaks a constraint set by the issuer */

/* ---- Object kinds (QueryObjectInfo.objectType) ---- */
#define QUIL_OBJECT_NONE              0
#define QUIL_OBJECT_ENCRYPTED_KEY     1    /* a key wrapped under a conventional or password key */
#define QUIL_OBJECT_PKCENCRYPTED_KEY  2    /* a key wrapped under a public key */
#define QUIL_OBJECT_SIGNATURE         4

/* ---- CA actions (quilCACertManagement takes 16..20) ---- */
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

/* ---- Revocation and validity answers (OCSP and RTCS responses) ---- */
#define QUIL_OCSPSTATUS_NOTREVOKED        0
#define QUIL_OCSPSTATUS_REVOKED           1
#define QUIL_OCSPSTATUS_UNKNOWN           2
#define QUIL_CERTSTATUS_VALID             1
#define QUIL_CERTSTATUS_NOTVALID          2
#define QUIL_CERTSTATUS_NONAUTHORITATIVE  3
#define QUIL_CERTSTATUS_UNKNOWN           4

/* Content types (QUIL_ATTR_ENV_CONTENTTYPE, QUIL_ATTR_CMS_CONTENTTYPE) are numbers without names:
   1 data, 2 signed data, 3 enveloped data, 5 digested data, 6 encrypted data, 7 compressed data,
   10 time-stamp token info, 12..15 the library's own types; only these are accepted. */

/* ---- Attribute numbers ----
   For each: the value type; its range (numbers) or length (strings); the access an application
   has while the object is being set up / once it is complete (R read with quilGetAttribute*,
   W write with quilSetAttribute*, D delete with quilDeleteAttribute, - none); and the objects
   that have it. Numbers outside 1..7005 are refused. Object names: contexts conv (conventional
   cipher), pkc (public key), hash, mac, generic (shared secret); certificate objects cert,
   attrcert (attribute certificate), chain, p10 and crmf (requests), revreq (revocation
   request), crl, cmsattr (CMS attributes), rtcsreq, rtcsresp, ocspreq, ocspresp, pkiuser;
   envelopes env, env-pgp (OpenPGP), deenv (de-enveloping); keysets ks-ldap, ks-dbms, ks-store
   (CA store); devices dev-pkcs11, dev-3, dev-hw; sessions ssh, ssl (TLS), rtcs, ocsp, tsp, cmp,
   scep, with -srv for their servers, and certstore-srv; users user, user-ca. */

/* Properties of every object (2..7) */
#define QUIL_ATTR_PROP_THREADPRIVATE                                       2  /* boolean; -; W/W; all objects */
#define QUIL_ATTR_PROP_OWNERTHREAD                                         3  /* numeric; any; RW/RW; all objects */
#define QUIL_ATTR_PROP_FORWARDCOUNT                                        4  /* numeric; 1..1000; RW/RW; all objects */
#define QUIL_ATTR_PROP_LOCKED                                              5  /* boolean; -; RW/RW; all objects */
#define QUIL_ATTR_PROP_USAGECOUNT                                          6  /* numeric; 1..1000; RW/RW; all objects */
#define QUIL_ATTR_PROP_BOOLEAN_7                                           7  /* boolean; -; -/-; all contexts */

/* Error details and cursors, on every object (10..16) */
#define QUIL_ATTR_GEN_ERRORTYPE                                           10  /* numeric; 0..6; R/R; all objects */
#define QUIL_ATTR_GEN_ERRORLOCUS                                          11  /* numeric; 0..7006; R/R; all objects */
#define QUIL_ATTR_GEN_ERRORMESSAGE                                        12  /* string; 0..512 bytes; R/R; all envelopes, all keysets, dev-pkcs11, dev-3, dev-hw, all sessions */
#define QUIL_ATTR_GEN_CURRENT_GROUP                                       13  /* depends on the object; RW/RW; all certificate objects, deenv, ssh, ssh-srv */
#define QUIL_ATTR_GEN_CURRENT                                             14  /* depends on the object; RW/RW; all certificate objects, deenv, ssh, ssh-srv */
#define QUIL_ATTR_GEN_CURRENT_INSTANCE                                    15  /* depends on the object; RW/RW; all certificate objects */
#define QUIL_ATTR_GEN_BUFFERSIZE                                          16  /* numeric; 8192..0xFFFFFFF; RW/R; all envelopes, all sessions */

/* Options (on the user; QUIL_UNUSED as the object addresses the default user) (101..143) */
#define QUIL_ATTR_OPT_DESCRIPTION                                        101  /* string; 16..64 bytes; R/R; all users */
#define QUIL_ATTR_OPT_COPYRIGHT                                          102  /* string; 16..64 bytes; R/R; all users */
#define QUIL_ATTR_OPT_VERSION_MAJOR                                      103  /* numeric; 3; R/R; all users */
#define QUIL_ATTR_OPT_VERSION_MINOR                                      104  /* numeric; 0..5; R/R; all users */
#define QUIL_ATTR_OPT_VERSION_STEPPING                                   105  /* numeric; 1..50; R/R; all users */
#define QUIL_ATTR_OPT_ENCR_ALGO                                          106  /* numeric; ranges 2..2,8; RW/RW; env, env-pgp, all users */
#define QUIL_ATTR_OPT_HASH_ALGO                                          107  /* numeric; 203..299; RW/RW; env, env-pgp, all users */
#define QUIL_ATTR_OPT_MAC_ALGO                                           108  /* numeric; 300..399; RW/RW; env, all users */
#define QUIL_ATTR_OPT_PKC_ALGO                                           109  /* numeric; 100..199; RW/RW; all users */
#define QUIL_ATTR_OPT_PKC_KEYSIZE                                        110  /* numeric; 64..512; RW/RW; all users */
#define QUIL_ATTR_OPT_NUMERIC_111                                        111  /* numeric; 0; -/-; all users */
#define QUIL_ATTR_OPT_NUMERIC_112                                        112  /* numeric; 0; -/-; all users */
#define QUIL_ATTR_OPT_KEYING_ALGO                                        113  /* numeric; 301..304; RW/RW; conv, all users */
#define QUIL_ATTR_OPT_KEYING_ITERATIONS                                  114  /* numeric; 1..50000; RW/RW; conv, all users */
#define QUIL_ATTR_OPT_CERT_ENCODEBLOBS                                   115  /* boolean; -; RW/RW; all users */
#define QUIL_ATTR_OPT_CERT_VALIDITY                                      116  /* numeric; 1..7300; RW/RW; all users */
#define QUIL_ATTR_OPT_CERT_UPDATEINTERVAL                                117  /* numeric; 1..365; RW/RW; all users */
#define QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL                               118  /* numeric; 0..3; RW/RW; all users */
#define QUIL_ATTR_OPT_BOOLEAN_119                                        119  /* boolean; -; RW/RW; all users */
#define QUIL_ATTR_OPT_CMS_DEFAULTATTRIBUTES                              120  /* boolean; -; RW/RW; all users */
#define QUIL_ATTR_OPT_LDAP_OBJECTCLASS                                   121  /* string; 2..64 bytes; -/-; ks-ldap, all users */
#define QUIL_ATTR_OPT_LDAP_OBJECTTYPE                                    122  /* numeric; one of 0,1,7; -/-; ks-ldap, all users */
#define QUIL_ATTR_OPT_LDAP_FILTER                                        123  /* string; 2..64 bytes; -/-; ks-ldap, all users */
#define QUIL_ATTR_OPT_LDAP_CACERTNAME                                    124  /* string; 2..64 bytes; -/-; ks-ldap, all users */
#define QUIL_ATTR_OPT_LDAP_CERTNAME                                      125  /* string; 2..64 bytes; -/-; ks-ldap, all users */
#define QUIL_ATTR_OPT_LDAP_CRLNAME                                       126  /* string; 2..64 bytes; -/-; ks-ldap, all users */
#define QUIL_ATTR_OPT_LDAP_EMAILNAME                                     127  /* string; 2..64 bytes; -/-; ks-ldap, all users */
#define QUIL_ATTR_OPT_PKCS11_DRIVER1                                     128  /* string; 2..260 bytes; RWD/RWD; all users */
#define QUIL_ATTR_OPT_PKCS11_DRIVER2                                     129  /* string; 2..260 bytes; RWD/RWD; all users */
#define QUIL_ATTR_OPT_PKCS11_DRIVER3                                     130  /* string; 2..260 bytes; RWD/RWD; all users */
#define QUIL_ATTR_OPT_PKCS11_DRIVER4                                     131  /* string; 2..260 bytes; RWD/RWD; all users */
#define QUIL_ATTR_OPT_PKCS11_DRIVER5                                     132  /* string; 2..260 bytes; RWD/RWD; all users */
#define QUIL_ATTR_OPT_PKCS11_HARDWAREONLY                                133  /* boolean; -; RW/RW; all users */
#define QUIL_ATTR_OPT_NET_PROXYSERVER                                    134  /* string; 4..255 bytes; RWD/RWD; all sessions, all users */
#define QUIL_ATTR_OPT_STRING_135                                         135  /* string; 2..64 bytes; RWD/RWD; all sessions, all users */
#define QUIL_ATTR_OPT_NET_HTTPPROXY                                      136  /* string; 4..255 bytes; RWD/RWD; all sessions, all users */
#define QUIL_ATTR_OPT_NET_CONNECTTIMEOUT                                 137  /* numeric; 5..300; RW/R; all sessions, all users */
#define QUIL_ATTR_OPT_NET_READTIMEOUT                                    138  /* numeric; 0..300; RW/RW; all sessions, all users */
#define QUIL_ATTR_OPT_NET_WRITETIMEOUT                                   139  /* numeric; 0..300; RW/RW; all sessions, all users */
#define QUIL_ATTR_OPT_ASYNCINIT                                          140  /* boolean; -; RW/RW; user */
#define QUIL_ATTR_OPT_SIDECHANNELPROTECTION                              141  /* numeric; 0..2; RW/RW; pkc, user */
#define QUIL_ATTR_OPT_CONFIGCHANGED                                      142  /* boolean; -; RW/RW; all users */
#define QUIL_ATTR_OPT_SELFTEST                                           143  /* boolean; -; RW/RW; all users */

/* Contexts (1001..1017) */
#define QUIL_ATTR_CTX_ALGO                                              1001  /* numeric; 1..1000; R/R; all contexts */
#define QUIL_ATTR_CTX_MODE                                              1002  /* numeric; 1..4; RW/R; conv */
#define QUIL_ATTR_CTX_ALGONAME                                          1003  /* string; 3..64 bytes; R/R; all contexts */
#define QUIL_ATTR_CTX_MODENAME                                          1004  /* string; 3..64 bytes; R/R; conv */
#define QUIL_ATTR_CTX_KEYSIZE                                           1005  /* numeric; 8..512; RW/R; conv, pkc, mac, generic */
#define QUIL_ATTR_CTX_BLOCKSIZE                                         1006  /* depends on the object; RW/RW; conv, pkc, hash, mac */
#define QUIL_ATTR_CTX_IVSIZE                                            1007  /* numeric; 8..32; R/R; conv */
#define QUIL_ATTR_CTX_KEYING_ALGO                                       1008  /* numeric; one of 202,203,205,301,303,304; RWD/R; conv, mac */
#define QUIL_ATTR_CTX_KEYING_ITERATIONS                                 1009  /* numeric; 1..50000; RWD/R; conv, mac */
#define QUIL_ATTR_CTX_KEYING_SALT                                       1010  /* string; 8..64 bytes; RWD/R; conv, mac */
#define QUIL_ATTR_CTX_KEYING_VALUE                                      1011  /* string; 1..1024 bytes; W/-; conv, mac */
#define QUIL_ATTR_CTX_KEY                                               1012  /* string; 8..256 bytes; W/-; conv, mac, generic */
#define QUIL_ATTR_CTX_KEY_COMPONENTS                                    1013  /* string; one of 2584,4132,768; W/-; pkc */
#define QUIL_ATTR_CTX_IV                                                1014  /* string; 8..32 bytes; RW/RW; conv */
#define QUIL_ATTR_CTX_HASHVALUE                                         1015  /* string; 16..64 bytes; RD/RD; hash, mac */
#define QUIL_ATTR_CTX_LABEL                                             1016  /* string; 1..64 bytes; RWD/R; conv, pkc, mac */
#define QUIL_ATTR_CTX_PERSISTENT                                        1017  /* depends on the object; RWD/R; conv, pkc, mac */

/* Certificates: general (2001..2033) */
#define QUIL_ATTR_CERT_SELFSIGNED                                       2001  /* boolean; -; RWD/R; cert, p10, crmf, chain */
#define QUIL_ATTR_CERT_IMMUTABLE                                        2002  /* boolean; -; R/R; all certificate objects */
#define QUIL_ATTR_CERT_PLACEHOLDER                                      2003  /* boolean; -; RW/R; cert, chain */
#define QUIL_ATTR_CERT_CERTTYPE                                         2004  /* numeric; 1..16; R/R; all certificate objects */
#define QUIL_ATTR_CERT_FINGERPRINT_SHA1                                 2005  /* depends on the object; -/R; cert, p10, crmf, revreq, chain, pkiuser */
#define QUIL_ATTR_CERT_FINGERPRINT_SHA2                                 2006  /* string; 32 bytes; -/R; cert, chain */
#define QUIL_ATTR_CERT_FINGERPRINT_SHANG                                2007  /* string; 32 bytes; -/R; cert, chain */
#define QUIL_ATTR_CERT_CERTCURSOR                                       2008  /* numeric; -200..-203; W/W; cert, chain, crl, rtcsreq, rtcsresp, ocspreq, ocspresp */
#define QUIL_ATTR_CERT_TRUSTED_USAGE                                    2009  /* numeric; 0..511; RWD/RWD; cert, chain */
#define QUIL_ATTR_CERT_TRUSTED_IMPLICIT                                 2010  /* boolean; -; -/RWD; cert, chain */
#define QUIL_ATTR_CERT_OCSP_SIGNERCERTS                                 2011  /* numeric; 0..2; RW/RW; ocspreq */
#define QUIL_ATTR_CERT_VERSION                                          2012  /* numeric; 1..3; R/R; cert, chain, attrcert, crl, rtcsreq, rtcsresp, ocspreq, ocspresp */
#define QUIL_ATTR_CERT_SERIALNUMBER                                     2013  /* string; 1..32 bytes; R/R; cert, revreq, chain, attrcert, crl */
#define QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO                             2014  /* handle of: pkc; completed by the handle; W/-; cert, p10, crmf, chain */
#define QUIL_ATTR_CERT_CERTIFICATE                                      2015  /* handle of: cert, chain; completed by the handle; W/-; crmf, revreq, chain, crl, rtcsreq, ocspreq */
#define QUIL_ATTR_CERT_CACERTIFICATE                                    2016  /* handle of: cert, chain; completed by the handle; W/-; ocspreq */
#define QUIL_ATTR_CERT_ISSUERNAME                                       2017  /* boolean; -; R/R; cert, chain, attrcert, crl, ocspresp */
#define QUIL_ATTR_CERT_VALIDFROM                                        2018  /* time; -; RWD/R; cert, crmf, chain, attrcert */
#define QUIL_ATTR_CERT_VALIDTO                                          2019  /* time; -; RWD/R; cert, crmf, chain, attrcert */
#define QUIL_ATTR_CERT_SUBJECTNAME                                      2020  /* boolean; -; RD/R; cert, p10, crmf, chain, attrcert, pkiuser */
#define QUIL_ATTR_CERT_RESERVED2021                                     2021  /* reserved, not accessible */
#define QUIL_ATTR_CERT_RESERVED2022                                     2022  /* reserved, not accessible */
#define QUIL_ATTR_CERT_CERTREQUEST                                      2023  /* handle of: p10, crmf; completes the object; W/-; cert, chain, attrcert */
#define QUIL_ATTR_CERT_THISUPDATE                                       2024  /* time; -; RW/R; crl, ocspresp */
#define QUIL_ATTR_CERT_NEXTUPDATE                                       2025  /* time; -; RW/R; crl, ocspresp */
#define QUIL_ATTR_CERT_REVOCATIONDATE                                   2026  /* time; -; RWD/R; crl, rtcsresp, ocspresp */
#define QUIL_ATTR_CERT_REVOCATIONSTATUS                                 2027  /* numeric; 0..2; -/R; ocspresp */
#define QUIL_ATTR_CERT_CERTSTATUS                                       2028  /* numeric; 1..4; -/R; rtcsresp */
#define QUIL_ATTR_CERT_RESERVED2029                                     2029  /* reserved, not accessible */
#define QUIL_ATTR_CERT_PKIUSER_ID                                       2030  /* string; 17 bytes; -/R; pkiuser */
#define QUIL_ATTR_CERT_PKIUSER_ISSUEPASSWORD                            2031  /* string; 23 bytes; -/R; pkiuser */
#define QUIL_ATTR_CERT_PKIUSER_REVPASSWORD                              2032  /* string; 23 bytes; -/R; pkiuser */
#define QUIL_ATTR_CERT_PKIUSER_RA                                       2033  /* boolean; -; RWD/R; pkiuser */

/* Certificates: name components (2100..2115) */
#define QUIL_ATTR_DN_COUNTRYNAME                                        2100  /* string; 2 bytes; RWD/R; cert, p10, crmf, chain, attrcert, crl, ocspresp, pkiuser */
#define QUIL_ATTR_DN_STATEORPROVINCENAME                                2101  /* wide string; 1..128 bytes; RWD/R; cert, p10, crmf, chain, attrcert, crl, ocspresp, pkiuser */
#define QUIL_ATTR_DN_LOCALITYNAME                                       2102  /* wide string; 1..128 bytes; RWD/R; cert, p10, crmf, chain, attrcert, crl, ocspresp, pkiuser */
#define QUIL_ATTR_DN_ORGANIZATIONNAME                                   2103  /* wide string; 1..64 bytes; RWD/R; cert, p10, crmf, chain, attrcert, crl, ocspresp, pkiuser */
#define QUIL_ATTR_DN_ORGANIZATIONALUNITNAME                             2104  /* wide string; 1..64 bytes; RWD/R; cert, p10, crmf, chain, attrcert, crl, ocspresp, pkiuser */
#define QUIL_ATTR_DN_COMMONNAME                                         2105  /* wide string; 1..64 bytes; RWD/R; cert, p10, crmf, chain, attrcert, crl, ocspresp, pkiuser */
#define QUIL_ATTR_DN_OTHERNAME_TYPEID                                   2106  /* string; 1..64 bytes; RWD/R; cert, p10, crmf, chain, attrcert, crl, pkiuser */
#define QUIL_ATTR_DN_OTHERNAME_VALUE                                    2107  /* string; 1..64 bytes; RWD/R; cert, p10, crmf, chain, attrcert, crl, pkiuser */
#define QUIL_ATTR_DN_RFC822NAME                                         2108  /* string; 7..255 bytes; RWD/R; cert, p10, crmf, chain, attrcert, crl, pkiuser */
#define QUIL_ATTR_DN_DNSNAME                                            2109  /* string; 4..255 bytes; RWD/R; cert, p10, crmf, chain, attrcert, crl, pkiuser */
#define QUIL_ATTR_DN_DIRECTORYNAME                                      2110  /* numeric; 0 or any positive value; RD/R; cert, p10, crmf, chain, attrcert, crl, pkiuser */
#define QUIL_ATTR_DN_EDIPARTYNAME_NAMEASSIGNER                          2111  /* string; 1..64 bytes; RWD/R; cert, p10, crmf, chain, attrcert, crl, pkiuser */
#define QUIL_ATTR_DN_EDIPARTYNAME_PARTYNAME                             2112  /* string; 1..64 bytes; RWD/R; cert, p10, crmf, chain, attrcert, crl, pkiuser */
#define QUIL_ATTR_DN_UNIFORMRESOURCEIDENTIFIER                          2113  /* string; 12..255 bytes; RWD/R; cert, p10, crmf, chain, attrcert, crl, pkiuser */
#define QUIL_ATTR_DN_IPADDRESS                                          2114  /* string; one of 4,16; RWD/R; cert, p10, crmf, chain, attrcert, crl, pkiuser */
#define QUIL_ATTR_DN_REGISTEREDID                                       2115  /* string; 1..64 bytes; RWD/R; cert, p10, crmf, chain, attrcert, crl, pkiuser */

/* Certificates: extensions (2200..2385) */
#define QUIL_ATTR_EXT_CHALLENGEPASSWORD                                 2200  /* string; 1..64 bytes; RWD/R; p10 */
#define QUIL_ATTR_EXT_EXTENDEDREASONCODE                                2201  /* numeric; 0..20; RWD/R; revreq, crl */
#define QUIL_ATTR_EXT_KEYFEATURES                                       2202  /* numeric; 0..7; R/R; cert, p10, crmf, chain */
#define QUIL_ATTR_EXT_AUTHORITYINFOACCESS                               2203  /* boolean; -; RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_AUTHORITYINFOACCESS_RTCS                          2204  /* numeric; 0 or any positive value; RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_AUTHORITYINFOACCESS_OCSP                          2205  /* numeric; 0 or any positive value; RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_AUTHORITYINFOACCESS_CAISSUERS                     2206  /* numeric; 0 or any positive value; RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_AUTHORITYINFOACCESS_HTTPCERTS                     2207  /* numeric; 0 or any positive value; RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_AUTHORITYINFOACCESS_HTTPCRLS                      2208  /* numeric; 0 or any positive value; RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_RESERVED2209                                      2209  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2210                                      2210  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2211                                      2211  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2212                                      2212  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2213                                      2213  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2214                                      2214  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2215                                      2215  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2216                                      2216  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2217                                      2217  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2218                                      2218  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2219                                      2219  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2220                                      2220  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2221                                      2221  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2222                                      2222  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2223                                      2223  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2224                                      2224  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2225                                      2225  /* reserved, not accessible */
#define QUIL_ATTR_EXT_OCSP_NONCE                                        2226  /* string; 1..64 bytes; R/R; ocspreq, ocspresp */
#define QUIL_ATTR_EXT_OCSP_ACCEPTABLERESPONSES                          2227  /* boolean; -; RD/R; ocspreq */
#define QUIL_ATTR_EXT_OCSP_ACCEPTABLERESPONSES_BASIC                    2228  /* numeric; -101..-101; RWD/R; ocspreq */
#define QUIL_ATTR_EXT_OCSP_NOCHECK                                      2229  /* numeric; -101..-101; RWD/R; cert, chain */
#define QUIL_ATTR_EXT_OCSP_ARCHIVECUTOFF                                2230  /* time; -; RWD/R; ocspresp */
#define QUIL_ATTR_EXT_SUBJECTINFOACCESS                                 2231  /* boolean; -; RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_SUBJECTINFOACCESS_TIMESTAMPING                    2232  /* numeric; 0 or any positive value; RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_SUBJECTINFOACCESS_CAREPOSITORY                    2233  /* numeric; 0 or any positive value; RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_SUBJECTINFOACCESS_SIGNEDOBJECTREPOSITORY          2234  /* numeric; 0 or any positive value; RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_SUBJECTINFOACCESS_RPKIMANIFEST                    2235  /* numeric; 0 or any positive value; RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_SUBJECTINFOACCESS_SIGNEDOBJECT                    2236  /* numeric; 0 or any positive value; RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_RESERVED2237                                      2237  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2238                                      2238  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2239                                      2239  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2240                                      2240  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2241                                      2241  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2242                                      2242  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2243                                      2243  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2244                                      2244  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2245                                      2245  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2246                                      2246  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2247                                      2247  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2248                                      2248  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2249                                      2249  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2250                                      2250  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2251                                      2251  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2252                                      2252  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2253                                      2253  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2254                                      2254  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2255                                      2255  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2256                                      2256  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2257                                      2257  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2258                                      2258  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2259                                      2259  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2260                                      2260  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2261                                      2261  /* reserved, not accessible */
#define QUIL_ATTR_EXT_SUBJECTDIRECTORYATTRIBUTES                        2262  /* boolean; -; R/R; cert, chain */
#define QUIL_ATTR_EXT_SUBJECTDIRECTORYATTRIBUTES_TYPE                   2263  /* string; 3..32 bytes; R/R; cert, chain */
#define QUIL_ATTR_EXT_SUBJECTDIRECTORYATTRIBUTES_VALUES                 2264  /* string; 1..1024 bytes; R/R; cert, chain */
#define QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER                              2265  /* string; 1..64 bytes; RD/R; cert, chain */
#define QUIL_ATTR_EXT_KEYUSAGE                                          2266  /* numeric; 1..511; RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_PRIVATEKEYUSAGEPERIOD                             2267  /* boolean; -; RD/R; cert, chain */
#define QUIL_ATTR_EXT_PRIVATEKEYUSAGEPERIOD_NOTBEFORE                   2268  /* time; -; RWD/R; cert, chain */
#define QUIL_ATTR_EXT_PRIVATEKEYUSAGEPERIOD_NOTAFTER                    2269  /* time; -; RWD/R; cert, chain */
#define QUIL_ATTR_EXT_SUBJECTALTNAME                                    2270  /* numeric; 0 or any positive value; RD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_ISSUERALTNAME                                     2271  /* numeric; 0 or any positive value; RD/R; cert, p10, crmf, chain */
#define QUIL_ATTR_EXT_BASICCONSTRAINTS                                  2272  /* boolean; -; RD/R; cert, chain, attrcert, pkiuser */
#define QUIL_ATTR_EXT_BASICCONSTRAINTS_CA                               2273  /* boolean; -; RWD/R; cert, chain, attrcert, pkiuser */
#define QUIL_ATTR_EXT_BASICCONSTRAINTS_PATHLENCONSTRAINT                2274  /* numeric; 0..64; RWD/R; cert, chain, attrcert, pkiuser */
#define QUIL_ATTR_EXT_CRLNUMBER                                         2275  /* numeric; 0..0x7FFFFF7F; RWD/R; crl */
#define QUIL_ATTR_EXT_REASONCODE                                        2276  /* numeric; 0..20; RWD/R; revreq, crl */
#define QUIL_ATTR_EXT_HOLDINSTRUCTIONCODE                               2277  /* reserved, not accessible */
#define QUIL_ATTR_EXT_INVALIDITYDATE                                    2278  /* time; -; RWD/R; revreq, crl */
#define QUIL_ATTR_EXT_DELTACRLINDICATOR                                 2279  /* numeric; 0..0x7FFFFF7F; RWD/R; crl */
#define QUIL_ATTR_EXT_ISSUINGDISTRIBUTIONPOINT                          2280  /* boolean; -; RD/R; crl */
#define QUIL_ATTR_EXT_ISSUINGDISTRIBUTIONPOINT_FULLNAME                 2281  /* numeric; 0 or any positive value; RD/R; crl */
#define QUIL_ATTR_EXT_ISSUINGDISTRIBUTIONPOINT_ONLYCONTAINSUSERCERTS    2282  /* boolean; -; RWD/R; crl */
#define QUIL_ATTR_EXT_ISSUINGDISTRIBUTIONPOINT_ONLYCONTAINSCACERTS      2283  /* boolean; -; RWD/R; crl */
#define QUIL_ATTR_EXT_ISSUINGDISTRIBUTIONPOINT_ONLYSOMEREASONS          2284  /* numeric; 1..127; RWD/R; crl */
#define QUIL_ATTR_EXT_ISSUINGDISTRIBUTIONPOINT_INDIRECTCRL              2285  /* boolean; -; RWD/R; crl */
#define QUIL_ATTR_EXT_CERTIFICATEISSUER                                 2286  /* reserved, not accessible */
#define QUIL_ATTR_EXT_NAMECONSTRAINTS                                   2287  /* reserved, not accessible */
#define QUIL_ATTR_EXT_NAMECONSTRAINTS_PERMITTEDSUBTREES                 2288  /* reserved, not accessible */
#define QUIL_ATTR_EXT_NAMECONSTRAINTS_EXCLUDEDSUBTREES                  2289  /* reserved, not accessible */
#define QUIL_ATTR_EXT_CRLDISTRIBUTIONPOINTS                             2290  /* boolean; -; RD/R; cert, chain, attrcert, pkiuser */
#define QUIL_ATTR_EXT_CRLDISTRIBUTIONPOINTS_FULLNAME                    2291  /* numeric; 0 or any positive value; RD/R; cert, chain, attrcert, pkiuser */
#define QUIL_ATTR_EXT_CRLDISTRIBUTIONPOINTS_REASONS                     2292  /* numeric; 1..127; RWD/R; cert, chain, attrcert, pkiuser */
#define QUIL_ATTR_EXT_CRLDISTRIBUTIONPOINTS_CRLISSUER                   2293  /* numeric; 0 or any positive value; RD/R; cert, chain, attrcert, pkiuser */
#define QUIL_ATTR_EXT_CERTIFICATEPOLICIES                               2294  /* boolean; -; RD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_CERTIFICATEPOLICIES_POLICYIDENTIFIER              2295  /* string; 3..32 bytes; RWD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_CERTIFICATEPOLICIES_CPSURI                        2296  /* string; 12..255 bytes; RWD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_CERTIFICATEPOLICIES_USERNOTICE_ORGANIZATION       2297  /* string; 1..200 bytes; RWD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_CERTIFICATEPOLICIES_USERNOTICE_NOTICENUMBERS      2298  /* numeric; 1..1024; RWD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_CERTIFICATEPOLICIES_USERNOTICE_EXPLICITTEXT       2299  /* string; 1..200 bytes; RWD/R; cert, chain, pkiuser */
#define QUIL_ATTR_EXT_POLICYMAPPINGS                                    2300  /* reserved, not accessible */
#define QUIL_ATTR_EXT_POLICYMAPPINGS_ISSUERDOMAINPOLICY                 2301  /* reserved, not accessible */
#define QUIL_ATTR_EXT_POLICYMAPPINGS_SUBJECTDOMAINPOLICY                2302  /* reserved, not accessible */
#define QUIL_ATTR_EXT_AUTHORITYKEYIDENTIFIER                            2303  /* boolean; -; RD/R; cert, chain, crl */
#define QUIL_ATTR_EXT_AUTHORITYKEYIDENTIFIER_KEYIDENTIFIER              2304  /* string; 1..64 bytes; RD/R; cert, chain, crl */
#define QUIL_ATTR_EXT_AUTHORITYKEYIDENTIFIER_CERTISSUER                 2305  /* numeric; 0 or any positive value; RD/R; cert, chain, crl */
#define QUIL_ATTR_EXT_AUTHORITYKEYIDENTIFIER_CERTSERIALNUMBER           2306  /* string; 1..64 bytes; RD/R; cert, chain, crl */
#define QUIL_ATTR_EXT_POLICYCONSTRAINTS                                 2307  /* reserved, not accessible */
#define QUIL_ATTR_EXT_POLICYCONSTRAINTS_REQUIREEXPLICITPOLICY           2308  /* reserved, not accessible */
#define QUIL_ATTR_EXT_POLICYCONSTRAINTS_INHIBITPOLICYMAPPING            2309  /* reserved, not accessible */
#define QUIL_ATTR_EXT_EXTKEYUSAGE                                       2310  /* numeric; -101..-101; RD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_MSINDIVIDUALCODESIGNING               2311  /* numeric; -101..-101; RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_MSCOMMERCIALCODESIGNING               2312  /* numeric; -101..-101; RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_MSCERTTRUSTLISTSIGNING                2313  /* numeric; -101..-101; RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_MSTIMESTAMPSIGNING                    2314  /* numeric; -101..-101; RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_MSSERVERGATEDCRYPTO                   2315  /* numeric; -101..-101; RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_MSENCRYPTEDFILESYSTEM                 2316  /* numeric; -101..-101; RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_SERVERAUTH                            2317  /* numeric; -101..-101; RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_CLIENTAUTH                            2318  /* numeric; -101..-101; RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_CODESIGNING                           2319  /* numeric; -101..-101; RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_EMAILPROTECTION                       2320  /* numeric; -101..-101; RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_IPSECENDSYSTEM                        2321  /* numeric; -101..-101; RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_IPSECTUNNEL                           2322  /* numeric; -101..-101; RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_IPSECUSER                             2323  /* numeric; -101..-101; RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_TIMESTAMPING                          2324  /* numeric; -101..-101; RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_OCSPSIGNING                           2325  /* numeric; -101..-101; RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_TELETRUST                             2326  /* numeric; -101..-101; RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_ANYEXTENDEDKEYUSAGE                   2327  /* numeric; -101..-101; RD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_NSSERVERGATEDCRYPTO                   2328  /* numeric; -101..-101; RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_EXTKEYUSAGE_VSSERVERGATEDCRYPTOCA                 2329  /* numeric; -101..-101; RWD/R; cert, p10, crmf, chain, pkiuser */
#define QUIL_ATTR_EXT_RESERVED2330                                      2330  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2331                                      2331  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2332                                      2332  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2333                                      2333  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2334                                      2334  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2335                                      2335  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2336                                      2336  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2337                                      2337  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2338                                      2338  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2339                                      2339  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2340                                      2340  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2341                                      2341  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2342                                      2342  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2343                                      2343  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2344                                      2344  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2345                                      2345  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2346                                      2346  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2347                                      2347  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2348                                      2348  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2349                                      2349  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2350                                      2350  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2351                                      2351  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2352                                      2352  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2353                                      2353  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2354                                      2354  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2355                                      2355  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2356                                      2356  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2357                                      2357  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2358                                      2358  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2359                                      2359  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2360                                      2360  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2361                                      2361  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2362                                      2362  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2363                                      2363  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2364                                      2364  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2365                                      2365  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2366                                      2366  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2367                                      2367  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2368                                      2368  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2369                                      2369  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2370                                      2370  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2371                                      2371  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2372                                      2372  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2373                                      2373  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2374                                      2374  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2375                                      2375  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2376                                      2376  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2377                                      2377  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2378                                      2378  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2379                                      2379  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2380                                      2380  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2381                                      2381  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2382                                      2382  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2383                                      2383  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2384                                      2384  /* reserved, not accessible */
#define QUIL_ATTR_EXT_RESERVED2385                                      2385  /* reserved, not accessible */

/* CMS signed attributes (2500..2584) */
#define QUIL_ATTR_CMS_CONTENTTYPE                                       2500  /* numeric; ranges 1..3,5..6,7..7,10..10,12..14,15; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_MESSAGEDIGEST                                     2501  /* string; 16..64 bytes; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SIGNINGTIME                                       2502  /* time; -; R/R; cmsattr */
#define QUIL_ATTR_CMS_RESERVED2503                                      2503  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2504                                      2504  /* reserved, not accessible */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES                                 2505  /* boolean; -; RD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_DESEDE3CBC                      2506  /* numeric; -101..-101; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_AES128CBC                       2507  /* numeric; -101..-101; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_CAST5CBC                        2508  /* numeric; -101..-101; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_PLACEHOLDER2509                 2509  /* numeric; -101..-101; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_SHA256                          2510  /* numeric; -101..-101; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_SHA1                            2511  /* numeric; -101..-101; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_PLACEHOLDER2512                 2512  /* numeric; -101..-101; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_HMACSHA256                      2513  /* numeric; -101..-101; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_HMACSHA1                        2514  /* numeric; -101..-101; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_AUTHENC256                      2515  /* numeric; -101..-101; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_AUTHENC128                      2516  /* numeric; -101..-101; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_PLACEHOLDER2517                 2517  /* numeric; -101..-101; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_SHA256WITHRSA                   2518  /* numeric; -101..-101; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_SHA1WITHRSA                     2519  /* numeric; -101..-101; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_DSAWITHSHA1                     2520  /* numeric; -101..-101; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_PLACEHOLDER2521                 2521  /* numeric; -101..-101; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_ECDSAWITHSHA256                 2522  /* numeric; -101..-101; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_ECDSAWITHSHA1                   2523  /* numeric; -101..-101; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_PREFERSIGNEDDATA                2524  /* numeric; -101..-101; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_CANNOTDECRYPTANY                2525  /* numeric; -101..-101; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SMIMECAPABILITIES_PREFERBINARYINSIDE              2526  /* numeric; -101..-101; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_RESERVED2527                                      2527  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2528                                      2528  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2529                                      2529  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2530                                      2530  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2531                                      2531  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2532                                      2532  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2533                                      2533  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2534                                      2534  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2535                                      2535  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2536                                      2536  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2537                                      2537  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2538                                      2538  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2539                                      2539  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2540                                      2540  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2541                                      2541  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2542                                      2542  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2543                                      2543  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2544                                      2544  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2545                                      2545  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2546                                      2546  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2547                                      2547  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2548                                      2548  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2549                                      2549  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2550                                      2550  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2551                                      2551  /* reserved, not accessible */
#define QUIL_ATTR_CMS_SIGNINGCERTIFICATE                                2552  /* boolean; -; RD/R; cmsattr */
#define QUIL_ATTR_CMS_SIGNINGCERTIFICATE_ESSCERTID                      2553  /* string; 32..1024 bytes; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SIGNINGCERTIFICATE_POLICIES                       2554  /* string; 3..32 bytes; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SIGNINGCERTIFICATEV2                              2555  /* boolean; -; RD/R; cmsattr */
#define QUIL_ATTR_CMS_SIGNINGCERTIFICATEV2_ESSCERTIDV2                  2556  /* string; 32..1024 bytes; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SIGNINGCERTIFICATEV2_POLICIES                     2557  /* string; 3..32 bytes; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_RESERVED2558                                      2558  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2559                                      2559  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2560                                      2560  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2561                                      2561  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2562                                      2562  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2563                                      2563  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2564                                      2564  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2565                                      2565  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2566                                      2566  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2567                                      2567  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2568                                      2568  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2569                                      2569  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RANDOMNONCE                                       2570  /* string; 4..64 bytes; RWD/R; cmsattr, rtcsreq */
#define QUIL_ATTR_CMS_SCEP_MESSAGETYPE                                  2571  /* string; 1..2 bytes; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SCEP_PKISTATUS                                    2572  /* string; 1 bytes; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SCEP_FAILINFO                                     2573  /* string; 1 bytes; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SCEP_SENDERNONCE                                  2574  /* string; 8..64 bytes; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SCEP_RECIPIENTNONCE                               2575  /* string; 8..64 bytes; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_SCEP_TRANSACTIONID                                2576  /* string; 2..64 bytes; RWD/R; cmsattr */
#define QUIL_ATTR_CMS_RESERVED2577                                      2577  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2578                                      2578  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2579                                      2579  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2580                                      2580  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2581                                      2581  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2582                                      2582  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2583                                      2583  /* reserved, not accessible */
#define QUIL_ATTR_CMS_RESERVED2584                                      2584  /* reserved, not accessible */

/* Keysets (3001..3002) */
#define QUIL_ATTR_KEYSET_QUERY                                          3001  /* string; 6..64 bytes; W/W; ks-dbms, ks-store */
#define QUIL_ATTR_KEYSET_QUERY_REQUESTS                                 3002  /* string; 6..64 bytes; W/W; ks-store */

/* Devices (4001..4008) */
#define QUIL_ATTR_DEV_INITIALISE                                        4001  /* string; 1..64 bytes; W/W; dev-pkcs11, dev-3, dev-hw */
#define QUIL_ATTR_DEV_AUTHENT_USER                                      4002  /* string; 1..64 bytes; W/W; dev-pkcs11, dev-3, dev-hw */
#define QUIL_ATTR_DEV_AUTHENT_SUPERVISOR                                4003  /* string; 1..64 bytes; W/-; dev-pkcs11, dev-3, dev-hw */
#define QUIL_ATTR_DEV_SET_USERPIN                                       4004  /* string; 1..64 bytes; -/W; dev-pkcs11, dev-3, dev-hw */
#define QUIL_ATTR_DEV_SET_SUPERVISORPIN                                 4005  /* string; 1..64 bytes; -/W; dev-pkcs11, dev-3, dev-hw */
#define QUIL_ATTR_DEV_ZEROISE                                           4006  /* string; 1..64 bytes; W/W; dev-pkcs11, dev-3, dev-hw */
#define QUIL_ATTR_DEV_LOGGEDIN                                          4007  /* boolean; -; R/R; dev-pkcs11, dev-3, dev-hw */
#define QUIL_ATTR_DEV_LABEL                                             4008  /* string; 1..64 bytes; R/R; dev-pkcs11, dev-3, dev-hw */

/* Envelopes (5001..5021) */
#define QUIL_ATTR_ENV_DATASIZE                                          5001  /* numeric; 0..0x7FDFFFFF; W/-; env, env-pgp */
#define QUIL_ATTR_ENV_COMPRESSION                                       5002  /* numeric; -101..-101; RW/R; env, env-pgp */
#define QUIL_ATTR_ENV_CONTENTTYPE                                       5003  /* depends on the object; RW/R; all envelopes */
#define QUIL_ATTR_ENV_DETACHEDSIGNATURE                                 5004  /* boolean; -; RW/R; all envelopes */
#define QUIL_ATTR_ENV_SIGNATURE_RESULT                                  5005  /* numeric; ranges 0..0,-10..-50; -/R; deenv */
#define QUIL_ATTR_ENV_INTEGRITY                                         5006  /* depends on the object; W/R; all envelopes */
#define QUIL_ATTR_ENV_PASSWORD                                          5007  /* string; 1..64 bytes; W/-; all envelopes */
#define QUIL_ATTR_ENV_KEY                                               5008  /* handle of: conv; completes the object; W/-; env, deenv */
#define QUIL_ATTR_ENV_SIGNATURE                                         5009  /* depends on the object; W/RW; all envelopes */
#define QUIL_ATTR_ENV_SIGNATURE_EXTRADATA                               5010  /* depends on the object; W/R; env, deenv */
#define QUIL_ATTR_ENV_RECIPIENT                                         5011  /* string; 1..64 bytes; W/-; env, env-pgp */
#define QUIL_ATTR_ENV_PUBLICKEY                                         5012  /* handle of: pkc; completed by the handle; W/-; env, env-pgp */
#define QUIL_ATTR_ENV_PRIVATEKEY                                        5013  /* handle of: pkc; completed by the handle; W/-; deenv */
#define QUIL_ATTR_ENV_PRIVATEKEY_LABEL                                  5014  /* string; 1..64 bytes; R/-; deenv */
#define QUIL_ATTR_ENV_OBJECT_5015                                       5015  /* handle of: pkc; completed by the handle; -/-; env */
#define QUIL_ATTR_ENV_SESSIONKEY                                        5016  /* handle of: conv; completes the object; W/-; env, deenv */
#define QUIL_ATTR_ENV_HASH                                              5017  /* handle of: hash; completes the object; W/-; all envelopes */
#define QUIL_ATTR_ENV_TIMESTAMP                                         5018  /* depends on the object; W/R; env, deenv */
#define QUIL_ATTR_ENV_KEYSET_SIGCHECK                                   5019  /* handle of: all keysets, dev-pkcs11, dev-3, dev-hw; W/W; deenv */
#define QUIL_ATTR_ENV_KEYSET_ENCRYPT                                    5020  /* handle of: all keysets, dev-pkcs11, dev-3, dev-hw; W/W; env, env-pgp */
#define QUIL_ATTR_ENV_KEYSET_DECRYPT                                    5021  /* handle of: all keysets, dev-pkcs11, dev-3, dev-hw; W/W; deenv */

/* Sessions (6001..6031) */
#define QUIL_ATTR_SESS_ACTIVE                                           6001  /* depends on the object; RW/RW; all sessions */
#define QUIL_ATTR_SESS_CONNECTIONACTIVE                                 6002  /* boolean; -; R/R; all sessions */
#define QUIL_ATTR_SESS_USERNAME                                         6003  /* depends on the object; RWD/RWD; ssh, ssh-srv, ssl, ssl-srv, cmp, cmp-srv, scep */
#define QUIL_ATTR_SESS_PASSWORD                                         6004  /* depends on the object; RWD/RWD; ssh, ssh-srv, ssl, ssl-srv, cmp, scep */
#define QUIL_ATTR_SESS_PRIVATEKEY                                       6005  /* depends on the object; W/W; ssh, ssh-srv, ssl, ssl-srv, rtcs-srv, ocsp-srv, tsp-srv, cmp, cmp-srv, scep, scep-srv */
#define QUIL_ATTR_SESS_KEYSET                                           6006  /* depends on the object; W/-; ssh-srv, ssl-srv, rtcs-srv, ocsp-srv, cmp-srv, scep-srv, certstore-srv */
#define QUIL_ATTR_SESS_AUTHRESPONSE                                     6007  /* numeric; one of -101,0,1; RW/RW; ssh-srv, ssl, ssl-srv */
#define QUIL_ATTR_SESS_SERVER_NAME                                      6008  /* string; 2..255 bytes; RWD/R; all sessions */
#define QUIL_ATTR_SESS_SERVER_PORT                                      6009  /* numeric; 21..49151; RWD/R; all sessions */
#define QUIL_ATTR_SESS_SERVER_FINGERPRINT                               6010  /* depends on the object; RW/R; ssh, ssh-srv, ssl, scep, cmp */
#define QUIL_ATTR_SESS_CLIENT_NAME                                      6011  /* string; 2..255 bytes; -/R; ssh-srv, ssl-srv, rtcs-srv, ocsp-srv, tsp-srv, cmp-srv, scep-srv, certstore-srv */
#define QUIL_ATTR_SESS_CLIENT_PORT                                      6012  /* numeric; 21..49151; -/R; ssh-srv, ssl-srv, rtcs-srv, ocsp-srv, tsp-srv, cmp-srv, scep-srv, certstore-srv */
#define QUIL_ATTR_SESS_CLIENTSESSION                                    6013  /* handle of: ssh, ssl; -/-; rtcs, rtcs-srv, ocsp, ocsp-srv, tsp, tsp-srv, cmp, cmp-srv, scep, scep-srv */
#define QUIL_ATTR_SESS_NETWORKSOCKET                                    6014  /* numeric; any; W/-; all sessions */
#define QUIL_ATTR_SESS_VERSION                                          6015  /* depends on the object; RW/R; ssh, ssh-srv, ssl, ssl-srv, ocsp, ocsp-srv */
#define QUIL_ATTR_SESS_REQUEST                                          6016  /* depends on the object; WD/WD; rtcs, ocsp, cmp, scep */
#define QUIL_ATTR_SESS_RESPONSE                                         6017  /* depends on the object; R/R; ssl, ssl-srv, rtcs, ocsp, tsp, cmp, cmp-srv, scep, scep-srv */
#define QUIL_ATTR_SESS_CACERTIFICATE                                    6018  /* depends on the object; W/R; cmp, scep */
#define QUIL_ATTR_SESS_REQUESTTYPE                                      6019  /* depends on the object; RW/RW; cmp, cmp-srv, scep, scep-srv */
#define QUIL_ATTR_SESS_PRIVKEYSET                                       6020  /* handle of: ks-file, dev-pkcs11; W/-; cmp */
#define QUIL_ATTR_SESS_SSH_CHANNEL                                      6021  /* depends on the object; -/-; ssh, ssh-srv */
#define QUIL_ATTR_SESS_SSH_CHANNEL_TYPE                                 6022  /* depends on the object; -/-; ssh, ssh-srv */
#define QUIL_ATTR_SESS_SSH_CHANNEL_ARG1                                 6023  /* depends on the object1; -/-; ssh, ssh-srv */
#define QUIL_ATTR_SESS_SSH_CHANNEL_ARG2                                 6024  /* string; 5..64 bytes; -/-; ssh, ssh-srv */
#define QUIL_ATTR_SESS_SSH_CHANNEL_ACTIVE                               6025  /* boolean; -; -/-; ssh, ssh-srv */
#define QUIL_ATTR_SESS_TLS_OPTIONS                                      6026  /* numeric; 0..127; RW/R; ssl, ssl-srv */
#define QUIL_ATTR_SESS_SUBPROTOCOL                                      6027  /* depends on the object; RW/R; ssl, ssl-srv */
#define QUIL_ATTR_SESS_TLS_STRING_6028                                  6028  /* string; 3..64 bytes; RW/R; ssl, ssl-srv */
#define QUIL_ATTR_SESS_TLS_STRING_6029                                  6029  /* string; 8..64 bytes; -/R; ssl */
#define QUIL_ATTR_SESS_TLS_STRING_6030                                  6030  /* string; 8..64 bytes; -/R; ssl */
#define QUIL_ATTR_SESS_TSP_MSGIMPRINT                                   6031  /* handle of: hash; completes the object; WD/WD; tsp */

/* Users (7001..7005) */
#define QUIL_ATTR_USER_PASSWORD                                         7001  /* string; 1..64 bytes; W/-; all users */
#define QUIL_ATTR_USER_CAKEY_CERTSIGN                                   7002  /* handle of: cert, chain; completed by the handle; W/-; user-ca */
#define QUIL_ATTR_USER_CAKEY_CRLSIGN                                    7003  /* handle of: cert, chain; completed by the handle; W/-; user-ca */
#define QUIL_ATTR_USER_OBJECT_7004                                      7004  /* handle of: cert, chain; completed by the handle; W/-; user-ca */
#define QUIL_ATTR_USER_CAKEY_SIGN                                       7005  /* handle of: cert, chain; completed by the handle; W/-; user-ca */

/* ---- Records ---- */

/* What quilQueryCapability reports about an algorithm; sizes in bytes. algoName is zero-terminated
   when shorter than 64 bytes. */
typedef struct {
    char algoName[64];
    int  blockSize;      /* the block size, or a hash's output size */
    int  minKeySize;
    int  keySize;        /* the default key size */
    int  maxKeySize;
} QueryCapabilityInfo;
typedef char quil_assert_qci_size[(sizeof(QueryCapabilityInfo) == 80) ? 1 : -1];

/* What quilQueryObject reports about an exported key or a signature. */
typedef struct {
    int           objectType;   /* QUIL_OBJECT_* */
    int           keyAlgo;      /* QUIL_ALGO_* of the wrapped or signing key */
    int           keyMode;      /* QUIL_MODE_* of a wrapped conventional key */
    int           hashAlgo;     /* the signature's hash, or a password key's PRF */
    unsigned char salt[64];     /* a password key's salt ... */
    int           saltSize;
    int           iterations;   /* ... and iteration count */
} QueryObjectInfo;
typedef char quil_assert_qoi_size[(sizeof(QueryObjectInfo) == 88) ? 1 : -1];

/* Public-key components, written as QUIL_ATTR_CTX_KEY_COMPONENTS with the record's full size.
   Each number is big-endian from the start of its array, its length given in bits (0 = absent). */
typedef struct {                 /* RSA: 4132 bytes */
    int isPublicKey;             /* 1: n and e only; 0: a private key */
    unsigned char n[512];  int nLen;
    unsigned char e[512];  int eLen;
    unsigned char d[512];  int dLen;
    unsigned char p[512];  int pLen;
    unsigned char q[512];  int qLen;
    unsigned char u[512];  int uLen;    /* q^-1 mod p */
    unsigned char e1[512]; int e1Len;   /* d mod (p-1) */
    unsigned char e2[512]; int e2Len;   /* d mod (q-1) */
} RsaKeyComponents;
typedef char quil_assert_rsa_size[(sizeof(RsaKeyComponents) == 4132) ? 1 : -1];

typedef struct {                 /* DH, DSA, Elgamal: 2584 bytes */
    int isPublicKey;             /* 1: p, q, g and y only; 0: with x */
    unsigned char p[512]; int pLen;
    unsigned char q[512]; int qLen;
    unsigned char g[512]; int gLen;
    unsigned char y[512]; int yLen;
    unsigned char x[512]; int xLen;
} DlpKeyComponents;
typedef char quil_assert_dlp_size[(sizeof(DlpKeyComponents) == 2584) ? 1 : -1];

typedef struct {                 /* elliptic curves: 768 bytes; no context takes it yet */
    int isPublicKey;
    int curveType;               /* 1..6 */
    struct { unsigned char value[72]; int bits; } explicitCurve[7];  /* left empty (all zero) */
    unsigned char qx[72]; int qxLen;
    unsigned char qy[72]; int qyLen;
    unsigned char d[72];  int dLen;
} EccKeyComponents;
typedef char quil_assert_ecc_size[(sizeof(EccKeyComponents) == 768) ? 1 : -1];

/* ---- Functions ----
   "Statuses" lists what a caller should be ready for beyond the QUIL_ERROR_PARAMn of a bad
   argument; a handle of the wrong kind of object is such a bad argument. */

/* -- Start-up and shutdown -- */
/* Starts the library: self-tests, the system device and the default user. Statuses: INITED when
   already started; FAILED when a self-test fails; INTERNAL when the system clock is implausible
   or an internal check fails. */
int quilInit(void);
/* Stops the library and destroys every object still open. Statuses: INCOMPLETE when objects were
   still open (the library stops all the same); INTERNAL when it was not running. */
int quilEnd(void);

/* -- Creating objects --
   Each writes the new handle to its first pointer, which is -1 on failure, and the caller owns
   it. user: QUIL_UNUSED, or a device handle to create the object in. */
/* A context for algorithm (QUIL_ALGO_*, 1..304). Statuses: NOTAVAIL for an algorithm the device
   does not offer; MEMORY. */
int quilCreateContext(int *context, int user, int algorithm);
/* As quilCreateContext, inside the device given by handle. */
int quilDeviceCreateContext(int device, int *context, int algorithm);
/* An empty certificate object of certType (QUIL_CERTTYPE_*, 1..13). Statuses: NOTAVAIL; MEMORY. */
int quilCreateCert(int *certificate, int user, int certType);
/* Opens a device of deviceType (QUIL_DEVICE_*, 1..4); name (2..1023 characters) is required for
   types 2 and 3 and may be NULL otherwise. Statuses: NOTAVAIL for a type not offered; OPEN when
   the device can't be opened. */
int quilDeviceOpen(int *device, int user, int deviceType, const char *name);
/* An envelope for format (QUIL_FORMAT_*, 1..5). Statuses: NOTAVAIL; MEMORY. */
int quilCreateEnvelope(int *envelope, int user, int format);
/* Opens the keyset of keysetType (QUIL_KEYSET_*, 1..7) named name (2..1023 characters) with
   options QUIL_KEYOPT_* (0..2). Statuses: NOTAVAIL for a type not offered; OPEN when it can't
   be opened or created. */
int quilKeysetOpen(int *keyset, int user, int keysetType, const char *name, int options);
/* A session of sessionType (QUIL_SESSION_*, 1..15). Statuses: NOTAVAIL; MEMORY. */
int quilCreateSession(int *session, int user, int sessionType);
/* Logs a user in by name (2..63 characters) and password (2..63 characters); *user gets the
   handle. Statuses: INITED for the default user's name (that user is always logged in); FAILED
   for a name that names no user. */
int quilLogin(int *user, const char *name, const char *password);

/* -- Releasing objects --
   Each gives the caller's handle back; the object goes once nothing inside the library uses it
   any more. They all do the same and differ only in name, for readable code. Statuses: PARAM1
   for a handle that is not the caller's or no longer open. */
int quilDestroyObject(int object);
int quilDestroyCert(int certificate);
int quilDestroyContext(int context);
int quilDestroyEnvelope(int envelope);
int quilDeviceClose(int device);
int quilKeysetClose(int keyset);
int quilDestroySession(int session);
int quilLogout(int user);

/* -- Attributes --
   object: a handle, or QUIL_UNUSED for the options (QUIL_ATTR_OPT_*) of the default user.
   attribute: a QUIL_ATTR_* number (1..7005); one the object does not have gives PARAM2.
   Statuses: PERMISSION when the object's state does not allow the access (see the attribute
   list); NOTINITED when a readable value has not been set; INITED when a value can be set only
   once; PARAM3 (or PARAM4 for a string's length) for a value out of range. After a refusal the
   object's QUIL_ATTR_GEN_ERRORTYPE and QUIL_ATTR_GEN_ERRORLOCUS tell what was wrong. */
/* Reads a numeric, boolean (1 or 0) or handle attribute into *value (-1 on failure). */
int quilGetAttribute(int object, int attribute, int *value);
/* Reads a string attribute. With buffer NULL only *length is set, to the value's size in bytes;
   otherwise buffer must hold that many bytes, as the library can't know its size, and receives
   the value (not zero-terminated). *length is -1 on failure. */
int quilGetAttributeString(int object, int attribute, void *buffer, int *length);
/* Sets a numeric or boolean attribute, or one that takes a handle. */
int quilSetAttribute(int object, int attribute, int value);
/* Sets a string attribute from length bytes of data (1..1023; key components take the record's
   full size). */
int quilSetAttributeString(int object, int attribute, const void *data, int length);
/* Removes an attribute's value, where the attribute list allows deleting (D). Statuses:
   NOTFOUND when it has no value. */
int quilDeleteAttribute(int object, int attribute);

/* -- Contexts -- */
/* Generates a new key in the context (its size from QUIL_ATTR_CTX_KEYSIZE); a public-key
   context needs a QUIL_ATTR_CTX_LABEL first. Statuses: NOTINITED when the label is missing;
   PERMISSION when the context holds a key already; RANDOM. */
int quilGenerateKey(int context);
/* Encrypts length bytes of data in place, or feeds them to a hash or MAC context, where length 0
   completes the value (data may then be NULL). Block modes need whole blocks; a public-key
   context takes exactly its key size. The first call in CBC, CFB or GCM mode makes an IV unless
   one was set. Statuses: NOTINITED when the context has no key; PERMISSION when the key may not
   be used so; COMPLETE when a finished hash is fed more data. */
int quilEncrypt(int context, void *data, int length);
/* Decrypts length (1 or more) bytes of data in place, with the same length rules as
   quilEncrypt. Statuses: PARAM1 for a hash or MAC context; NOTINITED when there is no key or, in
   CBC, CFB or GCM mode, no IV; PERMISSION when the key may not be used so. */
int quilDecrypt(int context, void *data, int length);

/* -- Key exchange --
   Wraps the key of sessionKeyContext under exportKey (a public-key context, or a conventional
   context or a password-keyed one) into buffer (maxLength 65..0xFFFFFFE bytes), or with buffer
   NULL and maxLength 0 reports the length only. *length gets the size written (0 on failure).
   format: QUIL_FORMAT_QUILVANE, _CMS, _SMIME or _PGP. Statuses: NOTINITED when a key is
   missing; NOTAVAIL when the format can't carry these algorithms; OVERFLOW when buffer is too
   small. */
int quilExportKeyEx(void *buffer, int maxLength, int *length, int format, int exportKey, int sessionKeyContext);
/* quilExportKeyEx in the library's own format. */
int quilExportKey(void *buffer, int maxLength, int *length, int exportKey, int sessionKeyContext);
/* Unwraps length (65..16383) bytes of data, recognising the format, with importKey (the private
   key or the conventional key it was wrapped under). The key goes into sessionKeyContext, a
   context without a key; for OpenPGP data, whose algorithm is inside it, pass QUIL_UNUSED and
   receive a new context in *createdContext (-1 on failure; pass NULL otherwise). Statuses:
   BADDATA when the data is damaged or of an unknown format; WRONGKEY when it was wrapped under
   another key; NOTAVAIL. */
int quilImportKeyEx(const void *data, int length, int importKey, int sessionKeyContext, int *createdContext);
/* quilImportKeyEx without a created context: OpenPGP data gives PARAM5. */
int quilImportKey(const void *data, int length, int importKey, int sessionKeyContext);

/* -- Signatures --
   The signature covers hashContext, a hash context that has completed its value. */
/* Signs into buffer (maxLength 65..0xFFFFFFE bytes), or with buffer NULL and maxLength 0 reports
   the length only; *length gets the size written (0 on failure). format: QUIL_FORMAT_AUTO or
   _QUILVANE (the library's own), _CMS, _SMIME or _PGP. extraData: QUIL_UNUSED, or for CMS a
   QUIL_CERTTYPE_CMS_ATTRIBUTES object or QUIL_USE_DEFAULT for the default signed attributes;
   CMS signs with a certificate's key. Statuses: NOTINITED when the hash is not complete or the
   key missing; NOTAVAIL; OVERFLOW when buffer is too small. */
int quilCreateSignatureEx(void *buffer, int maxLength, int *length, int format, int signKey, int hashContext, int extraData);
/* quilCreateSignatureEx in the library's own format, without extra data. */
int quilCreateSignature(void *buffer, int maxLength, int *length, int signKey, int hashContext);
/* Checks length (65..16383) bytes of signature, recognising the format, with checkKey (a
   public-key context or a certificate). For CMS, *extraData receives the signed attributes as a
   new object (-1 on failure), or pass NULL; other formats take NULL. Statuses: SIGNATURE when it
   does not match; BADDATA when the data is damaged or of an unknown format; WRONGKEY when it was
   made with another key. */
int quilCheckSignatureEx(const void *signature, int length, int checkKey, int hashContext, int *extraData);
/* quilCheckSignatureEx without the signed attributes. */
int quilCheckSignature(const void *signature, int length, int checkKey, int hashContext);
/* Tells what length (65..0xFFFFFFE) bytes of object hold: a wrapped key or a signature, with its
   algorithms, into *info (cleared first). Statuses: BADDATA when it is neither; NOTAVAIL. */
int quilQueryObject(const void *object, int length, QueryObjectInfo *info);

/* -- Certificates -- */
/* Signs the certificate object with signKey (a private-key context), which completes it.
   Statuses: PERMISSION when it is signed already; INCOMPLETE when a required field is missing;
   INVALID when its contents break their rules. */
int quilSignCert(int certificate, int signKey);
/* Checks the certificate's signature with checkKey, or with QUIL_UNUSED against its issuer as
   the library knows it (itself when self-signed). Statuses: SIGNATURE when it does not match;
   INVALID when it breaks the rules of its type (validity, key usage, constraints). */
int quilCheckCert(int certificate, int checkKey);
/* Imports an encoded certificate object of length (256..0xFFFFFFE) bytes, its type recognised;
   user must be QUIL_UNUSED (others give FAILED). *certificate is -1 on failure. Statuses:
   BADDATA when the data is damaged or of an unknown type; NOTAVAIL; INVALID. */
int quilImportCert(const void *data, int length, int user, int *certificate);
/* Exports the certificate in format (QUIL_CERTFORMAT_*, 1..6) into buffer (maxLength
   256..0xFFFFFFE bytes), or with buffer NULL reports the length only; *length is -1 on
   failure. Statuses: PARAM3 or PERMISSION when the object can't take that format; INCOMPLETE
   when it is not signed yet; OVERFLOW when buffer is too small. */
int quilExportCert(void *buffer, int maxLength, int *length, int format, int certificate);
/* Reads the extension with the dotted oid ("1.2.3.4", 7..64 characters) as DER into buffer
   (bufferLength 5..16383), or with buffer NULL reports its length only; *critical gets 1 or 0
   (-1 on failure), *length its size (0 on failure). Statuses: NOTFOUND when it is absent;
   OVERFLOW when buffer is too small. */
int quilGetCertExtension(int certificate, const char *oid, int *critical, void *buffer, int bufferLength, int *length);
/* Adds an extension the library does not define itself: oid as above, critical non-zero for a
   critical one (QUIL_UNUSED for CMS attributes), data one DER object of 5..1024 bytes.
   Statuses: PERMISSION when the object is signed or the oid is one the library handles; INITED
   when that extension is there already. */
int quilAddCertExtension(int certificate, const char *oid, int critical, const void *data, int length);
/* Removes an extension added with quilAddCertExtension. Statuses: NOTFOUND; PERMISSION when the
   object is signed. */
int quilDeleteCertExtension(int certificate, const char *oid);

/* -- Certificate store (a keyset opened as a CA store) -- */
/* Adds item, a PKI user object or a request, to the store. Statuses: DUPLICATE; PERMISSION. */
int quilCAAddItem(int keyset, int item);
/* Fetches an item of certType (1..6 or 13) by keyId of keyIdType (QUIL_KEYID_*), or with type 0
   and keyId NULL the next certificate of a query; *item is -1 on failure. Statuses: NOTFOUND. */
int quilCAGetItem(int keyset, int *item, int certType, int keyIdType, const char *keyId);
/* Deletes the item of certType (1, 4, 5, 6 or 13) named by keyId. Statuses: NOTFOUND. */
int quilCADeleteItem(int keyset, int certType, int keyIdType, const char *keyId);
/* Runs a CA action (QUIL_CERTACTION_ISSUE_CERT .. _CLEANUP, 16..20) on the store with the CA's
   key caKey and request (QUIL_UNUSED where the action needs none: a CRL, expiry, clean-up).
   certificate, where given, receives the issued object (-1 on failure). Statuses: NOTFOUND;
   PERMISSION; INVALID when the request breaks the CA's rules. */
int quilCACertManagement(int *certificate, int action, int keyset, int caKey, int request);

/* -- Keys in keysets and devices --
   keyIdType: QUIL_KEYID_NAME or QUIL_KEYID_URI, with keyId its text. A fetched key is a new
   handle (-1 on failure) the caller owns. */
/* Fetches a public key or certificate; with keyIdType 0 and keyId NULL, the next one of a query.
   Statuses: NOTFOUND. */
int quilGetPublicKey(int keyset, int *key, int keyIdType, const char *keyId);
/* Fetches a private key, unlocked with password (NULL when it has none). Statuses: NOTFOUND;
   WRONGKEY for a wrong password. */
int quilGetPrivateKey(int keyset, int *key, int keyIdType, const char *keyId, const char *password);
/* As quilGetPrivateKey for a secret (conventional) key. */
int quilGetKey(int keyset, int *key, int keyIdType, const char *keyId, const char *password);
/* Stores a certificate, a chain or a public key (a CRL as revocation information). Statuses:
   DUPLICATE; PERMISSION for a read-only keyset. */
int quilAddPublicKey(int keyset, int certificate);
/* Stores the private key of key, protected by password (required). Statuses: DUPLICATE;
   PERMISSION. */
int quilAddPrivateKey(int keyset, int key, const char *password);
/* Deletes the key named by keyId. Statuses: NOTFOUND; PERMISSION. */
int quilDeleteKey(int keyset, int keyIdType, const char *keyId);

/* -- Envelope and session data -- */
/* Pushes length (1..0xFFFFFFE) bytes of data into an envelope or session. *bytesCopied (NULL
   allowed) gets how many were taken, also on failure. Statuses: ENVELOPE_RESOURCE when a key,
   password or signature is needed first; OVERFLOW when the object is full (pop data first);
   BADDATA; COMPLETE after a flush. */
int quilPushData(int object, const void *data, int length, int *bytesCopied);
/* Pops up to length (1..0xFFFFFFE) bytes into buffer; *bytesCopied gets how many came, also on
   failure (0 when nothing is ready yet). Statuses: ENVELOPE_RESOURCE; SIGNATURE when an
   integrity check fails; BADDATA. */
int quilPopData(int object, void *buffer, int length, int *bytesCopied);
/* Ends the pushed data of an envelope, or sends what a session holds. Statuses:
   ENVELOPE_RESOURCE; INCOMPLETE; OVERFLOW. */
int quilFlushData(int object);

/* -- Capabilities and randomness -- */
/* Fills *info for algorithm (QUIL_ALGO_*, 0..304) as the system device offers it, or with info
   NULL only tells whether it is available. A bad info pointer gives PARAM3. Statuses:
   NOTAVAIL. */
int quilQueryCapability(int algorithm, QueryCapabilityInfo *info);
/* As quilQueryCapability for an open device; a bad info pointer gives PARAM4. */
int quilDeviceQueryCapability(int device, int algorithm, QueryCapabilityInfo *info);
/* Adds length (1..0xFFFFFFE) bytes of data to the entropy pool, or with data NULL and length
   QUIL_RANDOM_FASTPOLL or QUIL_RANDOM_SLOWPOLL polls the system for entropy. */
int quilAddRandom(const void *data, int length);


#ifdef __cplusplus
}
#endif

#endif /* QUILVANE_H */
