// The ODBC driver manager and its SQLite driver, which the server tests (SSH, CMP, OCSP, RTCS and
// the certificate store) reach through database keysets, keep their environment allocations until
// the process exits; the leak checker is told so by library name. Our own frames are never
// suppressed.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libodbc.so\nleak:libodbcinst.so\nleak:libsqlite3odbc.so\n";
}
