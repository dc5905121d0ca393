/* Start-up and shutdown through the public interface: repeated calls, calls made while the
 * library is stopped, and many start/stop cycles. */
#include <string.h>

#include "quilvane.h"
#include "check.h"

/* Every call below has arguments that pass their checks, so a stopped library must answer
 * NOTINITED; calls with a bad argument report the argument first. */
static void checkStopped(const char* when) {
  int value = 0, length = 0, user = 0;
  char buffer[64];
  CHECK(quilLogin(&user, "someone", "secret") == QUIL_ERROR_NOTINITED, "login %s", when);
  CHECK(quilDestroyObject(5) == QUIL_ERROR_NOTINITED, "destroy %s", when);
  CHECK(quilLogout(7) == QUIL_ERROR_NOTINITED, "logout %s", when);
  CHECK(quilGetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_VALIDITY, &value) ==
            QUIL_ERROR_NOTINITED, "get %s", when);
  CHECK(value == -1, "get %s leaves -1", when);
  CHECK(quilGetAttributeString(QUIL_UNUSED, QUIL_ATTR_OPT_DESCRIPTION, buffer, &length) ==
            QUIL_ERROR_NOTINITED, "get string %s", when);
  CHECK(length == -1, "get string %s leaves -1", when);
  CHECK(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_VALIDITY, 400) == QUIL_ERROR_NOTINITED,
        "set %s", when);
  CHECK(quilSetAttributeString(QUIL_UNUSED, QUIL_ATTR_OPT_NET_HTTPPROXY, "proxy:80", 8) ==
            QUIL_ERROR_NOTINITED, "set string %s", when);
  CHECK(quilDeleteAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_NET_HTTPPROXY) == QUIL_ERROR_NOTINITED,
        "delete %s", when);
  CHECK(quilGetAttribute(5, 17, &value) == QUIL_ERROR_NOTINITED, "get on object %s", when);

  CHECK(quilDestroyObject(1) == QUIL_ERROR_PARAM1, "bad handle first %s", when);
  CHECK(quilLogin(&user, "x", "secret") == QUIL_ERROR_PARAM2, "bad name first %s", when);
  CHECK(quilGetAttribute(QUIL_UNUSED, 0, &value) == QUIL_ERROR_PARAM2, "bad attribute %s", when);
  CHECK(quilGetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_ASYNCINIT, NULL) == QUIL_ERROR_PARAM3,
        "bad pointer %s", when);
}

int main(void) {
  int cycle, status, value = 0;

  checkStopped("before the first start");
  EXPECT_STATUS(quilEnd(), QUIL_ERROR_INTERNAL);

  EXPECT_STATUS(quilInit(), STATUS_OK);
  EXPECT_STATUS(quilInit(), QUIL_ERROR_INITED);
  EXPECT_STATUS(quilGetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_ASYNCINIT, &value), STATUS_OK);
  CHECK(value == 1, "the async-init option reads %d", value);
  /* Nothing but the system device and the default user is alive. */
  EXPECT_STATUS(quilEnd(), STATUS_OK);
  EXPECT_STATUS(quilEnd(), QUIL_ERROR_INTERNAL);
  checkStopped("after the end");

  /* Options start from their defaults on every start. */
  EXPECT_STATUS(quilInit(), STATUS_OK);
  EXPECT_STATUS(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_VALIDITY, 730), STATUS_OK);
  EXPECT_STATUS(quilEnd(), STATUS_OK);

  for (cycle = 0; cycle < 50; cycle++) {
    status = quilInit();
    if (status != STATUS_OK) {
      CHECK(0, "start %d gave %d", cycle, status);
      break;
    }
    value = 0;
    status = quilGetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_VALIDITY, &value);
    CHECK(status == STATUS_OK && value == 365, "cycle %d: validity %d (%d)", cycle, value, status);
    status = quilEnd();
    CHECK(status == STATUS_OK, "end %d gave %d", cycle, status);
  }
  checkStopped("after the cycles");
  return report();
}
