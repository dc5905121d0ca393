// TLS record protection in memory on 16 KiB records: our wrap and unwrap (explicit IV, both MAC
// orders) beside libcrypto's EVP CBC plus HMAC() over the same bytes, for AES-128 with HMAC-SHA1
// and -SHA256, AES-256 with HMAC-SHA256 and 3DES with HMAC-SHA1; then the MAC-then-encrypt
// unwrap's time with padding 0, padding 255 and bad padding. Reports only.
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

// 2^14 bytes, the largest plaintext a TLS record may carry.
constexpr int32_t PAYLOAD = 16384;
// Number of prepared records that the unwrap loop cycles through, each wrapped under its own
// sequence number.
constexpr int RECORDS = 32;

// One cipher and MAC pairing described twice: by algorithm numbers for our contexts and by getter
// functions for libcrypto. The two halves must name the same algorithms, or the ratios compare
// different work. Sizes are in bytes.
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

// Creates and keys a context through kernel messages and returns its handle, which keyedSession
// stores in a session.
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
  // Relies on the numbering: the cipher algorithms used here sort below the HMAC ones, so only
  // ciphers get an IV. 3DES takes 8 bytes of it, for its 64-bit block, and AES takes 16.
  if (algorithm < QUIL_ALGO_HMAC_SHA1) {
    Bytes iv(16, 0x24);
    setMessageData(&msgData, iv.data(), algorithm == QUIL_ALGO_3DES ? 8 : 16);
    require(krnlSendMessage(create.objectHandle, internalMessage(MSG_SET_ATTRIBUTE_STRING),
                            &msgData, QUIL_ATTR_CTX_IV) == 0,
            "IV");
  }
  return create.objectHandle;
}

// Puts a session straight into the state that follows a handshake, without any network peer. The
// caller destroys the session.
SessionInfo* keyedSession(int* session, const Suite& suite, bool encThenMac) {
  require(quilCreateSession(session, QUIL_UNUSED, QUIL_SESSION_SSL) == 0, "session creation");
  auto* record = static_cast<SessionInfo*>(objectDataOf(getObjectTable()[*session]));
  const Bytes key(static_cast<size_t>(suite.keySize), 0x11), macKey(32, 0x55);
  // Read and write sides get equal keys, so the same session can unwrap the records it wrapped.
  record->readCipherContext = context(suite.cipher, key);
  record->writeCipherContext = context(suite.cipher, key);
  record->readMacContext = context(suite.mac, macKey);
  record->writeMacContext = context(suite.mac, macKey);
  record->cipherBlockSize = suite.blockSize;
  record->macSize = suite.macSize;
  // The minor version number: 3 stands for TLS 1.2, whose CBC records carry an explicit IV of one
  // block, set in the next line.
  record->version = 3;
  sslSessionInfo(record)->ivSize = suite.blockSize;
  setSessionFlag(record, SESSION_FLAG_SECUREREAD);
  setSessionFlag(record, SESSION_FLAG_SECUREWRITE);
  if (encThenMac) setTlsFlag(record, TLS_PFLAG_ENCTHENMAC);
  return record;
}

// Wraps one record inside the buffer. Skipping PAYLOAD bytes instead of writing them makes
// whatever the buffer already holds the payload, so no copying is timed. The buffer needs spare
// room for header, IV, MAC and padding, hence the 1024 extra bytes its callers allocate.
bool wrapOne(SessionInfo* record, Bytes* buffer) {
  Stream stream;
  sMemOpen(&stream, buffer->data(), static_cast<int32_t>(buffer->size()));
  bool ok = startPacketStream(&stream, record, TLS_MSG_APPLICATION_DATA) == 0 &&
            sSkip(&stream, PAYLOAD, MAX_BUFFER_SIZE) == 0 && wrapPacketSSL(record, &stream, 0) == 0;
  (void)sMemDisconnect(&stream);
  return ok;
}

// Records per second to units of 10^6 bytes per second: 10000 records give 163.84.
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
    // These are wrapped after the write sequence number returns to 0, so records[i] is protected
    // under number i.
    std::vector<Bytes> records(RECORDS, Bytes(PAYLOAD + 1024, 0x42));
    for (Bytes& r : records) require(wrapOne(record, &r), "wrap");
    Bytes work(PAYLOAD + 1024);
    int index = 0;
    // Header plus explicit IV, which is everything in front of the encrypted body.
    const int32_t headerSize = TLS_HEADER_SIZE + suite.blockSize;
    const double unwrap = benchrate::perSecond([&] {
      // The MAC covers the sequence number, so starting again at record 0 also needs the read
      // counter at 0. Otherwise the 33rd unwrap would fail its MAC check.
      if (index == RECORDS) index = 0, sslInfo->readSeqNo = 0;
      const Bytes& r = records[static_cast<size_t>(index++)];
      // The length field counts the explicit IV too. A field of 16432 with a 16-byte IV leaves a
      // body of 16416 bytes.
      const int32_t length = (r[3] << 8 | r[4]) - suite.blockSize;
      // Unwrapping works in place, so each round needs a fresh copy to keep the prepared record
      // intact. The copy is part of the timed work.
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
    // Rounds up to whole blocks with at least one byte of padding, as TLS requires. With 16-byte
    // blocks a 20-byte MAC gives 16416, and a 32-byte MAC gives 16432, a full extra block because
    // 16416 was already aligned.
    const int encLength = (PAYLOAD + suite.macSize + suite.blockSize) / suite.blockSize *
                          suite.blockSize;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Does one record's worth of libcrypto work: cipher set-up, HMAC over the payload and CBC over
    // encLength bytes. Decryption runs over the same filler bytes, since only the time matters and
    // not the result.
    auto evp = [&](bool encrypt) {
      int length = 0;
      unsigned int tagLength = 0;
      require(EVP_CipherInit_ex(ctx, suite.evpCipher(), nullptr, key.data(), iv.data(),
                                encrypt ? 1 : 0) == 1,
              "EVP init");
      // encLength is already a multiple of the block size. With padding on, the decrypting update
      // would hold back the last block.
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

// One TLS 1.2 MAC-then-encrypt record under sequence number 0, built with libcrypto: header and
// explicit IV, then payload, HMAC and padding of padValue (its first byte spoilt when asked),
// CBC-encrypted to a body of BODY bytes.
constexpr int32_t BODY = 16400;
Bytes craftRecord(const Suite& suite, int padValue, bool badPadding) {
  const Bytes key(static_cast<size_t>(suite.keySize), 0x11), macKey(32, 0x55), iv(16, 0x77);
  const size_t macSize = static_cast<size_t>(suite.macSize);
  // The payload gives way to the padding so that the body length stays fixed. With a 20-byte MAC,
  // padding 0 leaves 16379 bytes and padding 255 leaves 16124.
  const size_t payload = static_cast<size_t>(BODY) - macSize - 1 - static_cast<size_t>(padValue);
  Bytes macInput(13 + payload, 0x42);
  // The 13 bytes that TLS 1.2 authenticates ahead of the payload: sequence number 0, type 23 for
  // application data, version 3.3 and the plaintext length. A payload of 16379 is written as 0x3F,
  // 0xFB.
  const uint8_t header[13] = {0, 0, 0, 0, 0, 0, 0, 0, 23, 3, 3,
                              static_cast<uint8_t>(payload >> 8), static_cast<uint8_t>(payload)};
  std::memcpy(macInput.data(), header, sizeof(header));
  // Filling with padValue sets the padding bytes and the final length byte together, as TLS gives
  // them all the same value. The payload and HMAC then overwrite the front.
  Bytes plain(static_cast<size_t>(BODY), static_cast<uint8_t>(padValue));
  std::memset(plain.data(), 0x42, payload);
  unsigned int macLength = 0;
  // The session's MAC contexts hold all 32 bytes of the key.
  HMAC(suite.evpMd(), macKey.data(), static_cast<int>(macKey.size()), macInput.data(),
       macInput.size(), plain.data() + payload, &macLength);
  require(macLength == macSize, "reference MAC");
  // Spoils only the first padding byte, 255 becoming 254. The length byte and the MAC stay right,
  // so the unwrap can reject the record only by checking the padding bytes themselves.
  if (badPadding) plain[payload + macSize] ^= 1;
  const int32_t ivSize = suite.blockSize;
  Bytes out(static_cast<size_t>(5 + ivSize + BODY));
  out[0] = 23, out[1] = 3, out[2] = 3;
  // The length on the wire includes the explicit IV: 16400 + 16 is 16416, written as 0x40, 0x20.
  out[3] = static_cast<uint8_t>((BODY + ivSize) >> 8), out[4] = static_cast<uint8_t>(BODY + ivSize);
  std::memcpy(out.data() + 5, iv.data(), static_cast<size_t>(ivSize));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0;
  require(EVP_EncryptInit_ex(ctx, suite.evpCipher(), nullptr, key.data(), iv.data()) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_EncryptUpdate(ctx, out.data() + 5 + ivSize, &length, plain.data(), BODY) == 1 &&
              length == BODY,
          "record encryption");
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The constant-time unwrap's time for padding 0, padding 255 and a bad padding on records of one
// length: the three should be within a few percent.
void benchPaddingTimes(const Suite& suite) {
  int session = -1;
  SessionInfo* record = keyedSession(&session, suite, false);
  SSLSessionInfo* sslInfo = sslSessionInfo(record);
  // One kind of padding to time. bad also selects the status that the unwrap is expected to
  // return.
  struct Case {
    const char* name;
    int padValue;
    bool bad;
  };
  const Case cases[] = {{"padding 0", 0, false}, {"padding 255", 255, false},
                        {"bad padding", 255, true}};
  double times[3] = {};
  Bytes work(BODY + 64);
  const int32_t headerSize = TLS_HEADER_SIZE + suite.blockSize;
  for (int i = 0; i < 3; i++) {
    const Bytes crafted = craftRecord(suite, cases[i].padValue, cases[i].bad);
    const double rate = benchrate::perSecond([&] {
      // Restores the ciphertext that the previous round decrypted in place.
      std::memcpy(work.data(), crafted.data(), crafted.size());
      // Crafted records are authenticated under sequence number 0, so the counter goes back before
      // every unwrap.
      sslInfo->readSeqNo = 0;
      Stream stream;
      sMemConnect(&stream, work.data(), headerSize);
      int32_t bodyLength = 0, payload = 0;
      bool ok = checkPacketHeaderSSL(record, &stream, &bodyLength) == 0;
      (void)sMemDisconnect(&stream);
      const int32_t status = unwrapPacketSSL(record, work.data() + headerSize, bodyLength, &payload,
                                             TLS_MSG_APPLICATION_DATA);
      // The spoilt record counts as handled only if it is refused with the signature error;
      // accepting it fails the round just as refusing a good record does.
      return ok && (cases[i].bad ? status == QUIL_ERROR_SIGNATURE : status == 0);
    });
    require(rate > 0, cases[i].name);
    // Microseconds per record: 50000 records per second is 20 us. The check above keeps the
    // divisor above zero.
    times[i] = 1e6 / rate;
  }
  // Spread is the gap between slowest and fastest relative to the fastest: times of 20.0, 20.2 and
  // 20.4 us give 2.0%.
  double low = times[0], high = times[0];
  for (const double t : times) low = t < low ? t : low, high = t > high ? t : high;
  std::printf("%-22s MtE  unwrap of %d-byte records: padding 0 %.2f us, padding 255 %.2f us, "
              "bad padding %.2f us (spread %.1f%%)\n",
              suite.name, BODY, times[0], times[1], times[2], (high - low) / low * 100);
  (void)quilDestroyObject(session);
}

}  // namespace

int main() {
  require(quilInit() == 0, "start-up");
  // The SHA-2 rows rely on a MAC size of 32 to mean SHA-256, matching EVP_sha256. A new row must
  // keep the key, MAC and block sizes in step with its two EVP functions.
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
  // A second pass over the suites, so all throughput lines are printed before the padding times.
  for (const Suite& suite : suites) benchPaddingTimes(suite);
  (void)quilEnd();
  return 0;
}
