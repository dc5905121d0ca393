// RFC 5280's path-length count over a whole path, whatever the compliance level: a CA with
// pathLenConstraint n admits at most n non-self-issued intermediates below it.
#include "certificates/checks_internal.h"
#include "tests/certificates/checks_record_support.h"

namespace checkstest {
namespace {

using ChecksPathLength = LevelTest;

// Not 0, because a pathLenConstraint of 0 is a real limit that allows no intermediates.
constexpr int NONE = -1;

TEST_F(ChecksPathLength, CountsIntermediatesBelowEachCa) {
  struct Case {
    const char* what;
    // From the leaf up to the anchor: each certificate's pathLenConstraint (NONE for none);
    // the leaf first.
    std::vector<int> pathLengths;
    // May be shorter than pathLengths or empty; missing entries count as false.
    std::vector<bool> selfIssued;
    int32_t status;
    // Index in the path of the certificate that exceeds a limit, or -1. With {NONE, NONE, NONE, 1,
    // NONE}, certificate 2 is the first intermediate below the limit and certificate 1 the second,
    // so 1 is reported.
    int32_t offender;
  } cases[] = {
      {"pathlen 0 issuing a leaf", {NONE, 0, NONE}, {}, 0, -1},
      {"pathlen 0 over a sub-CA", {NONE, NONE, 0, NONE}, {}, QUIL_ERROR_INVALID, 1},
      {"pathlen 1 over two intermediates", {NONE, NONE, NONE, 1, NONE}, {}, QUIL_ERROR_INVALID, 1},
      {"pathlen 1 over one intermediate", {NONE, NONE, 1, NONE}, {}, 0, -1},
      {"a self-issued key rollover isn't counted", {NONE, NONE, NONE, 1, NONE},
       {false, false, true, false, false}, 0, -1},
      {"the anchor's own constraint counts", {NONE, NONE, 0}, {}, QUIL_ERROR_INVALID, 1},
      {"a constraint deeper down is the tighter one", {NONE, NONE, 0, 5, NONE}, {},
       QUIL_ERROR_INVALID, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Held by pointer because TestRecord can't be copied and path keeps addresses inside the
    // records, which must not move as the vector grows.
    std::vector<std::unique_ptr<TestRecord>> records;
    std::vector<qv::CertificateInfo*> path;
    for (size_t i = 0; i < c.pathLengths.size(); i++) {
      const std::string subject = "cert " + std::to_string(i);
      const bool selfIssued = i < c.selfIssued.size() && c.selfIssued[i];
      // Each certificate names the next one up as issuer; the last has none above it and names
      // itself.
      const std::string issuer =
          selfIssued ? subject : "cert " + std::to_string(i + 1 < c.pathLengths.size() ? i + 1 : i);
      records.push_back(std::make_unique<TestRecord>(QUIL_CERTTYPE_CERTIFICATE, subject.c_str(),
                                                     issuer.c_str(), QUIL_ALGO_RSA));
      if (i > 0) records.back()->makeCa();
      if (c.pathLengths[i] != NONE) {
        records.back()->add(QUIL_ATTR_EXT_BASICCONSTRAINTS_PATHLENCONSTRAINT, c.pathLengths[i]);
      }
      path.push_back(&records.back()->info);
    }
    // Neither -1 nor an index, so a passing row also proves that the function wrote its result.
    int32_t offender = -2;
    // The second argument is the anchor's index, one less than the number of certificates.
    EXPECT_EQ(qv::checkChainPathLengths(path.data(), static_cast<int32_t>(path.size()) - 1,
                                        &offender),
              c.status);
    EXPECT_EQ(offender, c.offender);
  }
}

}  // namespace
}  // namespace checkstest
