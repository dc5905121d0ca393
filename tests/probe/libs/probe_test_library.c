/* A stand-in for the library in the load probe's tests. Each build fixes what its entry points
   return (or leaves one out); every event is appended to the file named by QV_PROBE_TRACE, so a
   test sees what the probe called and in which order. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quilvane.h"

#ifndef INIT_STATUS
#define INIT_STATUS 0
#endif
#ifndef QUERY_STATUS
#define QUERY_STATUS 0
#endif
#ifndef END_STATUS
#define END_STATUS 0
#endif

#ifdef NEEDS_UNDEFINED_SYMBOL
/* Defined nowhere: the library can't be bound. */
int qvProbeDefinedNowhere(void);
#endif

static void trace(const char *event) {
  const char *path = getenv("QV_PROBE_TRACE");
  FILE *file;
  if (path == NULL || path[0] == '\0') return;
  file = fopen(path, "a");
  if (file == NULL) return;
  fprintf(file, "%s\n", event);
  fclose(file);
}

__attribute__((constructor)) static void onLoad(void) { trace("load"); }
__attribute__((destructor)) static void onUnload(void) { trace("unload"); }

#ifndef OMIT_INIT
int quilInit(void) {
  trace("init");
#ifdef NEEDS_UNDEFINED_SYMBOL
  return qvProbeDefinedNowhere();
#else
  return INIT_STATUS;
#endif
}
#endif

#ifndef OMIT_END
int quilEnd(void) {
  trace("end");
  return END_STATUS;
}
#endif

#ifndef OMIT_QUERY
int quilQueryCapability(int algorithm, QueryCapabilityInfo *info) {
  char event[32];
  snprintf(event, sizeof event, "query %d", algorithm);
  trace(event);
  if (info != NULL) {
    /* The whole record, as the real library fills it. */
    memset(info, 0, sizeof *info);
    memcpy(info->algoName, "RSA", 4);
    info->minKeySize = 126;
    info->keySize = 256;
    info->maxKeySize = 512;
  }
  return QUERY_STATUS;
}
#endif
