/* A CA store client in a process of its own, for the concurrency, crash and expiry tests.
     issue DSN P15 PASSWORD LABEL REQDIR START COUNT: adds REQDIR/req_<i>.der for i from START
       on and issues it in one step with the CA key read from the PKCS #15 file, reporting
       "ok <i>" once both returned success and "fail <i> <status>" otherwise;
     expire DSN: runs the expiry clean-up and prints its status.
   Run without arguments (as the suite does) it checks that an unknown data source gives a
   status. */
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

static int issueOne(int store, int caKey, const char* dir, int i) {
  char path[512];
  unsigned char data[8192];
  snprintf(path, sizeof(path), "%s/req_%d.der", dir, i);
  FILE* file = fopen(path, "rb");
  if (file == NULL) return -1000;
  const size_t length = fread(data, 1, sizeof(data), file);
  fclose(file);
  int request = -1;
  int status = quilImportCert(data, (int)length, QUIL_UNUSED, &request);
  if (status != 0) return status;
  status = quilCAAddItem(store, request);
  int cert = -1;
  if (status == 0) status = quilCACertManagement(&cert, QUIL_CERTACTION_ISSUE_CERT, store, caKey, request);
  if (status == 0) quilDestroyCert(cert);
  quilDestroyCert(request);
  return status;
}

static int runIssue(char** argv) {
  int keyFile = -1, caKey = -1, store = -1;
  int status = quilKeysetOpen(&keyFile, QUIL_UNUSED, QUIL_KEYSET_FILE, argv[3], QUIL_KEYOPT_READONLY);
  if (status == 0) status = quilGetPrivateKey(keyFile, &caKey, QUIL_KEYID_NAME, argv[5], argv[4]);
  if (keyFile >= 0) quilKeysetClose(keyFile);
  if (status == 0) status = quilKeysetOpen(&store, QUIL_UNUSED, QUIL_KEYSET_ODBC_STORE, argv[2], 0);
  if (status != 0) {
    printf("open %d\n", status);
    return 2;
  }
  const int start = atoi(argv[7]), count = atoi(argv[8]);
  int failures = 0;
  for (int i = start; i < start + count; i++) {
    status = issueOne(store, caKey, argv[6], i);
    if (status == 0) {
      printf("ok %d\n", i);
    } else {
      printf("fail %d %d\n", i, status);
      failures++;
    }
    fflush(stdout);
  }
  quilKeysetClose(store);
  quilDestroyContext(caKey);
  return failures == 0 ? 0 : 3;
}

static int runExpire(const char* dsn) {
  int store = -1;
  int status = quilKeysetOpen(&store, QUIL_UNUSED, QUIL_KEYSET_ODBC_STORE, dsn, 0);
  if (status == 0) {
    status = quilCACertManagement(NULL, QUIL_CERTACTION_EXPIRE_CERT, store, QUIL_UNUSED, QUIL_UNUSED);
    quilKeysetClose(store);
  }
  printf("expire %d\n", status);
  return status == 0 ? 0 : 3;
}

int main(int argc, char** argv) {
  (void)dlopen("libodbc.so.2", RTLD_NOW | RTLD_NODELETE);
  (void)dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
  if (quilInit() != 0) return 1;
  int result;
  if (argc == 9 && strcmp(argv[1], "issue") == 0) {
    result = runIssue(argv);
  } else if (argc == 3 && strcmp(argv[1], "expire") == 0) {
    result = runExpire(argv[2]);
  } else {
    int store = -1;
    const int status = quilKeysetOpen(&store, QUIL_UNUSED, QUIL_KEYSET_ODBC_STORE, "nosuchsource", 0);
    result = status < 0 ? 0 : 1;
  }
  quilEnd();
  return result;
}
