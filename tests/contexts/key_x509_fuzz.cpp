// Fuzz target: the input is a SubjectPublicKeyInfo read into RSA, DSA, DH and Elgamal contexts;
// a key that reads must write out again. Built with -DQV_LIBFUZZER it is a libFuzzer entry,
// otherwise a test that replays the seeds (openssl's keys) and their prefixes.
#include "tests/contexts/key_fuzz_support.h"

namespace {

void readSpki(const uint8_t* data, size_t size) {
  for (const int32_t algo : {QUIL_ALGO_RSA, QUIL_ALGO_DSA, QUIL_ALGO_DH, QUIL_ALGO_ELGAMAL}) {
    keyfuzz::Scratch scratch(algo);
    if (scratch.read(data, size, qv::KEYFORMAT_X509, false) == 0) {
      scratch.writeBack(qv::KEYFORMAT_X509);
    }
  }
}

}  // namespace

QV_FUZZ_TARGET(KeyX509Fuzz, "key_x509_corpus", readSpki)
