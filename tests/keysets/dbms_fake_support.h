// The scripted driver manager of data/odbc_fake_driver_manager.c: built with the system compiler
// into a scratch folder once per program, loaded in place of the system one, and scripted
// through its own entry points.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "core/sync/sync.h"
#include "keysets/dbms.h"
#include "tests/keysets/dbms_test_support.h"

namespace qv::dbtest {

struct FakeDriverManager {
  using SetFunction = void (*)(const char*, const char*, long);
  using GetFunction = long (*)(const char*);
  using StatementFunction = const char* (*)(int);
  using RowFunction = void (*)(const void*, long);

  TempDir dir;
  std::string path, noFetchPath;
  SetFunction set = nullptr;
  GetFunction get = nullptr;
  StatementFunction statement = nullptr;
  RowFunction setRow = nullptr;

  // The fake of this program, built on first use; null when no compiler could build it.
  static FakeDriverManager* instance() {
    static FakeDriverManager* fake = build();
    return fake;
  }
  static FakeDriverManager* build() {
    auto* fake = new FakeDriverManager;
    const char* data = std::getenv("QV_TEST_DATA");
    const std::string source =
        std::string(data != nullptr ? data : "tests/keysets/data") + "/odbc_fake_driver_manager.c";
    fake->path = fake->dir.file("fake.so");
    fake->noFetchPath = fake->dir.file("nofetch.so");
    void* module = nullptr;
    if (run("cc -shared -fPIC -O1 -o " + fake->path + " " + source) &&
        run("cc -shared -fPIC -O1 -DFAKE_OMIT_FETCH -o " + fake->noFetchPath + " " + source)) {
      module = dlopen(fake->path.c_str(), RTLD_NOW | RTLD_NODELETE);
    }
    if (module == nullptr) return nullptr;
    fake->set = reinterpret_cast<SetFunction>(dlsym(module, "fakeOdbcSet"));
    fake->get = reinterpret_cast<GetFunction>(dlsym(module, "fakeOdbcGet"));
    fake->statement = reinterpret_cast<StatementFunction>(dlsym(module, "fakeOdbcStatement"));
    fake->setRow = reinterpret_cast<RowFunction>(dlsym(module, "fakeOdbcSetRow"));
    return fake;
  }
  // Binds the driver manager at path (null: the system's) in place of the current one.
  static void use(const char* modulePath) {
    (void)krnlWaitSemaphore(SEMAPHORE_DRIVERBIND);
    dbxEndODBC();
    dbxSetDriverManagerPath(modulePath);
    (void)dbxInitODBC();
  }
  void reset() const {
    set("reset", "", 0);
    set("blobSize", "", 1000000000);
    set("maxLength", "", 0);
    set("dbmsName", "FakeDB", 0);
    set("failPrefix", "", 0);
    set("failState", "HY000", 0);
    set("failMessage", "scripted failure", 0);
    set("rowCount", "", 1);
  }
};

}  // namespace qv::dbtest
