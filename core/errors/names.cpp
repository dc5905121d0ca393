// Name tables for statuses, algorithms and key-ID types. Each ends with two rows of value 0.
#include <iterator>

#include "core/errors/error_info.h"

namespace qv {

namespace {

// One shared text stands for every lookup that finds nothing, so the three functions at the end of
// the namespace return it where a caller might expect null. It also fills the end rows of
// statusNames.
constexpr char UNKNOWN_NAME[] = "<<<Unknown>>>";

// The rows may stand in any order because lookUpName scans from the top, but a new one has to go
// above the two zero rows: the scan stops at the first of them and would not reach a row below.
// The text returned to callers lives in this table for the whole run, so they must not free it.
constexpr DescriptionMap statusNames[] = {{QUIL_ERROR_PARAM1, "QUIL_ERROR_PARAM1"},
                                          {QUIL_ERROR_PARAM2, "QUIL_ERROR_PARAM2"},
                                          {QUIL_ERROR_PARAM3, "QUIL_ERROR_PARAM3"},
                                          {QUIL_ERROR_PARAM4, "QUIL_ERROR_PARAM4"},
                                          {QUIL_ERROR_PARAM5, "QUIL_ERROR_PARAM5"},
                                          {QUIL_ERROR_PARAM6, "QUIL_ERROR_PARAM6"},
                                          {QUIL_ERROR_PARAM7, "QUIL_ERROR_PARAM7"},
                                          {QUIL_ERROR_MEMORY, "QUIL_ERROR_MEMORY"},
                                          {QUIL_ERROR_NOTINITED, "QUIL_ERROR_NOTINITED"},
                                          {QUIL_ERROR_INITED, "QUIL_ERROR_INITED"},
                                          {QUIL_ERROR_NOSECURE, "QUIL_ERROR_NOSECURE"},
                                          {QUIL_ERROR_RANDOM, "QUIL_ERROR_RANDOM"},
                                          {QUIL_ERROR_FAILED, "QUIL_ERROR_FAILED"},
                                          {QUIL_ERROR_INTERNAL, "QUIL_ERROR_INTERNAL"},
                                          {QUIL_ERROR_NOTAVAIL, "QUIL_ERROR_NOTAVAIL"},
                                          {QUIL_ERROR_PERMISSION, "QUIL_ERROR_PERMISSION"},
                                          {QUIL_ERROR_WRONGKEY, "QUIL_ERROR_WRONGKEY"},
                                          {QUIL_ERROR_INCOMPLETE, "QUIL_ERROR_INCOMPLETE"},
                                          {QUIL_ERROR_COMPLETE, "QUIL_ERROR_COMPLETE"},
                                          {QUIL_ERROR_TIMEOUT, "QUIL_ERROR_TIMEOUT"},
                                          {QUIL_ERROR_INVALID, "QUIL_ERROR_INVALID"},
                                          {QUIL_ERROR_SIGNALLED, "QUIL_ERROR_SIGNALLED"},
                                          {QUIL_ERROR_OVERFLOW, "QUIL_ERROR_OVERFLOW"},
                                          {QUIL_ERROR_UNDERFLOW, "QUIL_ERROR_UNDERFLOW"},
                                          {QUIL_ERROR_BADDATA, "QUIL_ERROR_BADDATA"},
                                          {QUIL_ERROR_SIGNATURE, "QUIL_ERROR_SIGNATURE"},
                                          {QUIL_ERROR_OPEN, "QUIL_ERROR_OPEN"},
                                          {QUIL_ERROR_READ, "QUIL_ERROR_READ"},
                                          {QUIL_ERROR_WRITE, "QUIL_ERROR_WRITE"},
                                          {QUIL_ERROR_NOTFOUND, "QUIL_ERROR_NOTFOUND"},
                                          {QUIL_ERROR_DUPLICATE, "QUIL_ERROR_DUPLICATE"},
                                          {QUIL_ENVELOPE_RESOURCE, "QUIL_ENVELOPE_RESOURCE"},
                                          {0, UNKNOWN_NAME},
                                          {0, UNKNOWN_NAME}};
// That is 32 named statuses plus the 2 end rows. Adding or dropping a status without changing the
// count stops the build.
static_assert(std::size(statusNames) == 32 + 2);

// The "NONE" of the end rows never comes out of getAlgoName: 0 fails its range test, and the scan
// stops before it reads the description of an end row.
constexpr DescriptionMap algorithmNames[] = {{QUIL_ALGO_DES, "DES"},
                                             {QUIL_ALGO_3DES, "3DES"},
                                             {QUIL_ALGO_IDEA, "IDEA"},
                                             {QUIL_ALGO_CAST, "CAST-128"},
                                             {QUIL_ALGO_RC2, "RC2"},
                                             {QUIL_ALGO_RC4, "RC4"},
                                             {QUIL_ALGO_AES, "AES"},
                                             {QUIL_ALGO_DH, "DH"},
                                             {QUIL_ALGO_RSA, "RSA"},
                                             {QUIL_ALGO_DSA, "DSA"},
                                             {QUIL_ALGO_ELGAMAL, "ElGamal"},
                                             {QUIL_ALGO_ECDSA, "ECDSA"},
                                             {QUIL_ALGO_ECDH, "ECDH"},
                                             {QUIL_ALGO_MD5, "MD5"},
                                             {QUIL_ALGO_SHA1, "SHA1"},
                                             {QUIL_ALGO_SHA2, "SHA2"},
                                             {QUIL_ALGO_SHAng, "SHAng"},
                                             {QUIL_ALGO_GENERIC_SECRET, "Generic Secret"},
                                             {0, "NONE"},
                                             {0, "NONE"}};
// A new algorithm needs this count raised. If its value is 300 or more it also needs a place in
// the range test of getAlgoName, or its row is never looked at.
static_assert(std::size(algorithmNames) == 18 + 2);

// The values are plain numbers here, so nothing in the table ties them to named constants; a
// renumbering of the key-ID types has to be repeated by hand.
constexpr DescriptionMap keyIDNames[] = {{1, "QUIL_KEYID_NAME"},
                                         {2, "QUIL_KEYID_URI"},
                                         {3, "QUIL_IKEYID_KEYID"},
                                         {4, "QUIL_IKEYID_PGPKEYID"},
                                         {5, "QUIL_IKEYID_CERTID"},
                                         {6, "QUIL_IKEYID_SUBJECTID"},
                                         {7, "QUIL_IKEYID_ISSUERID"},
                                         {8, "QUIL_IKEYID_ISSUERANDSERIALNUMBER"},
                                         {0, "NONE"},
                                         {0, "NONE"}};
// A ninth type changes three places together: its row, this count and the upper bound 8 in
// getKeyIDName.
static_assert(std::size(keyIDNames) == 8 + 2);

// The row for a non-zero value, or "<<<Unknown>>>" when the end rows come first.
template <size_t N>
const char* lookUpName(const DescriptionMap (&table)[N], int32_t value) noexcept {
  // The loop could not match 0 either, as it ends on the first zero row; the early return makes
  // plain that 0 gets the unknown name and not the text of an end row.
  if (value == 0) {
    return UNKNOWN_NAME;
  }
  // Either limit ends the scan: the first zero row in a well-formed table, or N if a table had
  // none. If two rows shared a value, the upper one would win.
  for (size_t i = 0; i < N && table[i].value != 0; i++) {
    if (table[i].value == value) {
      return table[i].description;
    }
  }
  return UNKNOWN_NAME;
}

}  // namespace

// Only negative values are searched for, so zero and positive statuses give the unknown name at
// once.
const char* getStatusName(int32_t status) noexcept {
  return (status < 0) ? lookUpName(statusNames, status) : UNKNOWN_NAME;
}

const char* getAlgoName(int32_t algorithm) noexcept {
  // Passing this test does not promise a name: a number between 1 and 299 without a row still ends
  // as unknown after the scan.
  const bool inRange =
      (algorithm >= 1 && algorithm <= 299) || algorithm == QUIL_ALGO_GENERIC_SECRET;
  return inRange ? lookUpName(algorithmNames, algorithm) : UNKNOWN_NAME;
}

const char* getKeyIDName(int32_t keyIDType) noexcept {
  // For example, 3 passes the test and matches the third row, giving "QUIL_IKEYID_KEYID", while 0
  // and 9 are turned away before the scan.
  return (keyIDType >= 1 && keyIDType <= 8) ? lookUpName(keyIDNames, keyIDType) : UNKNOWN_NAME;
}

}  // namespace qv
