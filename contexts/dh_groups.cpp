// The built-in Diffie-Hellman groups as read-only numbers with their check values: p from the
// RFCs, q = (p - 1) / 2 and g = 2. Sessions load one by key size; key loads recognise them.
#include <iterator>

#include "contexts/pkc_numbers.h"

namespace qv {

namespace {

// RFC 2409, 1024-bit MODP group (Oakley group 2): recognised, never loaded.
constexpr char kPrime1024[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

// RFC 3526, 1536-bit MODP group.
constexpr char kPrime1536[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA237327FFFFFFFFFFFFFFFF";

// RFC 3526, 2048-bit MODP group.
constexpr char kPrime2048[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF";

// RFC 3526, 3072-bit MODP group.
constexpr char kPrime3072[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
    "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
    "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
    "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF";

// Maps one hex character to its value: 'F' gives 15 and '7' gives 7. The tests run from the
// highest character range down, since 'a' lies above 'A' and 'A' above '0'. Only hex digits are
// expected.
[[nodiscard]] consteval uint32_t hexDigit(char c) {
  return c >= 'a' ? static_cast<uint32_t>(c - 'a' + 10)
                  : c >= 'A' ? static_cast<uint32_t>(c - 'A' + 10) : static_cast<uint32_t>(c - '0');
}

// Builds a number at compile time with the least significant 32-bit word first, while the text
// starts with its most significant digit. For "1F", '1' is one digit from the end and enters word
// 0 shifted by 4, 'F' is shifted by 0, and the word becomes 0x1F.
[[nodiscard]] consteval Bignum staticNumber(const char* hex, int32_t digits) {
  Bignum number{};
  number.flags = BN_FLAG_STATIC;
  number.negative = FALSE_WORD;
  for (int32_t i = 0; i < digits; i++) {
    const int32_t fromEnd = digits - 1 - i;
    // OR-ing the digits in works because the number starts zeroed; each group of eight digits,
    // counted from the end, fills one word.
    number.words[fromEnd / 8] |= hexDigit(hex[i]) << (4 * (fromEnd % 8));
  }
  // Rounds up to whole words, so 9 digits need 2. The loop then drops leading zero words, because
  // top must stand just past the highest non-zero word.
  number.top = (digits + 7) / 8;
  while (number.top > 0 && number.words[number.top - 1] == 0) number.top--;
  return number;
}

// Each word passes its lowest bit down to bit 31 of the word below. For p = 0x100000005 the words
// 5 and 1 become 0x80000002 and 0, so top falls from 2 to 1.
[[nodiscard]] consteval Bignum halfOfPredecessor(const Bignum& p) {
  Bignum q = p;  // p is odd: (p - 1) / 2 is p shifted right by one
  for (int32_t i = 0; i < p.top; i++) {
    // The highest word has no neighbour above it and takes in a zero bit.
    const uint32_t carry = i + 1 < p.top ? p.words[i + 1] << 31 : 0;
    q.words[i] = (p.words[i] >> 1) | carry;
  }
  while (q.top > 0 && q.words[q.top - 1] == 0) q.top--;
  return q;
}

template <size_t N>
[[nodiscard]] consteval DhDomainParams makeGroup(const char (&hex)[N]) {
  DhDomainParams params{};
  // N counts the literal's closing zero byte, so there are N - 1 digits.
  params.p = staticNumber(hex, static_cast<int32_t>(N - 1));
  params.q = halfOfPredecessor(params.p);
  params.g = staticNumber("2", 1);
  // The check values cover only the words in use and are fixed at compile time; setDomainParams
  // has a group verified before it attaches it.
  params.pChecksum = staticBignumChecksum(params.p.words, params.p.top);
  params.qChecksum = staticBignumChecksum(params.q.words, params.q.top);
  params.gChecksum = staticBignumChecksum(params.g.words, params.g.top);
  return params;
}

constexpr DhDomainParams dh1024params = makeGroup(kPrime1024);
constexpr DhDomainParams dh1536params = makeGroup(kPrime1536);
constexpr DhDomainParams dh2048params = makeGroup(kPrime2048);
constexpr DhDomainParams dh3072params = makeGroup(kPrime3072);
// At 32 bits a word, 1024 bits make 32 words. Losing one 64-digit row from a literal would take
// away 8 words and stop the build.
static_assert(dh1024params.p.top == 32 && dh1536params.p.top == 48 && dh2048params.p.top == 64 &&
              dh3072params.p.top == 96);

// checkFixedDHparams tries the common sizes first.
constexpr const DhDomainParams* kMatchOrder[] = {&dh2048params, &dh1536params, &dh1024params,
                                                 &dh3072params};

// Group by key size in bytes: 126..200, 201..264, 265..512.
struct GroupBySize {
  // Inclusive upper limit of the key size for this row.
  int32_t maxBytes;
  const DhDomainParams* params;
};
// The limits must ascend, because the first row that fits wins: 128 bytes gets the 1536-bit group,
// 256 bytes the 2048-bit one and 384 bytes the 3072-bit one.
constexpr GroupBySize kLoadTable[] = {
    {200, &dh1536params}, {264, &dh2048params}, {MAX_PKCSIZE, &dh3072params}};

}  // namespace

// Takes an exact size in bits and doesn't round, unlike loadDHparams, which takes bytes. The
// 1024-bit group can be had here although the load table lacks it; other sizes give null.
const DhDomainParams* getDHGroup(int32_t bits) noexcept {
  switch (bits) {
    case 1024:
      return &dh1024params;
    case 1536:
      return &dh1536params;
    case 2048:
      return &dh2048params;
    case 3072:
      return &dh3072params;
    default:
      return nullptr;
  }
}

int32_t setDomainParams(ContextInfo* context, const DhDomainParams* params) noexcept {
  if (context == nullptr || context->ctxType != CTXTYPE_PKC || params == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  PkcInfo* pkc = pkcInfo(context);
  if (!sanityCheckPKCInfo(pkc) || checksumDomainParameters(params, TRUE_WORD) != TRUE_WORD) {
    return QUIL_ERROR_INTERNAL;
  }
  // Only the pointer is kept, so the group must outlive its use by the context; the built-in
  // groups have static storage. The numbers aren't copied into the components here.
  pkc->domainParams = params;
  return QUIL_OK;
}

int32_t loadDHparams(ContextInfo* context, int32_t keySize) noexcept {
  if (keySize < 126 || keySize > MAX_PKCSIZE) return QUIL_ERROR_INTERNAL;
  for (const GroupBySize& row : kLoadTable) {
    if (keySize <= row.maxBytes) return setDomainParams(context, row.params);
  }
  // Not reached while the last row's limit equals the upper bound checked above.
  return QUIL_ERROR_INTERNAL;
}

// Looks for the key's p and g among the built-in groups. A match returns QUIL_STATUS_SPECIAL and
// sets *params; QUIL_OK with a null *params means that the key uses some other group. q takes no
// part in the comparison.
int32_t checkFixedDHparams(const PkcInfo* pkcInfo, const DhDomainParams** params) noexcept {
  if (params == nullptr) return QUIL_ERROR_INTERNAL;
  *params = nullptr;
  if (!sanityCheckPKCInfo(pkcInfo)) return QUIL_ERROR_INTERNAL;
  const Bignum* p = &pkcInfo->components[DLP_P];
  const Bignum* g = &pkcInfo->components[DLP_G];
  for (const DhDomainParams* group : kMatchOrder) {
    // BN_ucmp compares magnitudes only, so the signs need their own test.
    if (BN_ucmp(p, &group->p) == 0 && BN_ucmp(g, &group->g) == 0 &&
        !BN_is_negative(p) && !BN_is_negative(g)) {
      *params = group;
      return QUIL_STATUS_SPECIAL;
    }
  }
  return QUIL_OK;
}

}  // namespace qv
