// Fuzz target: the input is decrypted OpenPGP secret-key MPIs, read into an RSA context that
// holds n and a DSA context that holds p. Built with -DQV_LIBFUZZER it is a libFuzzer entry,
// otherwise a test that replays the seeds (the MPIs of openssl's keys) and their prefixes.
#include "tests/contexts/key_fuzz_support.h"

namespace {

void readSecret(const uint8_t* data, size_t size) {
  for (const int32_t algo : {QUIL_ALGO_RSA, QUIL_ALGO_DSA, QUIL_ALGO_ELGAMAL}) {
    keyfuzz::Scratch scratch(algo);
    const bool isRSA = algo == QUIL_ALGO_RSA;
    keyfuzz::setReferenceNumber(
        &scratch.pkc()->components[isRSA ? int32_t{qv::RSA_N} : int32_t{qv::DLP_P}],
        isRSA ? keyfuzz::kModulus : keyfuzz::kPrime);
    if (scratch.read(data, size, qv::KEYFORMAT_PGP, true) == 0) {
      // A value read is below its bound.
      const qv::Bignum* value = &scratch.pkc()->components[isRSA ? int32_t{qv::RSA_D} : int32_t{qv::DLP_X}];
      const qv::Bignum* bound = &scratch.pkc()->components[isRSA ? int32_t{qv::RSA_N} : int32_t{qv::DLP_P}];
      if (qv::BN_ucmp(value, bound) >= 0) __builtin_trap();
    }
  }
}

}  // namespace

QV_FUZZ_TARGET(KeyPgpSecretFuzz, "key_pgpsecret_corpus", readSecret)
