// A request's eight extensions (keyUsage, basicConstraints, subjectAltName with four names,
// extKeyUsage with two purposes, subjectKeyIdentifier, certificatePolicies, authorityInfoAccess,
// cRLDistributionPoints): copyAttributes into an empty certificate beside libcrypto's deep copy
// of the same extension stack, and findAttributeFieldEx for eight fields beside
// X509_get_ext_by_NID for the same eight. Prints rates and ratios; reports only.
// Run from the repository root: ./build/bench_cert_attrs
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/op_rate.h"
#include "certificates/attributes.h"

namespace {

using benchrate::perSecond;
using namespace qv;

// One timed call makes this many rounds, which keeps the timer's own cost small beside the
// lookups. The measured rate is multiplied back: 5,000 calls/s means 5,000,000 rounds/s.
constexpr int LOOKUP_BATCH = 1000;

// Leaves the process with status 1 at once; the objects built so far are not released.
void require(bool ok, const char* what) {
  if (ok) return;
  std::printf("%s failed\n", what);
  std::exit(1);
}

// The locus and type outputs are required by the call but not reported. A sub of 0 is used for
// fields that have no inner name type.
void addNumber(AttrList* list, int32_t field, int32_t value, int32_t sub = 0) {
  int32_t locus = 0;
  int32_t type = 0;
  require(addAttributeField(list, field, sub, value, 0, &locus, &type) == QUIL_OK, "add field");
}

// The length comes from strlen, so a value may be binary only if it holds no zero byte, as with
// the policy identifier below.
void addText(AttrList* list, int32_t field, const char* text, int32_t sub = 0) {
  int32_t locus = 0;
  int32_t type = 0;
  require(addAttributeFieldString(list, field, sub, text, static_cast<int32_t>(std::strlen(text)),
                                  ATTRFLAG_DECODED, &locus, &type) == QUIL_OK,
          "add string");
}

// Thirteen fields make up eight extensions. They have to stay in step with confExtensions, or the
// two sides would no longer copy and search comparable data.
void buildRequest(AttrList* list) {
  // 0x05 is 1 + 4, the bits for digitalSignature and keyEncipherment, which the libcrypto table
  // names in words.
  addNumber(list, QUIL_ATTR_EXT_KEYUSAGE, 0x05);
  addNumber(list, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, 1);
  addNumber(list, QUIL_ATTR_EXT_BASICCONSTRAINTS_PATHLENCONSTRAINT, 2);
  addText(list, QUIL_ATTR_EXT_SUBJECTALTNAME, "a@example.com", QUIL_ATTR_DN_RFC822NAME);
  addText(list, QUIL_ATTR_EXT_SUBJECTALTNAME, "www.example.com", QUIL_ATTR_DN_DNSNAME);
  addText(list, QUIL_ATTR_EXT_SUBJECTALTNAME, "mail.example.com", QUIL_ATTR_DN_DNSNAME);
  addText(list, QUIL_ATTR_EXT_SUBJECTALTNAME, "http://www.example.com/",
          QUIL_ATTR_DN_UNIFORMRESOURCEIDENTIFIER);
  // The extended key usages carry no value; adding the field is what states the purpose, so
  // QUIL_UNUSED stands in its place.
  addNumber(list, QUIL_ATTR_EXT_EXTKEYUSAGE_SERVERAUTH, QUIL_UNUSED);
  addNumber(list, QUIL_ATTR_EXT_EXTKEYUSAGE_CLIENTAUTH, QUIL_UNUSED);
  addText(list, QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER, "0123456789abcdef0123");
  addText(list, QUIL_ATTR_EXT_CERTIFICATEPOLICIES_POLICYIDENTIFIER, "\x06\x03\x2a\x03\x04");
  addText(list, QUIL_ATTR_EXT_AUTHORITYINFOACCESS_OCSP, "http://ocsp.example.com",
          QUIL_ATTR_DN_UNIFORMRESOURCEIDENTIFIER);
  addText(list, QUIL_ATTR_EXT_CRLDISTRIBUTIONPOINTS_FULLNAME, "http://crl.example.com/ca.crl",
          QUIL_ATTR_DN_UNIFORMRESOURCEIDENTIFIER);
}

// One field for each extension, in the order of lookupNids. The checks in main expect eight hits a
// round, so a change in length must be made in both tables and in those checks.
constexpr int32_t lookupFields[] = {
    QUIL_ATTR_EXT_KEYUSAGE,           QUIL_ATTR_EXT_BASICCONSTRAINTS_CA,
    QUIL_ATTR_EXT_SUBJECTALTNAME,     QUIL_ATTR_EXT_EXTKEYUSAGE_SERVERAUTH,
    QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER, QUIL_ATTR_EXT_CERTIFICATEPOLICIES_POLICYIDENTIFIER,
    QUIL_ATTR_EXT_AUTHORITYINFOACCESS_OCSP, QUIL_ATTR_EXT_CRLDISTRIBUTIONPOINTS_FULLNAME};
constexpr int lookupNids[] = {NID_key_usage,       NID_basic_constraints, NID_subject_alt_name,
                              NID_ext_key_usage,   NID_subject_key_identifier,
                              NID_certificate_policies, NID_info_access,
                              NID_crl_distribution_points};
// The value is written in the syntax of an openssl configuration file, which X509V3_EXT_conf_nid
// parses.
struct ConfExtension {
  int nid;
  const char* value;
};
constexpr ConfExtension confExtensions[] = {
    {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
    {NID_basic_constraints, "critical,CA:TRUE,pathlen:2"},
    {NID_subject_alt_name,
     "email:a@example.com,DNS:www.example.com,DNS:mail.example.com,URI:http://www.example.com/"},
    {NID_ext_key_usage, "serverAuth,clientAuth"},
    {NID_subject_key_identifier, "0123456789abcdef0123"},
    {NID_certificate_policies, "DER:30:07:30:05:06:03:2a:03:04"},
    {NID_info_access, "OCSP;URI:http://ocsp.example.com"},
    {NID_crl_distribution_points, "URI:http://crl.example.com/ca.crl"}};

// Divides rates, so above 1 means ours is faster: 300/s against 100/s prints 3.00x. A zero rate
// for libcrypto prints 0.00x instead of dividing by it.
void report(const char* what, double ours, double theirs, const char* unit) {
  std::printf("%-34s ours %12.0f %s   libcrypto %12.0f %s   ratio %.2fx\n", what, ours, unit,
              theirs, unit, theirs > 0 ? ours / theirs : 0.0);
}

}  // namespace

int main() {
  // Runs ahead of every other attribute call in the program.
  initAttributes();
  AttrList request{CHECKED_NULL};
  buildRequest(&request);

  STACK_OF(X509_EXTENSION)* stack = sk_X509_EXTENSION_new_null();
  X509* cert = X509_new();
  require(stack != nullptr && cert != nullptr, "libcrypto objects");
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as the subject, with no issuer, request or CRL, and the call before
  // this one sets the context up without a configuration database.
  X509V3_set_ctx(&ctx, nullptr, cert, nullptr, nullptr, 0);
  for (const ConfExtension& e : confExtensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, e.nid, e.value);
    require(ext != nullptr, "libcrypto extension");
    // X509_add_ext stores a copy, so ext still belongs to this loop and can be handed to the
    // stack, which owns it from the push on.
    require(X509_add_ext(cert, ext, -1) == 1, "libcrypto add");
    require(sk_X509_EXTENSION_push(stack, ext) > 0, "libcrypto push");
  }

  const double ourCopy = perSecond([&] {
    // A fresh list for each call, deleted inside the timed function even if the copy failed, so
    // both sides pay for copying and freeing.
    AttrList certificate{CHECKED_NULL};
    int32_t locus = 0;
    int32_t type = 0;
    const bool ok = copyAttributes(&certificate, request, &locus, &type) == QUIL_OK;
    deleteAttributes(&certificate);
    return ok;
  });
  const double theirCopy = perSecond([&] {
    STACK_OF(X509_EXTENSION)* copy =
        sk_X509_EXTENSION_deep_copy(stack, X509_EXTENSION_dup, X509_EXTENSION_free);
    // The count guards against a short copy being timed as a success. The free below accepts a
    // null stack.
    const bool ok = copy != nullptr && sk_X509_EXTENSION_num(copy) == 8;
    sk_X509_EXTENSION_pop_free(copy, X509_EXTENSION_free);
    return ok;
  });
  report("copy eight extensions (copies/s)", ourCopy, theirCopy, "/s");

  const double ourFind = perSecond([&] {
    int found = 0;
    for (int i = 0; i < LOOKUP_BATCH; i++) {
      for (const int32_t field : lookupFields) {
        found += findAttributeFieldEx(request, field).get() != nullptr ? 1 : 0;
      }
    }
    // All 8,000 lookups of a batch must hit, so a missing field fails the call rather than passing
    // as a fast search.
    return found == LOOKUP_BATCH * 8;
  }) * LOOKUP_BATCH;
  const double theirFind = perSecond([&] {
    int found = 0;
    for (int i = 0; i < LOOKUP_BATCH; i++) {
      // Starting at -1 searches from the first extension. The result is an index, so 0 is a hit
      // and only negative values mean absent.
      for (const int nid : lookupNids) found += X509_get_ext_by_NID(cert, nid, -1) >= 0 ? 1 : 0;
    }
    return found == LOOKUP_BATCH * 8;
  }) * LOOKUP_BATCH;
  report("find eight fields (rounds/s)", ourFind, theirFind, "/s");

  // The stack and the certificate hold separate copies of the extensions, so freeing both releases
  // nothing twice.
  sk_X509_EXTENSION_pop_free(stack, X509_EXTENSION_free);
  X509_free(cert);
  deleteAttributes(&request);
  return 0;
}
