// Fuzz target: the input is an SSH public-key blob read into RSA, DSA and DH contexts; a key that
// reads must write out again. Built with -DQV_LIBFUZZER it is a libFuzzer entry, otherwise a test
// that replays the seeds (ssh-keygen's keys) and their prefixes.
#include "tests/contexts/key_fuzz_support.h"

namespace {

void readSsh(const uint8_t* data, size_t size) {
  for (const int32_t algo : {QUIL_ALGO_RSA, QUIL_ALGO_DSA, QUIL_ALGO_DH}) {
    keyfuzz::Scratch scratch(algo);
    if (scratch.read(data, size, qv::KEYFORMAT_SSH, false) == 0) {
      scratch.writeBack(qv::KEYFORMAT_SSH);
    }
  }
}

}  // namespace

QV_FUZZ_TARGET(KeySshFuzz, "key_ssh_corpus", readSsh)
