// Creating envelope objects: the record with its defaults, its memory pool and the format's
// slots, for the system device's create-object table.
#include <iterator>

#include "core/services/test_hooks.h"
#include "envelopes/envelope.h"
#include "envelopes/envelopes.h"

namespace qv {
namespace {

// Pairs a format with the kernel subtype that createEnvelope passes to krnlCreateObject. Row 0 is
// a placeholder, so a format value can index the table directly.
struct FormatRow {
  int32_t format;
  int32_t subType;
};

// Indexed by format.
constexpr FormatRow kFormats[] = {
    {0, 0},
    {QUIL_FORMAT_AUTO, SUBTYPE_ENV_DEENV},
    {QUIL_FORMAT_QUILVANE, SUBTYPE_ENV_ENV},
    {QUIL_FORMAT_CMS, SUBTYPE_ENV_ENV},
    {QUIL_FORMAT_SMIME, SUBTYPE_ENV_ENV},
    {QUIL_FORMAT_PGP, SUBTYPE_ENV_ENV_PGP},
};
// createEnvelope indexes the table with formats up to QUIL_FORMAT_PGP, so a missing row must stop
// the build.
static_assert(std::size(kFormats) == QUIL_FORMAT_PGP + 1);

// Proves at compile time that row i holds format i; a swapped pair would give an envelope the
// wrong subtype. The loop starts at 1 because createEnvelope refuses format 0 before the lookup.
consteval bool formatsInOrder() {
  for (size_t i = 1; i < std::size(kFormats); i++) {
    if (kFormats[i].format != static_cast<int32_t>(i)) return false;
  }
  return true;
}
static_assert(formatsInOrder());

// Relies on zeroed storage: fields not set here, such as buffer, usage and errorState, keep their
// zero as the starting value.
void initRecord(EnvelopeInfo* env, int32_t handle, int32_t owner, int32_t format) noexcept {
  env->format = format;
  env->flags.set(format == QUIL_FORMAT_AUTO ? ENV_FLAG_DEENVELOPE : 0);
  // Set even though the value is zero: the word is kept with its complement, and all-zero storage
  // is not a valid pair.
  env->dataFlags.set(0);
  env->state = ENVSTATE_NONE;
  env->bufSize = DEFAULT_ENVBUFFER_SIZE;
  env->objectHandle = handle;
  env->ownerHandle = owner;
  env->preActionList.set(nullptr);
  env->actionList.set(nullptr);
  env->postActionList.set(nullptr);
  env->lastAction.set(nullptr);
  env->contentList.set(nullptr);
  env->contentListCurrent.set(nullptr);
  // -1 stands for no handle. A zero left in place would fail isHandleOrNone, which accepts only -1
  // or 2 and up.
  env->iDecryptionKeyset = env->iEncryptionKeyset = env->iSigCheckKeyset = -1;
  env->iContentContext = env->iExtraCertChain = -1;
  // Unknown has to differ from 0, which is a valid size for an empty payload.
  env->payloadSize = ENV_SIZE_UNKNOWN;
  env->preActionSize = env->postActionSize = ENV_SIZE_UNKNOWN;
  env->setLength = ENV_SIZE_UNKNOWN;
  // All bits set, so masking with it changes nothing: 100 & -1 is still 100.
  env->blockSizeMask = -1;
  // The slots stay null until initFormat runs; setEnvelopeAttribute, for one, answers
  // QUIL_ERROR_INTERNAL while its handler is null.
  env->addInfoFunction.set(nullptr);
  env->addInfoStringFunction.set(nullptr);
  env->checkMissingInfoFunction.set(nullptr);
  env->checkAlgoFunction.set(nullptr);
  env->processPreambleFunction.set(nullptr);
  env->processPostambleFunction.set(nullptr);
  env->copyToEnvelopeFunction.set(nullptr);
  env->copyFromEnvelopeFunction.set(nullptr);
  env->processExtraDataFunction.set(nullptr);
  env->syncDeenvelopeDataFunction.set(nullptr);
}

// Runs the format's initialiser, then the streaming setup, then the resource handlers, stopping at
// the first error. A de-envelope starts with the CMS initialiser, whatever data arrives later.
[[nodiscard]] int32_t initFormat(EnvelopeInfo* env) noexcept {
  int32_t status;
  if (isDeenvelope(env)) {
    status = runEnvelopeInitialiser(env, ENVINIT_CMS_DEENVELOPING);
    if (statusError(status)) return status;
    initDeenvelopeStreaming(env);
    return runEnvelopeInitialiser(env, ENVINIT_DENV_RESOURCES);
  }
  status = runEnvelopeInitialiser(
      env, env->format == QUIL_FORMAT_PGP ? ENVINIT_PGP_ENVELOPING : ENVINIT_CMS_ENVELOPING);
  if (statusError(status)) return status;
  initEnvelopeStreaming(env);
  return runEnvelopeInitialiser(env, ENVINIT_ENV_RESOURCES);
}

}  // namespace

int32_t runEnvelopeInitialiser(EnvelopeInfo* env, int32_t initialiser) noexcept {
  // Only TRUE_WORD from the hook replaces the initialiser; after another answer the real one still
  // runs.
  if (testhooks::envelopeFormatHook != nullptr &&
      testhooks::envelopeFormatHook(env, initialiser) == TRUE_WORD) {
    return QUIL_OK;
  }
  switch (initialiser) {
    case ENVINIT_CMS_ENVELOPING:
      return initCMSEnveloping(env);
    case ENVINIT_CMS_DEENVELOPING:
      return initCMSDeenveloping(env);
    case ENVINIT_PGP_ENVELOPING:
      return initPGPEnveloping(env);
    case ENVINIT_PGP_DEENVELOPING:
      return initPGPDeenveloping(env);
    case ENVINIT_ENV_RESOURCES:
      return initEnvResourceHandling(env);
    case ENVINIT_DENV_RESOURCES:
      return initDenvResourceHandling(env);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

int32_t createEnvelope(CreateObjectInfo* createInfo, const void* auxData,
                       int32_t auxValue) noexcept {
  if (createInfo == nullptr || auxData != nullptr || auxValue != 0) return QUIL_ERROR_INTERNAL;
  const int32_t format = createInfo->intArg1;
  const int32_t owner = createInfo->ownerHandle;
  // Must precede the kFormats lookup below, which has no bounds check of its own.
  if (format < QUIL_FORMAT_AUTO || format > QUIL_FORMAT_PGP || owner < DEFAULT_USER_HANDLE ||
      owner >= MAX_NO_OBJECTS) {
    return QUIL_ERROR_INTERNAL;
  }
  void* block = nullptr;
  int32_t handle = -1;
  int32_t status = krnlCreateObject(&handle, &block, static_cast<int32_t>(sizeof(EnvelopeInfo)),
                                    OBJTYPE_ENVELOPE, kFormats[format].subType, OBJECT_CREATE_NONE,
                                    owner, 0, envelopeMessageFunction);
  // No object exists yet, so the status goes straight back; later failures go through
  // abandonNewObject with the new handle.
  if (statusError(status)) return status;

  // The kernel hands over zeroed storage; what zero doesn't express is set here.
  auto* env = static_cast<EnvelopeInfo*>(block);
  initRecord(env, handle, owner, format);
  // The pool manages storage inside the record itself and is set up before the initialisers get
  // the envelope.
  status = initMemPool(&env->memPoolState, env->memPoolStorage, ENV_MEMPOOL_SIZE);
  if (statusError(status)) return abandonNewObject(handle, status);
  status = initFormat(env);
  if (statusError(status)) return abandonNewObject(handle, status);

  // Comes last, so that a half-initialised envelope is never published.
  return publishNewObject(handle, createInfo);
}

}  // namespace qv
