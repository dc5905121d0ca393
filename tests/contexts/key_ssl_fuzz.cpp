// Fuzz target: the input is TLS Diffie-Hellman parameters in both forms, read into DH contexts; a
// key that reads must write out again. Built with -DQV_LIBFUZZER it is a libFuzzer entry,
// otherwise a test that replays the seeds (openssl's X9.42 group) and their prefixes.
#include "tests/contexts/key_fuzz_support.h"

namespace {

void readSsl(const uint8_t* data, size_t size) {
  for (const int32_t format : {qv::KEYFORMAT_SSL, qv::KEYFORMAT_SSL_EXT}) {
    keyfuzz::Scratch scratch(QUIL_ALGO_DH);
    if (scratch.read(data, size, format, false) == 0) scratch.writeBack(format);
  }
}

}  // namespace

QV_FUZZ_TARGET(KeySslFuzz, "key_ssl_corpus", readSsl)
