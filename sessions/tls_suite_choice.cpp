// Suite policy: what a client offers at its version, which suite a server picks from a client's
// list given its key, and the negotiated suite's parameters set into the session.
#include "core/services/services.h"
#include "sessions/tls.h"

namespace qv {
namespace {

// Both sides work from the table that getCipherSuiteInfo returns, whose row order is the order of
// preference. A client's offer is a filtered walk of that table, while a server maps each suite
// the client sent to its row index and keeps the lowest index that its key, algorithms and version
// allow. Whichever side decides, the chosen row ends in applySuite, which copies its parameters
// into the handshake and the session. The session's version has to be set before these calls,
// since suites are filtered by it.
inline constexpr int32_t MAX_OFFER_STEPS = 33;
// Numbers outside this range are dropped before the table is searched. The catalogue's own suites,
// 0x000A to 0x00B2, lie inside it.
inline constexpr int32_t MIN_SUITE_NUMBER = 0x0004, MAX_SUITE_NUMBER = 0xC03B;

// Zero in a row means that the suite has no such algorithm, so it must not rule the row out:
// 0x00AE has neither a key exchange nor an authentication algorithm.
[[nodiscard]] bool available(int32_t algorithm) noexcept {
  return algorithm == 0 || algoAvailable(algorithm) == TRUE_WORD;
}

// Either role counts, so DHE_RSA rows such as 0x0033 match through their authentication algorithm
// although their key exchange is DH.
[[nodiscard]] bool usesRSA(const CipherSuiteInfo& row) noexcept {
  return row.keyexAlgo == QUIL_ALGO_RSA || row.authAlgo == QUIL_ALGO_RSA;
}

[[nodiscard]] bool isECC(const CipherSuiteInfo& row) noexcept {
  return (row.flags & CIPHERSUITE_FLAG_ECC) != 0;
}

// What the server's key (or its absence) leaves usable.
struct ServerPolicy {
  bool dhAllowed, eccAllowed, rsaAllowed;
  int32_t version;
};

// An error of whatever kind reads as "can't", so a key that fails to answer loses the suites that
// depend on the check.
[[nodiscard]] bool keyCan(int32_t key, int32_t check) noexcept {
  return statusOK(krnlSendMessage(key, internalMessage(MSG_CHECK), nullptr, check));
}

// Starts from what the installed algorithms allow and then only takes permissions away according
// to the key. The policy is complete only when the result is QUIL_OK.
[[nodiscard]] int32_t getServerPolicy(const SessionInfo* sessionInfo,
                                      ServerPolicy* policy) noexcept {
  policy->version = sessionInfo->version;
  policy->dhAllowed = available(QUIL_ALGO_DH);
  policy->eccAllowed = available(QUIL_ALGO_ECDSA) && available(QUIL_ALGO_ECDH);
  policy->rsaAllowed = available(QUIL_ALGO_RSA);
  const int32_t key = sessionInfo->privateKey;
  // dhAllowed stays as it is here, because DHE_PSK suites such as 0x0090 need no server key. The
  // DHE_RSA rows still drop out, since usesRSA matches them.
  if (key == -1) {
    // Only pre-shared-key suites are left.
    policy->rsaAllowed = policy->eccAllowed = false;
    return QUIL_OK;
  }
  int32_t algorithm = 0;
  const int32_t status =
      krnlSendMessage(key, internalMessage(MSG_GET_ATTRIBUTE), &algorithm, QUIL_ATTR_CTX_ALGO);
  if (statusError(status)) return status;
  const bool canSign = keyCan(key, MSG_CHECK_PKC_SIGN);
  // This covers every row with the DH flag. An RSA key that can't sign therefore loses 0x0033 but
  // keeps 0x002F, where RSA is the key exchange.
  if (!canSign) policy->dhAllowed = false;
  switch (algorithm) {
    case QUIL_ALGO_ECDSA:
    case QUIL_ALGO_ECDH:
      policy->eccAllowed = policy->eccAllowed && canSign;
      policy->rsaAllowed = false;
      break;
    case QUIL_ALGO_RSA:
      policy->eccAllowed = false;
      break;
    // With a key of another kind, only rows that are neither ECC nor RSA remain, which in the
    // catalogue are the PSK ones.
    default:
      policy->eccAllowed = policy->rsaAllowed = false;
      break;
  }
  return QUIL_OK;
}

// Each test is a veto. The key exchange isn't looked up at the end because dhAllowed, eccAllowed
// and rsaAllowed already include the availability of their algorithms.
[[nodiscard]] bool serverCanUse(const CipherSuiteInfo& row, const ServerPolicy& policy) noexcept {
  if ((row.flags & CIPHERSUITE_FLAG_DH) != 0 && !policy.dhAllowed) return false;
  if (isECC(row) && !policy.eccAllowed) return false;
  if (usesRSA(row) && !policy.rsaAllowed) return false;
  if ((row.flags & CIPHERSUITE_FLAG_TLS12) != 0 && policy.version < TLS_MINOR_VERSION_TLS12) {
    return false;
  }
  return available(row.authAlgo) && available(row.cipherAlgo) && available(row.macAlgo);
}

// The index found is also the suite's rank. The search stops at the end row, so suite 0 is never
// found even though the count includes that row.
[[nodiscard]] int32_t findSuite(const CipherSuiteInfo* const* table, int32_t count,
                                int32_t suite) noexcept {
  for (int32_t i = 0; i < count && table[i]->suite != 0; i++) {
    if (table[i]->suite == suite) return i;
  }
  return -1;
}

[[nodiscard]] int32_t noSuite(SessionInfo* sessionInfo) noexcept {
  retExt(QUIL_ERROR_NOTAVAIL, &sessionInfo->errorInfo,
         "No encryption mechanism compatible with the remote system could be found");
}

// The capability query and its checks come before the field writes, so when they fail none of the
// suite's parameters has been stored.
[[nodiscard]] int32_t applySuite(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                 const CipherSuiteInfo& row) noexcept {
  // GCM needs no padding to a block boundary, so its block size stays 1 and the device isn't
  // asked.
  int32_t blockSize = 1;
  if ((row.flags & CIPHERSUITE_FLAG_GCM) != 0) {
    setTlsFlag(sessionInfo, TLS_PFLAG_AEAD);
  } else {
    QueryCapabilityInfo queryInfo{};
    const int32_t status =
        krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_QUERY_CAPABILITY),
                        &queryInfo, row.cipherAlgo);
    if (statusError(status)) return status;
    blockSize = queryInfo.blockSize;
    // 3DES with 8 and AES with 16 both pass; a size outside the range would upset later padding
    // arithmetic.
    if (blockSize < 8 || blockSize > 32) return QUIL_ERROR_INTERNAL;
  }
  handshakeInfo->cipherSuite = row.suite;
  handshakeInfo->keyexAlgo = row.keyexAlgo;
  handshakeInfo->authAlgo = row.authAlgo;
  handshakeInfo->cipherKeySize = row.cipherKeySize;
  handshakeInfo->prfHashParam = row.prfHashParam;
  sessionInfo->cipherAlgo = row.cipherAlgo;
  sessionInfo->integrityAlgo = row.macAlgo;
  sessionInfo->macSize = row.macSize;
  sessionInfo->cipherBlockSize = blockSize;
  return QUIL_OK;
}

}  // namespace

// The count is zeroed before the table is read and set only on success, so entries in suites mean
// nothing after an error.
int32_t getClientSuiteOffer(const SessionInfo* sessionInfo, int32_t* suites, int32_t maxSuites,
                            int32_t* suiteCount) noexcept {
  if (sessionInfo == nullptr || suites == nullptr || suiteCount == nullptr || maxSuites < 1) {
    return QUIL_ERROR_INTERNAL;
  }
  *suiteCount = 0;
  const CipherSuiteInfo* const* table = nullptr;
  int32_t count = 0;
  const int32_t status = getCipherSuiteInfo(&table, &count);
  if (statusError(status)) return status;
  const int32_t version = sessionInfo->version;
  // PSK suites need an identity to send. Without a user name, a client at a TLS version below 1.2
  // is left with 0x0033, 0x0039, 0x0016, 0x002F, 0x0035 and 0x000A, provided the algorithms are
  // available.
  const bool hasUserName = findSessionInfo(sessionInfo, QUIL_ATTR_SESS_USERNAME) != nullptr;
  const int32_t limit = maxSuites < TLS_MAX_OFFERED_SUITES ? maxSuites : TLS_MAX_OFFERED_SUITES;
  int32_t offered = 0;
  for (int32_t i = 0; i < count && i < MAX_OFFER_STEPS && table[i]->suite != 0; i++) {
    const CipherSuiteInfo& row = *table[i];
    if (isECC(row) && version == TLS_MINOR_VERSION_SSL) continue;
    if ((row.flags & CIPHERSUITE_FLAG_TLS12) != 0 && version != TLS_MINOR_VERSION_TLS12) continue;
    if ((row.flags & CIPHERSUITE_FLAG_PSK) != 0 && !hasUserName) continue;
    if (!available(row.keyexAlgo) || !available(row.cipherAlgo) || !available(row.macAlgo)) {
      continue;
    }
    // Testing before the store keeps the write inside the caller's array. As rows come in
    // preference order, a short array loses the least preferred suites.
    if (offered >= limit) break;
    suites[offered++] = row.suite;
  }
  if (offered == 0) return QUIL_ERROR_INTERNAL;
  *suiteCount = offered;
  return QUIL_OK;
}

// The client's order has no influence. If it sends 0x002F (index 15) and then 0x0033 (index 10), a
// signing RSA key with DH available gives 0x0033.
int32_t chooseServerSuite(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                          const int32_t* suites, int32_t suiteCount) noexcept {
  if (sessionInfo == nullptr || handshakeInfo == nullptr || suites == nullptr ||
      suiteCount < TLS_MIN_CLIENT_SUITES || suiteCount > TLS_MAX_CLIENT_SUITES) {
    return QUIL_ERROR_INTERNAL;
  }
  const CipherSuiteInfo* const* table = nullptr;
  int32_t count = 0;
  int32_t status = getCipherSuiteInfo(&table, &count);
  if (statusError(status)) return status;
  ServerPolicy policy{};
  status = getServerPolicy(sessionInfo, &policy);
  if (statusError(status)) return status;

  // Table indices: a lower one is preferred. ECC and other suites are tracked apart.
  int32_t best = count, bestECC = count;
  // Both slots start at count, which means "none yet". Real indices are lower, so the first usable
  // suite needs no special case.
  for (int32_t i = 0; i < suiteCount; i++) {
    const int32_t suite = suites[i];
    // These values are signals from the client and name no suite to negotiate.
    if (suite == TLS_SUITE_SIGNAL_SCSV || suite == TLS_SUITE_SIGNAL_RENEG) continue;
    if (suite < MIN_SUITE_NUMBER || suite > MAX_SUITE_NUMBER) continue;
    const int32_t index = findSuite(table, count, suite);
    if (index < 0) continue;
    const CipherSuiteInfo& row = *table[index];
    int32_t* slot = isECC(row) ? &bestECC : &best;
    // The cheap index test also drops duplicates, because an equal index isn't an improvement.
    if (index >= *slot || !serverCanUse(row, policy)) continue;
    *slot = index;
  }
  if (best >= count && bestECC >= count) return noSuite(sessionInfo);
  if (best < count && bestECC < count) {
    // serverCanUse lets an ECC row through only when eccAllowed is set, so this fails only if the
    // policy and the slots disagree.
    if (!policy.eccAllowed) return QUIL_ERROR_INTERNAL;
    handshakeInfo->altECCSuite = table[bestECC]->suite;
  }
  // A usable non-ECC suite wins even when the ECC one has the lower index; the ECC suite is then
  // kept only as the alternative.
  return applySuite(sessionInfo, handshakeInfo, *table[best < count ? best : bestECC]);
}

// Applies the suite that the server answered with. The number comes from the peer, so an unknown
// suite and a known but unusable one are both refused, with the same error.
int32_t setClientSuite(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                       int32_t suite) noexcept {
  if (sessionInfo == nullptr || handshakeInfo == nullptr) return QUIL_ERROR_INTERNAL;
  const CipherSuiteInfo* const* table = nullptr;
  int32_t count = 0;
  const int32_t status = getCipherSuiteInfo(&table, &count);
  if (statusError(status)) return status;
  const int32_t index = findSuite(table, count, suite);
  if (index < 0) return noSuite(sessionInfo);
  const CipherSuiteInfo& row = *table[index];
  const bool usable =
      available(row.keyexAlgo) && available(row.authAlgo) && available(row.cipherAlgo) &&
      available(row.macAlgo) &&
      ((row.flags & CIPHERSUITE_FLAG_TLS12) == 0 || sessionInfo->version >= TLS_MINOR_VERSION_TLS12);
  if (!usable) return noSuite(sessionInfo);
  return applySuite(sessionInfo, handshakeInfo, row);
}

}  // namespace qv
