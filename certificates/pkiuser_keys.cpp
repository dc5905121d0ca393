// The keys that wrap PKI-user password blocks. They are settings of the module: a build may set
// other defaults, and an installation may configure a key at run time. Records written under the
// defaults stay readable by anyone with the library, so the defaults protect nothing on their own.
#include <cstring>
#include <mutex>

#include "certificates/io_internal.h"

#ifndef QV_PKIUSER_AES_WRAP_KEY
#define QV_PKIUSER_AES_WRAP_KEY "harbour harbour "
#endif
#ifndef QV_PKIUSER_3DES_WRAP_KEY
#define QV_PKIUSER_3DES_WRAP_KEY "harbour harbour harbour "
#endif

namespace qv {

namespace {

constexpr char defaultAesKey[] = QV_PKIUSER_AES_WRAP_KEY;
constexpr char default3desKey[] = QV_PKIUSER_3DES_WRAP_KEY;
static_assert(sizeof(defaultAesKey) - 1 == PKIUSER_AES_KEY_SIZE);
static_assert(sizeof(default3desKey) - 1 == PKIUSER_3DES_KEY_SIZE);

struct WrapKeySetting {
  uint8_t key[PKIUSER_3DES_KEY_SIZE];
  bool isSet;
};

std::mutex settingLock;
WrapKeySetting aesSetting{};
WrapKeySetting tripleDesSetting{};

[[nodiscard]] int32_t keySizeOf(int32_t algorithm) noexcept {
  if (algorithm == QUIL_ALGO_AES) return PKIUSER_AES_KEY_SIZE;
  if (algorithm == QUIL_ALGO_3DES) return PKIUSER_3DES_KEY_SIZE;
  return 0;
}

}  // namespace

int32_t getPkiUserWrapKey(int32_t algorithm, bool useDefault, uint8_t* keyOut,
                          int32_t keyLength) noexcept {
  const int32_t keySize = keySizeOf(algorithm);
  if (keyOut == nullptr || keySize == 0 || keyLength != keySize) return QUIL_ERROR_INTERNAL;
  const char* defaultKey = algorithm == QUIL_ALGO_AES ? defaultAesKey : default3desKey;
  std::lock_guard<std::mutex> guard(settingLock);
  const WrapKeySetting& setting = algorithm == QUIL_ALGO_AES ? aesSetting : tripleDesSetting;
  if (useDefault || !setting.isSet) {
    std::memcpy(keyOut, defaultKey, static_cast<size_t>(keySize));
  } else {
    std::memcpy(keyOut, setting.key, static_cast<size_t>(keySize));
  }
  return QUIL_OK;
}

int32_t setPkiUserWrapKey(int32_t algorithm, const uint8_t* key, int32_t keyLength) noexcept {
  const int32_t keySize = keySizeOf(algorithm);
  if (keySize == 0 || (key != nullptr && keyLength != keySize)) return QUIL_ERROR_INTERNAL;
  std::lock_guard<std::mutex> guard(settingLock);
  WrapKeySetting& setting = algorithm == QUIL_ALGO_AES ? aesSetting : tripleDesSetting;
  std::memset(setting.key, 0, sizeof(setting.key));
  setting.isSet = key != nullptr;
  if (key != nullptr) std::memcpy(setting.key, key, static_cast<size_t>(keySize));
  return QUIL_OK;
}

}  // namespace qv
