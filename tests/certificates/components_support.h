// Shared by the component and entry tests: records filled directly, a temporary folder for the
// openssl runs, small DER builders and a memory-stream reader.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "certificates/attributes.h"
#include "certificates/cert.h"
#include "certificates/dn.h"
#include "certificates/entries.h"
#include "streams/stream.h"
#include "tests/certificates/shared_test_support.h"

namespace comptest {

using Bytes = std::vector<uint8_t>;

// A certificate object record with its per-type part, outside the kernel.
struct TestRecord {
  qv::CertificateInfo info{};
  union {
    qv::CertCertInfo cert;
    qv::CertRequestInfo request;
    qv::CertRevInfo rev;
    qv::CertValInfo val;
    qv::CertPkiUserInfo pkiUser;
  } part{};
  Bytes issuerDn, subjectDn, encoded;

  explicit TestRecord(int32_t type) {
    std::memset(&info, 0, sizeof(info));
    std::memset(&part, 0, sizeof(part));
    info.type = type;
    info.flags.set(0);
    // PKCS #10 requests and CMS attribute sets have no per-type part.
    const bool hasPart = type != QUIL_CERTTYPE_PKCS10_REQUEST && type != QUIL_CERTTYPE_CMS_ATTRIBUTES;
    info.typeInfo.set(hasPart ? static_cast<void*>(&part) : nullptr);
    info.keyContext = -1;
    info.issuerDn.set(nullptr);
    info.subjectDn.set(nullptr);
    info.attributes.set(nullptr);
    info.attributeCursor.set(nullptr);
    info.savedAttributeCursor.set(nullptr);
    info.objectHandle = 2;
    info.ownerHandle = 1;
    if (qv::isCertRevType(type)) {
      part.rev.revocations.set(nullptr);
      part.rev.currentRevocation.set(nullptr);
    }
    if (qv::isCertValType(type)) {
      part.val.validities.set(nullptr);
      part.val.currentValidity.set(nullptr);
    }
    if (qv::isCertCertType(type)) {
      part.cert.trustedUsage = -1;
      part.cert.chainPos = -1;
    }
  }
  ~TestRecord() {
    if (qv::isCertRevType(info.type)) {
      qv::deleteRevocationIndex(&part.rev.revocationIndex);
      qv::deleteRevocationEntries(&part.rev.revocations);
      std::free(part.rev.responderUrl);
    }
    if (qv::isCertValType(info.type)) {
      qv::deleteValidityEntries(&part.val.validities);
      std::free(part.val.responderUrl);
    }
    if (qv::isCertCertType(info.type) && part.cert.serialNumber != nullptr &&
        part.cert.serialNumber != part.cert.serialNumberBuffer) {
      std::free(part.cert.serialNumber);
    }
    if (info.attributes.get() != nullptr) qv::deleteAttributes(&info.attributes);
    if (info.subjectDn.get() != nullptr) qv::deleteDN(&info.subjectDn);
    if (info.issuerDn.get() != nullptr) qv::deleteDN(&info.issuerDn);
    std::free(info.keyInfoCopy);
    std::free(info.subjectDnCopy);
    std::free(info.issuerDnCopy);
  }
  TestRecord(const TestRecord&) = delete;
  TestRecord& operator=(const TestRecord&) = delete;

  void setIssuerEncoding(const Bytes& dn) {
    issuerDn = dn;
    info.issuerDnEncoding = issuerDn.data();
    info.issuerDnEncodingLength = static_cast<int32_t>(issuerDn.size());
  }
  void setSerial(const Bytes& serial) {
    std::memcpy(part.cert.serialNumberBuffer, serial.data(), serial.size());
    part.cert.serialNumber = part.cert.serialNumberBuffer;
    part.cert.serialNumberLength = static_cast<int32_t>(serial.size());
  }
  // Marks the object as encoded (its bytes aren't looked at by these paths).
  void markEncoded() {
    encoded.assign(64, 0x30);
    info.encodedObject = encoded.data();
    info.encodedObjectLength = static_cast<int32_t>(encoded.size());
  }
};

// ---- DER builders -------------------------------------------------------------------------------

inline Bytes der(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  if (n < 128) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes len;
    for (size_t v = n; v > 0; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes seq(std::initializer_list<Bytes> parts) { return der(0x30, cat(parts)); }
inline Bytes utcTime(const char* text) {
  return der(0x17, Bytes(text, text + std::strlen(text)));
}
inline Bytes genTime(const char* text) {
  return der(0x18, Bytes(text, text + std::strlen(text)));
}

// ---- Files and commands -------------------------------------------------------------------------

using ::certtest::readFile;
using ::certtest::writeFile;

inline std::string hex(const Bytes& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}
inline Bytes unhex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A folder under the system's temporary directory, removed with everything in it.
struct TempDir {
  std::string path;
  TempDir() {
    char pattern[] = "/tmp/qv_components_XXXXXX";
    const char* made = mkdtemp(pattern);
    path = (made != nullptr) ? made : "";
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
  // Runs a shell command inside the folder; its output goes to run.log there.
  int run(const std::string& command) const {
    const std::string full = "cd '" + path + "' && (" + command + ") >>run.log 2>&1";
    return std::system(full.c_str());
  }
  std::string output(const std::string& command) const {
    const std::string out = file("out.txt");
    const std::string full = "cd '" + path + "' && (" + command + ") >'" + out + "' 2>>run.log";
    if (std::system(full.c_str()) != 0) return "";
    const Bytes data = readFile(out);
    return std::string(data.begin(), data.end());
  }
};

// ---- Streams ------------------------------------------------------------------------------------

// Runs reader over data; a whole read must also have used up every byte.
template <typename Reader>
int32_t readAll(const Bytes& data, Reader reader) {
  qv::Stream stream{};
  qv::sMemConnect(&stream, data.data(), static_cast<int32_t>(data.size()));
  int32_t status = reader(&stream);
  if (status >= 0 && qv::stell(&stream) != static_cast<int32_t>(data.size())) {
    status = QUIL_ERROR_BADDATA;
  }
  (void)qv::sMemDisconnect(&stream);
  return status;
}

// Writes through writer into a buffer of the given size; the bytes written, or empty.
template <typename Writer>
Bytes writeAll(int32_t size, Writer writer, int32_t* statusOut = nullptr) {
  Bytes buffer(static_cast<size_t>(size > 0 ? size : 1));
  qv::Stream stream{};
  qv::sMemOpen(&stream, buffer.data(), static_cast<int32_t>(buffer.size()));
  const int32_t status = writer(&stream);
  const int32_t length = qv::stell(&stream);
  (void)qv::sMemDisconnect(&stream);
  if (statusOut != nullptr) *statusOut = status;
  if (status < 0) return {};
  buffer.resize(static_cast<size_t>(length));
  return buffer;
}

// The library started for the length of a scope (reading attributes asks the user's compliance
// level).
struct LibraryScope {
  bool started = false;  // by this scope; a library already running is left running
  bool running = false;
  LibraryScope() {
    const int status = quilInit();
    started = status == 0;
    running = started || status == QUIL_ERROR_INITED;
  }
  ~LibraryScope() {
    if (started) (void)quilEnd();
  }
  LibraryScope(const LibraryScope&) = delete;
  LibraryScope& operator=(const LibraryScope&) = delete;
};

// Prepares each entry's attributes for sizing and writing, as the encoding pass of an object
// does, without the additions that pass makes (a CRL's invalidityDates).
inline int32_t checkEntryAttributes(qv::RevocationList list) {
  for (qv::RevocationInfo* e = list.get(); e != nullptr; e = e->next.get()) {
    if (e->attributes.get() == nullptr) continue;
    int32_t locus = 0, type = 0;
    const int32_t status =
        qv::checkAttributes(qv::ATTRIBUTE_TABLE_EXTENSIONS, e->attributes, &locus, &type);
    if (status < 0) return status;
  }
  return 0;
}

// Whether the attribute code the entries need has landed; otherwise those checks are skipped.
inline bool attributeCodecAvailable() {
  qv::AttrList list;
  list.set(nullptr);
  int32_t locus = 0, type = 0;
  const uint8_t reason[] = {0x30, 0x0D, 0x30, 0x0B, 0x06, 0x03, 0x55, 0x1D, 0x15,
                            0x04, 0x04, 0x0A, 0x02, 0x01, 0x01};
  qv::Stream stream{};
  qv::sMemConnect(&stream, reason, sizeof(reason));
  const int32_t status = qv::readAttributes(&stream, &list, 0, sizeof(reason), &locus, &type);
  (void)qv::sMemDisconnect(&stream);
  if (list.get() != nullptr) qv::deleteAttributes(&list);
  return status != QUIL_ERROR_NOTAVAIL;
}

}  // namespace comptest

namespace comptest {

// An openssl CA in a temporary folder: issue, revoke, make CRLs, and cut values out with
// asn1crypto (one "key value" line per value, hex for DER).
struct OpensslCaDir {
  TempDir dir;
  bool ready = false;

  explicit OpensslCaDir(const std::string& caName) {
    writeFile(dir.file("ca.cnf"),
              "[ca]\ndefault_ca=CA_default\n[CA_default]\ndir=.\ndatabase=index.txt\n"
              "new_certs_dir=.\ncertificate=ca.pem\nprivate_key=ca.key\nserial=serial\n"
              "crlnumber=crlnumber\ndefault_md=sha256\ndefault_days=30\ndefault_crl_days=7\n"
              "policy=pol\nunique_subject=no\n[pol]\ncommonName=supplied\n"
              "[delta]\n2.5.29.27=critical,DER:02:01:05\n"
              "[idp]\nissuingDistributionPoint=critical,@idp_section\n"
              "[idp_section]\nonlysomereasons=keyCompromise\n"
              "[unknown]\n1.2.3.4=critical,DER:05:00\n");
    ready = dir.run("touch index.txt && echo 5C01 > serial && echo 01 > crlnumber && " +
                    newKey() + "-x509 -keyout ca.key -out ca.pem -subj '/CN=" + caName +
                    "' -days 30") == 0;
  }
  static std::string newKey() {
    return "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
  }
  bool issue(const std::string& name) {
    return dir.run(newKey() + "-keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name +
                   " && openssl ca -batch -notext -config ca.cnf -in " + name + ".csr -out " +
                   name + ".pem") == 0;
  }
  bool revoke(const std::string& name, const std::string& args = "") {
    return dir.run("openssl ca -config ca.cnf -revoke " + name + ".pem " + args) == 0;
  }
  // prefix runs before openssl (faketime); args go to -gencrl.
  bool gencrl(const std::string& out, const std::string& args = "",
              const std::string& prefix = "") {
    return dir.run(prefix + "openssl ca -config ca.cnf -gencrl " + args + " -out " + out +
                   ".pem && openssl crl -in " + out + ".pem -outform DER -out " + out +
                   ".der") == 0;
  }
  std::map<std::string, std::string> python(const std::string& script) const {
    writeFile(dir.file("cut.py"), script);
    std::map<std::string, std::string> values;
    std::istringstream lines(dir.output("/usr/bin/python3 cut.py"));
    for (std::string line; std::getline(lines, line);) {
      const size_t space = line.find(' ');
      if (space != std::string::npos) values[line.substr(0, space)] = line.substr(space + 1);
    }
    return values;
  }
};

}  // namespace comptest
