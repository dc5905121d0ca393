/* quilLogin's argument rules and results, and quilDestroyObject (with its aliases) on handles
 * that no application may release. */
#include <string.h>

#include "quilvane.h"
#include "check.h"

/* Drives quilLogin and the destroy and close calls with requests that must all fail, and compares
   each status with the expected one. The login rows live in a table whose long strings point into
   these buffers, so main fills the buffers before it runs the table. Everything happens between
   one quilInit and one quilEnd, and quilEnd must still succeed after all the refusals. */
static char name64[65];
static char text1024[1025];
static char password64[65];

struct LoginCase {
  const char* label;
  int passUser;  /* 0: NULL, 1: a valid pointer, 2: a pointer below 64 KiB */
  const char* name;
  const char* password;
  int expected;
};

static void checkLoginCases(void) {
  /* The rows fix the order of the checks. With name "a" and password "b" both are too short and
     the name is reported; with a blank name and password "x" the password is reported. So lengths
     are judged name first, and the blank name is noticed only after the password's length. No row
     expects STATUS_OK. */
  const struct LoginCase cases[] = {
      {"no output pointer", 0, "someone", "secret", QUIL_ERROR_PARAM1},
      {"low output pointer", 2, "someone", "secret", QUIL_ERROR_PARAM1},
      {"no name", 1, NULL, "secret", QUIL_ERROR_PARAM2},
      {"low name pointer", 1, (const char*)0x2000, "secret", QUIL_ERROR_PARAM2},
      {"one-character name", 1, "a", "secret", QUIL_ERROR_PARAM2},
      {"64-character name", 1, name64, "secret", QUIL_ERROR_PARAM2},
      {"blank name", 1, "   \t ", "secret", QUIL_ERROR_PARAM2},
      {"name trimmed to one character", 1, "  a  ", "secret", QUIL_ERROR_PARAM2},
      {"name before password", 1, "a", "b", QUIL_ERROR_PARAM2},
      {"no password", 1, "someone", NULL, QUIL_ERROR_PARAM3},
      {"one-character password", 1, "someone", "x", QUIL_ERROR_PARAM3},
      {"1024-character password", 1, "someone", text1024, QUIL_ERROR_PARAM3},
      {"blank password", 1, "someone", "      ", QUIL_ERROR_PARAM3},
      /* Passes the input rule but not the create rule (2..63), which names the password. */
      {"64-character password", 1, "someone", password64, QUIL_ERROR_PARAM3},
      {"blank name and bad password", 1, "    ", "x", QUIL_ERROR_PARAM3},
      {"default user", 1, "Fdwlqdo gqmcxsbz rapt", "secret", QUIL_ERROR_INITED},
      {"default user upper case", 1, "FDWLQDO GQMCXSBZ RAPT", "secret", QUIL_ERROR_INITED},
      {"default user mixed case, padded", 1, "  fDwLqDo GqMcXsBz RaPt \t", "secret",
       QUIL_ERROR_INITED},
      {"default user, one letter more", 1, "Fdwlqdo gqmcxsbz rapts", "secret",
       QUIL_ERROR_FAILED},
      {"another user", 1, "someone", "secret", QUIL_ERROR_FAILED},
      {"63-character name", 1, name64 + 1, "pw", QUIL_ERROR_FAILED},
  };
  size_t i;
  for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    /* Set afresh for each row, so the -1 expected below can only have been written by this call. */
    int user = 12345;
    int* userPtr = cases[i].passUser == 0 ? NULL
                   : cases[i].passUser == 1 ? &user
                                            : (int*)0x1000;
    const int status = quilLogin(userPtr, cases[i].name, cases[i].password);
    CHECK(status == cases[i].expected, "login, %s: %d, expected %d", cases[i].label, status,
          cases[i].expected);
    /* A failed login still writes -1 through a valid pointer, whichever argument was at fault. */
    if (cases[i].passUser == 1) CHECK(user == -1, "login, %s: user %d", cases[i].label, user);
  }
}

static void checkDestroy(void) {
  /* Values on both sides of the range of handles an application may hold, which runs from 2 to
     1023. */
  const int refused[] = {0, 1, 1024, -1, QUIL_UNUSED, 5000};
  size_t i;
  for (i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
    const int handle = refused[i];
    CHECK(quilDestroyObject(handle) == QUIL_ERROR_PARAM1, "destroy %d", handle);
    CHECK(quilDestroyCert(handle) == QUIL_ERROR_PARAM1, "destroy cert %d", handle);
    CHECK(quilDestroyContext(handle) == QUIL_ERROR_PARAM1, "destroy context %d", handle);
    CHECK(quilDestroyEnvelope(handle) == QUIL_ERROR_PARAM1, "destroy envelope %d", handle);
    CHECK(quilDeviceClose(handle) == QUIL_ERROR_PARAM1, "close device %d", handle);
    CHECK(quilKeysetClose(handle) == QUIL_ERROR_PARAM1, "close keyset %d", handle);
    CHECK(quilDestroySession(handle) == QUIL_ERROR_PARAM1, "destroy session %d", handle);
    CHECK(quilLogout(handle) == QUIL_ERROR_PARAM1, "logout %d", handle);
  }
  /* In range but naming no object: the kernel's refusal names the handle. */
  EXPECT_STATUS(quilDestroyObject(2), QUIL_ERROR_PARAM1);
  EXPECT_STATUS(quilDestroyObject(777), QUIL_ERROR_PARAM1);
  EXPECT_STATUS(quilDestroyObject(1023), QUIL_ERROR_PARAM1);
  EXPECT_STATUS(quilLogout(700), QUIL_ERROR_PARAM1);
}

int main(void) {
  /* Only the first 64 bytes are filled. The last byte stays zero from static storage and ends the
     string, so name64 has 64 characters and name64 + 1 has 63, the longest name that gets past the
     argument checks. */
  memset(name64, 'n', 64);
  memset(text1024, 'p', 1024);
  memset(password64, 'q', 64);

  EXPECT_STATUS(quilInit(), STATUS_OK);
  checkLoginCases();
  checkDestroy();
  /* The refused requests left nothing behind. */
  EXPECT_STATUS(quilEnd(), STATUS_OK);
  return report();
}
