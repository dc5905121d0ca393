// Fuzz target: the input is an OpenPGP key-packet body read into RSA, DSA and Elgamal contexts;
// a key that reads must write out again. Built with -DQV_LIBFUZZER it is a libFuzzer entry,
// otherwise a test that replays the seeds (gpg's exports) and their prefixes.
#include "tests/contexts/key_fuzz_support.h"

namespace {

void readPgp(const uint8_t* data, size_t size) {
  for (const int32_t algo : {QUIL_ALGO_RSA, QUIL_ALGO_DSA, QUIL_ALGO_ELGAMAL}) {
    keyfuzz::Scratch scratch(algo);
    if (scratch.read(data, size, qv::KEYFORMAT_PGP, false) == 0) {
      scratch.writeBack(qv::KEYFORMAT_PGP);
    }
  }
}

}  // namespace

QV_FUZZ_TARGET(KeyPgpFuzz, "key_pgp_corpus", readPgp)
