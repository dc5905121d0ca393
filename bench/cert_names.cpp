// Distinguished names: reading, building and comparing, beside libcrypto on the same names: a
// real root certificate's five-RDN UTF8String subject and a ten-RDN name. readDN beside
// d2i_X509_NAME, five insertDNComponent calls with sizeofDN and writeDN beside five
// X509_NAME_add_entry_by_NID calls with i2d_X509_NAME, compareDN beside X509_NAME_cmp.
// Reports figures and ratios only. Run from the repository root: ./build/bench_cert_names
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/op_rate.h"
#include "certificates/dn_internal.h"
#include "streams/stream.h"

namespace {

using benchrate::perSecond;
using Bytes = std::vector<uint8_t>;

// A missing directory is no error: rootName then finds no file and returns nothing, and main
// prints a note, skips the root figures and goes on with the ten-RDN name.
constexpr const char* kRootDir = "/usr/share/ca-certificates/mozilla";

// Ends the whole process with status 1, so callers carry on without an error path. std::exit
// doesn't unwind the stack, so whatever libcrypto or list objects are open then are left to
// process exit.
void require(bool ok, const char* what) {
  if (ok) return;
  std::printf("%s failed\n", what);
  std::exit(1);
}

// Returns the DER of a name, or an empty vector when encoding fails. With der null, i2d_X509_NAME
// allocates the output itself, which is why OPENSSL_free must release it. A negative length is
// clamped to 0, making the copied range empty.
Bytes nameBytes(const X509_NAME* name) {
  unsigned char* der = nullptr;
  const int length = i2d_X509_NAME(name, &der);
  Bytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  return out;
}

// The first root whose subject has five single-AVA RDNs, all UTF8String but the country.
Bytes rootName(std::string* file) {
  std::vector<std::filesystem::path> paths;
  if (std::filesystem::is_directory(kRootDir)) {
    for (const auto& entry : std::filesystem::directory_iterator(kRootDir)) paths.push_back(entry.path());
  }
  // Directory iteration has no defined order. Sorting makes the same file win on each run over the
  // same directory, so figures from different runs stay comparable.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    FILE* in = std::fopen(path.c_str(), "r");
    if (in == nullptr) continue;
    X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    if (cert == nullptr) continue;
    const X509_NAME* subject = X509_get_subject_name(cert);
    // This counts entries, not RDNs, so the loop also checks the set number, which is the index of
    // the RDN holding the entry. Sets 0,1,2,3,4 pass; 0,1,1,2,3 has two entries in one RDN and
    // fails at i = 2.
    bool allUtf8 = X509_NAME_entry_count(subject) == 5;
    for (int i = 0; allUtf8 && i < 5; i++) {
      const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
      const int type = ASN1_STRING_type(X509_NAME_ENTRY_get_data(entry));
      // The country is a PrintableString by rule.
      const bool isCountry = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) == NID_countryName;
      allUtf8 = X509_NAME_ENTRY_set(entry) == i &&
                (type == V_ASN1_UTF8STRING || (isCountry && type == V_ASN1_PRINTABLESTRING));
    }
    // The subject pointer belongs to the certificate, so its encoding has to be copied out before
    // X509_free. An empty result means the subject didn't qualify, and the search moves on.
    Bytes der = allUtf8 ? nameBytes(subject) : Bytes{};
    X509_free(cert);
    if (!der.empty()) {
      *file = path.filename().string();
      return der;
    }
  }
  return {};
}

Bytes tenRdnName() {
  X509_NAME* name = X509_NAME_new();
  // The bytes C3 BC are one UTF-8 character, so one value goes beyond ASCII. The escape ends
  // before the n because n isn't a hex digit.
  const struct {
    int nid;
    const char* value;
  } rdns[] = {{NID_domainComponent, "org"},       {NID_domainComponent, "example"},
              {NID_countryName, "DE"},            {NID_stateOrProvinceName, "Bayern"},
              {NID_localityName, "M\xC3\xBCnchen"}, {NID_organizationName, "Example Trust"},
              {NID_organizationalUnitName, "PKI"}, {NID_organizationalUnitName, "Issuing"},
              {NID_serialNumber, "0042"},          {NID_commonName, "Example Issuing CA 7"}};
  for (const auto& rdn : rdns) {
    // Length -1 takes the value up to its terminating zero, location -1 appends, and set 0 opens a
    // new RDN. Ten calls therefore give ten single-AVA RDNs in table order.
    require(X509_NAME_add_entry_by_NID(name, rdn.nid, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(rdn.value), -1, -1,
                                       0) == 1,
            "ten-RDN name");
  }
  Bytes der = nameBytes(name);
  X509_NAME_free(name);
  return der;
}

// Parses der into list, which the caller must have set to null first and must release with
// deleteDN. The status is held in a variable so that the stream is disconnected on failure too.
bool readOurs(const Bytes& der, qv::DnList* list) {
  qv::Stream stream{};
  qv::sMemConnect(&stream, der.data(), static_cast<int32_t>(der.size()));
  const int32_t status = qv::readDN(&stream, list);
  (void)qv::sMemDisconnect(&stream);
  return status == 0;
}

// A ratio above 1 means our side is faster: 300000 against 200000 prints 1.50x. A zero libcrypto
// rate prints 0.00x instead of dividing by it.
void report(const char* what, double ours, double theirs) {
  std::printf("  %-34s %10.0f /s   libcrypto %10.0f /s   ratio %.2fx\n", what, ours, theirs,
              theirs > 0 ? ours / theirs : 0.0);
}

void readAndCompare(const char* label, const Bytes& der) {
  std::printf("%s (%zu bytes)\n", label, der.size());
  // Releasing the list is part of the timed work, as X509_NAME_free is on the libcrypto side, so
  // both rates cover a parse and its cleanup.
  const double ourRead = perSecond([&] {
    qv::DnList list;
    list.set(nullptr);
    const bool ok = readOurs(der, &list);
    qv::deleteDN(&list);
    return ok;
  });
  const double theirRead = perSecond([&] {
    // d2i_X509_NAME moves the pointer past what it read, so each call needs a fresh copy of the
    // start address.
    const unsigned char* p = der.data();
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
    X509_NAME_free(name);
    return name != nullptr;
  });
  report("readDN / d2i_X509_NAME", ourRead, theirRead);

  // Two parses of the same bytes give equal names in separate objects, so neither comparison is
  // handed the same object twice.
  qv::DnList a, b;
  a.set(nullptr);
  b.set(nullptr);
  require(readOurs(der, &a) && readOurs(der, &b), "reading");
  const unsigned char* p1 = der.data();
  const unsigned char* p2 = der.data();
  X509_NAME* x1 = d2i_X509_NAME(nullptr, &p1, static_cast<long>(der.size()));
  X509_NAME* x2 = d2i_X509_NAME(nullptr, &p2, static_cast<long>(der.size()));
  require(x1 != nullptr && x2 != nullptr, "libcrypto reading");
  const double ourCompare = perSecond([&] { return qv::compareDN(&a, &b, false, nullptr); });
  // Equality is 0 here but true from compareDN. libcrypto keeps a canonical encoding with each
  // name, made while parsing, so that cost falls in the read figure and not in this one.
  const double theirCompare = perSecond([&] { return X509_NAME_cmp(x1, x2) == 0; });
  report("compareDN / X509_NAME_cmp", ourCompare, theirCompare);
  qv::deleteDN(&a);
  qv::deleteDN(&b);
  X509_NAME_free(x1);
  X509_NAME_free(x2);
}

void build() {
  std::printf("building a five-component name\n");
  const struct {
    int32_t type;
    int nid;
    const char* value;
  } parts[] = {{QUIL_ATTR_DN_COUNTRYNAME, NID_countryName, "DE"},
               {QUIL_ATTR_DN_LOCALITYNAME, NID_localityName, "Berlin"},
               {QUIL_ATTR_DN_ORGANIZATIONNAME, NID_organizationName, "Example Trust GmbH"},
               {QUIL_ATTR_DN_ORGANIZATIONALUNITNAME, NID_organizationalUnitName, "Issuing"},
               {QUIL_ATTR_DN_COMMONNAME, NID_commonName, "Example Issuing CA 7"}};
  // Allocated once, outside the timed work. The values total 53 bytes, and with 11 bytes of DER
  // around each and a 2-byte outer header the name takes 110, well within 512.
  std::vector<uint8_t> buffer(512);
  const double ours = perSecond([&] {
    qv::DnList list;
    list.set(nullptr);
    int32_t errorType = 0;
    bool ok = true;
    // After a failed insertion the remaining ones are skipped, but control still reaches the
    // disconnect and deleteDN below, so a failing round releases what it built.
    for (const auto& part : parts) {
      ok = ok && qv::insertDNComponent(&list, part.type, part.value,
                                       static_cast<int32_t>(std::strlen(part.value)),
                                       &errorType) == 0;
    }
    const int32_t size = qv::sizeofDN(&list);
    qv::Stream stream{};
    qv::sMemOpen(&stream, buffer.data(), static_cast<int32_t>(buffer.size()));
    ok = ok && size > 0 && qv::writeDN(&stream, &list, qv::TAG_DEFAULT) == 0;
    (void)qv::sMemDisconnect(&stream);
    qv::deleteDN(&list);
    return ok;
  });
  const double theirs = perSecond([&] {
    X509_NAME* name = X509_NAME_new();
    bool ok = name != nullptr;
    for (const auto& part : parts) {
      ok = ok && X509_NAME_add_entry_by_NID(name, part.nid, MBSTRING_ASC,
                                            reinterpret_cast<const unsigned char*>(part.value),
                                            -1, -1, 0) == 1;
    }
    // Stays null when an earlier step failed, since i2d_X509_NAME is then not called; freeing null
    // does nothing. Otherwise libcrypto allocates this output in each round, while our side reuses
    // one buffer.
    unsigned char* der = nullptr;
    ok = ok && i2d_X509_NAME(name, &der) > 0;
    OPENSSL_free(der);
    X509_NAME_free(name);
    return ok;
  });
  report("insertDNComponent x5 + writeDN", ours, theirs);
}

}  // namespace

int main() {
  std::string file;
  const Bytes root = rootName(&file);
  if (root.empty()) {
    std::printf("no root certificate with a five-RDN UTF8String subject under %s\n", kRootDir);
  } else {
    // The joined string is a temporary that lives until this statement ends, so its c_str pointer
    // is valid for the whole call.
    readAndCompare(("root subject " + file).c_str(), root);
  }
  readAndCompare("ten-RDN name", tenRdnName());
  build();
  std::printf("targets: reading and comparing 1.0x, building 1.5x of libcrypto's rate\n");
  return 0;
}
