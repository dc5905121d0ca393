// Stands in for the CMS and OpenPGP format modules until they are built: envelopes of every
// format can be created, and their slots answer NOTAVAIL.
#include "envelopes/env_attr.h"

namespace qv {
namespace {

int32_t pendingPreamble(EnvelopeInfo*) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t pendingPostamble(EnvelopeInfo*, int32_t) noexcept { return QUIL_ERROR_NOTAVAIL; }

void installFormatSlots(EnvelopeInfo* env) noexcept {
  env->checkAlgoFunction.set(env->format == QUIL_FORMAT_PGP ? pgpCheckAlgo : cmsCheckAlgo);
  env->processPreambleFunction.set(pendingPreamble);
  env->processPostambleFunction.set(pendingPostamble);
}

}  // namespace

int32_t initCMSDeenveloping(EnvelopeInfo* env) noexcept {
  installFormatSlots(env);
  return QUIL_OK;
}

}  // namespace qv
