/* Starts the library named on the command line (default libqv64.so), reads its description and
 * stops it again, printing one line. Exit status 0 when all of that worked, else 1. */
#include <dlfcn.h>
#include <stdio.h>

typedef int (*InitFunction)(void);
typedef int (*GetAttributeStringFunction)(int, int, void*, int*);

#define QUIL_UNUSED_HANDLE (-101)
#define DESCRIPTION_OPTION 101 /* QUIL_ATTR_OPT_DESCRIPTION */

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "libqv64.so";
  char description[65];
  int length = 0, status, endStatus;
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  InitFunction quilInit, quilEnd;
  GetAttributeStringFunction quilGetAttributeString;

  if (library == NULL) {
    printf("quilvane_hello: can't load %s: %s\n", path, dlerror());
    return 1;
  }
  *(void**)&quilInit = dlsym(library, "quilInit");
  *(void**)&quilEnd = dlsym(library, "quilEnd");
  *(void**)&quilGetAttributeString = dlsym(library, "quilGetAttributeString");
  if (quilInit == NULL || quilEnd == NULL || quilGetAttributeString == NULL) {
    printf("quilvane_hello: %s lacks the start, stop or attribute functions\n", path);
    dlclose(library);
    return 1;
  }
  status = quilInit();
  if (status != 0) {
    printf("quilvane_hello: quilInit failed with status %d\n", status);
    dlclose(library);
    return 1;
  }
  /* The description is at most 64 characters: ask for the length before reading it. */
  status = quilGetAttributeString(QUIL_UNUSED_HANDLE, DESCRIPTION_OPTION, NULL, &length);
  if (status == 0 && (length < 1 || length > 64)) status = -1;
  if (status == 0) status = quilGetAttributeString(QUIL_UNUSED_HANDLE, DESCRIPTION_OPTION,
                                                   description, &length);
  endStatus = quilEnd();
  dlclose(library);
  if (status != 0 || length < 1 || length > 64) {
    printf("quilvane_hello: reading the description failed with status %d\n", status);
    return 1;
  }
  if (endStatus != 0) {
    printf("quilvane_hello: quilEnd failed with status %d\n", endStatus);
    return 1;
  }
  description[length] = '\0';
  printf("%s: started, read the description and stopped again\n", description);
  return 0;
}
