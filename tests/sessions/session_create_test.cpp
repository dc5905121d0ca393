// Creating sessions: the type table, the refusals, the fillers' failure paths, and the protocol
// description check over the built protocols' rows.
#include <functional>

#include "sessions/sessions.h"
#include "tests/sessions/session_test_support.h"

namespace sesstest {
namespace {

using namespace qv;

// Creates sessions of every type and checks the record that results, then makes creation fail in
// several ways and checks that no object is left over. Most tests go through quilCreateSession,
// while bad arguments are given straight to createSession in a CreateObjectInfo. install() swaps
// in a failing filler for a type, and liveObjects() is compared with baseline_ to find leaks. The
// last tests break single fields of protocol descriptions and of a live record to show that the
// sanity checks notice.
class SessionCreate : public SessionTest {};

// Asks the kernel with an internal message, since the subtype is an internal attribute. If the
// message fails, the result is 0 and the expectation is recorded as failed.
int32_t subtypeOf(int object) {
  int32_t subtype = 0;
  EXPECT_EQ(
      krnlSendMessage(object, internalMessage(MSG_GET_ATTRIBUTE), &subtype, QUIL_IATTR_SUBTYPE), 0);
  return subtype;
}

TEST_F(SessionCreate, EveryTypeMapsToItsBaseTypeSubtypeAndFlags) {
  for (int type = QUIL_SESSION_SSH; type <= QUIL_SESSION_CERTSTORE_SERVER; type++) {
    SCOPED_TRACE(type);
    const int session = create(type);
    const SessionInfo* record = sessionRecord(session);
    ASSERT_NE(record, nullptr);
    // Client and server types come in pairs that share the odd number as base type: 3 gives (3 -
    // 1) / 2 * 2 + 1 = 3, and 4 gives 3 as well because 3 / 2 rounds down. The certificate store
    // server has no partner and is its own base type.
    const int baseType = type == QUIL_SESSION_CERTSTORE_SERVER ? type : (type - 1) / 2 * 2 + 1;
    EXPECT_EQ(record->type, baseType);
    // The subtype keeps the exact type, one bit for each: type 3 sets 1 << 2 = 4 and type 4 sets
    // 8, though both have base type 3.
    EXPECT_EQ(subtypeOf(session), SUBTYPE_CLASS_C | (1 << (type - 1)));
    const bool server = type % 2 == 0 || type == QUIL_SESSION_CERTSTORE_SERVER;
    EXPECT_EQ(hasSessionFlag(record, SESSION_FLAG_SERVER), server);
    EXPECT_EQ(hasSessionFlag(record, SESSION_FLAG_HTTPTRANSPORT), type >= QUIL_SESSION_RTCS);
    EXPECT_TRUE(sanityCheckSession(record));
    // Nothing is connected or allocated before activation.
    EXPECT_EQ(record->receiveBuffer, nullptr);
    EXPECT_EQ(record->networkSocket, -1);
    // -1 marks a timeout nobody has set, which is how a later step can tell it from a chosen
    // value.
    EXPECT_EQ(record->readTimeout, -1);
    EXPECT_EQ(record->sendBufSize, type >= QUIL_SESSION_RTCS ? QUIL_UNUSED : 16896);
  }
}

TEST_F(SessionCreate, BadTypesAndOwnersAreInternalErrors) {
  struct Case {
    int32_t type, owner;
  };
  // The first three cases have a usable owner and a type outside the range; the last two have a
  // valid type and a bad owner. Each refusal thus has a single cause.
  for (const Case c : {Case{0, 1}, Case{16, 1}, Case{-1, 1}, Case{3, 0}, Case{3, 1024}}) {
    CreateObjectInfo info;
    setMessageCreateObjectInfo(&info, c.type);
    info.ownerHandle = c.owner;
    EXPECT_EQ(createSession(&info, nullptr, 0), QUIL_ERROR_INTERNAL) << c.type << "/" << c.owner;
  }
  // Arguments beyond the record are refused too.
  CreateObjectInfo info;
  setMessageCreateObjectInfo(&info, QUIL_SESSION_SSL);
  info.ownerHandle = DEFAULT_USER_HANDLE;
  // The type and owner are valid here, so the extra argument is the only thing left to refuse.
  info.intArg2 = 1;
  EXPECT_EQ(createSession(&info, nullptr, 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(liveObjects(), baseline_);
}

TEST_F(SessionCreate, AFailingFillerLeavesNoObject) {
  struct Case {
    Protocol protocol;
    int expected;
  };
  // Every session type is built now, so the library's own fillers are exercised by each
  // protocol's own test files; here only the failing test fillers run.
  for (const Case c :
       {Case{Protocol::FAILING, QUIL_ERROR_MEMORY}, Case{Protocol::NOTRANSACT, QUIL_ERROR_INTERNAL}}) {
    for (int type = QUIL_SESSION_SSH; type <= QUIL_SESSION_CERTSTORE_SERVER; type++) {
      install(type, c.protocol);
      int session = -1;
      EXPECT_EQ(quilCreateSession(&session, QUIL_UNUSED, type), c.expected) << type;
      // Counted after every attempt, so a leak is reported with the type that caused it.
      EXPECT_EQ(liveObjects(), baseline_) << type;
    }
  }
}

// The eight built protocols' descriptions, as their fillers will hand them out.
constexpr ProtocolInfo kBuiltProtocols[] = {
    {0, 0, 22, 0x97, 0x14, 2, 2, 2, 0, 0, 16896, 14, 16384},
    {0, 0x2000, 443, 0x10, 0xA6, 3, 1, 3, 0, 2, 16896, 5, 16384},
    {TRUE_WORD, 0x200, 80, 0x100, 0x234, 1, 1, 1, 0, 0, 0, 0, 0},
    {TRUE_WORD, 0x200, 80, 0x100, 0x234, 1, 1, 2, 0, 0, 0, 0, 0},
    {TRUE_WORD, 0x200, 80, 0, 0x34, 1, 1, 1, 0, 0, 0, 0, 0},
    {TRUE_WORD, 0x200, 80, 0, 0x664, 2, 2, 2, 0, 0, 0, 0, 0},
    {TRUE_WORD, 0x200, 80, 0x197, 0x474, 1, 1, 1, 0, 0, 0, 0, 0},
    {TRUE_WORD, 0x200, 80, 0, 0x200, 1, 1, 1, 0, 0, 0, 0, 0},
};

TEST(SessionProtocolInfo, BuiltRowsPassAndEachBrokenFieldFails) {
  for (const ProtocolInfo& row : kBuiltProtocols) EXPECT_TRUE(sanityCheckProtocolInfo(&row));
  EXPECT_FALSE(sanityCheckProtocolInfo(nullptr));
  // One stream row and one request/response row serve as bases, because the two kinds follow
  // different rules for buffers, packets and ports.
  const ProtocolInfo& ssh = kBuiltProtocols[0];
  const ProtocolInfo& ocsp = kBuiltProtocols[3];
  struct Breakage {
    const char* what;
    const ProtocolInfo& base;
    std::function<void(ProtocolInfo&)> breakIt;
  };
  // Many values lie just past a limit, such as 8191, 4 and 21. The version case raises maxVersion
  // together with version, so that 5 isn't refused merely for being above the maximum.
  const Breakage breakages[] = {
      {"flags above 0x7FFF", ssh, [](ProtocolInfo& p) { p.flags = 0x8000; }},
      {"version above 4", ssh, [](ProtocolInfo& p) { p.version = p.maxVersion = 5; }},
      {"isReqResp not a boolean", ssh, [](ProtocolInfo& p) { p.isReqResp = 1; }},
      {"stream buffer below 8192", ssh, [](ProtocolInfo& p) { p.bufSize = 8191; }},
      {"stream buffer above 0xFFFFFFE", ssh, [](ProtocolInfo& p) { p.bufSize = 0xFFFFFFF; }},
      {"header room below 5", ssh, [](ProtocolInfo& p) { p.sendBufStartOfs = 4; }},
      {"header room not below the packet", ssh,
       [](ProtocolInfo& p) { p.sendBufStartOfs = p.maxPacketSize; }},
      {"packet above the buffer", ssh, [](ProtocolInfo& p) { p.maxPacketSize = p.bufSize + 1; }},
      {"port below 22", ssh, [](ProtocolInfo& p) { p.port = 21; }},
      {"port above 65534", ssh, [](ProtocolInfo& p) { p.port = 65535; }},
      {"port 80 without HTTP", ssh, [](ProtocolInfo& p) { p.port = 80; }},
      {"HTTP without port 80", ocsp, [](ProtocolInfo& p) { p.port = 8080; }},
      {"request/response with a buffer", ocsp, [](ProtocolInfo& p) { p.bufSize = 8192; }},
      {"request/response with header room", ocsp, [](ProtocolInfo& p) { p.sendBufStartOfs = 5; }},
      {"request/response with packets", ocsp, [](ProtocolInfo& p) { p.maxPacketSize = 1024; }},
      {"client needs above 2047", ocsp, [](ProtocolInfo& p) { p.clientReqAttrFlags = 2048; }},
      {"server needs above 2047", ocsp, [](ProtocolInfo& p) { p.serverReqAttrFlags = 2048; }},
  };
  for (const Breakage& b : breakages) {
    // The change is made to a copy; base refers to the shared row, which the other cases still
    // need intact.
    ProtocolInfo broken = b.base;
    b.breakIt(broken);
    EXPECT_FALSE(sanityCheckProtocolInfo(&broken)) << b.what;
  }
}

TEST_F(SessionCreate, ABrokenRecordFailsItsCheckAndEveryMessage) {
  const int session = create(QUIL_SESSION_SSL);
  SessionInfo* record = sessionRecord(session);
  ASSERT_NE(record, nullptr);
  const CheckedInt saved = record->flags;
  // Flipping one bit of the check half makes it disagree with the value half, as stray damage to
  // the record would.
  record->flags.check ^= 1;
  EXPECT_FALSE(sanityCheckSession(record));
  int value = 0;
  // The attribute itself is harmless and reads fine below, so the error comes from the check of
  // the record.
  EXPECT_EQ(quilGetAttribute(session, QUIL_ATTR_SESS_CONNECTIONACTIVE, &value),
            QUIL_ERROR_INTERNAL);
  // The record has to be whole again before the session can answer or be destroyed normally.
  record->flags = saved;
  EXPECT_EQ(quilGetAttribute(session, QUIL_ATTR_SESS_CONNECTIONACTIVE, &value), 0);
  EXPECT_EQ(value, 0);
}

}  // namespace
}  // namespace sesstest
