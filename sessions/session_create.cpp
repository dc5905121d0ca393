// Creating session objects: the session type's base type and subtype, the record with room for the
// protocol's own data, the protocol's filler, and the checks that the filled slots are complete.
#include <cstddef>
#include <iterator>

#include "core/services/services.h"
#include "core/services/test_hooks.h"
#include "sessions/cmp.h"
#include "sessions/scep.h"
#include "sessions/session.h"
#include "sessions/ocsp.h"
#include "sessions/tsp.h"
#include "sessions/sessions.h"
#include "sessions/ssh.h"
#include "sessions/tls.h"

namespace qv {
namespace {

// Each base type's filler and the size of its protocol record (0: none yet).
struct ProtocolRow {
  int32_t baseType;
  SessionFillerFunction filler;
  // Added to PROTOCOLDATA_OFFSET for the object's allocation; 0 leaves the session's protocolData
  // null.
  int32_t protocolDataSize;
};
// Keyed by base type, so a client and its server share one filler and one record size. A base type
// without a row here makes createSession fail before any object exists.
constexpr ProtocolRow kProtocols[] = {
    {QUIL_SESSION_SSH, setAccessMethodSSH, static_cast<int32_t>(sizeof(SSHSessionInfo))},
    {QUIL_SESSION_SSL, setAccessMethodSSL, TLS_PROTOCOLDATA_SIZE},
    {QUIL_SESSION_RTCS, setAccessMethodRTCS, static_cast<int32_t>(sizeof(OcspInfo))},
    {QUIL_SESSION_OCSP, setAccessMethodOCSP, static_cast<int32_t>(sizeof(OcspInfo))},
    {QUIL_SESSION_TSP, setAccessMethodTSP, static_cast<int32_t>(sizeof(TspInfo))},
    {QUIL_SESSION_CMP, setAccessMethodCMP, static_cast<int32_t>(sizeof(CmpInfo))},
    {QUIL_SESSION_SCEP, setAccessMethodSCEP, static_cast<int32_t>(sizeof(ScepInfo))},
    {QUIL_SESSION_CERTSTORE_SERVER, setAccessMethodCertstore, 0},
};

// Folds a server type onto its client type, so QUIL_SESSION_SSH_SERVER gives QUIL_SESSION_SSH. The
// certificate store has only a server type and maps to itself, which is why initSessionRecord has
// to name it when it works out the server flag.
constexpr MapTable kBasetypeMap[] = {{QUIL_SESSION_SSH, QUIL_SESSION_SSH},
                                     {QUIL_SESSION_SSH_SERVER, QUIL_SESSION_SSH},
                                     {QUIL_SESSION_SSL, QUIL_SESSION_SSL},
                                     {QUIL_SESSION_SSL_SERVER, QUIL_SESSION_SSL},
                                     {QUIL_SESSION_RTCS, QUIL_SESSION_RTCS},
                                     {QUIL_SESSION_RTCS_SERVER, QUIL_SESSION_RTCS},
                                     {QUIL_SESSION_OCSP, QUIL_SESSION_OCSP},
                                     {QUIL_SESSION_OCSP_SERVER, QUIL_SESSION_OCSP},
                                     {QUIL_SESSION_TSP, QUIL_SESSION_TSP},
                                     {QUIL_SESSION_TSP_SERVER, QUIL_SESSION_TSP},
                                     {QUIL_SESSION_CMP, QUIL_SESSION_CMP},
                                     {QUIL_SESSION_CMP_SERVER, QUIL_SESSION_CMP},
                                     {QUIL_SESSION_SCEP, QUIL_SESSION_SCEP},
                                     {QUIL_SESSION_SCEP_SERVER, QUIL_SESSION_SCEP},
                                     {QUIL_SESSION_CERTSTORE_SERVER, QUIL_SESSION_CERTSTORE_SERVER},
                                     {MAPTABLE_END, MAPTABLE_END}};
// One row for each session type plus the end marker: 15 types make 16 entries. Raising
// SESSION_MAX_TYPE without adding a row stops the build.
static_assert(std::size(kBasetypeMap) == SESSION_MAX_TYPE + 1);

constexpr MapTable kSubtypeMap[] = {
    {QUIL_SESSION_SSH, SUBTYPE_SESSION_SSH},
    {QUIL_SESSION_SSH_SERVER, SUBTYPE_SESSION_SSH_SERVER},
    {QUIL_SESSION_SSL, SUBTYPE_SESSION_SSL},
    {QUIL_SESSION_SSL_SERVER, SUBTYPE_SESSION_SSL_SERVER},
    {QUIL_SESSION_RTCS, SUBTYPE_SESSION_RTCS},
    {QUIL_SESSION_RTCS_SERVER, SUBTYPE_SESSION_RTCS_SERVER},
    {QUIL_SESSION_OCSP, SUBTYPE_SESSION_OCSP},
    {QUIL_SESSION_OCSP_SERVER, SUBTYPE_SESSION_OCSP_SERVER},
    {QUIL_SESSION_TSP, SUBTYPE_SESSION_TSP},
    {QUIL_SESSION_TSP_SERVER, SUBTYPE_SESSION_TSP_SERVER},
    {QUIL_SESSION_CMP, SUBTYPE_SESSION_CMP},
    {QUIL_SESSION_CMP_SERVER, SUBTYPE_SESSION_CMP_SERVER},
    {QUIL_SESSION_SCEP, SUBTYPE_SESSION_SCEP},
    {QUIL_SESSION_SCEP_SERVER, SUBTYPE_SESSION_SCEP_SERVER},
    {QUIL_SESSION_CERTSTORE_SERVER, SUBTYPE_SESSION_CERTSTORE_SERVER},
    {MAPTABLE_END, MAPTABLE_END}};
static_assert(std::size(kSubtypeMap) == SESSION_MAX_TYPE + 1);

// Checks at compile time that a subtype is the class bit plus one bit at position type - 1, so
// type 3 must carry 1 << 2, which is 4. The loop stops at SESSION_MAX_TYPE and so leaves out the
// end marker.
consteval bool subtypesFollowTypes() {
  for (int32_t i = 0; i < SESSION_MAX_TYPE; i++) {
    if (kSubtypeMap[i].target != (SUBTYPE_CLASS_C | (1 << (kSubtypeMap[i].source - 1)))) {
      return false;
    }
  }
  return true;
}
static_assert(subtypesFollowTypes());

// The protocol record follows the session record, aligned for pointers and 64-bit values.
inline constexpr int32_t PROTOCOLDATA_OFFSET = static_cast<int32_t>(
    (sizeof(SessionInfo) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1));

// A linear scan of kProtocols; null means that no row has this base type.
[[nodiscard]] const ProtocolRow* findProtocol(int32_t baseType) noexcept {
  for (const ProtocolRow& row : kProtocols) {
    if (row.baseType == baseType) return &row;
  }
  return nullptr;
}

// Puts the new record into its idle state. It has to run before the filler, because it resets the
// flags, the protocol description and the slots that the filler and fillSession then set.
void initSessionRecord(SessionInfo* sessionInfo, int32_t sessionType, int32_t baseType,
                       int32_t handle, int32_t ownerHandle, void* protocolData,
                       int32_t protocolDataSize) noexcept {
  sessionInfo->type = baseType;
  sessionInfo->objectHandle = handle;
  sessionInfo->ownerHandle = ownerHandle;
  // A type that the base map changed is a server: QUIL_SESSION_SSL_SERVER differs from
  // QUIL_SESSION_SSL, while a client type equals its base. QUIL_SESSION_CERTSTORE_SERVER equals
  // its base too and needs its own test.
  const bool isServer = sessionType != baseType || sessionType == QUIL_SESSION_CERTSTORE_SERVER;
  sessionInfo->flags.set(isServer ? SESSION_FLAG_SERVER : 0);
  sessionInfo->protocolFlags.set(0);
  sessionInfo->protocolInfo.set(nullptr);
  sessionInfo->attributeList.set(nullptr);
  sessionInfo->attributeCursor.set(nullptr);
  sessionInfo->protocolData = protocolData;
  sessionInfo->protocolDataSize = protocolDataSize;
  int32_t* handles[] = {&sessionInfo->keyexContext,      &sessionInfo->peerAuthContext,
                        &sessionInfo->readCipherContext, &sessionInfo->writeCipherContext,
                        &sessionInfo->readMacContext,    &sessionInfo->writeMacContext,
                        &sessionInfo->requestObject,     &sessionInfo->responseObject,
                        &sessionInfo->privateKey,        &sessionInfo->certKeyset,
                        &sessionInfo->privKeyStore,      &sessionInfo->networkSocket,
                        &sessionInfo->readTimeout,       &sessionInfo->writeTimeout,
                        &sessionInfo->connectTimeout};
  // For handles, -1 means nothing held: releaseHeldObjects drops a reference for any other value.
  // For networkSocket it means that the caller supplied no socket, which sendCloseNotification
  // relies on. The three timeouts start from the same value.
  for (int32_t* field : handles) *field = -1;
  CheckedWord* slots[] = {&sessionInfo->shutdownFunction,       &sessionInfo->connectFunction,
                          &sessionInfo->getAttributeFunction,   &sessionInfo->setAttributeFunction,
                          &sessionInfo->checkAttributeFunction, &sessionInfo->transactFunction,
                          &sessionInfo->readHeaderFunction,     &sessionInfo->processBodyFunction,
                          &sessionInfo->preparePacketFunction};
  // A slot the filler doesn't touch stays recognisably empty, so initSessionIO can supply a
  // default and slotsComplete can tell it from a filled one.
  for (CheckedWord* slot : slots) *slot = CHECKED_NULL;
}

// The defaults behind empty slots.
void initSessionIO(SessionInfo* sessionInfo) noexcept {
  // Runs after the filler, so a protocol's own function wins over the default.
  if (!checkedWordSet(sessionInfo->shutdownFunction)) {
    sessionInfo->shutdownFunction = makeCheckedWord(&defaultShutdownFunction);
  }
  // The choice rests on the server flag that initSessionRecord set: servers listen for a client,
  // clients connect.
  if (!checkedWordSet(sessionInfo->connectFunction)) {
    sessionInfo->connectFunction =
        makeCheckedWord(isServerSession(sessionInfo) ? &defaultServerStartupFunction
                                                     : &defaultClientStartupFunction);
  }
  // The default only hands out the response object, so stream sessions don't get it. The set and
  // check slots have no default; an empty check slot is skipped, while an empty set slot makes
  // setting a protocol attribute fail.
  if (isReqRespSession(sessionInfo) && !checkedWordSet(sessionInfo->getAttributeFunction)) {
    sessionInfo->getAttributeFunction = makeCheckedWord(&defaultGetAttributeFunction);
  }
}

// Shutdown, connect and transact are needed by both kinds of session. Transact has no default, so
// the filler must provide it.
[[nodiscard]] bool slotsComplete(const SessionInfo* sessionInfo) noexcept {
  if (!checkedWordSet(sessionInfo->shutdownFunction) ||
      !checkedWordSet(sessionInfo->connectFunction) ||
      !checkedWordSet(sessionInfo->transactFunction)) {
    return false;
  }
  const CheckedWord streamSlots[] = {sessionInfo->readHeaderFunction,
                                     sessionInfo->processBodyFunction,
                                     sessionInfo->preparePacketFunction};
  const bool reqResp = isReqRespSession(sessionInfo);
  for (const CheckedWord& slot : streamSlots) {
    // One comparison catches both mistakes: a request/response session with a packet slot filled
    // (true == true) and a stream session with one empty (false == false). A slot that fails its
    // own validity check is refused for either kind.
    if (!slot.isValid() || (slot.value != 0) == reqResp) return false;
  }
  return true;
}

// What the protocol's description gives every session of that protocol.
void applyProtocolInfo(SessionInfo* sessionInfo, const ProtocolInfo* protocolInfo) noexcept {
  setSessionFlag(sessionInfo, protocolInfo->flags);
  sessionInfo->clientReqAttrFlags = protocolInfo->clientReqAttrFlags;
  sessionInfo->serverReqAttrFlags = protocolInfo->serverReqAttrFlags;
  sessionInfo->version = protocolInfo->version;
  // Request/response sessions take no send buffer size and start with the minimum receive size;
  // the offsets and packet limit below apply to stream protocols.
  if (protocolInfo->isReqResp) {
    sessionInfo->sendBufSize = QUIL_UNUSED;
    sessionInfo->receiveBufSize = SESSION_MIN_BUFSIZE;
    return;
  }
  sessionInfo->sendBufSize = sessionInfo->receiveBufSize = protocolInfo->bufSize;
  // Writing begins at the start offset rather than at 0, which leaves that many bytes free at the
  // front of the send buffer. The receive side takes the same offset.
  sessionInfo->sendBufPos = protocolInfo->sendBufStartOfs;
  sessionInfo->sendBufStartOfs = protocolInfo->sendBufStartOfs;
  sessionInfo->receiveBufStartOfs = protocolInfo->sendBufStartOfs;
  sessionInfo->maxPacketSize = protocolInfo->maxPacketSize;
}

// Runs the filler, then completes and checks what it left. The protocol's description is applied
// before the defaults, and the checks come last because they expect the default slots to be in
// place. A failure leaves the object for createSession to abandon.
[[nodiscard]] int32_t fillSession(SessionInfo* sessionInfo, int32_t sessionType,
                                  const ProtocolRow& row) noexcept {
  SessionFillerFunction filler = row.filler;
  // A test hook may supply a filler for a session type; when it answers null the table's filler
  // stays in use.
  if (testhooks::sessionFillerHook != nullptr) {
    const SessionFillerFunction testFiller = testhooks::sessionFillerHook(sessionType);
    if (testFiller != nullptr) filler = testFiller;
  }
  const int32_t status = filler(sessionInfo);
  if (statusError(status)) return status;
  const ProtocolInfo* protocolInfo = sessionProtocol(sessionInfo);
  // The filler must have attached a protocol description, since the flags, version and buffer
  // sizes are read from it next.
  if (protocolInfo == nullptr || !sanityCheckProtocolInfo(protocolInfo)) {
    return QUIL_ERROR_INTERNAL;
  }
  applyProtocolInfo(sessionInfo, protocolInfo);
  initSessionIO(sessionInfo);
  if (!slotsComplete(sessionInfo) || !sanityCheckSession(sessionInfo)) return QUIL_ERROR_INTERNAL;
  return QUIL_OK;
}

}  // namespace

// Maps the type, allocates the object, fills it and publishes it. Errors before krnlCreateObject
// succeeds return directly; after that point they go through abandonNewObject, so that the new
// handle isn't left behind.
int32_t createSession(CreateObjectInfo* createInfo, const void* auxData,
                      int32_t auxValue) noexcept {
  // The session type in intArg1 is the one creation argument accepted; any other integer, string
  // or auxiliary argument that is set is refused.
  if (createInfo == nullptr || auxData != nullptr || auxValue != 0 || createInfo->intArg2 != 0 ||
      createInfo->intArg3 != 0 || createInfo->strArg1 != nullptr || createInfo->strArgLen1 != 0 ||
      createInfo->strArg2 != nullptr || createInfo->strArgLen2 != 0) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t sessionType = createInfo->intArg1;
  const int32_t ownerHandle = createInfo->ownerHandle;
  if (sessionType < QUIL_SESSION_SSH || sessionType > SESSION_MAX_TYPE ||
      ownerHandle < DEFAULT_USER_HANDLE || ownerHandle >= MAX_NO_OBJECTS) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t baseType = 0, subType = 0;
  if (statusError(mapValue(sessionType, &baseType, kBasetypeMap, SESSION_MAX_TYPE)) ||
      statusError(mapValue(sessionType, &subType, kSubtypeMap, SESSION_MAX_TYPE))) {
    return QUIL_ERROR_INTERNAL;
  }
  const ProtocolRow* row = findProtocol(baseType);
  if (row == nullptr) return QUIL_ERROR_INTERNAL;

  void* block = nullptr;
  int32_t handle = -1;
  // One block holds both records. If SessionInfo took 1000 bytes and the strictest alignment were
  // 16, the protocol record would start at 1008 and the block would be 1008 bytes plus the
  // protocol's size.
  int32_t status = krnlCreateObject(&handle, &block, PROTOCOLDATA_OFFSET + row->protocolDataSize,
                                    OBJTYPE_SESSION, subType, OBJECT_CREATE_NONE, ownerHandle, 0,
                                    sessionMessageFunction);
  if (statusError(status)) return status;
  auto* sessionInfo = static_cast<SessionInfo*>(block);
  // Without a protocol record the pointer is null rather than an address at the end of the block.
  void* protocolData =
      row->protocolDataSize > 0 ? static_cast<uint8_t*>(block) + PROTOCOLDATA_OFFSET : nullptr;
  initSessionRecord(sessionInfo, sessionType, baseType, handle, ownerHandle, protocolData,
                    row->protocolDataSize);
  status = fillSession(sessionInfo, sessionType, *row);
  if (statusError(status)) return abandonNewObject(handle, status);
  // Published last, when the record has been filled and has passed its checks.
  status = publishNewObject(handle, createInfo);
  return statusError(status) ? abandonNewObject(handle, status) : QUIL_OK;
}

}  // namespace qv
