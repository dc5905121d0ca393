/* Whether a status is 0 or one of the codes the public header lists for callers: what every
   public call may return, and all the fuzz targets and argument tables accept. Plain C, so the
   C programs share it. */
#ifndef QV_TESTS_PUBLIC_STATUS_H
#define QV_TESTS_PUBLIC_STATUS_H

#include "quilvane.h"

static inline int isPublicStatus(int status) {
  return status == 0 || (status >= QUIL_ERROR_PARAM7 && status <= QUIL_ERROR_PARAM1) ||
         (status >= QUIL_ERROR_INTERNAL && status <= QUIL_ERROR_MEMORY) ||
         (status >= QUIL_ERROR_SIGNALLED && status <= QUIL_ERROR_NOTAVAIL) ||
         (status >= QUIL_ERROR_SIGNATURE && status <= QUIL_ERROR_OVERFLOW) ||
         (status >= QUIL_ERROR_DUPLICATE && status <= QUIL_ERROR_OPEN) ||
         status == QUIL_ENVELOPE_RESOURCE;
}

#endif
