#include "core/user/user_config.h"

#include "core/user/user_object.h"

namespace qv {

int32_t commitUserConfig(UserRecord* user) noexcept {
  if (user == nullptr || user->options == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t trusted = trustedCertsPresent(getTrustInfo(*user));
  if (statusError(trusted)) return trusted;
  const bool optionsChanged =
      checkConfigChanged(user->options, user->optionCount) == TRUE_WORD;
  if (!optionsChanged && trusted != TRUE_WORD) return QUIL_OK;
  return QUIL_ERROR_NOTAVAIL;
}

}  // namespace qv
