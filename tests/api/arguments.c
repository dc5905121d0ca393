/* The argument table of the exports built so far: one row per case, with the status expected
 * once the library runs, the status expected before quilInit (when it differs), and the value
 * the output pointer is left holding. Handle 5 names no object, so good arguments reach the
 * kernel, which refuses them; before start-up the same calls give QUIL_ERROR_NOTINITED. */
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "quilvane.h"
#include "tests/public_status.h"
#include "check.h"

/* Calls the library's exported functions with bad, borderline and good arguments, and checks for
   each row the returned status, that this status is a public one, and what the output variable
   holds. The table names functions and pointers by enum value; setUpMemory builds the memory
   behind the pointer names and callRow turns a row into the real call. main runs the table before
   quilInit, while the library runs and again after quilEnd. setUpMemory has to succeed before the
   first run, since the rows can't be called without its pointers. */
enum Fn {
  F_CREATE_CONTEXT, F_DEVICE_CREATE_CONTEXT, F_CREATE_CERT, F_DEVICE_OPEN, F_CREATE_ENVELOPE,
  F_KEYSET_OPEN, F_CREATE_SESSION, F_GET_ATTRIBUTE_STRING, F_GENERATE_KEY, F_ENCRYPT, F_DECRYPT,
  F_SIGN_CERT, F_CHECK_CERT, F_IMPORT_CERT, F_EXPORT_CERT, F_CA_ADD_ITEM, F_CA_GET_ITEM,
  F_CA_DELETE_ITEM, F_CA_CERT_MANAGEMENT, F_GET_PUBLIC_KEY, F_GET_PRIVATE_KEY, F_GET_KEY,
  F_ADD_PUBLIC_KEY, F_ADD_PRIVATE_KEY, F_DELETE_KEY, F_PUSH_DATA, F_POP_DATA, F_FLUSH_DATA,
  F_QUERY_CAPABILITY, F_DEVICE_QUERY_CAPABILITY, F_ADD_RANDOM
};

/* Pointer arguments. */
enum Ptr {
  /* P_NULL has to stay first. A row that lists fewer than three pointers has the rest set to 0,
     and 0 must mean a null pointer. P_COUNT has to stay last, because it sizes the pointers array. */
  P_NULL, P_OUT, P_LOW, P_RO, P_NONE, P_EDGE, P_BIG, P_BUF, P_HUGE,
  S_ID, S_PW, S_ONE, S_BLANK, S_1023, S_1024, S_UNTERM, S_PADDED, P_COUNT
};

#define UN QUIL_UNUSED
/* A positive number, so it can't be mistaken for one of the statuses that the rows expect, which
   are zero or error codes. */
#define SAME 1       /* before start-up as after */
#define NI QUIL_ERROR_NOTINITED
/* Differs from the -1 and 0 that rows expect the library to write, so an output that was never
   written can be told from one that was reset. */
#define UNTOUCHED 12345
/* Large enough to put many pages between the start and the end of a buffer. The rows that use it
   need a bad page in the middle to be noticed, which a look at the first and last byte alone would
   miss. */
#define MIB16 (16 * 1024 * 1024)
/* The number of accessible bytes from P_EDGE to the page that can't be touched. Rows use exactly
   this length to stay inside, and one byte more or twice as much to run over. */
#define EDGE_BYTES 16

/* Integers and pointers are kept in separate lists, each in the order of the function's own
   parameters. An export row with {256, 1, 5} and {P_BUF, P_OUT} therefore means buffer, maximum
   256, length pointer, format 1, certificate 5. Elements that a row leaves out are zero. */
struct Row {
  const char* label;
  enum Fn fn;
  int i[5];        /* integer arguments, in parameter order */
  enum Ptr p[3];   /* pointer arguments, in parameter order */
  /* A small negative number is the position of the refused parameter, counted from 1 in the
     exported function. A bad length in quilEncrypt(context, data, length) is -3, for example.
     Since handle 5 names nothing, a row whose other arguments are good ends with the position of
     that handle, or with QUIL_ERROR_FAILED for an import. */
  int after;       /* expected with the library running */
  /* SAME marks an argument that is refused whether or not the library runs. NI marks a row whose
     arguments pass those first checks, so that the state of the library decides the result. */
  int before;      /* expected before quilInit, or SAME */
  /* UNTOUCHED means the call failed before it wrote its output, or that the row passes some other
     pointer. A -1 shows that a handle or length was reset before a later argument was refused, and
     0 does the same for the byte counts of push and pop. */
  int out;         /* what the output pointer holds afterwards */
};

/* Where a row has several bad arguments, its status also fixes the order of the checks. A blank
   keyset name together with options 3 expects -5, so the options are judged before the name's
   content, while the same name with options 0 expects -4. A new row needs all three results:
   running, stopped and output. */
static const struct Row kRows[] = {
    /* Creation: out, user (QUIL_UNUSED or a device), sub-type. */
    {"context: no out", F_CREATE_CONTEXT, {UN, 8}, {P_NULL}, -1, SAME, UNTOUCHED},
    {"context: out at 0x1000", F_CREATE_CONTEXT, {UN, 8}, {P_LOW}, -1, SAME, UNTOUCHED},
    {"context: read-only out", F_CREATE_CONTEXT, {UN, 8}, {P_RO}, -1, SAME, UNTOUCHED},
    {"context: PROT_NONE out", F_CREATE_CONTEXT, {UN, 8}, {P_NONE}, -1, SAME, UNTOUCHED},
    {"context: user 0", F_CREATE_CONTEXT, {0, 8}, {P_OUT}, -2, SAME, -1},
    {"context: user 1", F_CREATE_CONTEXT, {1, 8}, {P_OUT}, -2, SAME, -1},
    {"context: user 1024", F_CREATE_CONTEXT, {1024, 8}, {P_OUT}, -2, SAME, -1},
    {"context: user -1", F_CREATE_CONTEXT, {-1, 8}, {P_OUT}, -2, SAME, -1},
    {"context: algorithm 0", F_CREATE_CONTEXT, {UN, 0}, {P_OUT}, -3, SAME, -1},
    {"context: algorithm 305", F_CREATE_CONTEXT, {UN, 305}, {P_OUT}, -3, SAME, -1},
    {"context: generic secret", F_CREATE_CONTEXT, {UN, 1000}, {P_OUT}, -3, SAME, -1},
    {"context: algorithm INT_MIN", F_CREATE_CONTEXT, {UN, INT_MIN}, {P_OUT}, -3, SAME, -1},
    {"context: through device 5", F_CREATE_CONTEXT, {5, 8}, {P_OUT}, -2, NI, -1},
    {"device context: unused device", F_DEVICE_CREATE_CONTEXT, {UN, 8}, {P_OUT}, -1, SAME,
     UNTOUCHED},
    {"device context: device 0", F_DEVICE_CREATE_CONTEXT, {0, 8}, {P_OUT}, -1, SAME, UNTOUCHED},
    {"device context: no out", F_DEVICE_CREATE_CONTEXT, {5, 8}, {P_NULL}, -2, SAME, UNTOUCHED},
    {"device context: algorithm 305", F_DEVICE_CREATE_CONTEXT, {5, 305}, {P_OUT}, -3, SAME, -1},
    {"device context: device 5", F_DEVICE_CREATE_CONTEXT, {5, 8}, {P_OUT}, -1, NI, -1},
    {"cert: no out", F_CREATE_CERT, {UN, 1}, {P_NULL}, -1, SAME, UNTOUCHED},
    {"cert: user 1024", F_CREATE_CERT, {1024, 1}, {P_OUT}, -2, SAME, -1},
    {"cert: type 0", F_CREATE_CERT, {UN, 0}, {P_OUT}, -3, SAME, -1},
    {"cert: type 14 (internal)", F_CREATE_CERT, {UN, 14}, {P_OUT}, -3, SAME, -1},
    {"cert: through device 5", F_CREATE_CERT, {5, 1}, {P_OUT}, -2, NI, -1},
    {"envelope: format 0", F_CREATE_ENVELOPE, {UN, 0}, {P_OUT}, -3, SAME, -1},
    {"envelope: format 6", F_CREATE_ENVELOPE, {UN, 6}, {P_OUT}, -3, SAME, -1},
    {"envelope: through device 5", F_CREATE_ENVELOPE, {5, 1}, {P_OUT}, -2, NI, -1},
    {"session: type 16", F_CREATE_SESSION, {UN, 16}, {P_OUT}, -3, SAME, -1},
    {"session: user QUIL_USE_DEFAULT", F_CREATE_SESSION, {QUIL_USE_DEFAULT, 1}, {P_OUT}, -2, SAME,
     -1},
    {"session: through device 5", F_CREATE_SESSION, {5, 1}, {P_OUT}, -2, NI, -1},
    /* quilDeviceOpen (out, user, type, name). */
    {"device: no out", F_DEVICE_OPEN, {UN, 2}, {P_NULL, S_ID}, -1, SAME, UNTOUCHED},
    {"device: user 0", F_DEVICE_OPEN, {0, 1}, {P_OUT, P_NULL}, -2, SAME, -1},
    {"device: type 0", F_DEVICE_OPEN, {UN, 0}, {P_OUT, P_NULL}, -3, SAME, -1},
    {"device: type 5", F_DEVICE_OPEN, {UN, 5}, {P_OUT, P_NULL}, -3, SAME, -1},
    {"device: PKCS #11 without a name", F_DEVICE_OPEN, {UN, 2}, {P_OUT, P_NULL}, -4, SAME, -1},
    {"device: one-character name", F_DEVICE_OPEN, {UN, 2}, {P_OUT, S_ONE}, -4, SAME, -1},
    {"device: blank name", F_DEVICE_OPEN, {UN, 3}, {P_OUT, S_BLANK}, -4, SAME, -1},
    {"device: 1024-character name", F_DEVICE_OPEN, {UN, 2}, {P_OUT, S_1024}, -4, SAME, -1},
    {"device: unterminated name", F_DEVICE_OPEN, {UN, 2}, {P_OUT, S_UNTERM}, -4, SAME, -1},
    {"device: PROT_NONE name", F_DEVICE_OPEN, {UN, 2}, {P_OUT, P_NONE}, -4, SAME, -1},
    {"device: type 4, bad name pointer", F_DEVICE_OPEN, {UN, 4}, {P_OUT, P_NONE}, -4, SAME, -1},
    {"device: type 1, name at 0x1000", F_DEVICE_OPEN, {UN, 1}, {P_OUT, P_LOW}, -4, SAME, -1},
    {"device: type 1, unterminated", F_DEVICE_OPEN, {UN, 1}, {P_OUT, S_UNTERM}, -4, SAME, -1},
    {"device: type 4, blank name", F_DEVICE_OPEN, {UN, 4}, {P_OUT, S_BLANK}, -4, SAME, -1},
    {"device: PKCS #11 through device 5", F_DEVICE_OPEN, {5, 2}, {P_OUT, S_PADDED}, -2, NI, -1},
    {"device: type 1 through device 5", F_DEVICE_OPEN, {5, 1}, {P_OUT, P_NULL}, -2, NI, -1},
    /* quilKeysetOpen (out, user, type, name, options). */
    {"keyset: type 0", F_KEYSET_OPEN, {UN, 0, 0}, {P_OUT, S_ID}, -3, SAME, -1},
    {"keyset: type 8", F_KEYSET_OPEN, {UN, 8, 0}, {P_OUT, S_ID}, -3, SAME, -1},
    {"keyset: blank name, options 3", F_KEYSET_OPEN, {UN, 1, 3}, {P_OUT, S_BLANK}, -5, SAME, -1},
    {"keyset: blank name", F_KEYSET_OPEN, {UN, 1, 0}, {P_OUT, S_BLANK}, -4, SAME, -1},
    {"keyset: 1024-character name", F_KEYSET_OPEN, {UN, 1, 0}, {P_OUT, S_1024}, -4, SAME, -1},
    {"keyset: one-character name", F_KEYSET_OPEN, {UN, 1, 0}, {P_OUT, S_ONE}, -4, SAME, -1},
    {"keyset: no name", F_KEYSET_OPEN, {UN, 1, 0}, {P_OUT, P_NULL}, -4, SAME, -1},
    {"keyset: unterminated name", F_KEYSET_OPEN, {UN, 1, 0}, {P_OUT, S_UNTERM}, -4, SAME, -1},
    {"keyset: options -1", F_KEYSET_OPEN, {UN, 1, -1}, {P_OUT, S_ID}, -5, SAME, -1},
    {"keyset: 1023-character name, device 5", F_KEYSET_OPEN, {5, 1, 0}, {P_OUT, S_1023}, -2, NI,
     -1},
    /* [01]'s export with the probe of the byte it writes. */
    {"attribute string: read-only buffer", F_GET_ATTRIBUTE_STRING, {UN, 101}, {P_RO, P_OUT}, -3,
     SAME, -1},
    {"attribute string: PROT_NONE buffer", F_GET_ATTRIBUTE_STRING, {UN, 101}, {P_NONE, P_OUT}, -3,
     SAME, -1},
    /* Context actions. */
    {"generate key: handle 0", F_GENERATE_KEY, {0}, {P_NULL}, -1, SAME, UNTOUCHED},
    {"generate key: handle 1", F_GENERATE_KEY, {1}, {P_NULL}, -1, SAME, UNTOUCHED},
    {"generate key: handle 1024", F_GENERATE_KEY, {1024}, {P_NULL}, -1, SAME, UNTOUCHED},
    {"generate key: QUIL_UNUSED", F_GENERATE_KEY, {UN}, {P_NULL}, -1, SAME, UNTOUCHED},
    {"generate key: handle 5", F_GENERATE_KEY, {5}, {P_NULL}, -1, NI, UNTOUCHED},
    {"encrypt: handle 1", F_ENCRYPT, {1, 16}, {P_BUF}, -1, SAME, UNTOUCHED},
    {"encrypt: length -1", F_ENCRYPT, {5, -1}, {P_BUF}, -3, SAME, UNTOUCHED},
    {"encrypt: length INT_MIN", F_ENCRYPT, {5, INT_MIN}, {P_BUF}, -3, SAME, UNTOUCHED},
    {"encrypt: length 0x7FEFFFFF", F_ENCRYPT, {5, 0x7FEFFFFF}, {P_BUF}, -3, SAME, UNTOUCHED},
    {"encrypt: length 0x7FEFFFFE, short buffer", F_ENCRYPT, {5, 0x7FEFFFFE}, {P_BUF}, -2, SAME,
     UNTOUCHED},
    {"encrypt: no data", F_ENCRYPT, {5, 16}, {P_NULL}, -2, SAME, UNTOUCHED},
    {"encrypt: data at 0x1000", F_ENCRYPT, {5, 16}, {P_LOW}, -2, SAME, UNTOUCHED},
    {"encrypt: PROT_NONE data", F_ENCRYPT, {5, 16}, {P_NONE}, -2, SAME, UNTOUCHED},
    {"encrypt: data runs into PROT_NONE", F_ENCRYPT, {5, EDGE_BYTES * 2}, {P_EDGE}, -2, SAME,
     UNTOUCHED},
    {"encrypt: 16 MiB with a PROT_NONE page", F_ENCRYPT, {5, MIB16}, {P_BIG}, -2, SAME,
     UNTOUCHED},
    {"encrypt: zero length, no data", F_ENCRYPT, {5, 0}, {P_NULL}, -1, NI, UNTOUCHED},
    {"encrypt: read-only data", F_ENCRYPT, {5, 16}, {P_RO}, -1, NI, UNTOUCHED},
    {"encrypt: data up to PROT_NONE", F_ENCRYPT, {5, EDGE_BYTES}, {P_EDGE}, -1, NI, UNTOUCHED},
    {"decrypt: zero length", F_DECRYPT, {5, 0}, {P_BUF}, -2, SAME, UNTOUCHED},
    {"decrypt: read-only data", F_DECRYPT, {5, 16}, {P_RO}, -2, SAME, UNTOUCHED},
    {"decrypt: no data", F_DECRYPT, {5, 16}, {P_NULL}, -2, SAME, UNTOUCHED},
    {"decrypt: length -1", F_DECRYPT, {5, -1}, {P_BUF}, -3, SAME, UNTOUCHED},
    {"decrypt: handle 5", F_DECRYPT, {5, 16}, {P_BUF}, -1, NI, UNTOUCHED},
    /* Certificates. */
    {"sign cert: handle 1", F_SIGN_CERT, {1, 5}, {P_NULL}, -1, SAME, UNTOUCHED},
    {"sign cert: key QUIL_UNUSED", F_SIGN_CERT, {5, UN}, {P_NULL}, -2, SAME, UNTOUCHED},
    {"sign cert: handle 5", F_SIGN_CERT, {5, 6}, {P_NULL}, -1, NI, UNTOUCHED},
    {"check cert: key 0", F_CHECK_CERT, {5, 0}, {P_NULL}, -2, SAME, UNTOUCHED},
    {"check cert: no key", F_CHECK_CERT, {5, UN}, {P_NULL}, -1, NI, UNTOUCHED},
    {"import: 255 bytes, no data", F_IMPORT_CERT, {255, UN}, {P_NULL, P_OUT}, -2, SAME,
     UNTOUCHED},
    {"import: 0xFFFFFFF bytes", F_IMPORT_CERT, {0xFFFFFFF, UN}, {P_BUF, P_OUT}, -2, SAME,
     UNTOUCHED},
    {"import: no data", F_IMPORT_CERT, {256, UN}, {P_NULL, P_OUT}, -1, SAME, UNTOUCHED},
    {"import: data at 0x1000", F_IMPORT_CERT, {256, UN}, {P_LOW, P_OUT}, -1, SAME, UNTOUCHED},
    {"import: data runs into PROT_NONE", F_IMPORT_CERT, {256, UN}, {P_EDGE, P_OUT}, -1, SAME,
     UNTOUCHED},
    {"import: user 1", F_IMPORT_CERT, {256, 1}, {P_BUF, P_OUT}, -3, SAME, UNTOUCHED},
    {"import: no out", F_IMPORT_CERT, {256, UN}, {P_BUF, P_NULL}, -4, SAME, UNTOUCHED},
    {"import: user 5", F_IMPORT_CERT, {256, 5}, {P_BUF, P_OUT}, QUIL_ERROR_FAILED, NI, -1},
    {"import: read-only data", F_IMPORT_CERT, {256, 5}, {P_RO, P_OUT}, QUIL_ERROR_FAILED, NI, -1},
    {"export: maximum 255", F_EXPORT_CERT, {255, 1, 5}, {P_BUF, P_OUT}, -2, SAME, UNTOUCHED},
    {"export: maximum 0xFFFFFFF", F_EXPORT_CERT, {0xFFFFFFF, 1, 5}, {P_BUF, P_OUT}, -2, SAME,
     UNTOUCHED},
    {"export: read-only buffer", F_EXPORT_CERT, {256, 1, 5}, {P_RO, P_OUT}, -1, SAME, UNTOUCHED},
    {"export: buffer runs into PROT_NONE", F_EXPORT_CERT, {256, 1, 5}, {P_EDGE, P_OUT}, -1, SAME,
     UNTOUCHED},
    {"export: no out length", F_EXPORT_CERT, {256, 1, 5}, {P_BUF, P_NULL}, -3, SAME, UNTOUCHED},
    {"export: format 0", F_EXPORT_CERT, {0, 0, 5}, {P_NULL, P_OUT}, -4, SAME, -1},
    {"export: format 7", F_EXPORT_CERT, {0, 7, 5}, {P_NULL, P_OUT}, -4, SAME, -1},
    {"export: certificate 1", F_EXPORT_CERT, {0, 1, 1}, {P_NULL, P_OUT}, -5, SAME, -1},
    {"export: length query, handle 5", F_EXPORT_CERT, {0, 1, 5}, {P_NULL, P_OUT}, -5, NI, -1},
    {"export: buffer, handle 5", F_EXPORT_CERT, {1024, 1, 5}, {P_BUF, P_OUT}, -5, NI, -1},
    /* CA store. */
    {"CA add: keyset 1", F_CA_ADD_ITEM, {1, 6}, {P_NULL}, -1, SAME, UNTOUCHED},
    {"CA add: item QUIL_UNUSED", F_CA_ADD_ITEM, {5, UN}, {P_NULL}, -2, SAME, UNTOUCHED},
    {"CA add: keyset 5", F_CA_ADD_ITEM, {5, 6}, {P_NULL}, -1, NI, UNTOUCHED},
    {"CA get: keyset 0", F_CA_GET_ITEM, {0, 1, 1}, {P_OUT, S_ID}, -1, SAME, UNTOUCHED},
    {"CA get: no out", F_CA_GET_ITEM, {5, 1, 1}, {P_NULL, S_ID}, -2, SAME, UNTOUCHED},
    {"CA get: type 7", F_CA_GET_ITEM, {5, 7, 1}, {P_OUT, S_ID}, -3, SAME, -1},
    {"CA get: type 14", F_CA_GET_ITEM, {5, 14, 1}, {P_OUT, S_ID}, -3, SAME, -1},
    {"CA get: key-ID type 3", F_CA_GET_ITEM, {5, 1, 3}, {P_OUT, S_ID}, -4, SAME, -1},
    {"CA get: key-ID type 0 with an ID", F_CA_GET_ITEM, {5, 1, 0}, {P_OUT, S_ID}, -5, SAME, -1},
    {"CA get: no ID for a request", F_CA_GET_ITEM, {5, 4, 0}, {P_OUT, P_NULL}, -3, SAME, -1},
    {"CA get: blank ID", F_CA_GET_ITEM, {5, 1, 1}, {P_OUT, S_BLANK}, -5, SAME, -1},
    {"CA get: PROT_NONE ID", F_CA_GET_ITEM, {5, 1, 1}, {P_OUT, P_NONE}, -5, SAME, -1},
    {"CA get: keyset 5", F_CA_GET_ITEM, {5, 13, 2}, {P_OUT, S_ID}, -1, NI, -1},
    {"CA get: next certificate, keyset 5", F_CA_GET_ITEM, {5, 1, 0}, {P_OUT, P_NULL}, -1, NI, -1},
    {"CA delete: type 2", F_CA_DELETE_ITEM, {5, 2, 1}, {S_ID}, -2, SAME, UNTOUCHED},
    {"CA delete: key-ID type 0", F_CA_DELETE_ITEM, {5, 1, 0}, {S_ID}, -3, SAME, UNTOUCHED},
    {"CA delete: no ID", F_CA_DELETE_ITEM, {5, 1, 1}, {P_NULL}, -4, SAME, UNTOUCHED},
    {"CA delete: blank ID", F_CA_DELETE_ITEM, {5, 6, 1}, {S_BLANK}, -4, SAME, UNTOUCHED},
    {"CA delete: keyset 5", F_CA_DELETE_ITEM, {5, 13, 1}, {S_ID}, -1, NI, UNTOUCHED},
    {"CA action: out at 0x1000", F_CA_CERT_MANAGEMENT, {17, 5, 6, UN}, {P_LOW}, -1, SAME,
     UNTOUCHED},
    {"CA action: 15", F_CA_CERT_MANAGEMENT, {15, 5, 6, 7}, {P_OUT}, -2, SAME, -1},
    {"CA action: 21", F_CA_CERT_MANAGEMENT, {21, 5, 6, 7}, {P_OUT}, -2, SAME, -1},
    {"CA action: keyset 1", F_CA_CERT_MANAGEMENT, {16, 1, 6, 7}, {P_OUT}, -3, SAME, -1},
    {"CA action: issue without CA key", F_CA_CERT_MANAGEMENT, {16, 5, UN, 7}, {P_OUT}, -4, SAME,
     -1},
    {"CA action: issue without request", F_CA_CERT_MANAGEMENT, {16, 5, 6, UN}, {P_OUT}, -5, SAME,
     -1},
    {"CA action: request 0", F_CA_CERT_MANAGEMENT, {16, 5, 6, 0}, {P_OUT}, -5, SAME, -1},
    {"CA action: CRL without request", F_CA_CERT_MANAGEMENT, {17, 5, 6, UN}, {P_OUT}, -3, NI, -1},
    {"CA action: clean-up", F_CA_CERT_MANAGEMENT, {20, 5, UN, UN}, {P_OUT}, -3, NI, -1},
    {"CA action: no out", F_CA_CERT_MANAGEMENT, {16, 5, 6, 7}, {P_NULL}, -3, NI, UNTOUCHED},
    /* Keys. */
    {"public key: keyset 1", F_GET_PUBLIC_KEY, {1, 1}, {P_OUT, S_ID}, -1, SAME, UNTOUCHED},
    {"public key: no out", F_GET_PUBLIC_KEY, {5, 1}, {P_NULL, S_ID}, -2, SAME, UNTOUCHED},
    {"public key: key-ID type 3", F_GET_PUBLIC_KEY, {5, 3}, {P_OUT, S_ID}, -3, SAME, -1},
    {"public key: type 0 with an ID", F_GET_PUBLIC_KEY, {5, 0}, {P_OUT, S_ID}, -4, SAME, -1},
    {"public key: no ID", F_GET_PUBLIC_KEY, {5, 1}, {P_OUT, P_NULL}, -4, SAME, -1},
    {"public key: blank ID", F_GET_PUBLIC_KEY, {5, 1}, {P_OUT, S_BLANK}, -4, SAME, -1},
    {"public key: unterminated ID", F_GET_PUBLIC_KEY, {5, 2}, {P_OUT, S_UNTERM}, -4, SAME, -1},
    {"public key: keyset 5", F_GET_PUBLIC_KEY, {5, 1}, {P_OUT, S_PADDED}, -1, NI, -1},
    {"public key: next, keyset 5", F_GET_PUBLIC_KEY, {5, 0}, {P_OUT, P_NULL}, -1, NI, -1},
    {"private key: key-ID type 0", F_GET_PRIVATE_KEY, {5, 0}, {P_OUT, S_ID, S_PW}, -3, SAME, -1},
    {"private key: no ID", F_GET_PRIVATE_KEY, {5, 1}, {P_OUT, P_NULL, S_PW}, -4, SAME, -1},
    {"private key: short password", F_GET_PRIVATE_KEY, {5, 1}, {P_OUT, S_ID, S_ONE}, -5, SAME, -1},
    {"private key: blank ID, short password", F_GET_PRIVATE_KEY, {5, 1},
     {P_OUT, S_BLANK, S_ONE}, -5, SAME, -1},
    {"private key: blank ID", F_GET_PRIVATE_KEY, {5, 1}, {P_OUT, S_BLANK, S_PW}, -4, SAME, -1},
    {"private key: blank password", F_GET_PRIVATE_KEY, {5, 1}, {P_OUT, S_ID, S_BLANK}, -5, SAME,
     -1},
    {"private key: 1024-character password", F_GET_PRIVATE_KEY, {5, 1}, {P_OUT, S_ID, S_1024}, -5,
     SAME, -1},
    {"private key: no password, keyset 5", F_GET_PRIVATE_KEY, {5, 1}, {P_OUT, S_ID, P_NULL}, -1,
     NI, -1},
    {"private key: keyset 5", F_GET_PRIVATE_KEY, {5, 2}, {P_OUT, S_ID, S_PW}, -1, NI, -1},
    {"secret key: key-ID type 3", F_GET_KEY, {5, 3}, {P_OUT, S_ID, S_PW}, -3, SAME, -1},
    {"secret key: keyset 5", F_GET_KEY, {5, 1}, {P_OUT, S_ID, S_PW}, -1, NI, -1},
    {"add public: certificate 1", F_ADD_PUBLIC_KEY, {5, 1}, {P_NULL}, -2, SAME, UNTOUCHED},
    {"add public: keyset 5", F_ADD_PUBLIC_KEY, {5, 6}, {P_NULL}, -1, NI, UNTOUCHED},
    {"add private: no password", F_ADD_PRIVATE_KEY, {5, 6}, {P_NULL}, -3, SAME, UNTOUCHED},
    {"add private: short password", F_ADD_PRIVATE_KEY, {5, 6}, {S_ONE}, -3, SAME, UNTOUCHED},
    {"add private: blank password", F_ADD_PRIVATE_KEY, {5, 6}, {S_BLANK}, -3, SAME, UNTOUCHED},
    {"add private: PROT_NONE password", F_ADD_PRIVATE_KEY, {5, 6}, {P_NONE}, -3, SAME, UNTOUCHED},
    {"add private: key QUIL_UNUSED", F_ADD_PRIVATE_KEY, {5, UN}, {S_PW}, -2, SAME, UNTOUCHED},
    {"add private: keyset 5", F_ADD_PRIVATE_KEY, {5, 6}, {S_PW}, -1, NI, UNTOUCHED},
    {"delete key: key-ID type 0", F_DELETE_KEY, {5, 0}, {S_ID}, -2, SAME, UNTOUCHED},
    {"delete key: key-ID type 3", F_DELETE_KEY, {5, 3}, {S_ID}, -2, SAME, UNTOUCHED},
    {"delete key: 1024-character ID", F_DELETE_KEY, {5, 1}, {S_1024}, -3, SAME, UNTOUCHED},
    {"delete key: keyset 5", F_DELETE_KEY, {5, 1}, {S_1023}, -1, NI, UNTOUCHED},
    /* Data. */
    {"push: handle 1", F_PUSH_DATA, {1, 10}, {P_BUF, P_OUT}, -1, SAME, UNTOUCHED},
    {"push: no data", F_PUSH_DATA, {5, 10}, {P_NULL, P_OUT}, -2, SAME, UNTOUCHED},
    {"push: length 0", F_PUSH_DATA, {5, 0}, {P_BUF, P_OUT}, -2, SAME, UNTOUCHED},
    {"push: length -1", F_PUSH_DATA, {5, -1}, {P_BUF, P_OUT}, -2, SAME, UNTOUCHED},
    {"push: data runs into PROT_NONE", F_PUSH_DATA, {5, EDGE_BYTES + 1}, {P_EDGE, P_OUT}, -2,
     SAME, UNTOUCHED},
    {"push: 16 MiB with a PROT_NONE page", F_PUSH_DATA, {5, MIB16}, {P_BIG, P_OUT}, -2, SAME,
     UNTOUCHED},
    {"push: 0xFFFFFFF readable bytes", F_PUSH_DATA, {5, 0xFFFFFFF}, {P_HUGE, P_OUT}, -3, SAME,
     UNTOUCHED},
    {"push: count at 0x1000", F_PUSH_DATA, {5, 10}, {P_BUF, P_LOW}, -4, SAME, UNTOUCHED},
    {"push: read-only count", F_PUSH_DATA, {5, 10}, {P_BUF, P_RO}, -4, SAME, UNTOUCHED},
    {"push: handle 5", F_PUSH_DATA, {5, 10}, {P_RO, P_OUT}, -1, NI, 0},
    {"push: 0xFFFFFFE bytes, handle 5", F_PUSH_DATA, {5, 0xFFFFFFE}, {P_HUGE, P_OUT}, -1, NI, 0},
    {"push: no count, handle 5", F_PUSH_DATA, {5, 10}, {P_BUF, P_NULL}, -1, NI, UNTOUCHED},
    {"pop: read-only buffer", F_POP_DATA, {5, 16}, {P_RO, P_OUT}, -2, SAME, UNTOUCHED},
    {"pop: length 0", F_POP_DATA, {5, 0}, {P_BUF, P_OUT}, -2, SAME, UNTOUCHED},
    {"pop: buffer runs into PROT_NONE", F_POP_DATA, {5, EDGE_BYTES + 1}, {P_EDGE, P_OUT}, -2, SAME,
     UNTOUCHED},
    {"pop: no count", F_POP_DATA, {5, 16}, {P_BUF, P_NULL}, -4, SAME, UNTOUCHED},
    {"pop: handle 5", F_POP_DATA, {5, 16}, {P_BUF, P_OUT}, -1, NI, 0},
    {"flush: handle 1024", F_FLUSH_DATA, {1024}, {P_NULL}, -1, SAME, UNTOUCHED},
    {"flush: handle 5", F_FLUSH_DATA, {5}, {P_NULL}, -1, NI, UNTOUCHED},
    /* Capabilities and randomness. */
    {"capability: algorithm -1", F_QUERY_CAPABILITY, {-1}, {P_NULL}, -1, SAME, UNTOUCHED},
    {"capability: algorithm 305", F_QUERY_CAPABILITY, {305}, {P_NULL}, -1, SAME, UNTOUCHED},
    {"capability: read-only record", F_QUERY_CAPABILITY, {8}, {P_RO}, -3, SAME, UNTOUCHED},
    {"capability: record at 0x1000", F_QUERY_CAPABILITY, {8}, {P_LOW}, -3, SAME, UNTOUCHED},
    {"capability: record runs into PROT_NONE", F_QUERY_CAPABILITY, {8}, {P_EDGE}, -3, SAME,
     UNTOUCHED},
    {"capability: AES available", F_QUERY_CAPABILITY, {8}, {P_NULL}, 0, NI, UNTOUCHED},
    {"device capability: device 1", F_DEVICE_QUERY_CAPABILITY, {1, 8}, {P_NULL}, -1, SAME,
     UNTOUCHED},
    {"device capability: algorithm 305", F_DEVICE_QUERY_CAPABILITY, {5, 305}, {P_NULL}, -2, SAME,
     UNTOUCHED},
    {"device capability: PROT_NONE record", F_DEVICE_QUERY_CAPABILITY, {5, 8}, {P_NONE}, -4, SAME,
     UNTOUCHED},
    {"device capability: device 5", F_DEVICE_QUERY_CAPABILITY, {5, 8}, {P_BUF}, -1, NI,
     UNTOUCHED},
    {"random: poll -302", F_ADD_RANDOM, {-302}, {P_NULL}, -1, SAME, UNTOUCHED},
    {"random: no data, length 16", F_ADD_RANDOM, {16}, {P_NULL}, -1, SAME, UNTOUCHED},
    {"random: length 0", F_ADD_RANDOM, {0}, {P_BUF}, -2, SAME, UNTOUCHED},
    {"random: length 0xFFFFFFF", F_ADD_RANDOM, {0xFFFFFFF}, {P_BUF}, -2, SAME, UNTOUCHED},
    {"random: data at 0x1000", F_ADD_RANDOM, {16}, {P_LOW}, -1, SAME, UNTOUCHED},
    {"random: data runs into PROT_NONE", F_ADD_RANDOM, {EDGE_BYTES + 1}, {P_EDGE}, -1, SAME,
     UNTOUCHED},
};

/* Filled at run time, since the mapped addresses aren't known when the table is compiled. The
   index is an enum Ptr value. */
static void* pointers[P_COUNT];
/* The only variable behind P_OUT, shared by all rows and by every kind of output: handles, lengths
   and byte counts. */
static int outSlot;

/* Returns 1 when all the pointers are ready and 0 when a mapping or a protection change fails. The
   mappings are left in place until the process ends, because the table is run three times over
   them. */
static int setUpMemory(void) {
  /* Protection works on whole pages, so the boundaries below are built from the system's real page
     size and not from a fixed 4096. */
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  /* Static, because its address is used after this function has returned. At 65536 bytes it covers
     the ordinary rows, yet it is far shorter than the 0x7FEFFFFE bytes that one encrypt row
     claims. */
  static char buffer[65536];
  /* Each array has one byte more than its text. Static storage starts as zeros and the fills below
     leave that last byte alone, so it ends the string. */
  static char text1023[1024], text1024[1025];
  unsigned char *ro, *none, *edge, *big, *huge;
  /* Can be read but not written. It tells input from output: encrypt and push accept it as data,
     while decrypt, which works in place, and pop must refuse it. */
  ro = mmap(NULL, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  /* Mapped, but closed to reading and writing alike, so the address is neither null nor free and
     still can't be used. */
  none = mmap(NULL, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  /* Two neighbouring pages in one mapping, so the page after the first is certain to be ours to
     close. */
  edge = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  big = mmap(NULL, MIB16, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  /* 0x10000000 bytes is one more than 0xFFFFFFF, so both large push rows lie inside readable
     memory and the first can fail only for its length. MAP_NORESERVE asks for no swap space to be
     set aside for the 256 MiB, and the test itself never writes there. */
  huge = mmap(NULL, 0x10000000, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  /* mmap reports failure with MAP_FAILED, not with a null pointer, so a test against NULL would
     let a failure through. */
  if (ro == MAP_FAILED || none == MAP_FAILED || edge == MAP_FAILED || big == MAP_FAILED ||
      huge == MAP_FAILED) {
    return 0;
  }
  /* The first page of edge is text without an end; the second can't be touched. */
  memset(edge, 'u', page);
  if (mprotect(edge + page, page, PROT_NONE) != 0) return 0;
  /* Closes one page 8 MiB into the block and leaves both ends accessible. The offset is a multiple
     of the usual page sizes, as mprotect requires. */
  if (mprotect(big + MIB16 / 2, page, PROT_NONE) != 0) return 0;
  /* 1023 characters is the longest text the rows expect to pass, and 1024 the shortest they expect
     to be refused for being too long. Using both pins the limit from either side. */
  memset(text1023, 'k', 1023);
  memset(text1024, 'k', 1024);
  pointers[P_NULL] = NULL;
  pointers[P_OUT] = &outSlot;
  /* Not null, but an address where this program maps nothing. It gets past a simple null test, so
     the rows that use it need the library to find out whether the memory can be reached. */
  pointers[P_LOW] = (void*)(uintptr_t)0x1000;
  pointers[P_RO] = ro;
  pointers[P_NONE] = none;
  /* With 4096-byte pages this is offset 4080: 16 bytes up to 4095 are accessible and the 17th is
     on the closed page. The certificate rows claim 256 bytes from here and so run over as well. */
  pointers[P_EDGE] = edge + page - EDGE_BYTES;
  pointers[P_BIG] = big;
  pointers[P_BUF] = buffer;
  pointers[P_HUGE] = huge;
  /* An ordinary name that passes as a label or key ID, so that a row using it fails for another
     reason. */
  pointers[S_ID] = "keyname";
  pointers[S_PW] = "secret";
  /* Too short for a name or a password, though it is a proper, terminated string. */
  pointers[S_ONE] = "a";
  /* Four blanks, so the length alone is no ground for refusal; the rows expect a name, ID or
     password with nothing but blanks in it to be turned down. */
  pointers[S_BLANK] = "    ";
  pointers[S_1023] = text1023;
  pointers[S_1024] = text1024;
  /* One hundred characters and then the closed page, with no terminator between. A search for the
     end meets memory it can't read long before it reaches the 1023-character limit. */
  pointers[S_UNTERM] = edge + page - 100;
  /* Blanks around a real name, and a tab at the end. The rows expect it to be accepted, since they
     get as far as the device or keyset handle. */
  pointers[S_PADDED] = "  token label \t";
  return 1;
}

/* Makes the one call that a row describes and returns its status unchanged. Nothing is checked
   here, so a row with the wrong number of arguments simply sends zeros and null pointers. */
static int callRow(const struct Row* r) {
  /* All three are looked up for every row, which works because missing entries are 0 and so select
     P_NULL. */
  void* p0 = pointers[r->p[0]];
  void* p1 = pointers[r->p[1]];
  void* p2 = pointers[r->p[2]];
  const int* i = r->i;
  /* There is no default label, so a compiler that checks switches over enums can point out a
     function that was added to enum Fn but not here. */
  switch (r->fn) {
    case F_CREATE_CONTEXT: return quilCreateContext(p0, i[0], i[1]);
    /* The device comes before the output pointer here, unlike in quilCreateContext. That is why a
       missing output is -2 in the device rows and -1 in the context rows. */
    case F_DEVICE_CREATE_CONTEXT: return quilDeviceCreateContext(i[0], p0, i[1]);
    case F_CREATE_CERT: return quilCreateCert(p0, i[0], i[1]);
    case F_DEVICE_OPEN: return quilDeviceOpen(p0, i[0], i[1], p1);
    case F_CREATE_ENVELOPE: return quilCreateEnvelope(p0, i[0], i[1]);
    /* The options are the third integer but the fifth parameter, so bad options are reported as
       -5. */
    case F_KEYSET_OPEN: return quilKeysetOpen(p0, i[0], i[1], p1, i[2]);
    case F_CREATE_SESSION: return quilCreateSession(p0, i[0], i[1]);
    /* Called with a null-free pair in the rows: the buffer is the third parameter, which is why an
       unwritable one is -3, and the length pointer is the fourth. */
    case F_GET_ATTRIBUTE_STRING: return quilGetAttributeString(i[0], i[1], p0, p1);
    case F_GENERATE_KEY: return quilGenerateKey(i[0]);
    case F_ENCRYPT: return quilEncrypt(i[0], p0, i[1]);
    case F_DECRYPT: return quilDecrypt(i[0], p0, i[1]);
    case F_SIGN_CERT: return quilSignCert(i[0], i[1]);
    case F_CHECK_CERT: return quilCheckCert(i[0], i[1]);
    case F_IMPORT_CERT: return quilImportCert(p0, i[0], i[1], p1);
    /* The length pointer stands between the maximum and the format. Format errors are therefore -4
       and certificate errors -5, although these are the second and third integers. */
    case F_EXPORT_CERT: return quilExportCert(p0, i[0], p1, i[1], i[2]);
    case F_CA_ADD_ITEM: return quilCAAddItem(i[0], i[1]);
    case F_CA_GET_ITEM: return quilCAGetItem(i[0], p0, i[1], i[2], p1);
    case F_CA_DELETE_ITEM: return quilCADeleteItem(i[0], i[1], i[2], p0);
    /* The action comes second and the keyset third, so an unknown keyset is -3 and not -1 as in
       the other CA store calls. */
    case F_CA_CERT_MANAGEMENT: return quilCACertManagement(p0, i[0], i[1], i[2], i[3]);
    case F_GET_PUBLIC_KEY: return quilGetPublicKey(i[0], p0, i[1], p1);
    case F_GET_PRIVATE_KEY: return quilGetPrivateKey(i[0], p0, i[1], p1, p2);
    case F_GET_KEY: return quilGetKey(i[0], p0, i[1], p1, p2);
    case F_ADD_PUBLIC_KEY: return quilAddPublicKey(i[0], i[1]);
    case F_ADD_PRIVATE_KEY: return quilAddPrivateKey(i[0], i[1], p0);
    case F_DELETE_KEY: return quilDeleteKey(i[0], i[1], p0);
    case F_PUSH_DATA: return quilPushData(i[0], p0, i[1], p1);
    case F_POP_DATA: return quilPopData(i[0], p0, i[1], p1);
    case F_FLUSH_DATA: return quilFlushData(i[0]);
    case F_QUERY_CAPABILITY: return quilQueryCapability(i[0], p0);
    case F_DEVICE_QUERY_CAPABILITY: return quilDeviceQueryCapability(i[0], i[1], p0);
    /* The data pointer is the first parameter. With a null pointer the integer can't be a usable
       length, and the rows expect the refusal to name the pointer, -1. */
    case F_ADD_RANDOM: return quilAddRandom(p0, i[0]);
  }
  /* Reached only for a function value without a case. No row expects 999, so the status check
     fails and prints the row's label. */
  return 999;
}

/* The flag only says which state to expect; the caller must already have brought the library into
   it. A mismatch is recorded and the loop goes on to the next row. */
static void runTable(int started) {
  size_t n;
  for (n = 0; n < sizeof(kRows) / sizeof(kRows[0]); n++) {
    const struct Row* r = &kRows[n];
    /* The condition groups as (started || before is SAME). A row with -1 and NI expects -1 while
       running and QUIL_ERROR_NOTINITED while stopped; a row with -1 and SAME expects -1 both
       times. */
    const int expected = started || r->before == SAME ? r->after : r->before;
    int status;
    /* Set again for every row. Otherwise a -1 left by the previous call would look like a value
       that this call had written. */
    outSlot = UNTOUCHED;
    status = callRow(r);
    CHECK(status == expected, "%s (%s): %d, expected %d", r->label,
          started ? "running" : "stopped", status, expected);
    /* Tested apart from the expected value, so the message names a status that shouldn't reach
       callers even when the row's own number is also wrong. */
    CHECK(isPublicStatus(status), "%s: %d is no public status", r->label, status);
    /* Also run for rows that don't pass P_OUT. Their slot must still hold 12345, since nothing in
       the call was told its address. */
    CHECK(outSlot == r->out, "%s (%s): output holds %d, expected %d", r->label,
          started ? "running" : "stopped", outSlot, r->out);
  }
}

int main(void) {
  /* Without the mappings the pointer array is incomplete and the rows would test something else,
     so the failure is recorded and the table is skipped. */
  if (!setUpMemory()) {
    CHECK(0, "the test's memory could not be set up");
    return report();
  }
  /* Has to come before quilInit: this pass shows that argument checks work, and that good
     arguments are turned away, in a library that was never started. */
  runTable(0);
  EXPECT_STATUS(quilInit(), STATUS_OK);
  /* Here handle 5 must still name no object, so nothing may be created between quilInit and this
     call. */
  runTable(1);
  /* The table left nothing alive. */
  EXPECT_STATUS(quilEnd(), STATUS_OK);
  /* After shutdown the rows must give the same results as before the first start, which would fail
     if quilEnd left the library looking as though it still ran. */
  runTable(0);
  return report();
}
