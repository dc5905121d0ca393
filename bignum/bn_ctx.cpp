// The scratch pool with its frames, and the Montgomery record's life.
#include "bignum/bn_internal.h"

namespace qv {

namespace {

void initExtended(Bignum* a, int32_t classFlag, size_t size) noexcept {
  bnWipe(a, size);
  a->flags = classFlag;
}

// Wipes the first `numbers` pool numbers, the extended ones and the frames.
void resetPool(BignumCtx* ctx, int32_t numbers) noexcept {
  for (int32_t i = 0; i < BN_CTX_ARRAY_SIZE; i++) {
    if (i < numbers) BN_init(&ctx->pool[i]);
    ctx->frames[i] = 0;
  }
  initExtended(bnAsBignum(&ctx->ext), BN_FLAG_EXT, sizeof(ctx->ext));
  initExtended(bnAsBignum(&ctx->ext2[0]), BN_FLAG_EXT2, sizeof(ctx->ext2[0]));
  initExtended(bnAsBignum(&ctx->ext2[1]), BN_FLAG_EXT2, sizeof(ctx->ext2[1]));
  ctx->used = 0;
  ctx->depth = 0;
}

}  // namespace

bool sanityCheckBNCTX(const BignumCtx* ctx) noexcept {
  return ctx != nullptr && ctx->used >= 0 && ctx->used <= BN_CTX_ARRAY_SIZE && ctx->depth >= 0 &&
         ctx->depth < BN_CTX_ARRAY_SIZE;
}

void BN_CTX_init(BignumCtx* ctx) noexcept { resetPool(ctx, BN_CTX_ARRAY_SIZE); }

// Runs after every key operation: numbers past the high-water mark were never handed out since
// the last wipe and are still zero, so only those below it are wiped (all of them when the
// record is not sane).
void BN_CTX_final(BignumCtx* ctx) noexcept {
  resetPool(ctx, sanityCheckBNCTX(ctx) ? ctx->used : BN_CTX_ARRAY_SIZE);
}

void BN_CTX_start(BignumCtx* ctx) noexcept {
  if (!sanityCheckBNCTX(ctx) || ctx->depth >= BN_CTX_ARRAY_SIZE - 1) return;
  ctx->frames[ctx->depth + 1] = ctx->frames[ctx->depth];
  ctx->depth++;
}

Bignum* BN_CTX_get(BignumCtx* ctx) noexcept {
  if (!sanityCheckBNCTX(ctx) || ctx->used >= BN_CTX_ARRAY_SIZE) return nullptr;
  const int32_t position = ctx->frames[ctx->depth];
  if (position < 0 || position >= BN_CTX_ARRAY_SIZE) return nullptr;
  Bignum* bn = &ctx->pool[position];
  if (!sanityCheckBignum(bn) || !BN_is_zero(bn)) return nullptr;
  ctx->frames[ctx->depth] = position + 1;
  if (position + 1 > ctx->used) ctx->used = position + 1;
  return bn;
}

void BN_CTX_end(BignumCtx* ctx) noexcept {
  if (!sanityCheckBNCTX(ctx) || ctx->depth < 1) return;
  const int32_t first = ctx->frames[ctx->depth - 1];
  const int32_t last = ctx->frames[ctx->depth];
  for (int32_t i = first; i < last && i < BN_CTX_ARRAY_SIZE; i++) {
    if (i >= 0) BN_clear(&ctx->pool[i]);
  }
  ctx->frames[ctx->depth] = 0;
  ctx->depth--;
}

Bignum* BN_CTX_get_ext(BignumCtx* ctx, int32_t kind) noexcept {
  if (!sanityCheckBNCTX(ctx)) return nullptr;
  Bignum* bn = nullptr;
  switch (kind) {
    case BIGNUM_EXT_MONT:
      bn = bnAsBignum(&ctx->ext);
      break;
    case BIGNUM_EXT_MUL1:
      bn = bnAsBignum(&ctx->ext2[0]);
      break;
    case BIGNUM_EXT_MUL2:
      bn = bnAsBignum(&ctx->ext2[1]);
      break;
    default:
      return nullptr;
  }
  return sanityCheckBignum(bn) ? bn : nullptr;
}

void BN_CTX_end_ext(BignumCtx* ctx, int32_t kind) noexcept {
  BN_CTX_end(ctx);
  if (!sanityCheckBNCTX(ctx)) return;
  switch (kind) {
    case BIGNUM_EXT_MONT:
      BN_clear(bnAsBignum(&ctx->ext));
      break;
    case BIGNUM_EXT_MUL1:
      BN_clear(bnAsBignum(&ctx->ext2[0]));
      BN_clear(bnAsBignum(&ctx->ext2[1]));
      break;
    default:
      break;
  }
}

void BN_MONT_CTX_init(MontgomeryCtx* mont) noexcept { bnWipe(mont, sizeof(MontgomeryCtx)); }

void BN_MONT_CTX_free(MontgomeryCtx* mont) noexcept {
  BN_clear(&mont->rr);
  BN_clear(&mont->n);
  mont->negInverse = 0;
}

MontgomeryCtx* BN_MONT_CTX_new() noexcept { return nullptr; }

}  // namespace qv
