// The envelope record, its action and content lists, and the functions the envelope files share.
// Private to envelopes/ (and its tests); the rest of the library sees only envelopes.h.
#pragma once

#include <zlib.h>

#include <cstdint>

#include "core/checked.h"
#include "core/common.h"
#include "core/errors/error_info.h"
#include "core/kernel/kernel.h"
#include "core/services/services.h"
#include "envelopes/content_list.h"

namespace qv {

struct Stream;

// ---- States, flags and action types ---------------------------------------------------------

inline constexpr int32_t ENVSTATE_NONE = 1;
inline constexpr int32_t ENVSTATE_HEADER = 2;
inline constexpr int32_t ENVSTATE_FLUSHED = 3;
inline constexpr int32_t ENVSTATE_EXTRADATA = 4;
inline constexpr int32_t ENVSTATE_DONE = 5;

inline constexpr int32_t ENV_FLAG_DEENVELOPE = 0x01;
inline constexpr int32_t ENV_FLAG_DETACHED_SIG = 0x02;
inline constexpr int32_t ENV_FLAG_NO_SIGNING_CERTS = 0x04;
inline constexpr int32_t ENV_FLAG_ATTRIBUTES_ONLY = 0x08;
inline constexpr int32_t ENV_FLAG_ZSTREAM_READY = 0x10;
inline constexpr int32_t ENV_FLAG_AUTHENC = 0x20;
inline constexpr int32_t ENV_FLAG_MAX = 0x3F;

inline constexpr int32_t ENV_DATA_INDEF_SIGNATURES = 0x01;
inline constexpr int32_t ENV_DATA_HASH_PLAINTEXT = 0x02;
inline constexpr int32_t ENV_DATA_HASH_CIPHERTEXT = 0x04;
inline constexpr int32_t ENV_DATA_NO_LENGTH = 0x08;
inline constexpr int32_t ENV_DATA_NO_SEGMENTS = 0x10;
inline constexpr int32_t ENV_DATA_PGP_PARTIAL = 0x20;
inline constexpr int32_t ENV_DATA_SEGMENT_COMPLETE = 0x40;
inline constexpr int32_t ENV_DATA_END_OF_CONTENT = 0x80;
inline constexpr int32_t ENV_DATA_PADDING_PENDING = 0x100;
inline constexpr int32_t ENV_DATA_PGP_MDC = 0x200;
inline constexpr int32_t ENV_DATA_MAX = 0x3FF;

enum ActionType : int32_t {
  ACTION_NONE = 0,
  ACTION_KEYEXCHANGE_PKC = 1,
  ACTION_KEYEXCHANGE = 2,
  ACTION_GENERIC_SECRET = 3,
  ACTION_ENCRYPT = 4,
  ACTION_MAC = 5,
  ACTION_COMPRESS = 6,
  ACTION_HASH = 7,
  ACTION_SIGN = 8,
  ACTION_LAST = 9
};

inline constexpr int32_t ACTIONLIST_PRE = 1;
inline constexpr int32_t ACTIONLIST_MAIN = 2;
inline constexpr int32_t ACTIONLIST_POST = 3;

inline constexpr int32_t ACTION_FLAG_NEEDS_CONTROLLER = 0x01;
inline constexpr int32_t ACTION_FLAG_AUTO_ADDED = 0x02;
inline constexpr int32_t ACTION_FLAG_HASH_COMPLETE = 0x04;
inline constexpr int32_t ACTION_FLAG_MAX = 0x07;

enum ActionResult : int32_t {
  ACTION_RESULT_OK = 0,
  ACTION_RESULT_EMPTY = 1,
  ACTION_RESULT_INITED = 2,
  ACTION_RESULT_PRESENT = 3,
  ACTION_RESULT_ERROR = 4
};

// A list holds at most this many entries; walks stop at FAILSAFE_ITERATIONS_SMALL.
inline constexpr int32_t MAX_ACTIONS = 49;

// Sizes.
inline constexpr int32_t DEFAULT_ENVBUFFER_SIZE = 32768;
inline constexpr int32_t MIN_ENVBUFFER_SIZE = 8192;
inline constexpr int32_t MAX_ENVBUFFER_SIZE = MAX_BUFFER_SIZE;
inline constexpr int32_t ENV_MEMPOOL_SIZE = 1128;
inline constexpr int32_t ENV_HEADERSAVE_SIZE = 16;
inline constexpr int32_t ENV_OOBBUFFER_SIZE = 8;
inline constexpr int32_t ENV_BLOCKBUFFER_SIZE = 32;
inline constexpr int32_t PGP_MDC_PACKET_SIZE = 22;  // D3 14 and a SHA-1 value
inline constexpr int32_t ENV_SIZE_UNKNOWN = QUIL_UNUSED;
inline constexpr int32_t PGP_KEYPACKET_PKE = 0x01;
inline constexpr int32_t PGP_KEYPACKET_SKE = 0x02;

// Range checks the envelope's record checks share.
[[nodiscard]] inline bool inRange(int32_t value, int32_t low, int32_t high) noexcept {
  return value >= low && value <= high;
}
// An object handle of the table, or -1 for none.
[[nodiscard]] inline bool isHandleOrNone(int32_t handle) noexcept {
  return handle == -1 || inRange(handle, 2, MAX_NO_OBJECTS - 1);
}
inline constexpr int32_t ENV_FLUSH_DEFLATED = 0x01;  // deflate's last output is out
inline constexpr int32_t ENV_FLUSH_PADDED = 0x02;    // the padding is written

// ---- Action list ----------------------------------------------------------------------------

struct ActionList {
  int32_t type;  // ActionType
  CheckedInt flags;
  CheckedPtr<ActionList*> next;
  CheckedPtr<ActionList*> associatedAction;
  int32_t iActionContext;
  int32_t iExtraData;
  int32_t iTspSession;
  int32_t encodedSize;  // -101 or 0..16383
};

// ---- Slots -----------------------------------------------------------------------------------

struct EnvelopeInfo;
using AddInfoFunction = int32_t (*)(EnvelopeInfo*, int32_t attribute, int32_t value);
using AddInfoStringFunction = int32_t (*)(EnvelopeInfo*, int32_t attribute, const void* data,
                                          int32_t length);
using CheckMissingInfoFunction = int32_t (*)(EnvelopeInfo*, int32_t isFlush);
using CheckAlgoFunction = int32_t (*)(int32_t algorithm, int32_t mode);
using ProcessPreambleFunction = int32_t (*)(EnvelopeInfo*);
using ProcessPostambleFunction = int32_t (*)(EnvelopeInfo*, int32_t isFlush);
using CopyToEnvelopeFunction = int32_t (*)(EnvelopeInfo*, const uint8_t* data, int32_t length);
using CopyFromEnvelopeFunction = int32_t (*)(EnvelopeInfo*, uint8_t* buffer, int32_t length,
                                             int32_t* bytesCopied, int32_t flags);
using ProcessExtraDataFunction = int32_t (*)(EnvelopeInfo*, const void* data, int32_t length);
using SyncDeenvelopeDataFunction = int32_t (*)(EnvelopeInfo*, Stream* stream);

inline constexpr int32_t COPYFROM_FLAG_PEEK = 1;

// ---- The record ------------------------------------------------------------------------------

struct EnvelopeInfo {
  int32_t format;       // 1..8
  int32_t contentType;  // 0..15
  int32_t usage;        // ActionType 0..8
  int32_t version;      // 0..10

  CheckedInt flags;      // ENV_FLAG_*
  CheckedInt dataFlags;  // ENV_DATA_*

  CheckedPtr<ActionList*> preActionList, actionList, postActionList, lastAction;
  CheckedPtr<ContentList*> contentList, contentListCurrent;

  int32_t preActionSize, postActionSize, certChainSize;

  int32_t iDecryptionKeyset, iEncryptionKeyset, iSigCheckKeyset, iContentContext,
      iExtraCertChain;

  int32_t defaultHash, defaultAlgo, defaultMAC;

  z_stream zStream;

  uint8_t* buffer;  // safe buffer of bufSize bytes once the first push arrived
  int32_t bufSize, bufPos;
  uint8_t* auxBuffer;
  int32_t auxBufSize, auxBufPos;

  int32_t payloadSize;  // -101 or 0..0x7FEFFFFE
  int32_t state, envState, deenvState, pgpDeenvState;

  uint8_t headerSave[ENV_HEADERSAVE_SIZE];
  int32_t headerSavePos;
  int32_t setLength;
  int32_t innerHeaderSkip, innerHeaderPending;
  uint8_t oobBuffer[ENV_OOBBUFFER_SIZE];
  int32_t oobBufPos;

  int32_t segmentStart, segmentDataStart, segmentDataEnd, segmentSize, dataLeft;
  uint8_t blockBuffer[ENV_BLOCKBUFFER_SIZE];
  int32_t blockBufferPos, blockSize, blockSizeMask;
  // Decrypted bytes at the end of the buffer that an integrity-protected OpenPGP payload holds
  // back from hashing and output until its end is known (0..22).
  int32_t mdcHeldBytes;
  // The OpenPGP session-key packets an encrypted message carried (PGP_KEYPACKET_*), so that the
  // IV prefix's quick check is judged only for a key from a password.
  int32_t pgpKeyPackets;
  // Segment headers read since payload was last copied; kept across pushes so that the
  // framing's limits don't depend on how the input is cut.
  int32_t segmentHeaderRun;
  // What an enveloping flush has finished, so that a flush repeated after an overflow doesn't
  // repeat it (ENV_FLUSH_*).
  int32_t flushProgress;
  // CMS reading: end-of-contents pairs still owed right after the payload and at the very end
  // (counted from the indefinite-length headers read), header or trailer items read so far,
  // and a MAC mismatch that is reported once the whole trailer has been read.
  int32_t cmsPayloadEOCs, cmsClosingEOCs, cmsItemCount, cmsMacMismatch;

  int32_t errorState, errorLocus, errorType;
  ErrorInfo errorInfo;

  CheckedPtr<AddInfoFunction> addInfoFunction;
  CheckedPtr<AddInfoStringFunction> addInfoStringFunction;
  CheckedPtr<CheckMissingInfoFunction> checkMissingInfoFunction;
  CheckedPtr<CheckAlgoFunction> checkAlgoFunction;
  CheckedPtr<ProcessPreambleFunction> processPreambleFunction;
  CheckedPtr<ProcessPostambleFunction> processPostambleFunction;
  CheckedPtr<CopyToEnvelopeFunction> copyToEnvelopeFunction;
  CheckedPtr<CopyFromEnvelopeFunction> copyFromEnvelopeFunction;
  CheckedPtr<ProcessExtraDataFunction> processExtraDataFunction;
  CheckedPtr<SyncDeenvelopeDataFunction> syncDeenvelopeDataFunction;

  int32_t objectHandle, ownerHandle;

  // zlib's allocations, tracked so that its windows are wiped on free.
  int32_t zAllocCount;
  int64_t zAllocBytes;

  MemPoolInfo memPoolState;
  alignas(8) uint8_t memPoolStorage[ENV_MEMPOOL_SIZE];
};

// ---- Small accessors -------------------------------------------------------------------------

// A flag word kept with its complement; a broken pair reads as no flags.
[[nodiscard]] inline int32_t checkedBits(const CheckedInt& word) noexcept {
  return word.isValid() ? word.value : 0;
}
inline void changeCheckedBits(CheckedInt* word, int32_t set, int32_t clear) noexcept {
  word->set((checkedBits(*word) | set) & ~clear);
}
[[nodiscard]] inline int32_t envFlags(const EnvelopeInfo* env) noexcept {
  return checkedBits(env->flags);
}
[[nodiscard]] inline bool hasEnvFlag(const EnvelopeInfo* env, int32_t flag) noexcept {
  return (checkedBits(env->flags) & flag) != 0;
}
inline void setEnvFlag(EnvelopeInfo* env, int32_t flag) noexcept {
  changeCheckedBits(&env->flags, flag, 0);
}
inline void clearEnvFlag(EnvelopeInfo* env, int32_t flag) noexcept {
  changeCheckedBits(&env->flags, 0, flag);
}
[[nodiscard]] inline int32_t envDataFlags(const EnvelopeInfo* env) noexcept {
  return checkedBits(env->dataFlags);
}
[[nodiscard]] inline bool hasDataFlag(const EnvelopeInfo* env, int32_t flag) noexcept {
  return (checkedBits(env->dataFlags) & flag) != 0;
}
inline void setDataFlag(EnvelopeInfo* env, int32_t flag) noexcept {
  changeCheckedBits(&env->dataFlags, flag, 0);
}
inline void clearDataFlag(EnvelopeInfo* env, int32_t flag) noexcept {
  changeCheckedBits(&env->dataFlags, 0, flag);
}
[[nodiscard]] inline bool isDeenvelope(const EnvelopeInfo* env) noexcept {
  return hasEnvFlag(env, ENV_FLAG_DEENVELOPE);
}
[[nodiscard]] inline bool isFlowControl(int32_t status) noexcept {
  return status == QUIL_ERROR_OVERFLOW || status == QUIL_ERROR_UNDERFLOW;
}
// The first error that isn't flow control stays with the envelope; returns the status.
inline int32_t latchEnvelopeError(EnvelopeInfo* env, int32_t status) noexcept {
  if (statusError(status) && !isFlowControl(status) && env->errorState == QUIL_OK) {
    env->errorState = status;
  }
  return status;
}

// ---- Object (envelope_*.cpp) -----------------------------------------------------------------

[[nodiscard]] int32_t envelopeMessageFunction(void* objectInfoPtr, int32_t message,
                                              void* messageDataPtr, int32_t messageValue) noexcept;
[[nodiscard]] int32_t envelopePush(EnvelopeInfo* env, const uint8_t* data, int32_t length,
                                   int32_t* bytesCopied) noexcept;
[[nodiscard]] int32_t deenvelopePush(EnvelopeInfo* env, const uint8_t* data, int32_t length,
                                     int32_t* bytesCopied) noexcept;
[[nodiscard]] int32_t envelopePop(EnvelopeInfo* env, MessageData* msgData) noexcept;
[[nodiscard]] int32_t envelopeDestroy(EnvelopeInfo* env) noexcept;
// TRUE_WORD when the record is consistent, else 0.
[[nodiscard]] int32_t sanityCheckEnvelope(const EnvelopeInfo* env) noexcept;
// The allocated data buffer (zeroed) of bufSize bytes.
[[nodiscard]] int32_t allocEnvelopeBuffer(EnvelopeInfo* env) noexcept;
// Error locus and type for a refused attribute.
void setEnvErrorInfo(EnvelopeInfo* env, int32_t locus, int32_t type) noexcept;

[[nodiscard]] int32_t getEnvelopeAttribute(EnvelopeInfo* env, int32_t* value,
                                           int32_t attribute) noexcept;
[[nodiscard]] int32_t getEnvelopeAttributeS(EnvelopeInfo* env, MessageData* msgData,
                                            int32_t attribute) noexcept;
[[nodiscard]] int32_t setEnvelopeAttribute(EnvelopeInfo* env, int32_t value,
                                           int32_t attribute) noexcept;
[[nodiscard]] int32_t setEnvelopeAttributeS(EnvelopeInfo* env, const void* data, int32_t length,
                                            int32_t attribute) noexcept;

// ---- Format and resource initialisers (one each; stand-ins until the formats land) -----------

[[nodiscard]] int32_t initCMSEnveloping(EnvelopeInfo* env) noexcept;
[[nodiscard]] int32_t initCMSDeenveloping(EnvelopeInfo* env) noexcept;
[[nodiscard]] int32_t initPGPEnveloping(EnvelopeInfo* env) noexcept;
[[nodiscard]] int32_t initPGPDeenveloping(EnvelopeInfo* env) noexcept;
[[nodiscard]] int32_t initEnvResourceHandling(EnvelopeInfo* env) noexcept;
[[nodiscard]] int32_t initDenvResourceHandling(EnvelopeInfo* env) noexcept;

// Makes the context (or, with copyContext TRUE_WORD, a copy the caller then keeps in an action)
// the content-encryption context, with the given IV or a fresh one. A given algorithm and mode
// (both 0 for any) must be the context's: else QUIL_ERROR_WRONGKEY; an IV must be one block.
[[nodiscard]] int32_t initEnvelopeEncryption(EnvelopeInfo* env, int32_t iContext,
                                             int32_t algorithm, int32_t mode, const void* iv,
                                             int32_t ivLength, int32_t copyContext) noexcept;

// Which initialiser runs; the test hook may stand in for any of them.
enum EnvInitialiser : int32_t {
  ENVINIT_CMS_ENVELOPING = 1,
  ENVINIT_CMS_DEENVELOPING = 2,
  ENVINIT_PGP_ENVELOPING = 3,
  ENVINIT_PGP_DEENVELOPING = 4,
  ENVINIT_ENV_RESOURCES = 5,
  ENVINIT_DENV_RESOURCES = 6
};
[[nodiscard]] int32_t runEnvelopeInitialiser(EnvelopeInfo* env, int32_t initialiser) noexcept;

// ---- Action lists (action_list*.cpp) ---------------------------------------------------------

// The head of list ACTIONLIST_PRE, _MAIN or _POST; nullptr for another selector.
[[nodiscard]] CheckedPtr<ActionList*>* listHeadFor(EnvelopeInfo* env, int32_t selector) noexcept;
[[nodiscard]] int32_t sanityCheckActionList(const ActionList* action) noexcept;
[[nodiscard]] int32_t actionFlags(const ActionList* action) noexcept;
[[nodiscard]] int32_t createNewAction(ActionList** newAction, EnvelopeInfo* env,
                                      int32_t listSelector, int32_t type,
                                      int32_t iContext) noexcept;
[[nodiscard]] int32_t addActionEx(ActionList** newAction, EnvelopeInfo* env, int32_t listSelector,
                                  int32_t type, int32_t iContext) noexcept;
[[nodiscard]] int32_t addAction(EnvelopeInfo* env, int32_t type, int32_t iContext) noexcept;
[[nodiscard]] ActionList* findActionEx(ActionList* listHead, int32_t type) noexcept;
[[nodiscard]] ActionList* findPreAction(const EnvelopeInfo* env, int32_t type) noexcept;
[[nodiscard]] ActionList* findAction(const EnvelopeInfo* env, int32_t type) noexcept;
[[nodiscard]] ActionList* findPostAction(const EnvelopeInfo* env, int32_t type) noexcept;
[[nodiscard]] ActionList* findLastAction(const EnvelopeInfo* env, int32_t type) noexcept;
using ActionTestFunction = int32_t (*)(const ActionList* action, int32_t argument);
[[nodiscard]] ActionList* findActionIndirect(ActionList* listHead, ActionTestFunction test,
                                             int32_t argument) noexcept;
[[nodiscard]] int32_t moreActionsPossible(const ActionList* listHead) noexcept;
[[nodiscard]] int32_t replaceAction(ActionList* action, int32_t iNewContext) noexcept;
void deleteActionListItem(MemPoolInfo* memPool, ActionList* action) noexcept;
void deleteActionLists(EnvelopeInfo* env) noexcept;
[[nodiscard]] int32_t deleteUnusedActions(EnvelopeInfo* env) noexcept;
[[nodiscard]] int32_t checkAction(ActionList* listHead, int32_t type, int32_t iContext) noexcept;
[[nodiscard]] int32_t checkActionIndirect(const ActionList* listHead, ActionTestFunction function,
                                          int32_t argument) noexcept;
[[nodiscard]] int32_t checkActions(const EnvelopeInfo* env) noexcept;

// ---- Content list (content_list*.cpp) --------------------------------------------------------

// TRUE_WORD when the item's ranges hold and every location lies inside its record.
[[nodiscard]] int32_t sanityCheckContentList(const ContentList* item) noexcept;
// A zeroed item from the pool with a heap copy of the record (8..16383 bytes) or none;
// signature items start with their three handles -1.
[[nodiscard]] int32_t createContentListItem(ContentList** newItem, MemPoolInfo* memPool,
                                            int32_t type, int32_t format, const void* object,
                                            int32_t objectSize) noexcept;
// Appends at the tail; an item already linked, or a broken list, is QUIL_ERROR_INTERNAL.
[[nodiscard]] int32_t appendContentListItem(EnvelopeInfo* env, ContentList* item) noexcept;
// TRUE_WORD while the list holds fewer than MAX_CONTENT_ITEMS.
[[nodiscard]] int32_t moreContentItemsPossible(const ContentList* listHead) noexcept;
void deleteContentListItem(MemPoolInfo* memPool, ContentList* item) noexcept;
void deleteContentList(EnvelopeInfo* env) noexcept;

// ---- De-enveloping resources (denv_res*.cpp) -------------------------------------------------

// The item that needs the attribute (nullptr with QUIL_OK for attributes that need none);
// QUIL_ARGERROR_VALUE with the mismatch text when no item does. `object` is the key being
// added, so that an item naming it is preferred.
[[nodiscard]] int32_t matchInfoObject(ContentList** item, EnvelopeInfo* env, int32_t attribute,
                                      int32_t object) noexcept;
// The key exchange is done: the content list goes, and a resource wait ends.
[[nodiscard]] int32_t completeEnvelopeInfoUpdate(EnvelopeInfo* env) noexcept;
// Keys for an item from the envelope's keysets (found by its issuerAndSerialNumber or key
// ID): the private key from the decryption keyset (password or none), only its label, or the
// signature-check key. The caller releases a returned key.
[[nodiscard]] int32_t getItemPrivateKey(EnvelopeInfo* env, const ContentList* item,
                                        const void* password, int32_t passwordLength,
                                        int32_t* key) noexcept;
[[nodiscard]] int32_t getItemPrivateKeyLabel(EnvelopeInfo* env, const ContentList* item,
                                             char* label, int32_t labelMaxLength,
                                             int32_t* labelLength) noexcept;
[[nodiscard]] int32_t getItemSigCheckKey(EnvelopeInfo* env, const ContentList* item,
                                         int32_t* key) noexcept;

// ---- Enveloping data stream (env_*.cpp) ------------------------------------------------------

void initEnvelopeStreaming(EnvelopeInfo* env) noexcept;
[[nodiscard]] int32_t sanityCheckEnvEncode(const EnvelopeInfo* env) noexcept;
[[nodiscard]] int32_t copyToEnvelope(EnvelopeInfo* env, const uint8_t* data,
                                     int32_t length) noexcept;
[[nodiscard]] int32_t copyFromEnvelope(EnvelopeInfo* env, uint8_t* buffer, int32_t length,
                                       int32_t* bytesCopied, int32_t flags) noexcept;
[[nodiscard]] int32_t beginSegment(EnvelopeInfo* env) noexcept;
[[nodiscard]] int32_t completeSegment(EnvelopeInfo* env, int32_t force) noexcept;
[[nodiscard]] int32_t hashEnvelopeData(EnvelopeInfo* env, const void* data,
                                       int32_t length) noexcept;
// Header space a segment reserves for a buffer of bufSize bytes, and the header a segment of
// the given length needs (an OCTET STRING tag and its definite length).
[[nodiscard]] int32_t segmentHeaderReserve(int32_t bufSize) noexcept;
[[nodiscard]] int32_t segmentHeaderSize(int32_t segmentLength) noexcept;

// ---- De-enveloping data stream (denv_*.cpp) --------------------------------------------------

void initDeenvelopeStreaming(EnvelopeInfo* env) noexcept;
[[nodiscard]] int32_t sanityCheckEnvDecode(const EnvelopeInfo* env) noexcept;
[[nodiscard]] int32_t copyToDeenvelope(EnvelopeInfo* env, const uint8_t* data,
                                       int32_t length) noexcept;
[[nodiscard]] int32_t copyFromDeenvelope(EnvelopeInfo* env, uint8_t* buffer, int32_t length,
                                         int32_t* bytesCopied, int32_t flags) noexcept;
[[nodiscard]] int32_t processDataEnd(EnvelopeInfo* env) noexcept;
[[nodiscard]] int32_t syncDeenvelopeData(EnvelopeInfo* env, Stream* stream) noexcept;
[[nodiscard]] int32_t processExtraData(EnvelopeInfo* env, const void* data,
                                       int32_t length) noexcept;
// PKCS #5 padding of the payload's last block, checked without data-dependent branches: the
// pad count (1..blockSize) or a negative status.
[[nodiscard]] int32_t checkPaddingConstTime(const uint8_t* data, int32_t dataLength,
                                            int32_t blockSize) noexcept;

// Segment headers of the payload framing. Each answers the header's length in bytes with the
// content length in *length, QUIL_ERROR_UNDERFLOW when the bytes end inside the header, or
// QUIL_ERROR_BADDATA. A CMS end-of-contents gives *length -1; an OpenPGP partial length sets
// *isPartial.
[[nodiscard]] int32_t readCmsSegmentHeader(const uint8_t* data, int32_t dataLength,
                                           int32_t* length) noexcept;
[[nodiscard]] int32_t readPgpSegmentLength(const uint8_t* data, int32_t dataLength,
                                           int32_t* length, bool* isPartial) noexcept;

// ---- zlib (env_zlib*.cpp) --------------------------------------------------------------------

// Starts deflate (zlib format, default level) or inflate (zlib format, or raw deflate for
// OpenPGP ZIP) with allocation hooks that wipe what zlib frees; sets ENV_FLAG_ZSTREAM_READY.
// QUIL_ERROR_INITED when already started, QUIL_ERROR_MEMORY when zlib can't start.
[[nodiscard]] int32_t startEnvelopeDeflate(EnvelopeInfo* env) noexcept;
[[nodiscard]] int32_t startEnvelopeInflate(EnvelopeInfo* env, bool rawDeflate) noexcept;
void endEnvelopeZstream(EnvelopeInfo* env) noexcept;

}  // namespace qv
