// Action lists: order, the entry limit, duplicate checks and the whole-envelope combinations.
#include "tests/envelopes/env_test_support.h"

namespace qv::envtest {
namespace {

// Runs the action-list functions directly on the record of a live envelope and compares the lists
// that result. SetUp creates a CMS envelope and keeps both its handle, for the public calls, and
// its record, for the internal ones. Tests put contexts made by the helpers into the pre, main or
// post list; from then on the list holds that reference and releases it when the entry goes. A
// context that joins no list has to be released by the test itself.
class EnvelopeActionsTest : public EnvelopeTest {
 protected:
  void SetUp() override {
    EnvelopeTest::SetUp();
    envelope = create(QUIL_FORMAT_CMS);
    // Borrowed from the envelope: the pointer is good only until TearDown destroys the handle.
    env = envelopeRecord(envelope);
    ASSERT_NE(env, nullptr);
  }
  void TearDown() override {
    (void)quilDestroyEnvelope(envelope);
    EnvelopeTest::TearDown();
  }

  // An internal context, owned by whatever list it joins.
  int32_t context(int32_t algorithm) {
    CreateObjectInfo createInfo;
    setMessageCreateObjectInfo(&createInfo, algorithm);
    // The object comes back with one reference. Adding it to a list hands that reference over, so
    // the caller must not release it as well.
    createInfo.ownerHandle = DEFAULT_USER_HANDLE;
    EXPECT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                              &createInfo, OBJTYPE_CONTEXT),
              0);
    return createInfo.objectHandle;
  }
  // An RSA public key from its SubjectPublicKeyInfo.
  int32_t publicKey(const Bytes& spki) {
    const int32_t handle = context(QUIL_ALGO_RSA);
    MessageData msgData;
    setMessageData(&msgData, const_cast<uint8_t*>(spki.data()), static_cast<int32_t>(spki.size()));
    EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                              QUIL_IATTR_KEY_SPKI),
              0);
    return handle;
  }
  std::vector<std::pair<int32_t, int32_t>> mainList() const {
    std::vector<std::pair<int32_t, int32_t>> rows;
    for (ActionList* a = env->actionList.get(); a != nullptr; a = a->next.get()) {
      // Starts at 0 so that a query that writes nothing shows up as a wrong row in the comparison.
      int32_t algo = 0;
      (void)krnlSendMessage(a->iActionContext, internalMessage(MSG_GET_ATTRIBUTE), &algo,
                            QUIL_ATTR_CTX_ALGO);
      rows.emplace_back(a->type, algo);
    }
    return rows;
  }

  int envelope = -1;
  EnvelopeInfo* env = nullptr;
};

TEST_F(EnvelopeActionsTest, SortedByTypeStableWithinAType) {
  // The SHA-1 between two SHA-2 entries shows that a type's entries are not regrouped by
  // algorithm. It also shows that addAction itself accepts a repeated algorithm; finding
  // duplicates is left to checkAction.
  for (const int32_t algo : {QUIL_ALGO_SHA2, QUIL_ALGO_SHA1, QUIL_ALGO_SHA2}) {
    ASSERT_EQ(addAction(env, ACTION_HASH, context(algo)), 0);
  }
  // Added last but expected first, so the place comes from the type and not from the time of
  // adding.
  ASSERT_EQ(addAction(env, ACTION_ENCRYPT, context(QUIL_ALGO_AES)), 0);
  const std::vector<std::pair<int32_t, int32_t>> expected = {{ACTION_ENCRYPT, QUIL_ALGO_AES},
                                                             {ACTION_HASH, QUIL_ALGO_SHA2},
                                                             {ACTION_HASH, QUIL_ALGO_SHA1},
                                                             {ACTION_HASH, QUIL_ALGO_SHA2}};
  EXPECT_EQ(mainList(), expected);
  // The list has four entries, so the last hash is three links past the head.
  EXPECT_EQ(findLastAction(env, ACTION_HASH), env->actionList.get()->next.get()->next.get()->next.get());
  EXPECT_EQ(findAction(env, ACTION_MAC), nullptr);
  // Deleting the entries still waiting for a controller relinks around them.
  ActionList* second = env->actionList.get()->next.get();
  // Flags entries one and two of four, so the deletion has to replace the head and also drop its
  // neighbour. What was third becomes the head. The pointer in second must not be used after the
  // call.
  second->flags.set(ACTION_FLAG_NEEDS_CONTROLLER);
  env->actionList.get()->flags.set(ACTION_FLAG_NEEDS_CONTROLLER);
  ASSERT_EQ(deleteUnusedActions(env), 0);
  const std::vector<std::pair<int32_t, int32_t>> left = {{ACTION_HASH, QUIL_ALGO_SHA1},
                                                         {ACTION_HASH, QUIL_ALGO_SHA2}};
  EXPECT_EQ(mainList(), left);
}

TEST_F(EnvelopeActionsTest, FortyNineEntriesAtMost) {
  // The reference from creation stays with the test. Each round adds one more for the list to
  // take, and the decrement at the end drops the test's own, leaving one for each entry.
  const int32_t hash = context(QUIL_ALGO_SHA2);
  for (int i = 0; i < MAX_ACTIONS; i++) {
    SCOPED_TRACE(i);
    // Asked before each add, so the answer is yes for lengths 0 to MAX_ACTIONS - 1 and turns to no
    // at exactly MAX_ACTIONS.
    ASSERT_EQ(moreActionsPossible(env->actionList.get()), TRUE_WORD);
    // One context can stand in every entry here: each takes a reference of its own.
    ASSERT_EQ(krnlSendNotifier(hash, internalMessage(MSG_INC_REFCOUNT)), 0);
    ASSERT_EQ(addAction(env, ACTION_HASH, hash), 0);
  }
  EXPECT_EQ(moreActionsPossible(env->actionList.get()), FALSE_WORD);
  (void)krnlSendNotifier(hash, internalMessage(MSG_DEC_REFCOUNT));
  // The pool ran out long ago: the heap took over, and destroy releases both.
}

TEST_F(EnvelopeActionsTest, DuplicatesAreFound) {
  const int32_t sha2 = context(QUIL_ALGO_SHA2);
  EXPECT_EQ(checkAction(env->actionList.get(), ACTION_HASH, sha2), ACTION_RESULT_EMPTY);
  ASSERT_EQ(addAction(env, ACTION_HASH, sha2), 0);
  EXPECT_EQ(checkAction(env->actionList.get(), ACTION_HASH, sha2), ACTION_RESULT_INITED);
  const int32_t otherSha2 = context(QUIL_ALGO_SHA2);
  const int32_t sha1 = context(QUIL_ALGO_SHA1);
  // A different object with the same algorithm counts as a duplicate, so hashes are compared by
  // algorithm and not by handle.
  EXPECT_EQ(checkAction(env->actionList.get(), ACTION_HASH, otherSha2), ACTION_RESULT_INITED);
  EXPECT_EQ(checkAction(env->actionList.get(), ACTION_HASH, sha1), ACTION_RESULT_OK);
  // An automatic default is taken over once.
  env->actionList.get()->flags.set(ACTION_FLAG_AUTO_ADDED);
  // This check changes the entry: it answers PRESENT and clears the flag. The flags then read 0,
  // and the same question asked again gets INITED.
  EXPECT_EQ(checkAction(env->actionList.get(), ACTION_HASH, otherSha2), ACTION_RESULT_PRESENT);
  EXPECT_EQ(actionFlags(env->actionList.get()), 0);
  EXPECT_EQ(checkAction(env->actionList.get(), ACTION_HASH, otherSha2), ACTION_RESULT_INITED);
  EXPECT_EQ(checkAction(env->actionList.get(), ACTION_COMPRESS, sha1), ACTION_RESULT_ERROR);
  // checkAction only compares and takes no reference, so these two are still the test's to
  // release. The first SHA-2 context belongs to the list.
  for (const int32_t handle : {otherSha2, sha1}) {
    (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
  }
}

TEST_F(EnvelopeActionsTest, SignersAreComparedByKeyId) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  ASSERT_EQ(runShell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                     dir.file("k.pem") + " 2>/dev/null && openssl pkey -in " + dir.file("k.pem") +
                     " -pubout -outform DER -out " + dir.file("k.der")),
            0);
  const Bytes spki = readFile(dir.file("k.der"));
  // Two objects loaded from the same key data: their handles differ, so comparing handles would
  // miss the duplicate.
  const int32_t first = publicKey(spki), second = publicKey(spki);
  ASSERT_EQ(createNewAction(nullptr, env, ACTIONLIST_POST, ACTION_SIGN, first), 0);
  EXPECT_EQ(checkAction(env->postActionList.get(), ACTION_SIGN, second), ACTION_RESULT_INITED);
  (void)krnlSendNotifier(second, internalMessage(MSG_DEC_REFCOUNT));
}

// One envelope set-up with the verdict expected from checkActions. The three vectors hold action
// types in the order they are added, and the two booleans become envelope flags.
struct CombinationRow {
  const char* name;
  int32_t format, usage;
  bool authEnc, deenvelope;
  std::vector<int32_t> pre, main, post;
  bool accepted;
};

TEST_F(EnvelopeActionsTest, CheckActionsCombinations) {
  const int32_t PKC = ACTION_KEYEXCHANGE_PKC, KEK = ACTION_KEYEXCHANGE, GS = ACTION_GENERIC_SECRET,
                ENC = ACTION_ENCRYPT, MAC = ACTION_MAC, HASH = ACTION_HASH, SIGN = ACTION_SIGN;
  const int32_t CMS = QUIL_FORMAT_CMS, PGP = QUIL_FORMAT_PGP;
  // Several rows differ from another in one point only, which ties a failure to one rule. Hashes
  // without signatures pass only when de-enveloping, a hash beside encryption passes for PGP but
  // not for CMS, and a second signature turns the PGP signer row down.
  const CombinationRow rows[] = {
      {"plain data", CMS, ACTION_NONE, false, false, {}, {}, {}, true},
      {"compressed", PGP, ACTION_COMPRESS, false, false, {}, {}, {}, true},
      {"two PKC, a password, encrypt", CMS, ENC, false, false, {PKC, PKC, KEK}, {ENC}, {}, true},
      {"... and a MAC", CMS, ENC, false, false, {PKC, PKC, KEK}, {ENC, MAC}, {}, false},
      {"authenticated encryption", CMS, ENC, true, false, {PKC}, {GS, ENC, MAC}, {}, true},
      {"password only", CMS, MAC, false, false, {KEK}, {MAC, MAC}, {}, true},
      {"CMS signers", CMS, SIGN, false, false, {}, {HASH, HASH}, {SIGN, SIGN, SIGN}, true},
      {"PGP one signer", PGP, SIGN, false, false, {}, {HASH}, {SIGN}, true},
      {"PGP two signatures", PGP, SIGN, false, false, {}, {HASH}, {SIGN, SIGN}, false},
      {"hashes before signatures are read", CMS, SIGN, false, true, {}, {HASH}, {}, true},
      {"hashes alone on an envelope", CMS, SIGN, false, false, {}, {HASH}, {}, false},
      {"conventional encryption", CMS, ENC, false, false, {}, {ENC}, {}, true},
      {"PGP MDC", PGP, ENC, false, false, {}, {ENC, HASH}, {}, true},
      {"CMS can't carry an MDC", CMS, ENC, false, false, {}, {ENC, HASH}, {}, false},
      {"authenticated without MAC", CMS, ENC, true, false, {}, {ENC}, {}, false},
      {"MAC alone", CMS, MAC, false, false, {}, {MAC}, {}, true},
      {"PGP public key with MDC", PGP, ENC, false, false, {PKC}, {ENC, HASH}, {}, true},
      {"PGP password record", PGP, ENC, false, false, {KEK}, {ENC}, {}, false},
      {"signature beside encryption", CMS, ENC, false, false, {PKC}, {ENC}, {SIGN}, false},
  };
  for (const CombinationRow& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows share one envelope, so the entries of the row before must go first or they would be
    // counted in this one.
    deleteActionLists(env);
    env->format = row.format;
    env->usage = row.usage;
    // The whole flag word is written, so a row with neither flag also clears what an earlier row
    // set.
    env->flags.set((row.authEnc ? ENV_FLAG_AUTHENC : 0) | (row.deenvelope ? ENV_FLAG_DEENVELOPE : 0));
    const struct {
      int32_t selector;
      const std::vector<int32_t>* types;
    } lists[] = {{ACTIONLIST_PRE, &row.pre}, {ACTIONLIST_MAIN, &row.main}, {ACTIONLIST_POST, &row.post}};
    for (const auto& list : lists) {
      for (const int32_t type : *list.types) {
        // Every entry gets a SHA-2 context whatever its type. That is enough because the verdicts
        // here depend on the types, their number, the format, the usage and the flags.
        ASSERT_EQ(createNewAction(nullptr, env, list.selector, type, context(QUIL_ALGO_SHA2)), 0);
      }
    }
    EXPECT_EQ(checkActions(env), row.accepted ? TRUE_WORD : FALSE_WORD);
  }
  deleteActionLists(env);
  env->flags.set(0);
}

TEST_F(EnvelopeActionsTest, BrokenLinksEndWalks) {
  ASSERT_EQ(addAction(env, ACTION_HASH, context(QUIL_ALGO_SHA2)), 0);
  ASSERT_EQ(addAction(env, ACTION_HASH, context(QUIL_ALGO_SHA1)), 0);
  ActionList* first = env->actionList.get();
  // Copies the pointer and its check word together, so that the link can be put back exactly.
  const CheckedPtr<ActionList*> saved = first->next;
  // Only the check word changes; the pointer still leads to the second entry. The find then
  // answers null, just as for a type that isn't there, while the check and the add report failure.
  first->next.word.check ^= 1;
  EXPECT_EQ(findAction(env, ACTION_MAC), nullptr);
  EXPECT_EQ(checkActions(env), FALSE_WORD);
  EXPECT_EQ(addAction(env, ACTION_HASH, 5), QUIL_ERROR_INTERNAL);
  // The link has to be whole again before TearDown, or the destroy could not reach the second
  // entry to release its context.
  first->next = saved;
}

}  // namespace
}  // namespace qv::envtest
