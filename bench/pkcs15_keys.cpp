// A private key through a key file: quilAddPrivateKey, close, reopen and quilGetPrivateKey of an
// RSA-2048 key (50000 password iterations) beside libcrypto's PKCS8_encrypt and PKCS8_decrypt
// of the same key (PBES2, PBKDF2-HMAC-SHA1 at 50000, AES-128-CBC). Both are bound by PBKDF2;
// target within 1.3x. The token-certificate figure is bench_pkcs11_cert's. Reports only.
// Run from the repository root: ./build/bench_pkcs15_keys
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/op_rate.h"
#include "tests/contexts/rsa_key_text.h"

namespace {

// An array and not a pointer, so sizeof minus one gives the password length, 18.
constexpr char kPassword[] = "benchmark password";
// Goes to the library as an option and to libcrypto as a parameter. Both sides must use the same
// count, because PBKDF2 dominates the time.
constexpr int kIterations = 50000;

void require(bool ok, const char* what) {
  if (ok) return;
  std::printf("%s failed\n", what);
  std::exit(1);
}

// Both rates are below one a second: time a few rounds each instead of half a second's worth.
template <typename Body>
double rate(Body body, int rounds) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Six rounds in 3 seconds give 2.0/s. One failed round makes the whole rate 0, which main takes
  // as a sign to leave out the ratio.
  for (int i = 0; i < rounds; i++) {
    if (!body()) return 0;
  }
  return rounds / std::chrono::duration<double>(Clock::now() - start).count();
}

// Stores the key in a new file, closes it, then opens it again and fetches the key, so the fetch
// has to go through what was written. The old file is removed first so that each round starts
// without an earlier copy of the key.
bool libraryRound(int key, const std::string& file) {
  std::filesystem::remove(file);
  int keyset = -1;
  if (quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_FILE, file.c_str(), QUIL_KEYOPT_CREATE) != 0) {
    return false;
  }
  bool ok = quilAddPrivateKey(keyset, key, kPassword) == 0;
  // Closes the keyset even if adding the key failed, and keeps both results.
  ok = quilKeysetClose(keyset) == 0 && ok;
  if (!ok ||
      quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_FILE, file.c_str(), QUIL_KEYOPT_READONLY) != 0) {
    return false;
  }
  int fetched = -1;
  // The name is the label main puts on the key context, and the password is the one used to store
  // it; the two have to agree for the fetch to work.
  ok = quilGetPrivateKey(keyset, &fetched, QUIL_KEYID_NAME, "bench key", kPassword) == 0;
  if (ok) ok = quilDestroyContext(fetched) == 0;
  return quilKeysetClose(keyset) == 0 && ok;
}

// The matching libcrypto round, in memory: wrap the key as PKCS #8, encrypt, decrypt and turn it
// back into a key. It derives a key from the password twice, once each way, and touches no file.
bool libcryptoRound(EVP_PKEY* pkey) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pkey);
  if (info == nullptr) return false;
  unsigned char salt[16];
  for (unsigned char& b : salt) b = static_cast<unsigned char>(std::rand());
  // What PKCS8_encrypt does, with the PRF pinned to HMAC-SHA1 as the key file uses.
  X509_ALGOR* pbe = PKCS5_pbe2_set_iv(EVP_aes_128_cbc(), kIterations, salt, sizeof(salt), nullptr,
                                      NID_hmacWithSHA1);
  // On success the sealed object takes ownership of pbe. On failure it remains ours, so it is
  // freed in the error branch; info is freed either way.
  X509_SIG* sealed = pbe != nullptr ? PKCS8_set0_pbe(kPassword, sizeof(kPassword) - 1, info, pbe)
                                    : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (sealed == nullptr) {
    X509_ALGOR_free(pbe);
    return false;
  }
  PKCS8_PRIV_KEY_INFO* opened = PKCS8_decrypt(sealed, kPassword, sizeof(kPassword) - 1);
  X509_SIG_free(sealed);
  if (opened == nullptr) return false;
  EVP_PKEY* back = EVP_PKCS82PKEY(opened);
  PKCS8_PRIV_KEY_INFO_free(opened);
  const bool ok = back != nullptr;
  EVP_PKEY_free(back);
  return ok;
}

}  // namespace

int main() {
  char folder[] = "/tmp/qv_bench_p15keys_XXXXXX";
  require(mkdtemp(folder) != nullptr, "mkdtemp");
  const std::string pem = std::string(folder) + "/key.pem";
  // Starts as a failure value, so the check below passes only if the command was run and reported
  // 0.
  int rc = -1;
  (void)rsatest::run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + pem,
                     &rc);
  require(rc == 0, "openssl genpkey");
  FILE* in = std::fopen(pem.c_str(), "r");
  require(in != nullptr, "opening the key");
  EVP_PKEY* pkey = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  require(pkey != nullptr, "PEM_read_PrivateKey");

  require(quilInit() == 0, "quilInit");
  // Set before any key is stored, so the files are written with the same count that libcryptoRound
  // uses.
  require(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_KEYING_ITERATIONS, kIterations) == 0,
          "setting the iterations");
  int key = -1;
  require(quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA) == 0, "quilCreateContext");
  require(quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, "bench key", 9) == 0, "the label");
  // Built from the same PEM file that gave pkey, so both sides work on one key.
  const RsaKeyComponents record = rsatest::makeRecord(rsatest::readKeyFile(pem), false);
  require(quilSetAttributeString(key, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)) == 0,
          "loading the key");
  const std::string file = std::string(folder) + "/keys.p15";
  const double ours = rate([&] { return libraryRound(key, file); }, 6);
  const double theirs = rate([&] { return libcryptoRound(pkey); }, 6);
  std::printf("store, close, reopen, fetch (RSA-2048, PBKDF2 x %d)\n", kIterations);
  std::printf("  quilvane   %8.2f/s\n  libcrypto  %8.2f/s (PKCS8_encrypt + PKCS8_decrypt)\n", ours,
              theirs);
  // Above 1 means libcrypto is faster. The test avoids dividing by the 0 that a failed run
  // returns.
  if (ours > 0) std::printf("  ratio      %8.2fx (libcrypto / quilvane; target <= 1.3)\n", theirs / ours);
  (void)quilDestroyContext(key);
  (void)quilEnd();
  EVP_PKEY_free(pkey);
  std::filesystem::remove_all(folder);
  return 0;
}
