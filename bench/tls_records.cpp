// TLS record protection in memory on 16 KiB records: our wrap and unwrap (explicit IV, both MAC
// orders) beside libcrypto's EVP CBC plus HMAC() over the same bytes, for AES-128 with HMAC-SHA1
// and -SHA256, AES-256 with HMAC-SHA256 and 3DES with HMAC-SHA1. Reports only.
// Run from the repository root: ./build/bench_tls_records
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/op_rate.h"
#include "core/kernel/kernel.h"
#include "core/kernel/kernel_internal.h"
#include "sessions/tls.h"

namespace {

using namespace qv;
using Bytes = std::vector<uint8_t>;

constexpr int32_t PAYLOAD = 16384;
constexpr int RECORDS = 32;

struct Suite {
  const char* name;
  int32_t cipher, keySize, mac, macSize, blockSize;
  const EVP_CIPHER* (*evpCipher)();
  const EVP_MD* (*evpMd)();
};

void require(bool ok, const char* what) {
  if (ok) return;
  std::printf("%s failed\n", what);
  std::exit(1);
}

int32_t context(int32_t algorithm, const Bytes& key) {
  CreateObjectInfo create;
  setMessageCreateObjectInfo(&create, algorithm);
  require(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT), &create,
                          OBJTYPE_CONTEXT) == 0,
          "context creation");
  MessageData msgData;
  setMessageData(&msgData, const_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
  require(krnlSendMessage(create.objectHandle, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                          QUIL_ATTR_CTX_KEY) == 0,
          "keying");
  if (algorithm < QUIL_ALGO_HMAC_SHA1) {
    Bytes iv(16, 0x24);
    setMessageData(&msgData, iv.data(), algorithm == QUIL_ALGO_3DES ? 8 : 16);
    require(krnlSendMessage(create.objectHandle, internalMessage(MSG_SET_ATTRIBUTE_STRING),
                            &msgData, QUIL_ATTR_CTX_IV) == 0,
            "IV");
  }
  return create.objectHandle;
}

SessionInfo* keyedSession(int* session, const Suite& suite, bool encThenMac) {
  require(quilCreateSession(session, QUIL_UNUSED, QUIL_SESSION_SSL) == 0, "session creation");
  auto* record = static_cast<SessionInfo*>(objectDataOf(getObjectTable()[*session]));
  const Bytes key(static_cast<size_t>(suite.keySize), 0x11), macKey(32, 0x55);
  record->readCipherContext = context(suite.cipher, key);
  record->writeCipherContext = context(suite.cipher, key);
  record->readMacContext = context(suite.mac, macKey);
  record->writeMacContext = context(suite.mac, macKey);
  record->cipherBlockSize = suite.blockSize;
  record->macSize = suite.macSize;
  record->version = 3;
  sslSessionInfo(record)->ivSize = suite.blockSize;
  setSessionFlag(record, SESSION_FLAG_SECUREREAD);
  setSessionFlag(record, SESSION_FLAG_SECUREWRITE);
  if (encThenMac) setTlsFlag(record, TLS_PFLAG_ENCTHENMAC);
  return record;
}

bool wrapOne(SessionInfo* record, Bytes* buffer) {
  Stream stream;
  sMemOpen(&stream, buffer->data(), static_cast<int32_t>(buffer->size()));
  bool ok = startPacketStream(&stream, record, TLS_MSG_APPLICATION_DATA) == 0 &&
            sSkip(&stream, PAYLOAD, MAX_BUFFER_SIZE) == 0 && wrapPacketSSL(record, &stream, 0) == 0;
  (void)sMemDisconnect(&stream);
  return ok;
}

double mbps(double perSecond) { return perSecond * PAYLOAD / 1e6; }

void benchSuite(const Suite& suite) {
  for (const bool encThenMac : {true, false}) {
    int session = -1;
    SessionInfo* record = keyedSession(&session, suite, encThenMac);
    SSLSessionInfo* sslInfo = sslSessionInfo(record);
    Bytes buffer(PAYLOAD + 1024, 0x42);
    const double wrap = benchrate::perSecond([&] { return wrapOne(record, &buffer); });
    // Records to unwrap, in sequence from 0.
    sslInfo->writeSeqNo = 0;
    std::vector<Bytes> records(RECORDS, Bytes(PAYLOAD + 1024, 0x42));
    for (Bytes& r : records) require(wrapOne(record, &r), "wrap");
    Bytes work(PAYLOAD + 1024);
    int index = 0;
    const int32_t headerSize = TLS_HEADER_SIZE + suite.blockSize;
    const double unwrap = benchrate::perSecond([&] {
      if (index == RECORDS) index = 0, sslInfo->readSeqNo = 0;
      const Bytes& r = records[static_cast<size_t>(index++)];
      const int32_t length = (r[3] << 8 | r[4]) - suite.blockSize;
      std::memcpy(work.data(), r.data(), static_cast<size_t>(headerSize + length));
      Stream stream;
      sMemConnect(&stream, work.data(), headerSize);
      int32_t bodyLength = 0, payload = 0;
      bool ok = checkPacketHeaderSSL(record, &stream, &bodyLength) == 0;
      (void)sMemDisconnect(&stream);
      return ok && unwrapPacketSSL(record, work.data() + headerSize, bodyLength, &payload,
                                   TLS_MSG_APPLICATION_DATA) == 0 &&
             payload == PAYLOAD;
    });
    (void)quilDestroyObject(session);

    // libcrypto over the same bytes: CBC of payload (and MAC) with padding, HMAC alongside.
    const Bytes key(static_cast<size_t>(suite.keySize), 0x11), macKey(32, 0x55);
    const Bytes iv(16, 0x24);
    Bytes in(PAYLOAD + 512, 0x42), out(PAYLOAD + 1024), tag(64);
    const int encLength = (PAYLOAD + suite.macSize + suite.blockSize) / suite.blockSize *
                          suite.blockSize;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    auto evp = [&](bool encrypt) {
      int length = 0;
      unsigned int tagLength = 0;
      require(EVP_CipherInit_ex(ctx, suite.evpCipher(), nullptr, key.data(), iv.data(),
                                encrypt ? 1 : 0) == 1,
              "EVP init");
      EVP_CIPHER_CTX_set_padding(ctx, 0);
      HMAC(suite.evpMd(), macKey.data(), suite.macSize, in.data(), PAYLOAD, tag.data(),
           &tagLength);
      return EVP_CipherUpdate(ctx, out.data(), &length, in.data(), encLength) == 1;
    };
    const double evpEncrypt = benchrate::perSecond([&] { return evp(true); });
    const double evpDecrypt = benchrate::perSecond([&] { return evp(false); });
    EVP_CIPHER_CTX_free(ctx);
    std::printf("%-22s %s  wrap %7.1f MB/s (%.2fx libcrypto)  unwrap %7.1f MB/s (%.2fx)\n",
                suite.name, encThenMac ? "EtM" : "MtE", mbps(wrap), wrap / evpEncrypt,
                mbps(unwrap), unwrap / evpDecrypt);
  }
}

}  // namespace

int main() {
  require(quilInit() == 0, "start-up");
  const Suite suites[] = {
      {"AES-128 HMAC-SHA1", QUIL_ALGO_AES, 16, QUIL_ALGO_HMAC_SHA1, 20, 16, EVP_aes_128_cbc,
       EVP_sha1},
      {"AES-128 HMAC-SHA256", QUIL_ALGO_AES, 16, QUIL_ALGO_HMAC_SHA2, 32, 16, EVP_aes_128_cbc,
       EVP_sha256},
      {"AES-256 HMAC-SHA256", QUIL_ALGO_AES, 32, QUIL_ALGO_HMAC_SHA2, 32, 16, EVP_aes_256_cbc,
       EVP_sha256},
      {"3DES HMAC-SHA1", QUIL_ALGO_3DES, 24, QUIL_ALGO_HMAC_SHA1, 20, 8, EVP_des_ede3_cbc,
       EVP_sha1},
  };
  for (const Suite& suite : suites) benchSuite(suite);
  (void)quilEnd();
  return 0;
}
