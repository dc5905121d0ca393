// The session cache on a table of its own (the library's is left alone), with the clock moved
// through the cache's time hook: lookups by each kind of key, expiry, the replacement rules, the
// wiping of secrets and the start-up state.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/services/test_hooks.h"
#include "core/sync/sync.h"
#include "include/quilvane.h"
#include "sessions/session_cache.h"

namespace {

// The flag and the time are atomic because the hook below reads them on whichever thread asks for
// the time. While the flag is false the hook passes the system time through.
std::atomic<bool> useTestTime{false};
std::atomic<int64_t> testTime{0};
// It has to lie above 1726444800, which the invalid clock test shows the cache refusing, or no
// test here could store an entry.
constexpr int64_t BASE_TIME = 1790000000;

}  // namespace

namespace qv::testhooks {
// Gives the cache its clock: the test's time once setTime has run, otherwise the system time it
// was handed. Tests outside the fixture therefore run on the real clock.
int64_t scoreboardTimeHook(int64_t systemTime) noexcept {
  return useTestTime.load() ? testTime.load() : systemTime;
}
}  // namespace qv::testhooks

namespace {

using qv::ScoreboardInfo;
using qv::ScoreboardLookupResult;

// Shared by the fixture and the concurrency test. Each use starts with initScoreboard and finishes
// with endScoreboard, so that every test begins with an empty table.
alignas(16) ScoreboardInfo cache;

// Builds the input for an add. The result only points into data, so the caller's string must live
// until the add has returned. The key fields stay zero because the key is passed to the add
// separately.
ScoreboardLookupResult value(const std::string& data, int32_t metadata = 0) {
  ScoreboardLookupResult result{};
  result.data = data.data();
  result.dataSize = static_cast<int32_t>(data.size());
  result.metadata = metadata;
  return result;
}

class SesscacheTest : public ::testing::Test {
 protected:
  // The library comes up before the table that relies on it. The clock is set last, so that the
  // entries a test adds get known times.
  void SetUp() override {
    ASSERT_EQ(quilInit(), 0);
    ASSERT_EQ(qv::initScoreboard(&cache), 0);
    setTime(BASE_TIME);
  }
  // Undoes SetUp in reverse order. Clearing the flag matters as well: a fixed time left behind
  // would freeze the clock for the tests that run without this fixture.
  void TearDown() override {
    EXPECT_EQ(qv::endScoreboard(&cache), 0);
    useTestTime = false;
    EXPECT_EQ(quilEnd(), 0);
  }
  static void setTime(int64_t time) {
    // The time is stored before the flag goes up, so a thread that sees the flag for the first
    // time can't read the initial 0.
    testTime = time;
    useTestTime = true;
  }
  // Returns what the cache returns: the new entry's ID, SCOREBOARD_REFRESHED for a repeat, or a
  // negative error code.
  static int32_t add(const std::string& key, const std::string& data, int32_t metadata = 0) {
    const ScoreboardLookupResult input = value(data, metadata);
    return qv::addScoreboardEntry(&cache, key.data(), static_cast<int32_t>(key.size()), &input);
  }
  static int32_t addEx(const std::string& key, const std::string& altKey,
                       const std::string& data) {
    const ScoreboardLookupResult input = value(data);
    return qv::addScoreboardEntryEx(&cache, key.data(), static_cast<int32_t>(key.size()),
                                    altKey.data(), static_cast<int32_t>(altKey.size()), &input);
  }
  // The stored data, or "" when the lookup fails.
  static std::string find(int32_t type, const std::string& key, int32_t* id = nullptr) {
    // The id parameter receives the raw status, so a test can tell a plain miss from an internal
    // error, which look the same in the returned string.
    ScoreboardLookupResult result{};
    const int32_t status = qv::lookupScoreboardEntry(&cache, type, key.data(),
                                                     static_cast<int32_t>(key.size()), &result);
    if (id != nullptr) *id = status;
    if (status < 0) return "";
    // An alternative key lookup reports the entry's main key, which differs from the key searched
    // for, so the comparison only applies to the other lookup types.
    if (type != qv::SCOREBOARD_LOOKUP_ALTKEY) {
      EXPECT_EQ(std::string(static_cast<const char*>(result.key), result.keySize), key);
    }
    // Stored data carries its own length and need not end in a null byte, so the string is built
    // from pointer and size.
    return std::string(static_cast<const char*>(result.data), result.dataSize);
  }
  static bool dataAreaZero(int32_t slot) {
    // Each table position owns a fixed stretch of the data block: position 0 starts at offset 0,
    // position 1 at SCOREBOARD_DATA_SIZE. The argument is a position, not the ID an add returns;
    // the first entry has ID 2 but position 0.
    const uint8_t* area = cache.dataBlock.get() + slot * qv::SCOREBOARD_DATA_SIZE;
    for (int32_t i = 0; i < qv::SCOREBOARD_DATA_SIZE; i++) {
      if (area[i] != 0) return false;
    }
    return true;
  }
};

TEST_F(SesscacheTest, StartsEmptyWithNextIdTwo) {
  EXPECT_EQ(cache.lastEntry, 0);
  EXPECT_EQ(cache.uniqueIdCounter, 2);
  EXPECT_TRUE(dataAreaZero(0) && dataAreaZero(1));
  EXPECT_EQ(add("session-a", "secret-a"), 2);
  EXPECT_EQ(add("session-b", "secret-b"), 3);
  // Past the top the IDs start again from 0 and 1.
  cache.uniqueIdCounter = 0x7FFFFF9A;
  // The highest ID is still handed out. The next two adds get 0 and 1, which leaves the counter at
  // 2 again, where a new table starts. An ID of 0 is therefore valid, and success has to be tested
  // with >= 0.
  EXPECT_EQ(add("session-c", "secret-c"), 0x7FFFFF9A);
  EXPECT_EQ(add("session-d", "secret-d"), 0);
  EXPECT_EQ(add("session-e", "secret-e"), 1);
  EXPECT_EQ(cache.uniqueIdCounter, 2);
}

TEST_F(SesscacheTest, InvalidClockCachesAndFindsNothing) {
  ASSERT_GE(add("session-a", "secret-a"), 0);
  // The last value is a positive, plausible time and is refused too, so the cache has a lower
  // limit for its clock and doesn't just reject zero and negative times.
  for (const int64_t badTime : {int64_t{0}, int64_t{-1}, int64_t{1726444800}}) {
    setTime(badTime);
    EXPECT_EQ(add("session-b", "secret-b"), QUIL_ERROR_NOTFOUND) << badTime;
    EXPECT_EQ(addEx("key-c", "host-c", "secret-c"), QUIL_ERROR_NOTFOUND) << badTime;
    // Starts at 0, which a successful lookup could return, so the check below only passes if the
    // error really arrived.
    int32_t id = 0;
    EXPECT_EQ(find(qv::SCOREBOARD_LOOKUP_KEY_NOALT, "session-a", &id), "");
    EXPECT_EQ(id, QUIL_ERROR_NOTFOUND);
  }
  setTime(BASE_TIME);
  // The bad clock neither expired nor removed the entry stored earlier, and the adds refused
  // meanwhile left nothing behind.
  EXPECT_EQ(find(qv::SCOREBOARD_LOOKUP_KEY_NOALT, "session-a"), "secret-a");
  EXPECT_EQ(find(qv::SCOREBOARD_LOOKUP_KEY_NOALT, "session-b"), "");
}

TEST_F(SesscacheTest, LookupTypesFindOnlyTheirKindOfEntry) {
  // An entry made without an alternative key answers only to KEY_NOALT. One made with it answers
  // to KEY by its main key and to ALTKEY by its alternative key. The table below tries each entry
  // with the right and the wrong types.
  const int32_t serverID = add("server-session", "server-secret", 7);
  const int32_t clientID = addEx("client-session", "peer.example", "client-secret");
  ASSERT_GE(serverID, 0);
  ASSERT_GE(clientID, 0);
  struct Case {
    int32_t type;
    const char* key;
    const char* expected;
  } cases[] = {
      {qv::SCOREBOARD_LOOKUP_KEY_NOALT, "server-session", "server-secret"},
      {qv::SCOREBOARD_LOOKUP_KEY, "server-session", ""},
      {qv::SCOREBOARD_LOOKUP_ALTKEY, "server-session", ""},
      {qv::SCOREBOARD_LOOKUP_KEY, "client-session", "client-secret"},
      {qv::SCOREBOARD_LOOKUP_KEY_NOALT, "client-session", ""},
      {qv::SCOREBOARD_LOOKUP_KEY, "peer.example", ""},
      {qv::SCOREBOARD_LOOKUP_ALTKEY, "client-session", ""},
      {qv::SCOREBOARD_LOOKUP_KEY_NOALT, "nobody-here", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find(c.type, c.key), c.expected) << c.type << " " << c.key;
  }
  // The alternative key finds the entry and reports its main key.
  ScoreboardLookupResult result{};
  // The length is passed explicitly and leaves out the terminating null: 12 for "peer.example",
  // and 14 for "server-session" further down.
  EXPECT_EQ(qv::lookupScoreboardEntry(&cache, qv::SCOREBOARD_LOOKUP_ALTKEY, "peer.example", 12,
                                      &result),
            clientID);
  EXPECT_EQ(std::string(static_cast<const char*>(result.key), result.keySize), "client-session");
  int32_t id = -1;
  ScoreboardLookupResult serverResult{};
  id = qv::lookupScoreboardEntry(&cache, qv::SCOREBOARD_LOOKUP_KEY_NOALT, "server-session", 14,
                                 &serverResult);
  EXPECT_EQ(id, serverID);
  EXPECT_EQ(serverResult.metadata, 7);
}

TEST_F(SesscacheTest, EntriesExpireAnHourAfterLastUse) {
  ASSERT_GE(add("session-a", "secret-a"), 0);
  // An age of exactly 3600 seconds is still valid. This hit sets the last use to BASE_TIME + 3600,
  // so the next lookup at + 7200 again sees an age of 3600 and not 7200.
  setTime(BASE_TIME + 3600);
  EXPECT_EQ(find(qv::SCOREBOARD_LOOKUP_KEY_NOALT, "session-a"), "secret-a");  // refreshes it
  setTime(BASE_TIME + 7200);
  EXPECT_EQ(find(qv::SCOREBOARD_LOOKUP_KEY_NOALT, "session-a"), "secret-a");
  // One second over the limit since the last hit. The failed lookup also removes the stale entry,
  // as the empty table and the wiped data show.
  setTime(BASE_TIME + 7200 + 3601);
  EXPECT_EQ(find(qv::SCOREBOARD_LOOKUP_KEY_NOALT, "session-a"), "");
  EXPECT_EQ(cache.lastEntry, 0);
  EXPECT_TRUE(dataAreaZero(0));
}

TEST_F(SesscacheTest, SixtyFifthEntryReplacesTheOldest) {
  for (int32_t i = 0; i < qv::SCOREBOARD_ENTRIES; i++) {
    // One second between adds gives each entry its own age, so it is clear which one is the
    // oldest. The whole test spans 100 seconds, far from the expiry limit.
    setTime(BASE_TIME + i);
    ASSERT_GE(add("session-" + std::to_string(i), "secret-" + std::to_string(i)), 0) << i;
  }
  // Using entry 0 makes entry 1 the oldest.
  setTime(BASE_TIME + 100);
  ASSERT_EQ(find(qv::SCOREBOARD_LOOKUP_KEY_NOALT, "session-0"), "secret-0");
  // The table is full, so this add takes over the place of session-1, last used at BASE_TIME + 1.
  // The entry count stays at its maximum.
  ASSERT_GE(add("session-64", "secret-64"), 0);
  EXPECT_EQ(cache.lastEntry, qv::SCOREBOARD_ENTRIES);
  EXPECT_EQ(find(qv::SCOREBOARD_LOOKUP_KEY_NOALT, "session-1"), "");
  // The survivors that matter: the refreshed entry, the next oldest, the last one of the first
  // fill and the newcomer.
  for (const int i : {0, 2, 63, 64}) {
    EXPECT_EQ(find(qv::SCOREBOARD_LOOKUP_KEY_NOALT, "session-" + std::to_string(i)),
              "secret-" + std::to_string(i));
  }
}

TEST_F(SesscacheTest, SameKeyRefreshesOrRemoves) {
  ASSERT_GE(add("session-a", "secret-a"), 0);
  setTime(BASE_TIME + 3000);
  // A repeat with identical data gets this special status in place of an ID and restarts the hour.
  // At BASE_TIME + 6000 the entry is then 3000 seconds old, where the first add alone would make
  // it 6000.
  EXPECT_EQ(add("session-a", "secret-a"), qv::SCOREBOARD_REFRESHED);
  setTime(BASE_TIME + 6000);  // alive only because the repeat refreshed it
  EXPECT_EQ(find(qv::SCOREBOARD_LOOKUP_KEY_NOALT, "session-a"), "secret-a");
  // Different data under a known key is treated as a conflict: the old entry is removed and the
  // new data isn't stored either, so the key finds nothing afterwards.
  EXPECT_EQ(add("session-a", "secret-b"), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(find(qv::SCOREBOARD_LOOKUP_KEY_NOALT, "session-a"), "");
  EXPECT_TRUE(dataAreaZero(0));
}

TEST_F(SesscacheTest, AlternativeKeyReplacementRules) {
  ASSERT_GE(addEx("key-1", "host-1", "secret-1"), 0);
  // Both keys in the same entry: same data refreshes, other data removes.
  EXPECT_EQ(addEx("key-1", "host-1", "secret-1"), qv::SCOREBOARD_REFRESHED);
  EXPECT_EQ(addEx("key-1", "host-1", "secret-x"), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(find(qv::SCOREBOARD_LOOKUP_ALTKEY, "host-1"), "");
  // The host seen again with a new session: its entry now holds that session.
  ASSERT_GE(addEx("key-2", "host-2", "secret-2"), 0);
  // The count is taken before the host returns, to show that key-3 reuses the entry of key-2 and
  // doesn't add a second one for the same host.
  const int32_t used = cache.lastEntry;
  ASSERT_GE(addEx("key-3", "host-2", "secret-3"), 0);
  EXPECT_EQ(cache.lastEntry, used);
  EXPECT_EQ(find(qv::SCOREBOARD_LOOKUP_ALTKEY, "host-2"), "secret-3");
  EXPECT_EQ(find(qv::SCOREBOARD_LOOKUP_KEY, "key-2"), "");
  // A known key under another host, or keys that name different entries: the key's entry goes.
  EXPECT_EQ(addEx("key-3", "host-9", "secret-3"), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(find(qv::SCOREBOARD_LOOKUP_KEY, "key-3"), "");
  ASSERT_GE(addEx("key-4", "host-4", "secret-4"), 0);
  ASSERT_GE(addEx("key-5", "host-5", "secret-5"), 0);
  // key-4 names one entry and host-5 another. Only the entry found by the main key is removed,
  // even though its data matches; key-5 with host-5 stays, and nothing new is stored.
  EXPECT_EQ(addEx("key-4", "host-5", "secret-4"), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(find(qv::SCOREBOARD_LOOKUP_KEY, "key-4"), "");
  EXPECT_EQ(find(qv::SCOREBOARD_LOOKUP_ALTKEY, "host-5"), "secret-5");
}

TEST_F(SesscacheTest, OversizedAndMalformedInputIsRefusedWithoutEviction) {
  ASSERT_GE(add("session-a", "secret-a"), 0);
  // One byte over the limit: keys may have up to 32 bytes and data up to 48, as the accepted add
  // below shows. Empty data and a key of three bytes are refused as well.
  const std::string longKey(33, 'k');
  EXPECT_EQ(add(longKey, "secret"), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(add("session-b", std::string(49, 's')), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(add("session-b", ""), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(add("abc", "secret"), QUIL_ERROR_INTERNAL);
  // The ID 3 follows directly on session-a's 2, so the refused adds used up no IDs.
  EXPECT_EQ(add(std::string(32, 'k'), std::string(48, 's')), 3);
  EXPECT_EQ(find(qv::SCOREBOARD_LOOKUP_KEY_NOALT, "session-a"), "secret-a");
  int32_t id = 0;
  // An overlong key is an internal error for an add but just a miss for a lookup.
  EXPECT_EQ(find(qv::SCOREBOARD_LOOKUP_KEY_NOALT, longKey, &id), "");
  EXPECT_EQ(id, QUIL_ERROR_NOTFOUND);
  ScoreboardLookupResult result{};
  // 0 and 4 are not valid lookup types and are refused before any match, although the key itself
  // is in the table.
  EXPECT_EQ(qv::lookupScoreboardEntry(&cache, 0, "session-a", 9, &result), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::lookupScoreboardEntry(&cache, 4, "session-a", 9, &result), QUIL_ERROR_INTERNAL);
}

TEST_F(SesscacheTest, DeleteWipesTheSecretAndShrinksTheTable) {
  const int32_t first = add("session-a", "secret-a");
  const int32_t second = add("session-b", "secret-b");
  ASSERT_GE(second, 0);
  // The second entry holds the last position, so the count drops from 2 to 1 while the first
  // entry's data stays untouched.
  qv::deleteScoreboardEntry(&cache, second);
  EXPECT_TRUE(dataAreaZero(1));
  EXPECT_EQ(cache.lastEntry, 1);
  EXPECT_FALSE(dataAreaZero(0));
  qv::deleteScoreboardEntry(&cache, first);
  EXPECT_TRUE(dataAreaZero(0));
  EXPECT_EQ(cache.lastEntry, 0);
}

TEST_F(SesscacheTest, DamagedTableIsAnInternalError) {
  ASSERT_GE(add("session-a", "secret-a"), 0);
  // Flipping one bit breaks the checksum, and then even an add for an unrelated key fails.
  // Flipping the same bit again restores the data exactly.
  cache.dataBlock.get()[0] ^= 1;  // data no longer matches its checksum
  EXPECT_EQ(find(qv::SCOREBOARD_LOOKUP_KEY_NOALT, "session-a"), "");
  EXPECT_EQ(add("session-b", "secret-b"), QUIL_ERROR_INTERNAL);
  cache.dataBlock.get()[0] ^= 1;
  const int32_t saved = cache.lastEntry;
  // One more than the 64 entries the table holds. The true count is put back afterwards so that
  // TearDown ends an intact table.
  cache.lastEntry = 65;
  EXPECT_EQ(add("session-b", "secret-b"), QUIL_ERROR_INTERNAL);
  cache.lastEntry = saved;
}

TEST(SesscacheLibrary, ModuleStartsAndEndsTheLibraryCache) {
  ASSERT_EQ(quilInit(), 0);
  // The module hook runs on the start-up thread.
  ASSERT_EQ(qv::krnlWaitSemaphore(qv::SEMAPHORE_DRIVERBIND), qv::TRUE_WORD);
  const auto* info = static_cast<const ScoreboardInfo*>(qv::getScoreboardInfoStorage());
  EXPECT_TRUE(info->dataBlock.isValid());
  EXPECT_NE(info->dataBlock.get(), nullptr);
  EXPECT_EQ(info->lastEntry, 0);
  EXPECT_EQ(info->uniqueIdCounter, 2);
  EXPECT_EQ(quilEnd(), 0);
  // The storage itself can still be read after the shutdown. A counter of 0, and not the 2 of a
  // fresh table, shows that the state was cleared and not set up again.
  EXPECT_EQ(info->dataBlock.get(), nullptr);
  EXPECT_EQ(info->uniqueIdCounter, 0);
}

// Threads add, look up and delete over a shared set of keys; every copy a lookup hands back must
// be the data that belongs to its key, whatever the others did meanwhile.
TEST(SesscacheConcurrency, MixedOperationsKeepCopiesConsistent) {
  ASSERT_EQ(quilInit(), 0);
  ASSERT_EQ(qv::initScoreboard(&cache), 0);
  constexpr int THREADS = 8;
  constexpr int OPERATIONS = 10000;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back([t, &mismatches] {
      // Each thread gets its own fixed seed, so its sequence of operations is the same on every
      // run; only the interleaving varies. The unsigned arithmetic wraps by definition.
      uint32_t state = 0x9E3779B9u * static_cast<uint32_t>(t + 1);
      for (int i = 0; i < OPERATIONS; i++) {
        state = state * 1664525u + 1013904223u;
        // 96 keys compete for 64 entries, so adds also evict while other threads look up. Key and
        // operation come from the higher bits, as the low bits of such a generator repeat quickly.
        const int keyNo = static_cast<int>((state >> 8) % 96);
        const std::string key = "session-" + std::to_string(keyNo);
        // Data and metadata follow from the key number, so any thread can check a hit without
        // knowing who stored it.
        const std::string data = "data-for-" + std::to_string(keyNo);
        ScoreboardLookupResult result{};
        switch ((state >> 20) % 3) {
          case 0: {
            const ScoreboardLookupResult input = value(data, keyNo);
            (void)qv::addScoreboardEntry(&cache, key.data(), static_cast<int32_t>(key.size()),
                                         &input);
            break;
          }
          case 1: {
            const int32_t id = qv::lookupScoreboardEntry(
                &cache, qv::SCOREBOARD_LOOKUP_KEY_NOALT, key.data(),
                static_cast<int32_t>(key.size()), &result);
            if (id >= 0 &&
                (std::string(static_cast<const char*>(result.key), result.keySize) != key ||
                 std::string(static_cast<const char*>(result.data), result.dataSize) != data ||
                 result.metadata != keyNo)) {
              mismatches++;
            }
            // A miss is normal here because others delete and evict; any other error counts as a
            // failure.
            if (id < 0 && id != QUIL_ERROR_NOTFOUND) mismatches++;
            break;
          }
          default: {
            const int32_t id = qv::lookupScoreboardEntry(
                &cache, qv::SCOREBOARD_LOOKUP_KEY_NOALT, key.data(),
                static_cast<int32_t>(key.size()), &result);
            // Another thread may have removed or replaced the entry since the lookup, so the
            // delete also gets IDs that no longer exist.
            if (id >= 0) qv::deleteScoreboardEntry(&cache, id);
            break;
          }
        }
      }
    });
  }
  // All threads must be finished before the table's count is read directly and the table is ended.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_LE(cache.lastEntry, qv::SCOREBOARD_ENTRIES);
  EXPECT_EQ(qv::endScoreboard(&cache), 0);
  EXPECT_EQ(quilEnd(), 0);
}

}  // namespace
