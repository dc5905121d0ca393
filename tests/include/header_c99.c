/* The public header must stand alone as C99 and keep its record sizes. */
#include <stdio.h>

#include "quilvane.h"

int main(void) {
  if (sizeof(QueryCapabilityInfo) != 80 || sizeof(QueryObjectInfo) != 88) {
    printf("header records have the wrong size\n");
    return 1;
  }
  if (QUIL_UNUSED != -101 || QUIL_USE_DEFAULT != -100 || QUIL_ENVELOPE_RESOURCE != -50) {
    printf("header special values are wrong\n");
    return 1;
  }
  printf("1 passed, 0 failed\n");
  return 0;
}
