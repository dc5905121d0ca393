// Fuzz target: the input is a private key in the library's own format, read into an RSA context
// that holds n and e, one that holds nothing, and a DSA context that holds p, each then read
// again in check mode. Built with -DQV_LIBFUZZER it is a libFuzzer entry, otherwise a test that
// replays the seeds (our encodings of openssl's keys) and their prefixes.
#include "tests/contexts/key_fuzz_support.h"

namespace {

void readPrivate(const uint8_t* data, size_t size) {
  const struct {
    int32_t algo;
    const char* hex;  // the public value that bounds the private ones, or none
  } cases[] = {{QUIL_ALGO_RSA, keyfuzz::kModulus}, {QUIL_ALGO_RSA, nullptr}, {QUIL_ALGO_DSA, keyfuzz::kPrime}};
  for (const auto& c : cases) {
    keyfuzz::Scratch scratch(c.algo);
    if (c.hex != nullptr) {
      keyfuzz::setReferenceNumber(&scratch.pkc()->components[c.algo == QUIL_ALGO_RSA ? int32_t{qv::RSA_N} : int32_t{qv::DLP_P}], c.hex);
      if (c.algo == QUIL_ALGO_RSA && qv::BN_set_word(&scratch.pkc()->components[qv::RSA_E], 65537) == 0) {
        __builtin_trap();
      }
    }
    if (scratch.read(data, size, qv::KEYFORMAT_PRIVATE, true, true) == 0 && c.hex == nullptr) {
      __builtin_trap();  // check mode against nothing can't pass
    }
    if (scratch.read(data, size, qv::KEYFORMAT_PRIVATE, true) == 0 &&
        scratch.read(data, size, qv::KEYFORMAT_PRIVATE, true, true) != 0) {
      __builtin_trap();  // what was just read compares equal
    }
  }
}

}  // namespace

QV_FUZZ_TARGET(KeyPrivateFuzz, "key_private_corpus", readPrivate)
