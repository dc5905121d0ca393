// The block ciphers' own rules: key handling, partial blocks, CFB continuation, state copies and
// the key-state checksum.
#include <thread>

#include "contexts/aes_engine.h"
#include "contexts/des_kat_tables.h"
#include "ctx_test_support.h"

namespace qvtest {
namespace {

using qv::CapabilityInfo;

// Three different DES key parts of eight bytes with odd parity, joined by cat into 16- or 24-byte
// triple-DES keys. They are one-byte rotations of the same pattern, so swapping or dropping a part
// gives another key.
const Bytes kK1 = fromHex("0123456789abcdef");
const Bytes kK2 = fromHex("23456789abcdef01");
const Bytes kK3 = fromHex("456789abcdef0123");

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Encrypts data with a fresh context; "error:N" when the key or the call fails.
std::string encryptWith(const CapabilityInfo* cap, int32_t mode, const Bytes& key,
                        const Bytes& data) {
  StaticContext ctx(cap, qv::CTXTYPE_CONV);
  ctx.conv()->mode = mode;
  const int32_t keyStatus = ctx.loadKey(key);
  if (keyStatus != 0) return "error:" + std::to_string(keyStatus);
  Bytes buffer = data;
  // Callers must pass ECB or CBC: any mode but ECB takes the CBC function here, while the IV below
  // is set for CBC alone.
  qv::CryptFunction fn = mode == QUIL_MODE_ECB ? cap->encryptFunction : cap->encryptCBCFunction;
  if (mode == QUIL_MODE_CBC) (void)ctx.setIV(Bytes(static_cast<size_t>(cap->blockSize), 0x11));
  const int32_t status = fn(ctx.get(), buffer.data(), static_cast<int32_t>(buffer.size()));
  if (status != 0) return "error:" + std::to_string(status);
  return toHex(buffer);
}

TEST(CipherRules, KeyHandling) {
  const CapabilityInfo* des3 = qv::get3DESCapability();
  const CapabilityInfo* aes = qv::getAESCapability();
  const Bytes block = fromHex("0011223344556677");
  const Bytes weak = fromHex("0101010101010101");
  const Bytes semiWeak = fromHex("01fe01fe01fe01fe");
  // K1 with its parity bits flipped: the same DES key.
  Bytes k1OtherParity = kK1;
  // DES leaves the lowest bit of each key byte out of its schedule, so 01 23 45 becoming 00 22 44
  // must still give the ciphertext of the unflipped key.
  for (uint8_t& b : k1OtherParity) b ^= 0x01;

  struct Row {
    const char* name;
    const CapabilityInfo* cap;
    Bytes key;
    std::string expected;  // a ciphertext, or "error:N", or "same:<name>"
  };
  const std::string threeKey = encryptWith(des3, QUIL_MODE_ECB, cat({kK1, kK2, kK3}), block);
  const std::string k1k2k1 = encryptWith(des3, QUIL_MODE_ECB, cat({kK1, kK2, kK1}), block);
  // The numbers in the error strings are statuses that the end of this test checks by name: -102
  // is QUIL_ARGERROR_STR1 and -15 is QUIL_ERROR_FAILED.
  const Row rows[] = {
      {"weak first part", des3, cat({weak, kK2, kK3}), "error:-102"},
      {"weak second part", des3, cat({kK1, weak, kK3}), "error:-102"},
      {"semi-weak third part", des3, cat({kK1, kK2, semiWeak}), "error:-102"},
      {"16 bytes is K1K2K1", des3, cat({kK1, kK2}), k1k2k1},
      {"parity bits ignored", des3, cat({k1OtherParity, kK2, kK3}), threeKey},
      {"20-byte AES key", aes, Bytes(20, 0x42), "error:-15"},
  };
  // If both reference encryptions had failed alike, they would hold the same error text and tell
  // the rows nothing. Unequal strings rule that out and also show that the third key part counts.
  EXPECT_NE(threeKey, k1k2k1);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // AES needs a 16-byte block, the DES rows an 8-byte one. The AES data isn't encrypted at all,
    // since the 20-byte key is refused at loading.
    EXPECT_EQ(encryptWith(r.cap, QUIL_MODE_ECB,
                          r.key, r.cap == aes ? Bytes(16, 0) : block),
              r.expected);
  }
  // A refused key leaves no key behind.
  StaticContext ctx(des3, qv::CTXTYPE_CONV);
  const Bytes refused = cat({kK1, weak, kK3});
  EXPECT_EQ(ctx.loadKey(refused), qv::QUIL_ARGERROR_STR1);
  EXPECT_EQ(ctx.conv()->userKeyLength, 0);
  StaticContext aesCtx(aes, qv::CTXTYPE_CONV);
  EXPECT_EQ(aesCtx.loadKey(Bytes(20, 0x42)), QUIL_ERROR_FAILED);
  EXPECT_EQ(aesCtx.conv()->userKeyLength, 0);
  // The refused key is 0x42 throughout, so a zero here means it wasn't left in the record.
  EXPECT_EQ(aesCtx.conv()->userKey[0], 0);
}

// Partial blocks and guard bytes: nothing is written past the given length in any mode.
TEST(CipherRules, PartialBlocksAndGuards) {
  struct Row {
    const char* name;
    const CapabilityInfo* (*cap)();
    int32_t mode;
    int32_t length;
    int32_t status;
    int32_t untouchedTail;  // bytes at the end that must keep the plaintext
  };
  // In ECB, 12 bytes hold one 8-byte block and a remainder of 4, which stays plaintext while the
  // call succeeds. AES ECB refuses 24 bytes outright, though one whole block would fit, so all 24
  // stay as they were. The CBC rows refuse a partial block in the same way, and CFB takes all 13
  // bytes, hence a tail of 0.
  const Row rows[] = {
      {"3DES ECB 12", qv::get3DESCapability, QUIL_MODE_ECB, 12, 0, 4},
      {"IDEA ECB 12", qv::getIDEACapability, QUIL_MODE_ECB, 12, 0, 4},
      {"CAST ECB 12", qv::getCASTCapability, QUIL_MODE_ECB, 12, 0, 4},
      {"AES ECB 24", qv::getAESCapability, QUIL_MODE_ECB, 24, QUIL_ERROR_FAILED, 24},
      {"3DES CBC 12", qv::get3DESCapability, QUIL_MODE_CBC, 12, QUIL_ERROR_FAILED, 12},
      {"IDEA CBC 12", qv::getIDEACapability, QUIL_MODE_CBC, 12, QUIL_ERROR_FAILED, 12},
      {"CAST CBC 12", qv::getCASTCapability, QUIL_MODE_CBC, 12, QUIL_ERROR_FAILED, 12},
      {"AES CBC 24", qv::getAESCapability, QUIL_MODE_CBC, 24, QUIL_ERROR_FAILED, 24},
      {"3DES CFB 13", qv::get3DESCapability, QUIL_MODE_CFB, 13, 0, 0},
      {"IDEA CFB 13", qv::getIDEACapability, QUIL_MODE_CFB, 13, 0, 0},
      {"CAST CFB 13", qv::getCASTCapability, QUIL_MODE_CFB, 13, 0, 0},
      {"AES CFB 13", qv::getAESCapability, QUIL_MODE_CFB, 13, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const CapabilityInfo* cap = r.cap();
    StaticContext ctx(cap, qv::CTXTYPE_CONV);
    ctx.conv()->mode = r.mode;
    ASSERT_EQ(ctx.loadKey(Bytes(static_cast<size_t>(cap->keySize), 0x3C)), 0);
    ASSERT_EQ(ctx.setIV(Bytes(static_cast<size_t>(cap->blockSize), 0x21)), 0);
    Bytes buffer(static_cast<size_t>(r.length) + 16, 0xA5);
    for (int32_t i = 0; i < r.length; i++) buffer[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    const Bytes before = buffer;
    qv::CryptFunction fn = r.mode == QUIL_MODE_ECB   ? cap->encryptFunction
                           : r.mode == QUIL_MODE_CBC ? cap->encryptCBCFunction
                                                     : cap->encryptCFBFunction;
    EXPECT_EQ(fn(ctx.get(), buffer.data(), r.length), r.status);
    // Runs from the first byte that must survive to the end of the guards: for 3DES ECB 12 that is
    // bytes 8 to 27, for the CFB rows bytes 13 to 28, which are the guards alone.
    for (size_t i = static_cast<size_t>(r.length - r.untouchedTail); i < buffer.size(); i++) {
      ASSERT_EQ(buffer[i], before[i]) << "byte " << i;
    }
  }
}

// CFB continues across calls: 3 then 13 bytes equal one call of 16, both directions.
TEST(CipherRules, CfbContinuesAcrossCalls) {
  for (auto getter : {qv::get3DESCapability, qv::getIDEACapability, qv::getCASTCapability,
                      qv::getAESCapability}) {
    const CapabilityInfo* cap = getter();
    SCOPED_TRACE(cap->algoName);
    Bytes whole(16), split(16);
    for (size_t i = 0; i < 16; i++) whole[i] = split[i] = static_cast<uint8_t>(0x30 + i);
    const Bytes plain = whole;
    // The buffers carry over from the encrypting pass to the decrypting one, so the second pass
    // undoes the first. The contexts are rebuilt for each pass, so that both start from the same
    // IV and position.
    for (bool decrypt : {false, true}) {
      StaticContext one(cap, qv::CTXTYPE_CONV), two(cap, qv::CTXTYPE_CONV);
      for (StaticContext* c : {&one, &two}) {
        c->conv()->mode = QUIL_MODE_CFB;
        ASSERT_EQ(c->loadKey(Bytes(static_cast<size_t>(cap->keySize), 0x5E)), 0);
        ASSERT_EQ(c->setIV(Bytes(static_cast<size_t>(cap->blockSize), 0x07)), 0);
      }
      qv::CryptFunction fn = decrypt ? cap->decryptCFBFunction : cap->encryptCFBFunction;
      ASSERT_EQ(fn(one.get(), whole.data(), 16), 0);
      // Three bytes stop inside a block for both block sizes. The next 13 use up the 5 left of an
      // 8-byte block and fill a second one, or take the 13 left of a 16-byte block, so a context
      // that lost its position would differ from the single call.
      ASSERT_EQ(fn(two.get(), split.data(), 3), 0);
      ASSERT_EQ(fn(two.get(), split.data() + 3, 13), 0);
      EXPECT_EQ(toHex(whole), toHex(split));
    }
    EXPECT_EQ(toHex(whole), toHex(plain));  // decrypting the ciphertext gave the plaintext back
  }
}

// A new IV after a 5-byte AES CFB call restarts at a block boundary.
TEST(CipherRules, AesCfbNewIvRestarts) {
  const CapabilityInfo* aes = qv::getAESCapability();
  const Bytes iv = fromHex("000102030405060708090a0b0c0d0e0f");
  StaticContext used(aes, qv::CTXTYPE_CONV), fresh(aes, qv::CTXTYPE_CONV);
  for (StaticContext* c : {&used, &fresh}) {
    c->conv()->mode = QUIL_MODE_CFB;
    ASSERT_EQ(c->loadKey(fromHex("2b7e151628aed2a6abf7158809cf4f3c")), 0);
    ASSERT_EQ(c->setIV(iv), 0);
  }
  Bytes five(5, 0x99);
  ASSERT_EQ(aes->encryptCFBFunction(used.get(), five.data(), 5), 0);
  // Five of the block's 16 keystream bytes are spent. Setting the IV must clear this count, or the
  // next call would go on from the sixth byte and part from the fresh context.
  EXPECT_EQ(used.conv()->ivCount, 5);
  ASSERT_EQ(used.setIV(iv), 0);
  Bytes a = fromHex("6bc1bee22e409f96e93d7e117393172a"), b = a;
  ASSERT_EQ(aes->encryptCFBFunction(used.get(), a.data(), 16), 0);
  ASSERT_EQ(aes->encryptCFBFunction(fresh.get(), b.data(), 16), 0);
  EXPECT_EQ(toHex(a), "3b3fd92eb72dad20333449f8e83cfb4a");
  EXPECT_EQ(toHex(a), toHex(b));
}

// A byte copy of the AES state at another 16-byte alignment continues exactly like its source,
// without touching the source's cached schedule; destroying both frees each once (ASan checks).
TEST(CipherRules, AesStateCopyContinuesAndChecksumCatchesChanges) {
  const CapabilityInfo* aes = qv::getAESCapability();
  for (int32_t mode : {QUIL_MODE_CBC, QUIL_MODE_CFB, QUIL_MODE_ECB}) {
    SCOPED_TRACE(mode);
    StaticContext source(aes, qv::CTXTYPE_CONV);
    StaticContext copy(aes, qv::CTXTYPE_CONV, 48);
    source.conv()->mode = mode;
    ASSERT_EQ(source.loadKey(Bytes(32, 0x6A)), 0);
    ASSERT_EQ(source.setIV(Bytes(16, 0x01)), 0);
    qv::CryptFunction fn = mode == QUIL_MODE_ECB   ? aes->encryptFunction
                           : mode == QUIL_MODE_CBC ? aes->encryptCBCFunction
                                                   : aes->encryptCFBFunction;
    // CFB warms up with 21 bytes, one block and 5 more, so the copy is taken in the middle of a
    // block. CBC and ECB need whole blocks and get two. In the chained modes the chaining value
    // has by then moved on from the IV, so the copy can't get by with the IV alone.
    Bytes warmUp(mode == QUIL_MODE_CFB ? 21 : 32, 0x44);
    ASSERT_EQ(fn(source.get(), warmUp.data(), static_cast<int32_t>(warmUp.size())), 0);
    // The clone: record and state copied byte for byte into a block at another offset.
    std::memcpy(copy.conv(), source.conv(), sizeof(qv::ConvInfo));
    // The copied record still points at the source's key state. Without this line both contexts
    // would run on one state, and the second CBC or CFB call would continue where the first ended.
    copy.conv()->keyState = copy.state + 48;
    std::memcpy(copy.state + 48, source.conv()->keyState, sizeof(qv::AesEngine));
    Bytes a(64, 0x77), b(64, 0x77);
    ASSERT_EQ(fn(source.get(), a.data(), 64), 0);
    ASSERT_EQ(fn(copy.get(), b.data(), 64), 0);
    EXPECT_EQ(toHex(a), toHex(b));
  }
  // The checksum over the state changes with the key and with the chaining value.
  StaticContext ctx(aes, qv::CTXTYPE_CONV);
  ctx.conv()->mode = QUIL_MODE_CBC;
  ASSERT_EQ(ctx.loadKey(Bytes(16, 0x10)), 0);
  ASSERT_EQ(ctx.setIV(Bytes(16, 0x02)), 0);
  auto* engine = static_cast<qv::AesEngine*>(ctx.conv()->keyState);
  const int32_t size = sizeof(qv::AesEngine);
  const int32_t original = qv::keyStateChecksum(engine, size);
  engine->key[3] ^= 0x01;
  EXPECT_NE(qv::keyStateChecksum(engine, size), original);
  // Undoes the flip, so that the next difference can come from the chaining value alone.
  engine->key[3] ^= 0x01;
  engine->chain[0] ^= 0x80;
  EXPECT_NE(qv::keyStateChecksum(engine, size), original);
}

// The self-test runs the weak-key tables on the unchecked schedule while other threads load weak
// keys through the checked one: every such load is refused.
TEST(CipherRules, DesSelfTestLeavesWeakKeyCheckOnForOtherThreads) {
  // Counts loads that ended in anything but the weak-key status, so a different error counts as
  // well as a success. The loaders and the main thread use this and stop at the same time, hence
  // the atomics.
  std::atomic<int32_t> accepted{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> loaders;
  for (int32_t t = 0; t < 3; t++) {
    loaders.emplace_back([&] {
      const Bytes weakKey = cat({fromHex("fefefefefefefefe"), kK2, kK3});
      for (int32_t i = 0; i < 2000 && !stop.load(); i++) {
        StaticContext ctx(qv::get3DESCapability(), qv::CTXTYPE_CONV);
        if (ctx.loadKey(weakKey) != qv::QUIL_ARGERROR_STR1) accepted++;
      }
    });
  }
  // A loader makes at most 2000 loads, while this thread runs the self-test 20 times. EXPECT_EQ
  // doesn't leave the function when it fails, which matters here: returning before the joins would
  // destroy running threads and end the program.
  for (int32_t i = 0; i < 20; i++) EXPECT_EQ(qv::get3DESCapability()->selfTestFunction(), 0);
  stop = true;
  for (std::thread& t : loaders) t.join();
  EXPECT_EQ(accepted.load(), 0);
}

// A flipped byte in any self-test table fails that table's run.
TEST(CipherRules, FlippedTableByteFailsSelfTest) {
  int32_t tableCount = 0;
  const qv::DesKatTable* tables = qv::getDesKatTables(&tableCount);
  for (int32_t t = 0; t < tableCount; t++) {
    // The tables are read-only, so a copy is altered. The damaged row is the last one, so the run
    // has to get that far to notice it.
    std::vector<qv::DesKatRow> rows(tables[t].rows, tables[t].rows + tables[t].count);
    rows.back().ciphertext[7] ^= 0x01;
    EXPECT_EQ(qv::runDesKat(rows.data(), static_cast<int32_t>(rows.size())), QUIL_ERROR_FAILED);
  }
  using Getter = const qv::CipherKatRow* (*)(int32_t*);
  const std::pair<Getter, const CapabilityInfo* (*)()> cipherTables[] = {
      {qv::getIDEAKatRows, qv::getIDEACapability},
      {qv::getCASTKatRows, qv::getCASTCapability},
      {qv::getAESKatRows, qv::getAESCapability}};
  for (const auto& [getRows, getCap] : cipherTables) {
    int32_t count = 0;
    const qv::CipherKatRow* rows = getRows(&count);
    std::vector<qv::CipherKatRow> copy(rows, rows + count);
    // The row holds a pointer to hex text, so flipped must stay alive until the run below is over.
    // Turning '0' into '1' and any other digit into '0' changes the value whatever it was.
    std::string flipped = copy[0].ciphertextHex;
    flipped[0] = flipped[0] == '0' ? '1' : '0';
    copy[0].ciphertextHex = flipped.c_str();
    EXPECT_EQ(qv::runCipherKat(getCap(), copy.data(), count), QUIL_ERROR_FAILED)
        << getCap()->algoName;
  }
  using HashGetter = const qv::HashKatRow* (*)(int32_t*);
  const std::pair<HashGetter, const CapabilityInfo* (*)()> hashTables[] = {
      {qv::getMD5KatRows, qv::getMD5Capability},
      {qv::getSHA1KatRows, qv::getSHA1Capability},
      {qv::getSHA2KatRows, qv::getSHA2Capability}};
  for (const auto& [getRows, getCap] : hashTables) {
    int32_t count = 0;
    const qv::HashKatRow* rows = getRows(&count);
    std::vector<qv::HashKatRow> copy(rows, rows + count);
    std::string flipped = copy[count - 1].digestHex;
    flipped[5] = flipped[5] == '0' ? '1' : '0';
    copy[count - 1].digestHex = flipped.c_str();
    EXPECT_EQ(qv::runHashKat(getCap(), copy.data(), count), QUIL_ERROR_FAILED)
        << getCap()->algoName;
  }
  using MacGetter = const qv::MacKatRow* (*)(int32_t*);
  const std::pair<MacGetter, const CapabilityInfo* (*)()> macTables[] = {
      {qv::getHmacSHA1KatRows, qv::getHmacSHA1Capability},
      {qv::getHmacSHA2KatRows, qv::getHmacSHA2Capability}};
  for (const auto& [getRows, getCap] : macTables) {
    int32_t count = 0;
    const qv::MacKatRow* rows = getRows(&count);
    std::vector<qv::MacKatRow> copy(rows, rows + count);
    // The second row is damaged, at its third hex digit, which is the high half of the MAC's
    // second byte. Both MAC tables must therefore have at least two rows.
    std::string flipped = copy[1].macHex;
    flipped[2] = flipped[2] == '0' ? '1' : '0';
    copy[1].macHex = flipped.c_str();
    EXPECT_EQ(qv::runMacKat(getCap(), copy.data(), count), QUIL_ERROR_FAILED)
        << getCap()->algoName;
  }
}

}  // namespace
}  // namespace qvtest
