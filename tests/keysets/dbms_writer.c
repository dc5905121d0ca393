/* A database keyset writer in a process of its own, for the concurrency and crash tests: with
   the arguments DSN CERTDIR START COUNT it adds CERTDIR/cert_<i>.der for i from START on and
   reports "ok <i>" on standard output once each add has returned success. Run without
   arguments (as the suite does) it checks that an unknown data source gives a status. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quilvane.h"

/* The driver manager keeps its allocations until exit: it stays loaded so that the leak
   checker can name it, and only its allocations are let pass. */
__attribute__((visibility("default"), used)) const char* __lsan_default_suppressions(void) {
  return "leak:libodbc.so\nleak:libodbcinst.so\n";
}

static int addOne(int keyset, const char* dir, int i) {
  char path[512];
  unsigned char data[8192];
  snprintf(path, sizeof(path), "%s/cert_%d.der", dir, i);
  FILE* file = fopen(path, "rb");
  if (file == NULL) return -1000;
  const size_t length = fread(data, 1, sizeof(data), file);
  fclose(file);
  int cert = -1;
  int status = quilImportCert(data, (int)length, QUIL_UNUSED, &cert);
  if (status != 0) return status;
  status = quilAddPublicKey(keyset, cert);
  quilDestroyCert(cert);
  return status;
}

int main(int argc, char** argv) {
  (void)dlopen("libodbc.so.2", RTLD_NOW | RTLD_NODELETE);
  (void)dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
  if (quilInit() != 0) return 1;
  int keyset = -1;
  if (argc != 5) {
    const int status = quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_ODBC, "nosuchsource", 0);
    quilEnd();
    return status < 0 ? 0 : 1;
  }
  const int start = atoi(argv[3]), count = atoi(argv[4]);
  int status = quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_ODBC, argv[1], 0);
  if (status != 0) {
    printf("open %d\n", status);
    quilEnd();
    return 2;
  }
  int failures = 0;
  for (int i = start; i < start + count; i++) {
    status = addOne(keyset, argv[2], i);
    if (status == 0) {
      printf("ok %d\n", i);
    } else {
      printf("fail %d %d\n", i, status);
      failures++;
    }
    fflush(stdout);
  }
  quilKeysetClose(keyset);
  quilEnd();
  return failures == 0 ? 0 : 3;
}
