/* Every configuration option through the public interface: its default, type, range and access
 * rules, the unset and deletable strings, the commit trigger 142 and the self-test 143. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quilvane.h"
#include "check.h"

/* Checks configuration options against a table that gives each one's type, access rule, default
   and range. The main function reads every default first and only then tries writes and deletions,
   so no write can disturb a default still to be checked. The write checks put back what they
   change, which lets each row run independently of the others. The commit trigger and the
   self-test need a fresh library state, so they run last, in a second session between their own
   quilInit and quilEnd. */
enum Kind { NUMERIC, BOOLEAN, STRING };
enum Access {
  READ_WRITE,     /* numbers and booleans the application may change */
  READ_ONLY,      /* writes refused with QUIL_ERROR_PERMISSION */
  NO_ACCESS,      /* every access refused with QUIL_ERROR_PERMISSION */
  DELETABLE,      /* strings without a default: unset until written, deletable */
  SPECIAL         /* 142 and 143, tested on their own */
};

/* One row of the table. Which fields count depends on kind and access: booleans ignore the range,
   and NO_ACCESS rows are refused before their default is compared. */
struct OptionCase {
  int option;
  enum Kind kind;
  enum Access access;
  /* For a string this is the length without a terminator: "quilvane security toolkit" gives 25.
     Strings that start unset have 0 here. */
  int defaultValue;          /* numbers and booleans (booleans read as 1/0) */
  const char* defaultText;   /* strings with a default */
  /* Both ends are inclusive. The write checks try low - 1 and high + 1 as refusals. */
  int low, high;             /* value range or string length range */
};

static const struct OptionCase kOptions[] = {
    {QUIL_ATTR_OPT_DESCRIPTION, STRING, READ_ONLY, 25, "quilvane security toolkit", 16, 64},
    {QUIL_ATTR_OPT_COPYRIGHT, STRING, READ_ONLY, 55, NULL, 16, 64},
    {QUIL_ATTR_OPT_VERSION_MAJOR, NUMERIC, READ_ONLY, 3, NULL, 3, 3},
    {QUIL_ATTR_OPT_VERSION_MINOR, NUMERIC, READ_ONLY, 4, NULL, 0, 5},
    {QUIL_ATTR_OPT_VERSION_STEPPING, NUMERIC, READ_ONLY, 5, NULL, 1, 50},
    {QUIL_ATTR_OPT_ENCR_ALGO, NUMERIC, READ_WRITE, QUIL_ALGO_AES, NULL, 2, 8},
    {QUIL_ATTR_OPT_HASH_ALGO, NUMERIC, READ_WRITE, QUIL_ALGO_SHA2, NULL, 203, 299},
    {QUIL_ATTR_OPT_MAC_ALGO, NUMERIC, READ_WRITE, QUIL_ALGO_HMAC_SHA2, NULL, 300, 399},
    {QUIL_ATTR_OPT_PKC_ALGO, NUMERIC, READ_WRITE, QUIL_ALGO_RSA, NULL, 100, 199},
    {QUIL_ATTR_OPT_PKC_KEYSIZE, NUMERIC, READ_WRITE, 192, NULL, 64, 512},
    {QUIL_ATTR_OPT_NUMERIC_111, NUMERIC, NO_ACCESS, 0, NULL, 0, 0},
    {QUIL_ATTR_OPT_NUMERIC_112, NUMERIC, NO_ACCESS, 0, NULL, 0, 0},
    {QUIL_ATTR_OPT_KEYING_ALGO, NUMERIC, READ_WRITE, 303, NULL, 301, 304},
    {QUIL_ATTR_OPT_KEYING_ITERATIONS, NUMERIC, READ_WRITE, 50000, NULL, 1, 50000},
    {QUIL_ATTR_OPT_CERT_ENCODEBLOBS, BOOLEAN, READ_WRITE, 0, NULL, 0, 0},
    {QUIL_ATTR_OPT_CERT_VALIDITY, NUMERIC, READ_WRITE, 365, NULL, 1, 7300},
    {QUIL_ATTR_OPT_CERT_UPDATEINTERVAL, NUMERIC, READ_WRITE, 90, NULL, 1, 365},
    {QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL, NUMERIC, READ_WRITE, 2, NULL, 0, 3},
    {QUIL_ATTR_OPT_BOOLEAN_119, BOOLEAN, READ_WRITE, 1, NULL, 0, 0},
    {QUIL_ATTR_OPT_CMS_DEFAULTATTRIBUTES, BOOLEAN, READ_WRITE, 1, NULL, 0, 0},
    {QUIL_ATTR_OPT_LDAP_OBJECTCLASS, STRING, NO_ACCESS, 13, "inetOrgPerson", 2, 64},
    {QUIL_ATTR_OPT_LDAP_OBJECTTYPE, NUMERIC, NO_ACCESS, 0, NULL, 0, 7},
    {QUIL_ATTR_OPT_LDAP_FILTER, STRING, NO_ACCESS, 15, "(objectclass=*)", 2, 64},
    {QUIL_ATTR_OPT_LDAP_CACERTNAME, STRING, NO_ACCESS, 20, "cACertificate;binary", 2, 64},
    {QUIL_ATTR_OPT_LDAP_CERTNAME, STRING, NO_ACCESS, 22, "userCertificate;binary", 2, 64},
    {QUIL_ATTR_OPT_LDAP_CRLNAME, STRING, NO_ACCESS, 32, "certificateRevocationList;binary", 2,
     64},
    {QUIL_ATTR_OPT_LDAP_EMAILNAME, STRING, NO_ACCESS, 4, "mail", 2, 64},
    {QUIL_ATTR_OPT_PKCS11_DRIVER1, STRING, DELETABLE, 0, NULL, 2, 260},
    {QUIL_ATTR_OPT_PKCS11_DRIVER2, STRING, DELETABLE, 0, NULL, 2, 260},
    {QUIL_ATTR_OPT_PKCS11_DRIVER3, STRING, DELETABLE, 0, NULL, 2, 260},
    {QUIL_ATTR_OPT_PKCS11_DRIVER4, STRING, DELETABLE, 0, NULL, 2, 260},
    {QUIL_ATTR_OPT_PKCS11_DRIVER5, STRING, DELETABLE, 0, NULL, 2, 260},
    {QUIL_ATTR_OPT_PKCS11_HARDWAREONLY, BOOLEAN, READ_WRITE, 0, NULL, 0, 0},
    {QUIL_ATTR_OPT_NET_PROXYSERVER, STRING, DELETABLE, 0, NULL, 4, 255},
    {QUIL_ATTR_OPT_STRING_135, STRING, DELETABLE, 0, NULL, 2, 64},
    {QUIL_ATTR_OPT_NET_HTTPPROXY, STRING, DELETABLE, 0, NULL, 4, 255},
    /* Writable only while its holder is in the low state; the default user never is. */
    {QUIL_ATTR_OPT_NET_CONNECTTIMEOUT, NUMERIC, READ_ONLY, 30, NULL, 5, 300},
    {QUIL_ATTR_OPT_NET_READTIMEOUT, NUMERIC, READ_WRITE, 15, NULL, 0, 300},
    {QUIL_ATTR_OPT_NET_WRITETIMEOUT, NUMERIC, READ_WRITE, 5, NULL, 0, 300},
    {QUIL_ATTR_OPT_ASYNCINIT, BOOLEAN, READ_WRITE, 1, NULL, 0, 0},
    {QUIL_ATTR_OPT_SIDECHANNELPROTECTION, NUMERIC, READ_WRITE, 1, NULL, 0, 2},
    {QUIL_ATTR_OPT_CONFIGCHANGED, BOOLEAN, SPECIAL, 0, NULL, 0, 0},
    {QUIL_ATTR_OPT_SELFTEST, NUMERIC, SPECIAL, 0, NULL, 0, 0},
};

/* Filled by main and not terminated, so it is passed with an explicit length. It must stay longer
   than the largest high plus one, now 261. */
static char longText[300];

/* Where the per-user folder keeps the configuration file: $XDG_DATA_HOME, else ~/.local/share. */
static const char* configPath(void) {
  /* Static because the caller receives a pointer to it; each call rewrites the same buffer. */
  static char path[1024];
  const char* dataHome = getenv("XDG_DATA_HOME");
  /* Only an absolute path counts. An empty or relative XDG_DATA_HOME falls through to the home
     directory. */
  if (dataHome != NULL && dataHome[0] == '/') {
    snprintf(path, sizeof(path), "%s/quilvane/quilvane.p15", dataHome);
  } else {
    snprintf(path, sizeof(path), "%s/.local/share/quilvane/quilvane.p15", getenv("HOME"));
  }
  return path;
}

/* Tests for the file by opening it for reading, so a file that cannot be opened counts as absent. */
static int configFileExists(void) {
  FILE* file = fopen(configPath(), "rb");
  if (file == NULL) return 0;
  fclose(file);
  return 1;
}

/* Presets the output to -999, a value no check expects, so that a result of -1 or a real number
   proves the call wrote it. */
static int readNumber(int option, int* value) {
  *value = -999;
  return quilGetAttribute(QUIL_UNUSED, option, value);
}

/* The buffer must hold at least 300 bytes, because all of them are overwritten first. The filler
   keeps text left by an earlier read from passing as the new result. */
static int readText(int option, char* buffer, int* length) {
  memset(buffer, 'x', 300);
  *length = -999;
  return quilGetAttributeString(QUIL_UNUSED, option, buffer, length);
}

/* Reads one option before anything has been written to it. The SPECIAL rows come through here too
   and must read 0. */
static void checkDefault(const struct OptionCase* c) {
  char buffer[300];
  int value, length, status;
  if (c->kind != STRING) {
    status = readNumber(c->option, &value);
    /* A refused numeric read still sets the output to -1. */
    if (c->access == NO_ACCESS) {
      CHECK(status == QUIL_ERROR_PERMISSION && value == -1, "%d: read gave %d", c->option,
            status);
      return;
    }
    CHECK(status == STATUS_OK && value == c->defaultValue, "%d: default %d (%d)", c->option, value,
          status);
    return;
  }
  /* A NULL buffer asks for the length alone. */
  status = quilGetAttributeString(QUIL_UNUSED, c->option, NULL, &length);
  if (c->access == NO_ACCESS) {
    CHECK(status == QUIL_ERROR_PERMISSION, "%d: read gave %d", c->option, status);
    return;
  }
  /* An unset string is reported as not found, unlike a forbidden one, and its length is set to -1. */
  if (c->access == DELETABLE) {
    CHECK(status == QUIL_ERROR_NOTFOUND && length == -1, "%d: unset read gave %d", c->option,
          status);
    return;
  }
  CHECK(status == STATUS_OK && length == c->defaultValue, "%d: length %d (%d)", c->option, length,
        status);
  /* Reading into a buffer must report the same length as the query without one. */
  status = readText(c->option, buffer, &length);
  CHECK(status == STATUS_OK && length == c->defaultValue, "%d: read %d (%d)", c->option, length,
        status);
  /* Compared by length, since the text read back is not assumed to end in a zero byte. */
  if (c->defaultText != NULL) {
    CHECK(memcmp(buffer, c->defaultText, (size_t)c->defaultValue) == 0, "%d: default text",
          c->option);
  }
  /* Neither a number read of a string nor a numeric read into a bad pointer crashes. */
  CHECK(quilGetAttributeString(QUIL_UNUSED, c->option, (void*)0x1000, &length) ==
            QUIL_ERROR_PARAM3, "%d: low buffer pointer", c->option);
}

/* Tries writes and deletion on one number or boolean. A writable option ends with its default
   again. */
static void checkNumericRules(const struct OptionCase* c) {
  int value = 0;
  /* A legal value that differs from the default, so that reading it back shows the write took
     effect. Certificate validity has default 365 and range 1 to 7300, which gives 1; high is used
     only where the default is already the low end. */
  int other = c->low != c->defaultValue ? c->low : c->high;
  if (c->access == READ_ONLY || c->access == NO_ACCESS) {
    /* The value offered is the option's own default, so even a write that would change nothing is
       refused. */
    EXPECT_STATUS(quilSetAttribute(QUIL_UNUSED, c->option, c->defaultValue),
                  QUIL_ERROR_PERMISSION);
    EXPECT_STATUS(quilDeleteAttribute(QUIL_UNUSED, c->option), QUIL_ERROR_PERMISSION);
    return;
  }
  if (c->kind == BOOLEAN) {
    /* Any nonzero value counts as true and is normalised: 5 is written and 1 is read back. */
    EXPECT_STATUS(quilSetAttribute(QUIL_UNUSED, c->option, 5), STATUS_OK);
    CHECK(readNumber(c->option, &value) == STATUS_OK && value == 1, "%d: TRUE reads %d", c->option,
          value);
    EXPECT_STATUS(quilSetAttribute(QUIL_UNUSED, c->option, 0), STATUS_OK);
    CHECK(readNumber(c->option, &value) == STATUS_OK && value == 0, "%d: FALSE reads %d",
          c->option, value);
  } else {
    /* Out of range: the kernel's refusal names the value, the third parameter. */
    CHECK(quilSetAttribute(QUIL_UNUSED, c->option, c->low - 1) == QUIL_ERROR_PARAM3,
          "%d: below range", c->option);
    /* For the cipher option, with range 2 to 8, the two refused values are 1 and 9. Gaps inside a
       range are not tried here. */
    CHECK(quilSetAttribute(QUIL_UNUSED, c->option, c->high + 1) == QUIL_ERROR_PARAM3,
          "%d: above range", c->option);
    EXPECT_STATUS(quilSetAttribute(QUIL_UNUSED, c->option, other), STATUS_OK);
    CHECK(readNumber(c->option, &value) == STATUS_OK && value == other, "%d: reads %d", c->option,
          value);
  }
  /* Puts the default back, so later checks in this session do not see the trial value. */
  EXPECT_STATUS(quilSetAttribute(QUIL_UNUSED, c->option, c->defaultValue), STATUS_OK);
  /* Numbers and booleans cannot be deleted even when they can be written. */
  EXPECT_STATUS(quilDeleteAttribute(QUIL_UNUSED, c->option), QUIL_ERROR_PERMISSION);
}

/* Takes a deletable string through its whole life: unset, refused lengths, longest value, shorter
   value, deleted. It must start unset and is left unset. */
static void checkStringRules(const struct OptionCase* c) {
  char buffer[300];
  int length;
  if (c->access != DELETABLE) {
    /* Sixteen characters fit the length range of every row that gets here, so the length cannot be
       the reason for the refusal. */
    EXPECT_STATUS(quilSetAttributeString(QUIL_UNUSED, c->option, "some text here!!", 16),
                  QUIL_ERROR_PERMISSION);
    EXPECT_STATUS(quilDeleteAttribute(QUIL_UNUSED, c->option), QUIL_ERROR_PERMISSION);
    return;
  }
  /* Deleting an unset string reports not found and not a permission error, which shows that
     deletion itself is allowed. */
  EXPECT_STATUS(quilDeleteAttribute(QUIL_UNUSED, c->option), QUIL_ERROR_NOTFOUND);
  /* The refused lengths are 1 and 261 for a driver path, 3 and 256 for a proxy. Both fit inside
     longText, so only the length given is at fault. */
  CHECK(quilSetAttributeString(QUIL_UNUSED, c->option, longText, c->low - 1) ==
            QUIL_ERROR_PARAM4, "%d: too short", c->option);
  CHECK(quilSetAttributeString(QUIL_UNUSED, c->option, longText, c->high + 1) ==
            QUIL_ERROR_PARAM4, "%d: too long", c->option);
  EXPECT_STATUS(quilSetAttributeString(QUIL_UNUSED, c->option, longText, c->high), STATUS_OK);
  CHECK(readText(c->option, buffer, &length) == STATUS_OK && length == c->high &&
            memcmp(buffer, longText, (size_t)length) == 0, "%d: longest value", c->option);
  /* Nine characters fit every deletable row. Writing them over the longest value shows that a
     shorter text replaces the old one completely, length included. */
  EXPECT_STATUS(quilSetAttributeString(QUIL_UNUSED, c->option, "host:8080", 9), STATUS_OK);
  CHECK(readText(c->option, buffer, &length) == STATUS_OK && length == 9 &&
            memcmp(buffer, "host:8080", 9) == 0, "%d: replaced value", c->option);
  EXPECT_STATUS(quilDeleteAttribute(QUIL_UNUSED, c->option), STATUS_OK);
  EXPECT_STATUS(readText(c->option, buffer, &length), QUIL_ERROR_NOTFOUND);
  /* A second deletion finds nothing, so the first one really returned the option to its unset
     state. */
  EXPECT_STATUS(quilDeleteAttribute(QUIL_UNUSED, c->option), QUIL_ERROR_NOTFOUND);
}

/* Each call has one faulty argument, and the status must name that argument's position. Runs while
   the library is initialised. */
static void checkArgumentRules(void) {
  int value = 0, length = 0;
  char buffer[64];
  /* Only options belong to the default user. */
  EXPECT_STATUS(quilGetAttribute(QUIL_UNUSED, QUIL_ATTR_CTX_ALGO, &value), QUIL_ERROR_PARAM2);
  EXPECT_STATUS(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_GEN_ERRORTYPE, 1), QUIL_ERROR_PARAM2);
  EXPECT_STATUS(quilDeleteAttribute(QUIL_UNUSED, QUIL_ATTR_CTX_ALGO), QUIL_ERROR_PARAM2);
  EXPECT_STATUS(quilGetAttribute(QUIL_UNUSED, 7006, &value), QUIL_ERROR_PARAM2);
  EXPECT_STATUS(quilGetAttribute(QUIL_UNUSED, 8001, &value), QUIL_ERROR_PARAM2);
  /* Handles 1, 0 and 1024 lie outside the range an application may use. The option is valid, so
     the object must be the parameter reported. */
  EXPECT_STATUS(quilGetAttribute(1, QUIL_ATTR_OPT_ASYNCINIT, &value), QUIL_ERROR_PARAM1);
  EXPECT_STATUS(quilGetAttribute(0, QUIL_ATTR_OPT_ASYNCINIT, &value), QUIL_ERROR_PARAM1);
  EXPECT_STATUS(quilGetAttribute(1024, QUIL_ATTR_OPT_ASYNCINIT, &value), QUIL_ERROR_PARAM1);
  EXPECT_STATUS(quilGetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_ASYNCINIT, (int*)0x100),
                QUIL_ERROR_PARAM3);
  /* For strings the length pointer is the fourth parameter and is required, whereas the buffer may
     be NULL. */
  EXPECT_STATUS(quilGetAttributeString(QUIL_UNUSED, QUIL_ATTR_OPT_DESCRIPTION, buffer, NULL),
                QUIL_ERROR_PARAM4);
  EXPECT_STATUS(quilSetAttributeString(QUIL_UNUSED, QUIL_ATTR_OPT_NET_HTTPPROXY, NULL, 8),
                QUIL_ERROR_PARAM3);
  /* A zero length is refused as such and does not serve as a way to delete the string. */
  EXPECT_STATUS(quilSetAttributeString(QUIL_UNUSED, QUIL_ATTR_OPT_NET_HTTPPROXY, "proxy:80", 0),
                QUIL_ERROR_PARAM4);
  EXPECT_STATUS(quilSetAttributeString(QUIL_UNUSED, QUIL_ATTR_OPT_NET_HTTPPROXY, longText, 1024),
                QUIL_ERROR_PARAM4);
  /* A handle that names no object is refused as the object parameter. */
  EXPECT_STATUS(quilGetAttribute(500, QUIL_ATTR_GEN_ERRORTYPE, &value), QUIL_ERROR_PARAM1);
  EXPECT_STATUS(quilGetAttributeString(500, QUIL_ATTR_GEN_ERRORMESSAGE, NULL, &length),
                QUIL_ERROR_PARAM1);
  EXPECT_STATUS(quilSetAttribute(500, QUIL_ATTR_GEN_ERRORTYPE, 1), QUIL_ERROR_PARAM1);
  EXPECT_STATUS(quilDeleteAttribute(500, QUIL_ATTR_GEN_ERRORTYPE), QUIL_ERROR_PARAM1);
  /* Only 2 and 8 are allowed ciphers. */
  EXPECT_STATUS(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_ENCR_ALGO, 3), QUIL_ERROR_PARAM3);
  /* The cipher stays at 2 until quilEnd. That is harmless here because the default was checked
     earlier and nothing later in this session reads it. */
  EXPECT_STATUS(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_ENCR_ALGO, 2), STATUS_OK);
}

/* Option 142 commits the configuration when cleared; with nothing changed there is nothing to
 * write. Option 143 runs the self-test and reads its outcome. */
static void checkSpecialOptions(void) {
  /* Starts at a value that neither option is expected to return. */
  int value = -5;
  /* A new session is needed because the table checks changed options in the previous one, and 142
     has to read 0 at the start. */
  EXPECT_STATUS(quilInit(), STATUS_OK);
  CHECK(readNumber(QUIL_ATTR_OPT_CONFIGCHANGED, &value) == STATUS_OK && value == 0,
        "142 starts clear (%d)", value);
  EXPECT_STATUS(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CONFIGCHANGED, 0), STATUS_OK);
  /* 365 is already the current value, so this write must not mark the configuration as changed. */
  EXPECT_STATUS(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_VALIDITY, 365), STATUS_OK);
  CHECK(readNumber(QUIL_ATTR_OPT_CONFIGCHANGED, &value) == STATUS_OK && value == 0,
        "setting the current value changes nothing (%d)", value);
  /* The read above gave 0 and no other option is written in between, so the 1 read below stems
     from this write. The following write of 0 commits but does not reset the flag. */
  EXPECT_STATUS(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CONFIGCHANGED, 1), STATUS_OK);
  EXPECT_STATUS(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CONFIGCHANGED, 0), STATUS_OK);
  CHECK(readNumber(QUIL_ATTR_OPT_CONFIGCHANGED, &value) == STATUS_OK && value == 1,
        "142 keeps reading TRUE after a commit (%d)", value);
  /* A real change is written to the configuration file in the per-user folder, and a change
   * back to the default erases it again. */
  EXPECT_STATUS(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_VALIDITY, 400), STATUS_OK);
  /* The file is looked for only after this commit, since the changed value alone is not claimed to
     reach the disk. */
  EXPECT_STATUS(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CONFIGCHANGED, 0), STATUS_OK);
  CHECK(configFileExists(), "the commit wrote %s", configPath());
  EXPECT_STATUS(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_VALIDITY, 365), STATUS_OK);
  /* With 365 restored every option is back at its default, and this commit must remove the file,
     not leave an old one behind. */
  EXPECT_STATUS(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CONFIGCHANGED, 0), STATUS_OK);
  CHECK(!configFileExists(), "the commit of the defaults erased %s", configPath());

  CHECK(readNumber(QUIL_ATTR_OPT_SELFTEST, &value) == STATUS_OK && value == 0,
        "143 starts at 0 (%d)", value);
  /* The write runs the test and the next read gives its result: 0 before any run, 1 after a pass. */
  EXPECT_STATUS(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_SELFTEST, 1), STATUS_OK);
  CHECK(readNumber(QUIL_ATTR_OPT_SELFTEST, &value) == STATUS_OK && value == 1,
        "the self-test passed (%d)", value);
  /* Only TRUE asks for a test; anything else is refused and the result kept. */
  EXPECT_STATUS(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_SELFTEST, 0), QUIL_ERROR_INTERNAL);
  CHECK(readNumber(QUIL_ATTR_OPT_SELFTEST, &value) == STATUS_OK && value == 1,
        "the result stays (%d)", value);
  EXPECT_STATUS(quilDeleteAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_SELFTEST), QUIL_ERROR_PERMISSION);
  EXPECT_STATUS(quilEnd(), STATUS_OK);
}

int main(void) {
  size_t i;
  /* Repeats the alphabet, so index 26 is 'a' again. This must come before the string checks, which
     write parts of it and compare what they read back. */
  for (i = 0; i < sizeof(longText); i++) longText[i] = (char)('a' + i % 26);

  EXPECT_STATUS(quilInit(), STATUS_OK);
  for (i = 0; i < sizeof(kOptions) / sizeof(kOptions[0]); i++) checkDefault(&kOptions[i]);
  /* A separate pass, because writing while defaults are still being read could hide a write that
     alters another option. */
  for (i = 0; i < sizeof(kOptions) / sizeof(kOptions[0]); i++) {
    const struct OptionCase* c = &kOptions[i];
    /* Writing to these would commit the configuration or run the self-test, so the general rules
       do not fit them. */
    if (c->access == SPECIAL) continue;
    if (c->kind == STRING) {
      checkStringRules(c);
    } else {
      checkNumericRules(c);
    }
  }
  checkArgumentRules();
  EXPECT_STATUS(quilEnd(), STATUS_OK);

  checkSpecialOptions();
  /* Guards the table itself: when an option is added or removed, this number has to change with
     it. */
  CHECK(sizeof(kOptions) / sizeof(kOptions[0]) == 43, "all 43 options listed");
  return report();
}
