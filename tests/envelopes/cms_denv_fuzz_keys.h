// The fixed keys the CMS de-enveloping fuzz targets answer resource stops with: an RSA key with
// its certificate (from tests/envelopes/data), a password and an AES key. Without the test
// framework, so that the libFuzzer builds use it too.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/kernel/kernel.h"
#include "quilvane.h"

namespace qv::envfuzz {

// Builds the two key handles that the fuzz targets use: an RSA context filled from a text file of
// named hex numbers, with a DER certificate attached, and an AES context filled from a fixed
// array. In the libFuzzer build libraryReady is what starts the library, so it has to return true
// before a key is made. Both makers return a handle the caller must destroy, or -1 with nothing
// left behind. checkStatus turns an unexpected status into an abort, which a fuzzer records as a
// crash.
inline constexpr char kFuzzPassword[] = "fuzz-password";
inline constexpr uint8_t kFuzzAesKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

inline std::string fuzzDataFile(const char* name) {
  const char* dir = std::getenv("QV_TEST_DATA");
  // The fallback is a relative path, so without QV_TEST_DATA the process has to start in the
  // directory that holds tests/.
  return std::string(dir != nullptr ? dir : "tests/envelopes/data") + "/" + name;
}

// A file that cannot be opened gives an empty vector and no error.
inline std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Lowercase digits only: 'b' gives 11 but 'B' gives -1, so the key file has to be written in
// lowercase.
inline int hexValue(char c) {
  return (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

// Big-endian bytes of a hex number, with its bit length.
inline int fillComponent(const std::string& hex, unsigned char* out, size_t outSize) {
  // An odd number of digits gets a leading zero so that they pair up: "10001" becomes "010001",
  // the bytes 01 00 01.
  std::string digits = hex.size() % 2 != 0 ? "0" + hex : hex;
  const size_t count = digits.size() / 2;
  // A number too long for its field leaves the field as it was and reports a length of 0 bits.
  if (count > outSize) return 0;
  for (size_t i = 0; i < count; i++) {
    out[i] = static_cast<unsigned char>(hexValue(digits[2 * i]) * 16 + hexValue(digits[2 * i + 1]));
  }
  int bits = static_cast<int>(count) * 8;
  // Takes off the leading zero bits of the first byte: 01 00 01 starts at 24 bits, loses 7 and
  // gives 17.
  for (int b = 7; b >= 0 && count > 0 && (out[0] & (1 << b)) == 0; b--) bits--;
  return bits;
}

// The RSA private key with its certificate attached, or -1.
inline int loadFuzzKey() {
  std::map<std::string, std::string> parts;
  std::ifstream in(fuzzDataFile("cms_denv_fuzz_key.txt"));
  std::string name, value;
  while (in >> name >> value) parts[name] = value;
  RsaKeyComponents record{};
  const struct {
    const char* name;
    unsigned char* value;
    size_t size;
    int* length;
  } fields[] = {{"n", record.n, sizeof(record.n), &record.nLen},
                {"e", record.e, sizeof(record.e), &record.eLen},
                {"d", record.d, sizeof(record.d), &record.dLen},
                {"p", record.p, sizeof(record.p), &record.pLen},
                {"q", record.q, sizeof(record.q), &record.qLen},
                {"u", record.u, sizeof(record.u), &record.uLen},
                {"e1", record.e1, sizeof(record.e1), &record.e1Len},
                {"e2", record.e2, sizeof(record.e2), &record.e2Len}};
  for (const auto& field : fields) {
    // All eight numbers are required. A key file that could not be opened leaves the map empty and
    // ends here too, at "n".
    if (parts.count(field.name) == 0) return -1;
    *field.length = fillComponent(parts[field.name], field.value, field.size);
  }
  int key = -1;
  if (quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA) != 0) return -1;
  if (quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, "fuzz", 4) != 0 ||
      quilSetAttributeString(key, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)) != 0) {
    quilDestroyContext(key);
    return -1;
  }
  const std::vector<uint8_t> der = readBytes(fuzzDataFile("cms_denv_fuzz_cert.der"));
  CreateObjectInfo info;
  setMessageCreateObjectInfo(&info, QUIL_CERTTYPE_CERTIFICATE);
  info.intArg3 = 0x08;  // data only: the key is the one it is attached to
  info.strArg1 = der.data();
  info.strArgLen1 = static_cast<int32_t>(der.size());
  // The certificate is optional in effect: if the import fails, the key is still returned, without
  // one.
  if (krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT), &info,
                      OBJTYPE_CERTIFICATE) == 0) {
    // The attach asks for a reference of its own, so the one held since creation is given back
    // afterwards. The other way round, the certificate could go before the key holds it.
    int32_t cert = info.objectHandle;
    (void)krnlSendMessage(key, internalMessage(MSG_SET_DEPENDENT), &cert, SETDEP_OPTION_INCREF);
    (void)krnlSendNotifier(cert, internalMessage(MSG_DEC_REFCOUNT));
  }
  return key;
}

#ifdef QV_LIBFUZZER
inline bool libraryReady() {
  // A static local runs this once per process, however many inputs are tried, and a failed start
  // is remembered as well.
  static const bool ready = [] {
    if (quilInit() != 0) return false;
    std::atexit([] { (void)quilEnd(); });
    return true;
  }();
  return ready;
}
#else
inline bool libraryReady() { return true; }
#endif

// Public statuses only, and never INTERNAL.
inline void checkStatus(int status) {
  // Accepted are 0 and the negative codes down to QUIL_ENVELOPE_RESOURCE. A positive value, or one
  // below that, aborts.
  const bool isPublic = status == 0 || (status < 0 && status >= QUIL_ENVELOPE_RESOURCE);
  if (!isPublic || status == QUIL_ERROR_INTERNAL) std::abort();
}

inline int makeFuzzAesKey() {
  int key = -1;
  if (quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_AES) != 0) return -1;
  // A context without its key is of no use to a target, so it is destroyed here and not handed
  // out.
  if (quilSetAttributeString(key, QUIL_ATTR_CTX_KEY, kFuzzAesKey, sizeof(kFuzzAesKey)) != 0) {
    quilDestroyContext(key);
    return -1;
  }
  return key;
}

}  // namespace qv::envfuzz
