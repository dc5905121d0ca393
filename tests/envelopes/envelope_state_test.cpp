// The envelope object: creation, the push/pop state table both ways, latching, destroy status
// and the buffer-size rule.
#include "tests/envelopes/env_test_support.h"

namespace qv::envtest {
namespace {

// The last argument leaves the size undeclared. A failure is recorded but doesn't stop the caller,
// which then gets whatever output there was.
Bytes aesMessage(const Bytes& data) {
  EnvelopeSetup setup;
  setup.flags = TF_CIPHER;
  const RunResult out = envelopeData(setup, data, false);
  EXPECT_EQ(out.status, 0);
  return out.output;
}

using EnvelopeStateTest = EnvelopeTest;

TEST_F(EnvelopeStateTest, FormatsWithoutTheirModulesAnswerNotAvail) {
  enableTestFormat(false);
  const uint8_t data[4] = {0x30, 0x80, 0x06, 0x09};
  for (int format = QUIL_FORMAT_AUTO; format <= QUIL_FORMAT_PGP; format++) {
    // Every format envelopes and de-envelopes for real now.
    if (format >= QUIL_FORMAT_AUTO && format <= QUIL_FORMAT_PGP) continue;
    SCOPED_TRACE(format);
    const int envelope = create(format);
    int copied = -1;
    EXPECT_EQ(quilPushData(envelope, data, sizeof(data), &copied), QUIL_ERROR_NOTAVAIL);
    EXPECT_EQ(copied, 0);
    EXPECT_EQ(quilDestroyEnvelope(envelope), 0);
  }
  int envelope = -1;
  EXPECT_NE(quilCreateEnvelope(&envelope, QUIL_UNUSED, 6), 0);
}

// One byte is enough to settle the format. OpenPGP packet tags have the top bit set, as in 0x85
// and 0xC5; 0x30 and 0x04 have it clear and are taken as CMS.
TEST_F(EnvelopeStateTest, FirstByteChoosesTheFraming) {
  const struct {
    uint8_t first;
    int32_t format;
  } rows[] = {{0x85, QUIL_FORMAT_PGP}, {0xC5, QUIL_FORMAT_PGP}, {0x30, QUIL_FORMAT_CMS}, {0x04, QUIL_FORMAT_CMS}};
  for (const auto& row : rows) {
    const int envelope = create(QUIL_FORMAT_AUTO);
    int copied = 0;
    EXPECT_EQ(quilPushData(envelope, &row.first, 1, &copied), 0);
    EXPECT_EQ(copied, 1);
    withRecord(envelope, [&](EnvelopeInfo* env) { EXPECT_EQ(env->format, row.format); });
    // A de-envelope that has seen a single header byte doesn't count as unfinished, so destroy
    // answers 0.
    EXPECT_EQ(quilDestroyEnvelope(envelope), 0);
  }
}

TEST_F(EnvelopeStateTest, FullEnvelopeTakesWhatFitsAndCompletesAfterPops) {
  const Bytes data = pattern(100000);
  setEnvelopeSetup(EnvelopeSetup{});
  const int envelope = create(QUIL_FORMAT_CMS);
  int copied = 0;
  // The data is about three times the default buffer of 32768 bytes, so one push can't take it
  // all. Overflow here is a partial success: copied tells how much went in, and that part must not
  // be pushed again.
  EXPECT_EQ(quilPushData(envelope, data.data(), static_cast<int>(data.size()), &copied),
            QUIL_ERROR_OVERFLOW);
  EXPECT_GT(copied, 0);
  EXPECT_LT(copied, static_cast<int>(data.size()));
  Bytes output;
  // Popping makes the room that the rest of the data needs. This output is the start of the
  // message, so the tail is appended to it before parsing.
  ASSERT_EQ(popAll(envelope, 4096, &output), 0);
  const Bytes rest(data.begin() + copied, data.end());
  const RunResult tail = pushPopAll(envelope, rest, rest.size(), 4096);
  ASSERT_EQ(tail.status, 0);
  output.insert(output.end(), tail.output.begin(), tail.output.end());
  EXPECT_EQ(quilDestroyEnvelope(envelope), 0);
  const ParsedMessage parsed = parseMessage(output, -1);
  ASSERT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.payload, data);
}

TEST_F(EnvelopeStateTest, EmptyContent) {
  // Nothing pushed and no size declared: nothing to envelope.
  int envelope = create(QUIL_FORMAT_CMS);
  // The flush fails, yet the destroy after it answers 0, because no data was ever accepted that
  // could be lost.
  EXPECT_EQ(quilFlushData(envelope), QUIL_ERROR_INCOMPLETE);
  EXPECT_EQ(quilDestroyEnvelope(envelope), 0);

  // A declared size of 0 gives an empty message: one block of padding.
  EnvelopeSetup setup;
  setup.flags = TF_CIPHER;
  const RunResult out = envelopeData(setup, Bytes(), true);
  ASSERT_EQ(out.status, 0);
  // Zero bytes of data still pad out to one full AES block, hence the 16.
  const ParsedMessage parsed = parseMessage(out.output, 16);
  ASSERT_TRUE(parsed.ok);
  const RunResult back = deenvelopeData(out.output);
  EXPECT_EQ(back.status, 0);
  EXPECT_TRUE(back.output.empty());
}

TEST_F(EnvelopeStateTest, DetachedSignaturePopsWithoutData) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  EnvelopeSetup setup;
  setup.flags = TF_HASH;
  setup.detached = true;
  setEnvelopeSetup(setup);
  int envelope = create(QUIL_FORMAT_CMS);
  // The flag is set straight in the record, because the test format's setup alone doesn't go
  // through the attribute that would normally set it.
  withRecord(envelope, [](EnvelopeInfo* env) { setEnvFlag(env, ENV_FLAG_DETACHED_SIG); });
  Bytes output(256);
  int copied = 0;
  // With nothing pushed, the pop itself has to drive the envelope to its end, and header and
  // trailer both come out of this one call.
  ASSERT_EQ(quilPopData(envelope, output.data(), 256, &copied), 0);
  output.resize(static_cast<size_t>(copied));
  // The header, then the trailer: here the hash of no data at all.
  Bytes expected = makeTestHeader(false, TF_HASH, QUIL_ALGO_AES, QUIL_MODE_CBC, -1,
                                  defaultIv(QUIL_ALGO_AES, QUIL_MODE_CBC));
  const Bytes emptyHash = runFilter(dir, "openssl dgst -sha256 -binary", Bytes());
  expected.insert(expected.end(), emptyHash.begin(), emptyHash.end());
  EXPECT_EQ(output, expected);
  const uint8_t byte = 0;
  // The pop above finished the message, so data that arrives afterwards is refused; it could no
  // longer be part of the hash already handed out.
  EXPECT_EQ(quilPushData(envelope, &byte, 1, &copied), QUIL_ERROR_COMPLETE);
  EXPECT_EQ(quilDestroyEnvelope(envelope), 0);

  // With data, the data is hashed, not stored.
  envelope = create(QUIL_FORMAT_CMS);
  withRecord(envelope, [](EnvelopeInfo* env) { setEnvFlag(env, ENV_FLAG_DETACHED_SIG); });
  const Bytes data = pattern(5000);
  const RunResult rest = pushPopAll(envelope, data, 1000, 256);
  ASSERT_EQ(rest.status, 0);
  // Stops the test if the output is too short, since stepping back 32 from the end would otherwise
  // leave the buffer.
  ASSERT_GE(rest.output.size(), 32U);
  // A SHA-256 value is 32 bytes long and is the last thing in the message, so the tail is compared
  // with what openssl computes over the same data.
  EXPECT_EQ(Bytes(rest.output.end() - 32, rest.output.end()),
            runFilter(dir, "openssl dgst -sha256 -binary", data));
  EXPECT_EQ(quilDestroyEnvelope(envelope), 0);
}

TEST_F(EnvelopeStateTest, DestroyReportsUnfinishedWork) {
  // Output never popped.
  int envelope = create(QUIL_FORMAT_CMS);
  const Bytes data = pattern(100);
  int copied = 0;
  ASSERT_EQ(quilPushData(envelope, data.data(), 100, &copied), 0);
  // The flush completes the message, which leaves the unpopped output as the only reason for the
  // status below.
  ASSERT_EQ(quilFlushData(envelope), 0);
  EXPECT_EQ(quilDestroyEnvelope(envelope), QUIL_ERROR_INCOMPLETE);

  // A MAC de-envelope whose trailer never came: the data was never authenticated.
  EnvelopeSetup macSetup;
  macSetup.flags = TF_MAC;
  const RunResult macced = envelopeData(macSetup, data, false);
  ASSERT_EQ(macced.status, 0);
  envelope = create(QUIL_FORMAT_AUTO);
  // The message carries 100 bytes of data, so its first 40 bytes can't reach the trailer with the
  // MAC.
  ASSERT_EQ(quilPushData(envelope, macced.output.data(), 40, &copied), 0);
  // Missing authentication gets its own status, so a caller who has already popped some data
  // learns that it was never verified. The encrypted message below, cut at the same place, has no
  // MAC and gives the plain incomplete status.
  EXPECT_EQ(quilDestroyEnvelope(envelope), QUIL_ERROR_SIGNATURE);

  // The same, plain: incomplete.
  const Bytes plain = aesMessage(data);
  envelope = create(QUIL_FORMAT_AUTO);
  ASSERT_EQ(quilPushData(envelope, plain.data(), 40, &copied), 0);
  EXPECT_EQ(quilDestroyEnvelope(envelope), QUIL_ERROR_INCOMPLETE);
}

TEST_F(EnvelopeStateTest, LatchedErrorRepeatsAndDoneIsFinal) {
  // A fifth empty segment header is bad data, and stays so.
  Bytes message = makeTestHeader(false, 0, 0, 0, -1, {});
  // 0x04 0x00 is an octet string of length zero, a segment that adds no data.
  for (int i = 0; i < 5; i++) message.insert(message.end(), {0x04, 0x00});
  // A sound one-byte segment and the end-of-contents mark follow, so the run of empty segments is
  // the only thing wrong with the message.
  message.insert(message.end(), {0x04, 0x01, 0x41, 0x00, 0x00});
  int envelope = create(QUIL_FORMAT_AUTO);
  int copied = 0;
  EXPECT_EQ(quilPushData(envelope, message.data(), static_cast<int>(message.size()), &copied),
            QUIL_ERROR_BADDATA);
  uint8_t byte = 0x04;
  // Push, pop and flush must all repeat the first error. Carrying on after bad data would mean
  // reading from an unknown place in the message.
  EXPECT_EQ(quilPushData(envelope, &byte, 1, &copied), QUIL_ERROR_BADDATA);
  Bytes out(16);
  EXPECT_EQ(quilPopData(envelope, out.data(), 16, &copied), QUIL_ERROR_BADDATA);
  EXPECT_EQ(quilFlushData(envelope), QUIL_ERROR_BADDATA);
  (void)quilDestroyEnvelope(envelope);

  // Done: a push is refused, a flush is harmless.
  envelope = create(QUIL_FORMAT_CMS);
  const RunResult out2 = pushPopAll(envelope, pattern(10), 10, 100);
  ASSERT_EQ(out2.status, 0);
  // Unlike the latched error above, the finished state answers each call differently: a push would
  // add data after the end, while a flush has nothing left to do.
  EXPECT_EQ(quilPushData(envelope, &byte, 1, &copied), QUIL_ERROR_COMPLETE);
  EXPECT_EQ(quilFlushData(envelope), 0);
  EXPECT_EQ(quilDestroyEnvelope(envelope), 0);
}

TEST_F(EnvelopeStateTest, BufferSizeIsFixedOnceTheBufferExists) {
  int envelope = create(QUIL_FORMAT_CMS);
  int value = 0;
  EXPECT_EQ(quilGetAttribute(envelope, QUIL_ATTR_GEN_BUFFERSIZE, &value), 0);
  EXPECT_EQ(value, 32768);
  // The access row admits 0xFFFFFFF; the record can't hold it.
  EXPECT_NE(quilSetAttribute(envelope, QUIL_ATTR_GEN_BUFFERSIZE, 0xFFFFFFF), 0);
  // The refused value leaves no trace: a valid size is still accepted as long as nothing has been
  // pushed.
  EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_GEN_BUFFERSIZE, 8192), 0);
  const uint8_t data[10] = {};
  int copied = 0;
  // The first push is what creates the buffer, and from here on its size can't change.
  ASSERT_EQ(quilPushData(envelope, data, 10, &copied), 0);
  EXPECT_NE(quilSetAttribute(envelope, QUIL_ATTR_GEN_BUFFERSIZE, 65536), 0);
  (void)quilDestroyEnvelope(envelope);

  // A de-envelope waiting for the rest of its header is still low, and still refuses.
  envelope = create(QUIL_FORMAT_AUTO);
  const uint8_t first = 0x30;
  ASSERT_EQ(quilPushData(envelope, &first, 1, &copied), 0);
  EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_GEN_BUFFERSIZE, 65536), QUIL_ERROR_INITED);
  // A refused set also records which attribute was at fault, and the size read back below is still
  // the default.
  EXPECT_EQ(quilGetAttribute(envelope, QUIL_ATTR_GEN_ERRORLOCUS, &value), 0);
  EXPECT_EQ(value, QUIL_ATTR_GEN_BUFFERSIZE);
  EXPECT_EQ(quilGetAttribute(envelope, QUIL_ATTR_GEN_BUFFERSIZE, &value), 0);
  EXPECT_EQ(value, 32768);
  // And the rest of the message still goes through the old buffer.
  const Bytes message = aesMessage(pattern(70000));
  // The first byte of the message was pushed above, so the rest starts at offset 1. At more than
  // 70000 bytes it doesn't fit the 32768-byte buffer at once and needs several rounds of push and
  // pop.
  const RunResult rest = pushPopAll(envelope, Bytes(message.begin() + 1, message.end()), 65536, 65536);
  EXPECT_EQ(rest.status, 0);
  EXPECT_EQ(rest.output, pattern(70000));
  EXPECT_EQ(quilDestroyEnvelope(envelope), 0);
}

TEST_F(EnvelopeStateTest, DeenvelopePartialPushReportsOverflowWithTheCount) {
  const Bytes data = pattern(100000);
  const Bytes message = aesMessage(data);
  const int envelope = create(QUIL_FORMAT_AUTO);
  int copied = 0;
  // For a de-envelope, copied counts bytes of the message and not of the data inside it. The
  // second push therefore resumes at message.begin() + copied, whatever amount of plaintext has
  // been popped by then.
  EXPECT_EQ(quilPushData(envelope, message.data(), static_cast<int>(message.size()), &copied),
            QUIL_ERROR_OVERFLOW);
  EXPECT_GT(copied, 0);
  EXPECT_LT(copied, static_cast<int>(message.size()));
  Bytes output;
  ASSERT_EQ(popAll(envelope, 10000, &output), 0);
  const RunResult rest =
      pushPopAll(envelope, Bytes(message.begin() + copied, message.end()), 65536, 10000);
  ASSERT_EQ(rest.status, 0);
  output.insert(output.end(), rest.output.begin(), rest.output.end());
  EXPECT_EQ(output, data);
  EXPECT_EQ(quilDestroyEnvelope(envelope), 0);
}

TEST_F(EnvelopeStateTest, ErrorMessageAndPopBeforeData) {
  int envelope = create(QUIL_FORMAT_CMS);
  Bytes out(16);
  int copied = 0;
  EXPECT_EQ(quilPopData(envelope, out.data(), 16, &copied), QUIL_ERROR_UNDERFLOW);
  char text[600];
  int length = 0;
  // Popping too early is an ordinary condition and leaves no error text behind.
  EXPECT_EQ(quilGetAttributeString(envelope, QUIL_ATTR_GEN_ERRORMESSAGE, text, &length),
            QUIL_ERROR_NOTFOUND);
  (void)quilDestroyEnvelope(envelope);

  envelope = create(QUIL_FORMAT_AUTO);
  // This underflow must not latch. If it did, the push below would repeat it instead of reporting
  // the bad data.
  EXPECT_EQ(quilPopData(envelope, out.data(), 16, &copied), QUIL_ERROR_UNDERFLOW);
  Bytes message = makeTestHeader(false, 0, 0, 0, -1, {});
  // 0x24 is the constructed form of an octet string and 0x80 an indefinite length.
  message.insert(message.end(), {0x24, 0x80});  // a nested indefinite segment
  EXPECT_EQ(quilPushData(envelope, message.data(), static_cast<int>(message.size()), &copied),
            QUIL_ERROR_BADDATA);
  (void)quilDestroyEnvelope(envelope);
}

}  // namespace
}  // namespace qv::envtest

namespace qv::envtest {
namespace {

// Each row damages one checked field, expects three different calls to refuse the envelope, and
// then restores the field. A field added to the record's check needs a row of its own.
TEST_F(EnvelopeStateTest, BrokenRecordRefusesEveryMessage) {
  const struct {
    const char* name;
    void (*breakIt)(EnvelopeInfo*);
    // Has to undo breakIt exactly. The bit flips undo themselves, the fill level is subtracted
    // again, and the state row relies on the envelope being in ENVSTATE_HEADER after a 40-byte
    // push.
    void (*mend)(EnvelopeInfo*);
  } rows[] = {
      {"slot", [](EnvelopeInfo* e) { e->copyFromEnvelopeFunction.word.check ^= 1; },
       [](EnvelopeInfo* e) { e->copyFromEnvelopeFunction.word.check ^= 1; }},
      {"flags", [](EnvelopeInfo* e) { e->flags.check ^= 4; }, [](EnvelopeInfo* e) { e->flags.check ^= 4; }},
      {"data flags", [](EnvelopeInfo* e) { e->dataFlags.value ^= 0x400; },
       [](EnvelopeInfo* e) { e->dataFlags.value ^= 0x400; }},
      {"list head", [](EnvelopeInfo* e) { e->actionList.word.value ^= 8; },
       [](EnvelopeInfo* e) { e->actionList.word.value ^= 8; }},
      {"fill level", [](EnvelopeInfo* e) { e->bufPos += 1000000; }, [](EnvelopeInfo* e) { e->bufPos -= 1000000; }},
      {"buffer guard", [](EnvelopeInfo* e) { e->buffer[e->bufSize] ^= 1; },
       [](EnvelopeInfo* e) { e->buffer[e->bufSize] ^= 1; }},
      {"state", [](EnvelopeInfo* e) { e->state = 9; }, [](EnvelopeInfo* e) { e->state = ENVSTATE_HEADER; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int envelope = create(QUIL_FORMAT_CMS);
    const uint8_t data[40] = {};
    int copied = 0;
    // The buffer must exist before the rows run, as one of them changes the guard byte just behind
    // its end.
    ASSERT_EQ(quilPushData(envelope, data, 40, &copied), 0);
    withRecord(envelope, row.breakIt);
    int value = 0;
    Bytes out(64);
    EXPECT_EQ(quilGetAttribute(envelope, QUIL_ATTR_GEN_BUFFERSIZE, &value), QUIL_ERROR_INTERNAL);
    EXPECT_EQ(quilPushData(envelope, data, 40, &copied), QUIL_ERROR_INTERNAL);
    EXPECT_EQ(quilPopData(envelope, out.data(), 64, &copied), QUIL_ERROR_INTERNAL);
    // Mended before the destroy, so that the cleanup works on a sound record.
    withRecord(envelope, row.mend);
    // The internal error isn't latched: it comes from the check made on each call and goes away
    // with the damage.
    EXPECT_EQ(quilGetAttribute(envelope, QUIL_ATTR_GEN_BUFFERSIZE, &value), 0);
    (void)quilDestroyEnvelope(envelope);
  }
}

TEST_F(EnvelopeStateTest, PeekedBytesComeFirst) {
  const Bytes data = pattern(100);
  const RunResult plain = envelopeData(EnvelopeSetup{}, data, false);
  ASSERT_EQ(plain.status, 0);
  const int envelope = create(QUIL_FORMAT_AUTO);
  int copied = 0;
  ASSERT_EQ(quilPushData(envelope, plain.output.data(), static_cast<int>(plain.output.size()), &copied), 0);
  Bytes peeked(16);
  // An ASSERT inside the lambda leaves only the lambda, so the comparisons after it run even if a
  // peek failed.
  withRecord(envelope, [&](EnvelopeInfo* env) {
    int count = 0;
    // Sixteen bytes are asked for and eight arrive, the most that one peek gives. The second peek
    // writes behind them, so both results can be compared afterwards.
    ASSERT_EQ(env->copyFromEnvelopeFunction.get()(env, peeked.data(), 16, &count, COPYFROM_FLAG_PEEK), 0);
    EXPECT_EQ(count, 8);
    ASSERT_EQ(env->copyFromEnvelopeFunction.get()(env, peeked.data() + 8, 3, &count, COPYFROM_FLAG_PEEK), 0);
    EXPECT_EQ(count, 3);  // the same bytes again
  });
  EXPECT_EQ(Bytes(peeked.begin(), peeked.begin() + 8), Bytes(data.begin(), data.begin() + 8));
  EXPECT_EQ(Bytes(peeked.begin() + 8, peeked.begin() + 11), Bytes(data.begin(), data.begin() + 3));
  Bytes output;
  // Seven is less than the eight bytes peeked, so the first pop takes only part of them and the
  // second has to join the remaining byte to what follows. Nothing may be lost or given twice.
  ASSERT_EQ(popAll(envelope, 7, &output), 0);
  EXPECT_EQ(output, data);
  EXPECT_EQ(quilDestroyEnvelope(envelope), 0);
}

}  // namespace
}  // namespace qv::envtest

namespace qv::envtest {
namespace {

// Stands in for a header parser that asks for more data every time it is called.
int32_t headerNeverEnds(EnvelopeInfo*) noexcept { return QUIL_ERROR_UNDERFLOW; }

TEST_F(EnvelopeStateTest, HeaderLargerThanTheBufferIsBadData) {
  const int envelope = create(QUIL_FORMAT_AUTO);
  ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_GEN_BUFFERSIZE, 8192), 0);
  // The slot is changed through set, which keeps its check word in step; a bare write would make
  // the next call fail as a broken record.
  withRecord(envelope, [](EnvelopeInfo* env) { env->processPreambleFunction.set(headerNeverEnds); });
  Bytes data(10000, 0x30);
  int copied = 0;
  // What fits is taken, and the header still isn't complete: waiting would never end.
  EXPECT_EQ(quilPushData(envelope, data.data(), 5000, &copied), 0);
  EXPECT_EQ(copied, 5000);
  // Only 3192 bytes of room are left. They fill the buffer without completing the header, and no
  // pop could free space, because no data comes out before the header is read.
  EXPECT_EQ(quilPushData(envelope, data.data(), 5000, &copied), QUIL_ERROR_BADDATA);
  char text[600] = {};
  int length = 0;
  // This error does leave a text, and the search below ties it to the full buffer and not to some
  // other kind of bad data.
  EXPECT_EQ(quilGetAttributeString(envelope, QUIL_ATTR_GEN_ERRORMESSAGE, text, &length), 0);
  EXPECT_NE(std::string(text, static_cast<size_t>(length)).find("larger than the envelope buffer"),
            std::string::npos);
  (void)quilDestroyEnvelope(envelope);
}

}  // namespace
}  // namespace qv::envtest
