// Fuzz target: input bytes drive sets, gets and deletes of user names, passwords, server names
// and URLs, ports, fingerprints, buffer sizes and time-outs, and cursor moves with deletes under
// the cursor, on a client and a server session of the test stream protocol, without network.
// Every status must be public and never an internal error; destroying both sessions leaves no
// object (and, under LeakSanitizer, no memory) behind. In the ordinary test build it replays its
// seeds (session_attr_corpus/: the list and attribute edge cases and the URL corpus).
//
// Input: byte 0 picks SSH (odd) or TLS (even) types; then operations, each an opcode byte (bit 0:
// client or server; the rest: the operation) followed by its operands. String operands are a
// length byte and that many bytes.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/public_status.h"
#include "tests/sessions/session_test_support.h"
#ifdef QV_LIBFUZZER
#include "tests/sessions/session_test_protocols.cpp"
#endif

namespace {

using namespace qv;

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool more() const { return pos < size; }
  int byte() { return pos < size ? data[pos++] : 0; }
  std::string text() {
    const size_t length = std::min<size_t>(static_cast<size_t>(byte()) % 100, size - pos);
    std::string value(reinterpret_cast<const char*>(data + pos), length);
    pos += length;
    return value;
  }
};

enum Op : int {
  OP_USERNAME,
  OP_PASSWORD,
  OP_SERVERNAME,
  OP_PORT,
  OP_FINGERPRINT,
  OP_DELETE,
  OP_CURSOR,
  OP_DELETE_AT_CURSOR,
  OP_READ,
  OP_BUFFERSIZE,
  OP_TIMEOUT,
  OP_VERSION,
  OP_COUNT
};

constexpr int kDeletable[] = {QUIL_ATTR_SESS_USERNAME, QUIL_ATTR_SESS_PASSWORD,
                              QUIL_ATTR_SESS_SERVER_NAME, QUIL_ATTR_SESS_SERVER_PORT};
constexpr int kReadable[] = {QUIL_ATTR_SESS_USERNAME, QUIL_ATTR_SESS_SERVER_NAME,
                             QUIL_ATTR_SESS_CLIENT_NAME, QUIL_ATTR_SESS_SERVER_FINGERPRINT,
                             QUIL_ATTR_GEN_ERRORMESSAGE};

// One status: public, and an internal error only never.
bool acceptable(int status) { return isPublicStatus(status) && status != QUIL_ERROR_INTERNAL; }

int setText(int session, int attribute, const std::string& value) {
  return quilSetAttributeString(session, attribute, value.data(), static_cast<int>(value.size()));
}

int runOne(int session, Reader& in, int op) {
  switch (op) {
    case OP_USERNAME:
      return setText(session, QUIL_ATTR_SESS_USERNAME, in.text());
    case OP_PASSWORD:
      return setText(session, QUIL_ATTR_SESS_PASSWORD, in.text());
    case OP_SERVERNAME:
      return setText(session, QUIL_ATTR_SESS_SERVER_NAME, in.text());
    case OP_PORT:
      return quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, in.byte() * 256 + in.byte());
    case OP_FINGERPRINT:
      return setText(session, QUIL_ATTR_SESS_SERVER_FINGERPRINT, in.text());
    case OP_DELETE:
      return quilDeleteAttribute(session, kDeletable[in.byte() % std::size(kDeletable)]);
    case OP_CURSOR: {
      const int level = (in.byte() & 1) != 0 ? QUIL_ATTR_GEN_CURRENT : QUIL_ATTR_GEN_CURRENT_GROUP;
      return quilSetAttribute(session, level, QUIL_CURSOR_FIRST - in.byte() % 4);
    }
    case OP_DELETE_AT_CURSOR: {
      int attribute = 0;
      const int status = quilGetAttribute(session, QUIL_ATTR_GEN_CURRENT_GROUP, &attribute);
      if (status != 0) return status;
      return quilDeleteAttribute(session, attribute);
    }
    case OP_READ: {
      char buffer[300];
      int length = 0;
      int value = 0;
      int status = quilGetAttributeString(session, kReadable[in.byte() % std::size(kReadable)],
                                          buffer, &length);
      if (!acceptable(status)) return status;
      status = quilGetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, &value);
      if (!acceptable(status)) return status;
      return quilGetAttribute(session, QUIL_ATTR_GEN_CURRENT, &value);
    }
    case OP_BUFFERSIZE:
      return quilSetAttribute(session, QUIL_ATTR_GEN_BUFFERSIZE, in.byte() * 512);
    case OP_TIMEOUT:
      return quilSetAttribute(session, QUIL_ATTR_OPT_NET_READTIMEOUT + in.byte() % 3 - 1,
                              in.byte() * 2);
    case OP_VERSION:
      return quilSetAttribute(session, QUIL_ATTR_SESS_VERSION, in.byte() % 6);
    default:
      return 0;
  }
}

bool libraryReady() {
  sesstest::installAll(sesstest::Protocol::STREAM);
  const int status = quilInit();
  return status == 0 || status == QUIL_ERROR_INITED;
}

// 0 when every status was acceptable and nothing stayed behind.
int checkOne(const uint8_t* data, size_t size) {
  if (!libraryReady() || size == 0) return 1;
  Reader in{data, size};
  const bool ssh = (in.byte() & 1) != 0;
  const int before = sesstest::liveObjects();
  int sessions[2] = {-1, -1};
  const int types[2] = {ssh ? QUIL_SESSION_SSH : QUIL_SESSION_SSL,
                        ssh ? QUIL_SESSION_SSH_SERVER : QUIL_SESSION_SSL_SERVER};
  for (int i = 0; i < 2; i++) {
    if (quilCreateSession(&sessions[i], QUIL_UNUSED, types[i]) != 0) return 2;
  }
  int result = 0;
  for (int step = 0; step < 500 && in.more() && result == 0; step++) {
    const int opcode = in.byte();
    const int status = runOne(sessions[opcode & 1], in, (opcode >> 1) % OP_COUNT);
    if (!acceptable(status)) result = 3;
  }
  for (const int session : sessions) {
    if (quilDestroyObject(session) != 0) result = 4;
  }
  if (sesstest::liveObjects() != before) result = 5;
  return result;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (checkOne(data, size) > 2) std::abort();
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(SessionAttrFuzz, ReplaysSeedCorpus) {
  const char* dataDir = std::getenv("QV_TEST_DATA");
  const std::filesystem::path dir =
      std::filesystem::path(dataDir != nullptr ? dataDir : "tests/sessions/data").parent_path() /
      "session_attr_corpus";
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(checkOne(bytes.data(), bytes.size()), 0);
    // Every prefix is a shorter run of the same operations and must hold up as well.
    for (size_t n = 1; n < bytes.size(); n += 1 + n / 4)
      EXPECT_EQ(checkOne(bytes.data(), n), 0) << n;
    seeds++;
  }
  EXPECT_GE(seeds, 8);
  (void)quilEnd();
  sesstest::reset();
}
#endif
