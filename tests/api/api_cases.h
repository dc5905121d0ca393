/* Helpers shared by the table-driven interface tests: hex conversion, the openssl program as an
 * independent peer, and reading a context's error locus and type. All static inline, so a test
 * that uses only some of them still builds with -Werror. */
#ifndef QV_TESTS_API_API_CASES_H
#define QV_TESTS_API_API_CASES_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quilvane.h"
#include "check.h"

#define COUNT_OF(table) ((int)(sizeof(table) / sizeof((table)[0])))

/* Bytes from hex text (spaces allowed); the count, or -1 on a bad digit or overflow. */
static inline int fromHex(const char* hex, unsigned char* out, int max) {
  int n = 0;
  while (*hex != '\0') {
    unsigned int byte = 0;
    if (*hex == ' ' || *hex == ':') {
      hex++;
      continue;
    }
    if (hex[1] == '\0' || n >= max || sscanf(hex, "%2x", &byte) != 1) return -1;
    out[n++] = (unsigned char)byte;
    hex += 2;
  }
  return n;
}

static inline void toHex(const unsigned char* data, int length, char* out) {
  int i;
  for (i = 0; i < length; i++) sprintf(out + 2 * i, "%02x", data[i]);
  out[2 * length] = '\0';
}

static inline int haveProgram(const char* name) {
  char command[128];
  snprintf(command, sizeof(command), "command -v %s >/dev/null 2>&1", name);
  return system(command) == 0;
}

/* The first output line of a shell command without its line end, or "" when it can't run. */
static inline void runCommand(const char* command, char* line, int size) {
  FILE* pipe = popen(command, "r");
  line[0] = '\0';
  if (pipe == NULL) return;
  if (fgets(line, size, pipe) == NULL) line[0] = '\0';
  pclose(pipe);
  line[strcspn(line, "\r\n")] = '\0';
}

/* A context's error locus and type after a refusal. */
static inline void expectLocus(int context, int locus, int type, const char* label) {
  int gotLocus = -1, gotType = -1;
  EXPECT_STATUS(quilGetAttribute(context, QUIL_ATTR_GEN_ERRORLOCUS, &gotLocus), STATUS_OK);
  EXPECT_STATUS(quilGetAttribute(context, QUIL_ATTR_GEN_ERRORTYPE, &gotType), STATUS_OK);
  CHECK(gotLocus == locus && gotType == type, "%s: locus %d type %d, expected %d and %d", label,
        gotLocus, gotType, locus, type);
}

#endif
