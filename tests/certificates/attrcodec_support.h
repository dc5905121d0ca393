// Shared pieces of the attribute codec tests: the library started once, the compliance level,
// lists read from DER and written back, openssl-made files in a temporary folder, and a small DER
// walker that cuts extension blocks out of certificates.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "certificates/attributes.h"
#include "certificates/dn.h"
#include "encodings/asn1.h"
#include "streams/stream.h"

namespace attrtest {

using Bytes = std::vector<uint8_t>;

inline bool startLibrary() {
  // A local static runs its initialiser once per process, so every test can call this and only the
  // first call starts the library.
  static const bool started = [] {
    const int status = quilInit();
    // The library is shut down at exit only if it was started here. When it was already running,
    // whoever started it also ends it.
    if (status == 0) std::atexit([] { (void)quilEnd(); });
    return status == 0 || status == QUIL_ERROR_INITED;
  }();
  return started;
}

// The tables come with the attribute-list code; without them there is nothing to drive.
inline bool tablesPresent() {
  // Looks up the table without starting the library, so the macro below can skip a test before any
  // start.
  int32_t count = 0;
  return qv::getAttributeInfo(qv::ATTRIBUTE_TABLE_EXTENSIONS, &count) != nullptr;
}

// Use it directly in the test body: both the skip and the ASSERT return from the function they
// stand in, and in a helper they would leave just the helper. The table check comes first, so
// missing tables give a skip and not a failure.
#define ATTRCODEC_REQUIRE_TABLES()                                       \
  do {                                                                   \
    if (!attrtest::tablesPresent()) GTEST_SKIP() << "no attribute tables"; \
    ASSERT_TRUE(attrtest::startLibrary());                               \
  } while (0)

// Names and string types come with the distinguished-name code.
inline bool namesPresent() {
  // Only the status counts. Any answer other than QUIL_ERROR_NOTAVAIL, even another error, means
  // that the code is there.
  int32_t stringType = 0, tag = 0, length = 0;
  return qv::getAsn1StringInfo("a", 1, &stringType, &tag, &length, true) != QUIL_ERROR_NOTAVAIL;
}
// Includes the table check, so a test needs just one of the two macros.
#define ATTRCODEC_REQUIRE_NAMES()                                                  \
  do {                                                                             \
    ATTRCODEC_REQUIRE_TABLES();                                                    \
    if (!attrtest::namesPresent()) GTEST_SKIP() << "no distinguished-name code"; \
  } while (0)

// Applies to the whole library and stays until the next call, so a test that changes it should put
// it back. A failed ASSERT marks the test as failed but returns only from this helper.
inline void setComplianceLevel(int level) {
  ASSERT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL, level), 0);
}
// Library-wide like the compliance level, so it also lasts beyond the test that sets it.
inline void setEncodeBlobs(bool encode) {
  ASSERT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_ENCODEBLOBS, encode ? 1 : 0), 0);
}

// An attribute list that frees itself.
struct List {
  // Public so that tests can pass it to the library or hand the items on. Whoever takes them over
  // must set it to null, or the destructor frees them as well.
  qv::AttrList head{qv::CHECKED_NULL};
  List() = default;
  // Two lists with the same head would free the items twice.
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  ~List() { qv::deleteAttributes(&head); }
  qv::AttributeListItem* first() const { return head.get(); }
};

struct ReadResult {
  int status = 0;
  int locus = 0;
  int type = 0;
};

inline ReadResult readBlock(List* list, const Bytes& block, int32_t type) {
  qv::Stream stream{};
  // The stream is connected straight to the block's bytes, so the block has to stay unchanged
  // until the disconnect below.
  qv::sMemConnect(&stream, block.data(), static_cast<int32_t>(block.size()));
  ReadResult result;
  int32_t locus = 0, errorType = 0;
  // CMS attributes are read with a length of 0, the other types with the size of the whole block.
  const int32_t length = (type == QUIL_CERTTYPE_CMS_ATTRIBUTES) ? 0 : static_cast<int32_t>(block.size());
  // After a refusal the list may already hold items; they are left for its destructor.
  result.status = qv::readAttributes(&stream, &list->head, type, length, &locus, &errorType);
  result.locus = locus;
  result.type = errorType;
  (void)qv::sMemDisconnect(&stream);
  return result;
}

// Checks, sizes and writes a list; the status goes into *status.
inline Bytes writeBlock(const List& list, int32_t type, int* status, int table = 1) {
  int32_t locus = 0, errorType = 0;
  *status = qv::checkAttributes(table, list.head, &locus, &errorType);
  // A refusal here fails the test at once, with locus and type in the message, as the caller gets
  // only the status.
  if (*status != 0) {
    ADD_FAILURE() << "check refused at " << locus << " type " << errorType;
    return {};
  }
  const int32_t size = qv::sizeofAttributes(list.head, type);
  // A size of 0 becomes status -1, so an empty result never comes with a status of 0 here.
  if (size <= 0) {
    *status = (size < 0) ? size : -1;
    return {};
  }
  // The spare 64 bytes leave room for output longer than the announced size. It then shows up in
  // the result, which is cut to what was really written.
  Bytes out(static_cast<size_t>(size) + 64);
  qv::Stream stream{};
  qv::sMemOpen(&stream, out.data(), static_cast<int32_t>(out.size()));
  *status = qv::writeAttributes(&stream, list.head, type, size);
  // The position has to be read while the stream is still connected.
  out.resize(static_cast<size_t>(qv::stell(&stream)));
  (void)qv::sMemDisconnect(&stream);
  return out;
}

inline const qv::AttributeListItem* findField(const List& list, int fieldId, int subFieldId = -1,
                                              int instance = 0) {
  for (const qv::AttributeListItem* item = list.first(); item != nullptr; item = item->next.get()) {
    // The count drops only on a match, because && stops at the first false part. With instance 1
    // the first match compares 1 and moves on, and the second compares 0 and is returned. A
    // negative subFieldId matches any subfield.
    if (item->fieldId == fieldId && (subFieldId < 0 || item->subFieldId == subFieldId) &&
        instance-- == 0) {
      return item;
    }
  }
  return nullptr;
}
inline int countItems(const List& list, int fieldId, int subFieldId = -1) {
  int count = 0;
  for (const qv::AttributeListItem* item = list.first(); item != nullptr; item = item->next.get()) {
    if (item->fieldId == fieldId && (subFieldId < 0 || item->subFieldId == subFieldId)) count++;
  }
  return count;
}
inline std::string itemText(const qv::AttributeListItem* item) {
  // A missing field turns into text that no expected value equals, so a comparison fails without a
  // null access.
  if (item == nullptr) return "<none>";
  // The length comes from the item, so the value needs no terminator and may hold zero bytes.
  return std::string(static_cast<const char*>(item->value), static_cast<size_t>(item->valueLength));
}

// ---- DER ----------------------------------------------------------------------------------------

struct Tlv {
  size_t start = 0;   // of the tag
  size_t header = 0;  // tag and length bytes
  size_t length = 0;  // content
  uint8_t tag = 0;
  // One past the last content byte, which is also where the next element starts.
  size_t end() const { return start + header + length; }
};

inline bool parseTlv(const Bytes& der, size_t at, Tlv* tlv) {
  // The shortest element is a tag and a length byte. Each parsed element is thus at least two
  // bytes long, so loops that step to end() always move on.
  if (at + 2 > der.size()) return false;
  tlv->start = at;
  tlv->tag = der[at];
  size_t length = der[at + 1];
  size_t header = 2;
  // In the long form the low seven bits say how many length bytes follow: 82 01 00 means two of
  // them, a length of 256 and a header of 4 bytes.
  if (length & 0x80) {
    const size_t count = length & 0x7F;
    // A count of 0 is the indefinite form, which DER doesn't allow. Three bytes at most keep the
    // length below 16 MB, so the sum in end() cannot overflow.
    if (count < 1 || count > 3 || at + 2 + count > der.size()) return false;
    length = 0;
    for (size_t i = 0; i < count; i++) length = (length << 8) | der[at + 2 + i];
    header += count;
  }
  tlv->header = header;
  tlv->length = length;
  // Content that runs past the buffer is refused, though the fields are filled in by then. Use
  // them only after a true result.
  return tlv->end() <= der.size();
}

inline Bytes slice(const Bytes& der, const Tlv& tlv) {
  // Keeps the tag and length, so the result is a complete element that can be parsed or read
  // again.
  return Bytes(der.begin() + static_cast<long>(tlv.start), der.begin() + static_cast<long>(tlv.end()));
}

// The [3] extension block of a certificate (empty when it has none).
inline Bytes certExtensions(const Bytes& cert) {
  Tlv outer{}, tbs{}, field{};
  // The first field inside the certificate is the part that gets signed, and the extensions are in
  // there.
  if (!parseTlv(cert, 0, &outer) || !parseTlv(cert, outer.header, &tbs)) return {};
  for (size_t at = tbs.start + tbs.header; at < tbs.end(); at = field.end()) {
    if (!parseTlv(cert, at, &field)) return {};
    // The constructed [3] tag belongs to the extensions alone among these fields; the version has
    // [0].
    if (field.tag == 0xA3) return slice(cert, field);
  }
  return {};
}

// The [0] attribute set of a PKCS #10 request.
inline Bytes requestAttributes(const Bytes& request) {
  Tlv outer{}, info{}, field{};
  if (!parseTlv(request, 0, &outer) || !parseTlv(request, outer.header, &info)) return {};
  for (size_t at = info.start + info.header; at < info.end(); at = field.end()) {
    if (!parseTlv(request, at, &field)) return {};
    // In a request's info the constructed [0] tag marks the attributes, unlike in a certificate.
    if (field.tag == 0xA0) return slice(request, field);
  }
  return {};
}

// A TLV from its tag and content.
inline Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  // Picks the shortest length form, as DER demands: 100 bytes give 64, 200 give 81 C8 and 1019
  // give 82 03 FB. The last form has two length bytes, so content must stay below 65536 bytes.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// An Extension record and a certificate's extension block around records.
inline Bytes extension(const Bytes& oid, const Bytes& value, bool critical = false) {
  // DER leaves out a value equal to its default, so a record that isn't critical has no BOOLEAN at
  // all. The value is wrapped in its OCTET STRING here; pass it without one.
  return tlv(0x30, cat({oid, critical ? Bytes{0x01, 0x01, 0xFF} : Bytes{}, tlv(0x04, value)}));
}
inline Bytes certBlock(std::initializer_list<Bytes> records) {
  // The [3] tag is explicit, so the SEQUENCE of records keeps its own tag inside it.
  return tlv(0xA3, tlv(0x30, cat(records)));
}

// These constants are whole OID elements with tag and length, ready for extension(). The bytes 55
// 1D stand for 2.5.29 and the last one is the final arc, here 0x11 for 17.
inline const Bytes kOidSubjectAltName{0x06, 0x03, 0x55, 0x1D, 0x11};
inline const Bytes kOidBasicConstraints{0x06, 0x03, 0x55, 0x1D, 0x13};
inline const Bytes kOidKeyUsage{0x06, 0x03, 0x55, 0x1D, 0x0F};
inline const Bytes kOidSubjectKeyId{0x06, 0x03, 0x55, 0x1D, 0x0E};
inline const Bytes kOidAuthorityKeyId{0x06, 0x03, 0x55, 0x1D, 0x23};
inline const Bytes kOidPolicies{0x06, 0x03, 0x55, 0x1D, 0x20};
inline const Bytes kOidUnknown{0x06, 0x05, 0x2B, 0x06, 0x01, 0x04, 0x7F};

// ---- Files and peers ------------------------------------------------------------------------------

inline Bytes readFile(const std::filesystem::path& path) {
  // A file that cannot be opened gives an empty result, which the DER helpers refuse as too short.
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline void writeFile(const std::filesystem::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// Runs a shell command; its standard output, and its exit status in *exitStatus.
inline std::string run(const std::string& command, int* exitStatus = nullptr) {
  std::string output;
  // The shell sees the command as it stands, so paths with blanks would need quoting by the
  // caller. Error output is discarded and never mixes with the result.
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) {
    if (exitStatus != nullptr) *exitStatus = -1;
    return output;
  }
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  // The raw status packs several things together, so the exit code has to be extracted. A command
  // ended by a signal counts as -1.
  if (exitStatus != nullptr) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

// A temporary folder removed with the object.
struct TempDir {
  // Pass this object by reference: a copy would remove the folder when it goes away, while the
  // first is still in use.
  std::filesystem::path path;
  TempDir() {
    // A writable array, because mkdtemp puts the real name in place of the X letters.
    char pattern[] = "/tmp/attrcodec_XXXXXX";
    const char* made = mkdtemp(pattern);
    path = (made != nullptr) ? made : "/tmp";
  }
  ~TempDir() {
    std::error_code ignored;
    // When no folder could be made, path is /tmp itself, which must not be deleted. The error code
    // version doesn't throw, which matters in a destructor.
    if (path != "/tmp") std::filesystem::remove_all(path, ignored);
  }
  // Gives a string and not a path, so that it can be joined straight into a shell command.
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// A self-signed openssl certificate in DER with the given -addext options.
inline Bytes opensslCert(const TempDir& dir, const std::string& addext,
                         const std::string& name = "leaf") {
  const std::string key = dir / (name + ".key"), der = dir / (name + ".der");
  // The extra options come last and unquoted, so one string can carry several -addext options and
  // a -config as well.
  const std::string command = "openssl req -new -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256"
                              " -nodes -keyout " + key + " -subj /CN=leaf -days 30 -outform DER"
                              " -out " + der + " " + addext;
  int status = 0;
  (void)run(command, &status);
  // A failed openssl run gives an empty result, so a half-written file is never read.
  if (status != 0) return {};
  return readFile(der);
}

inline std::string vectorsDir() {
  return "/usr/lib/python3/dist-packages/cryptography_vectors/x509";
}

}  // namespace attrtest
