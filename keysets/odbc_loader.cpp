// Binding the ODBC driver manager at module start-up: all twenty entry points or none, so that a
// partial driver manager leaves database keysets unavailable instead of half working.
#include <cstring>
#include <iterator>

#include "keysets/dbms.h"
#include "platform/library_names.h"
#include "platform/platform.h"

namespace qv {
namespace {

// Written only by the keyset module's start-up and shutdown, before database keysets exist
// and after they are gone.
void* hODBC = nullptr;
odbc::OdbcFunctions functions{};
// The gate for odbcFunctions: it turns true only after the whole table has been copied.
bool functionsBound = false;
char overridePath[MAX_KEYSET_FILENAME + 1] = {};

// Pairs an exported symbol with the place in OdbcFunctions where its address goes.
struct EntryPointName {
  const char* name;
  size_t offset;
};

// Builds both parts from one token, so a name can't be paired with another entry's offset.
#define QV_ODBC_ENTRY(fn) {#fn, offsetof(odbc::OdbcFunctions, fn)}
constexpr EntryPointName kEntryPoints[] = {
    QV_ODBC_ENTRY(SQLAllocHandle),    QV_ODBC_ENTRY(SQLBindParameter),
    QV_ODBC_ENTRY(SQLCloseCursor),    QV_ODBC_ENTRY(SQLConnect),
    QV_ODBC_ENTRY(SQLDisconnect),     QV_ODBC_ENTRY(SQLEndTran),
    QV_ODBC_ENTRY(SQLExecDirect),     QV_ODBC_ENTRY(SQLExecute),
    QV_ODBC_ENTRY(SQLFetch),          QV_ODBC_ENTRY(SQLFreeHandle),
    QV_ODBC_ENTRY(SQLGetData),        QV_ODBC_ENTRY(SQLGetDiagRec),
    QV_ODBC_ENTRY(SQLGetInfo),        QV_ODBC_ENTRY(SQLGetStmtAttr),
    QV_ODBC_ENTRY(SQLGetTypeInfo),    QV_ODBC_ENTRY(SQLPrepare),
    QV_ODBC_ENTRY(SQLRowCount),       QV_ODBC_ENTRY(SQLSetConnectAttr),
    QV_ODBC_ENTRY(SQLSetEnvAttr),     QV_ODBC_ENTRY(SQLSetStmtAttr),
};
#undef QV_ODBC_ENTRY
// This and the next check tie table and struct together: a field added to only one of them stops
// the build, and the size check also rules out padding.
static_assert(std::size(kEntryPoints) == 20);
static_assert(sizeof(odbc::OdbcFunctions) == 20 * sizeof(void*));

// Also serves after a load that failed halfway. With nothing loaded it merely resets the state, so
// calling it twice does no harm.
void unbind() noexcept {
  if (hODBC != nullptr) platform::freeLibrary(hODBC);
  hODBC = nullptr;
  functions = odbc::OdbcFunctions{};
  functionsBound = false;
}

}  // namespace

// Loads the library and resolves each symbol into a local table, published only when complete. A
// repeated call after success returns at once, so it doesn't load the library again.
int32_t dbxInitODBC() noexcept {
  if (hODBC != nullptr) return QUIL_OK;
  const char* name =
      overridePath[0] != '\0' ? overridePath : platform::nativeLibraryName("ODBC32.DLL");
  if (name == nullptr) return QUIL_ERROR_NOTAVAIL;
  hODBC = platform::SafeLoadLibrary(name);
  if (hODBC == nullptr) return QUIL_ERROR_NOTAVAIL;
  odbc::OdbcFunctions resolved{};
  for (const EntryPointName& entry : kEntryPoints) {
    void* address = platform::getLibraryFunction(hODBC, entry.name);
    if (address == nullptr) {
      unbind();
      return QUIL_ERROR_NOTAVAIL;
    }
    // Copies the address as bytes, since the fields have differing function pointer types.
    std::memcpy(reinterpret_cast<uint8_t*>(&resolved) + entry.offset, &address, sizeof(address));
  }
  functions = resolved;
  functionsBound = true;
  return QUIL_OK;
}

void dbxEndODBC() noexcept { unbind(); }

const odbc::OdbcFunctions* odbcFunctions() noexcept {
  return functionsBound ? &functions : nullptr;
}

// Takes effect at the next load, not on a library already bound. A null, relative or overlong path
// leaves the override empty, so the platform's default name is used.
void dbxSetDriverManagerPath(const char* path) noexcept {
  overridePath[0] = '\0';
  if (path == nullptr || path[0] != '/') return;
  const size_t length = strnlen(path, sizeof(overridePath));
  if (length >= sizeof(overridePath)) return;
  std::memcpy(overridePath, path, length + 1);
}

}  // namespace qv
