// Fuzz target: quilQueryObject and the record readers behind it, every input through each of
// them. Nothing may crash, read past the data or answer with anything but a public status; a
// success locates its parts inside the record, a failed query leaves its record cleared, and
// quilQueryObject agrees with the query it chose. In the ordinary test build it replays its
// seeds (query_object_corpus/): recipients cut from `openssl cms -encrypt` (PWRI, KTRI v0 and
// v2, KEKRecipientInfo, KeyAgree with an EC recipient), gpg PKESK and SKESK packets, and records
// our writers made (the disabled test below writes those again). Each seed gets its listed query
// status, and every reader that reads a whole seed refuses each of its strict prefixes.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "encodings/algoid.h"
#include "tests/public_status.h"
#include "mechanisms/keyex_records.h"
#include "mechanisms/query_object.h"
#include "streams/stream.h"

namespace {

using qv::QueryInfo;
using qv::QUIL_OK;
using qv::Stream;

using ReadFunction = int32_t (*)(Stream*, QueryInfo*) noexcept;
struct Reader {
  const char* name;
  ReadFunction read;
  bool isQuery;  // returns to the record's start, and clears the record on failure
};
constexpr Reader kReaders[] = {
    {"queryAsn1Object", qv::queryAsn1Object, true},
    {"queryPgpObject", qv::queryPgpObject, true},
    {"getPgpPacketInfo", qv::getPgpPacketInfo, false},
    {"readQuilvaneKek", qv::readQuilvaneKek, false},
    {"readPgpKek", qv::readPgpKek, false},
    {"readCmsKeytrans", qv::readCmsKeytrans, false},
    {"readQuilvaneKeytrans", qv::readQuilvaneKeytrans, false},
    {"readPgpKeytrans", qv::readPgpKeytrans, false},
};
constexpr size_t READERS = std::size(kReaders);

bool within(int32_t start, int32_t length, int32_t limit) {
  return start >= 0 && length >= 0 && length <= limit && start <= limit - length;
}

// The checks every reader's answer must pass; false on a fault.
bool soundAnswer(const Reader& reader, int32_t status, const QueryInfo& info, int32_t position,
                 int32_t size) {
  if (!isPublicStatus(status)) return false;
  if (status != 0) {
    static const QueryInfo cleared{};
    return !reader.isQuery || std::memcmp(&info, &cleared, sizeof(QueryInfo)) == 0;
  }
  // A reader stops after its record, a query goes back to the record's start.
  const int32_t end = reader.isQuery ? info.objectSize : position;
  if (reader.isQuery && position != 0) return false;
  if (end < 1 || end > size) return false;
  if (info.objectSize != 0 && info.objectSize > size) return false;
  return within(0, info.saltLength, qv::QUERYINFO_SALT_SIZE) &&
         within(0, info.keyIDlength, qv::QUERYINFO_KEYID_SIZE) &&
         within(0, info.ivLength, qv::QUERYINFO_IV_SIZE) &&
         within(info.dataStart, info.dataLength, end) &&
         within(info.iAndSStart, info.iAndSLength, end);
}

struct Answers {
  int32_t status[READERS];
  int32_t end[READERS];  // where a successful reader's record ended
  int32_t query;         // quilQueryObject's status
};

// Runs one input through everything; aborts on a fault.
Answers queryOne(const uint8_t* data, size_t size) {
  Answers answers{};
  if (size < 1 || size > 16384) std::abort();
  // A copy of exactly the input's length, so that any over-read is caught by the sanitizers.
  const std::vector<uint8_t> record(data, data + size);
  const int32_t length = static_cast<int32_t>(size);
  for (size_t i = 0; i < READERS; i++) {
    Stream stream;
    qv::sMemConnect(&stream, record.data(), length);
    QueryInfo info;
    std::memset(&info, 0xA5, sizeof(info));
    answers.status[i] = kReaders[i].read(&stream, &info);
    const int32_t position = qv::stell(&stream);
    (void)qv::sMemDisconnect(&stream);
    if (!soundAnswer(kReaders[i], answers.status[i], info, position, length)) std::abort();
    answers.end[i] = kReaders[i].isQuery ? info.objectSize : position;
  }
  QueryObjectInfo summary;
  std::memset(&summary, 0xA5, sizeof(summary));
  answers.query = quilQueryObject(record.data(), length, &summary);
  if (!isPublicStatus(answers.query)) std::abort();
  if (length < 65) {
    if (answers.query != QUIL_ERROR_PARAM2) std::abort();
    return answers;
  }
  // The first byte picks the query, and the export answers as that query did.
  const bool asn1 = record[0] == 0x30 || record[0] == 0xA3;
  if (answers.query != answers.status[asn1 ? 0 : 1]) std::abort();
  static const QueryObjectInfo clearedSummary{};
  if (answers.query != 0) {
    if (std::memcmp(&summary, &clearedSummary, sizeof(summary)) != 0) std::abort();
  } else if (summary.objectType < QUIL_OBJECT_NONE || summary.objectType > QUIL_OBJECT_SIGNATURE ||
             summary.saltSize < 0 || summary.saltSize > static_cast<int>(sizeof(summary.salt))) {
    std::abort();
  }
  return answers;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 1 && size <= 16384) (void)queryOne(data, size);
  return 0;
}
#else
#include "pkcs1_wrap_support.h"
#include "tests/fuzz/encodings_fuzz_driver.h"

namespace {

// What quilQueryObject makes of each seed. A "_tail" seed carries what followed the record in
// its message, so that a short record meets the export's 65-byte minimum.
struct SeedAnswer {
  const char* name;
  int32_t status;
  int32_t objectType;
};
constexpr SeedAnswer kSeeds[] = {
    {"openssl_pwri128.ri", QUIL_OK, QUIL_OBJECT_ENCRYPTED_KEY},
    {"openssl_pwri256.ri", QUIL_OK, QUIL_OBJECT_ENCRYPTED_KEY},
    {"openssl_pwri3des.ri", QUIL_OK, QUIL_OBJECT_ENCRYPTED_KEY},
    {"openssl_ktri0.ri", QUIL_OK, QUIL_OBJECT_PKCENCRYPTED_KEY},
    {"openssl_ktri2.ri", QUIL_OK, QUIL_OBJECT_PKCENCRYPTED_KEY},
    // KEKRecipientInfo and KeyAgreeRecipientInfo: quilQueryObject hands them to the OpenPGP
    // parser; queryAsn1Object passes the KeyAgree recipient over as kind 0.
    {"openssl_kekri_tail.ri", QUIL_ERROR_BADDATA, 0},
    {"openssl_kari.ri", QUIL_ERROR_BADDATA, 0},
    {"gpg_pkesk_rsa.pgp", QUIL_OK, QUIL_OBJECT_PKCENCRYPTED_KEY},
    {"gpg_pkesk_elgamal.pgp", QUIL_OK, QUIL_OBJECT_PKCENCRYPTED_KEY},
    {"gpg_skesk_aes256_tail.pgp", QUIL_OK, QUIL_OBJECT_ENCRYPTED_KEY},
    {"gpg_skesk_sha256_tail.pgp", QUIL_OK, QUIL_OBJECT_ENCRYPTED_KEY},
    {"gpg_skesk_esk_tail.pgp", QUIL_OK, QUIL_OBJECT_ENCRYPTED_KEY},
    {"own_pwri_sha256.ri", QUIL_OK, QUIL_OBJECT_ENCRYPTED_KEY},
    {"own_pwri_3des_sha1.ri", QUIL_OK, QUIL_OBJECT_ENCRYPTED_KEY},
    {"own_pwri_direct.ri", QUIL_OK, QUIL_OBJECT_ENCRYPTED_KEY},
    {"own_skesk_tail.pgp", QUIL_OK, QUIL_OBJECT_ENCRYPTED_KEY},
    {"own_skesk_esk_tail.pgp", QUIL_OK, QUIL_OBJECT_ENCRYPTED_KEY},
    {"own_ktri0.ri", QUIL_OK, QUIL_OBJECT_PKCENCRYPTED_KEY},
    {"own_ktri2.ri", QUIL_OK, QUIL_OBJECT_PKCENCRYPTED_KEY},
};

const SeedAnswer* seedAnswer(const std::string& name) {
  for (const SeedAnswer& seed : kSeeds) {
    if (name == seed.name) return &seed;
  }
  return nullptr;
}

TEST(QueryObjectFuzz, ReplaysSeedCorpus) {
  size_t seeds = 0;
  for (const CorpusSeed& seed : corpusSeeds("query_object_corpus")) {
    const std::string& name = seed.name;
    const std::vector<uint8_t>& bytes = seed.bytes;
    SCOPED_TRACE(name);
    const SeedAnswer* expected = seedAnswer(name);
    ASSERT_NE(expected, nullptr) << "a seed without its line in kSeeds";
    const Answers whole = queryOne(bytes.data(), bytes.size());
    EXPECT_EQ(whole.query, expected->status);
    QueryObjectInfo summary;
    if (expected->status == QUIL_OK &&
        quilQueryObject(bytes.data(), static_cast<int>(bytes.size()), &summary) == QUIL_OK) {
      EXPECT_EQ(summary.objectType, expected->objectType);
    }
    // A record cut short is never read, by any reader that read it whole.
    for (size_t i = 0; i < READERS; i++) {
      if (whole.status[i] != QUIL_OK) continue;
      for (int32_t n = 1; n < whole.end[i]; n++) {
        EXPECT_NE(queryOne(bytes.data(), static_cast<size_t>(n)).status[i], QUIL_OK)
            << kReaders[i].name << " read " << n << " bytes";
      }
    }
    seeds++;
  }
  EXPECT_EQ(seeds, std::size(kSeeds));
}

// Writes the own_* seeds again into the folder QV_WRITE_SEEDS names: run test_mechanisms with
// --gtest_also_run_disabled_tests --gtest_filter='*WriteOwnSeeds*' from the repository root.
class QueryObjectSeeds : public qv::mechtest::Pkcs1Library {
 protected:
  using Bytes = qv::mechtest::Bytes;
  template <typename Write>
  static Bytes encode(Write write) {
    Stream sizing;
    qv::sMemNullOpen(&sizing);
    EXPECT_EQ(write(&sizing), QUIL_OK);
    Bytes out(static_cast<size_t>(qv::stell(&sizing)));
    (void)qv::sMemClose(&sizing);
    Stream stream;
    qv::sMemOpen(&stream, out.data(), static_cast<int32_t>(out.size()));
    EXPECT_EQ(write(&stream), QUIL_OK);
    (void)qv::sMemDisconnect(&stream);
    return out;
  }
  static int32_t passwordKek(int32_t algo, int32_t prf, const std::string& password) {
    const int32_t kek = secretContext(algo, QUIL_MODE_CBC, {});
    const Bytes salt = qv::mechtest::fromHex("0011223344556677");
    EXPECT_EQ(quilSetAttribute(kek, QUIL_ATTR_CTX_KEYING_ALGO, prf), QUIL_OK);
    EXPECT_EQ(quilSetAttribute(kek, QUIL_ATTR_CTX_KEYING_ITERATIONS, 2000), QUIL_OK);
    EXPECT_EQ(quilSetAttributeString(kek, QUIL_ATTR_CTX_KEYING_SALT, salt.data(), 8), QUIL_OK);
    EXPECT_EQ(quilSetAttributeString(kek, QUIL_ATTR_CTX_KEYING_VALUE, password.data(),
                                     static_cast<int>(password.size())),
              QUIL_OK);
    return kek;
  }
  static Bytes kekRecord(int32_t kek, int32_t wrappedLength) {
    EXPECT_EQ(quilSetAttributeString(kek, QUIL_ATTR_CTX_IV, Bytes(16, 0x3C).data(),
                                     algoOf(kek) == QUIL_ALGO_3DES ? 8 : 16),
              QUIL_OK);
    const Bytes wrapped(static_cast<size_t>(wrappedLength), 0x77);
    return encode(
        [&](Stream* s) { return qv::writeQuilvaneKek(s, kek, wrapped.data(), wrappedLength); });
  }
  static int32_t algoOf(int32_t context) {
    int value = 0;
    EXPECT_EQ(quilGetAttribute(context, QUIL_ATTR_CTX_ALGO, &value), QUIL_OK);
    return value;
  }
};

TEST_F(QueryObjectSeeds, DISABLED_WriteOwnSeeds) {
  const char* folder = std::getenv("QV_WRITE_SEEDS");
  ASSERT_NE(folder, nullptr);
  const auto save = [&](const std::string& name, const Bytes& bytes) {
    rsatest::writeFile(std::string(folder) + "/" + name, bytes);
  };
  save("own_pwri_sha256.ri",
       kekRecord(passwordKek(QUIL_ALGO_AES, QUIL_ALGO_HMAC_SHA2, "fuzz seed"), 32));
  save("own_pwri_3des_sha1.ri",
       kekRecord(passwordKek(QUIL_ALGO_3DES, QUIL_ALGO_HMAC_SHA1, "fuzz seed"), 32));
  save("own_pwri_direct.ri",
       kekRecord(secretContext(QUIL_ALGO_AES, QUIL_MODE_CBC, Bytes(32, 0x42)), 48));

  // SKESK without and with an encrypted session key, then a packet's worth of what follows.
  const int32_t s2k = secretContext(QUIL_ALGO_AES, QUIL_MODE_CFB, {});
  const Bytes salt = qv::mechtest::fromHex("a1b2c3d4e5f60718");
  ASSERT_EQ(qv::pgpPasswordToKey(s2k, 16, "fuzz seed", 9, QUIL_ALGO_SHA1, 0, salt.data(), 8, 1024),
            QUIL_OK);
  Bytes follows = {0xD2, 0x40};
  follows.resize(66, 0x99);
  for (const bool withKey : {false, true}) {
    const Bytes esk(17, 0x55);
    Bytes packet = encode([&](Stream* s) {
      return qv::writePgpKek(s, s2k, withKey ? esk.data() : nullptr, withKey ? 17 : 0);
    });
    packet.insert(packet.end(), follows.begin(), follows.end());
    save(withKey ? "own_skesk_esk_tail.pgp" : "own_skesk_tail.pgp", packet);
  }

  // Key transport to RSA-2048: the real PKCS #1 wrap of an AES-128 key.
  const int32_t rsa = rsaContext(2048);
  const int32_t session = secretContext(QUIL_ALGO_AES, QUIL_MODE_CBC, Bytes(16, 0x61));
  Bytes wrapped(256);
  qv::MechanismWrapInfo info = wrapInfo(wrapped.data(), 256, nullptr, 0, session, rsa);
  ASSERT_EQ(exportVia(&info, qv::MECHANISM_ENC_PKCS1), QUIL_OK);
  wrapped.resize(static_cast<size_t>(info.wrappedDataLength));
  const int32_t wrappedLength = static_cast<int32_t>(wrapped.size());
  const Bytes iAndS = qv::mechtest::fromHex("30053000020105");
  save("own_ktri0.ri", encode([&](Stream* s) {
         return qv::writeCmsKeytrans(s, rsa, wrapped.data(), wrappedLength, iAndS.data(),
                                     static_cast<int32_t>(iAndS.size()));
       }));
  save("own_ktri2.ri", encode([&](Stream* s) {
         return qv::writeQuilvaneKeytrans(s, rsa, wrapped.data(), wrappedLength, nullptr, 0);
       }));
}

}  // namespace
#endif
