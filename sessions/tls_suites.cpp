// The TLS suite catalogue: three constant tables of suites and the table of row pointers every
// handshake walks in preference order, built at compile time (its content never changes, and a
// table built on first use would race between the first sessions).
#include "sessions/tls.h"

namespace qv {
namespace {

constexpr int32_t DH = QUIL_ALGO_DH, RSA = QUIL_ALGO_RSA, AES = QUIL_ALGO_AES,
                  DES3 = QUIL_ALGO_3DES, SHA1 = QUIL_ALGO_HMAC_SHA1, SHA2 = QUIL_ALGO_HMAC_SHA2;
constexpr int32_t PSK = CIPHERSUITE_FLAG_PSK, DHF = CIPHERSUITE_FLAG_DH,
                  TLS12 = CIPHERSUITE_FLAG_TLS12;

constexpr CipherSuiteInfo kEndOfList = {0, 0, 0, 0, 0, 0, 0, 0, 0};

//  suite, keyex, auth, cipher, MAC, PRF hash, key size, MAC size, flags
constexpr CipherSuiteInfo kCipherSuitePSK[] = {
    {0x00B2, DH, 0, AES, SHA2, 0, 16, 32, DHF | PSK | TLS12},  // DHE_PSK_WITH_AES_128_CBC_SHA256
    {0x0090, DH, 0, AES, SHA1, 0, 16, 20, DHF | PSK},          // DHE_PSK_WITH_AES_128_CBC_SHA
    {0x0091, DH, 0, AES, SHA1, 0, 32, 20, DHF | PSK},          // DHE_PSK_WITH_AES_256_CBC_SHA
    {0x008F, DH, 0, DES3, SHA1, 0, 24, 20, DHF | PSK},         // DHE_PSK_WITH_3DES_EDE_CBC_SHA
    {0x00AE, 0, 0, AES, SHA2, 0, 16, 32, PSK | TLS12},         // PSK_WITH_AES_128_CBC_SHA256
    {0x008C, 0, 0, AES, SHA1, 0, 16, 20, PSK},                 // PSK_WITH_AES_128_CBC_SHA
    {0x008D, 0, 0, AES, SHA1, 0, 32, 20, PSK},                 // PSK_WITH_AES_256_CBC_SHA
    {0x008B, 0, 0, DES3, SHA1, 0, 24, 20, PSK},                // PSK_WITH_3DES_EDE_CBC_SHA
    kEndOfList};
constexpr CipherSuiteInfo kCipherSuiteDH[] = {
    {0x0067, DH, RSA, AES, SHA2, 0, 16, 32, DHF | TLS12},  // DHE_RSA_WITH_AES_128_CBC_SHA256
    {0x006B, DH, RSA, AES, SHA2, 0, 32, 32, DHF | TLS12},  // DHE_RSA_WITH_AES_256_CBC_SHA256
    {0x0033, DH, RSA, AES, SHA1, 0, 16, 20, DHF},          // DHE_RSA_WITH_AES_128_CBC_SHA
    {0x0039, DH, RSA, AES, SHA1, 0, 32, 20, DHF},          // DHE_RSA_WITH_AES_256_CBC_SHA
    {0x0016, DH, RSA, DES3, SHA1, 0, 24, 20, DHF},         // DHE_RSA_WITH_3DES_EDE_CBC_SHA
    kEndOfList};
constexpr CipherSuiteInfo kCipherSuiteRSA[] = {
    {0x003C, RSA, RSA, AES, SHA2, 0, 16, 32, TLS12},  // RSA_WITH_AES_128_CBC_SHA256
    {0x003D, RSA, RSA, AES, SHA2, 0, 32, 32, TLS12},  // RSA_WITH_AES_256_CBC_SHA256
    {0x002F, RSA, RSA, AES, SHA1, 0, 16, 20, 0},      // RSA_WITH_AES_128_CBC_SHA
    {0x0035, RSA, RSA, AES, SHA1, 0, 32, 20, 0},      // RSA_WITH_AES_256_CBC_SHA
    {0x000A, RSA, RSA, DES3, SHA1, 0, 24, 20, 0},     // RSA_WITH_3DES_EDE_CBC_SHA
    kEndOfList};

struct SuiteList {
  const CipherSuiteInfo* table;
  int32_t maxRows;  // with the end row
};
constexpr SuiteList kCipherSuitesList[] = {
    {kCipherSuitePSK, 9}, {kCipherSuiteDH, 6}, {kCipherSuiteRSA, 6}, {nullptr, 0}};
inline constexpr int32_t MAX_SUITE_LISTS = 4;

struct SuiteTable {
  const CipherSuiteInfo* rows[MAX_CIPHERSUITE_TBLSIZE];
  int32_t count;  // real rows plus one; 0 when the lists don't fit
};

consteval SuiteTable buildSuiteTable() {
  SuiteTable result{};
  int32_t used = 0;
  for (int32_t list = 0; list < MAX_SUITE_LISTS && kCipherSuitesList[list].table != nullptr;
       list++) {
    const SuiteList& entry = kCipherSuitesList[list];
    for (int32_t row = 0; row < entry.maxRows && entry.table[row].suite != 0; row++) {
      if (used >= MAX_CIPHERSUITE_TBLSIZE - 2) return SuiteTable{};
      result.rows[used++] = &entry.table[row];
    }
  }
  // Two end rows, so that a walker looking one row ahead still stops.
  result.rows[used] = &kEndOfList;
  result.rows[used + 1] = &kEndOfList;
  result.count = used + 1;
  return result;
}

constexpr SuiteTable kSuiteTable = buildSuiteTable();
static_assert(kSuiteTable.count == 19, "18 suites and the end row");

consteval bool rowsInPreferenceOrder() {
  constexpr int32_t kOrder[] = {0x00B2, 0x0090, 0x0091, 0x008F, 0x00AE, 0x008C,
                                0x008D, 0x008B, 0x0067, 0x006B, 0x0033, 0x0039,
                                0x0016, 0x003C, 0x003D, 0x002F, 0x0035, 0x000A};
  for (int32_t i = 0; i < 18; i++) {
    if (kSuiteTable.rows[i]->suite != kOrder[i]) return false;
  }
  return kSuiteTable.rows[18]->suite == 0 && kSuiteTable.rows[19]->suite == 0;
}
static_assert(rowsInPreferenceOrder());

}  // namespace

int32_t getCipherSuiteInfo(const CipherSuiteInfo* const** suiteTable,
                           int32_t* suiteCount) noexcept {
  if (suiteTable == nullptr || suiteCount == nullptr) return QUIL_ERROR_INTERNAL;
  *suiteTable = kSuiteTable.rows;
  *suiteCount = kSuiteTable.count;
  return QUIL_OK;
}

}  // namespace qv
