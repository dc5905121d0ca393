// The contexts module's start-up hook: hands the kernel the functions through which its
// key-material accessors reach context data.
#include "contexts/key_material_access.h"

namespace qv {

namespace {

constexpr KeyMaterialFunctions kContextKeyMaterial{contextKeyState, copyContextSecretKey,
                                                   writeContextPrivateKey,
                                                   readContextPrivateKey};

}  // namespace

const KeyMaterialFunctions* contextKeyMaterialFunctions() noexcept { return &kContextKeyMaterial; }

// Registered before the system device opens, withdrawn once every context is gone.
int32_t contextManagementFunction(int32_t action) noexcept {
  switch (action) {
    case MANAGEMENT_ACTION_PRE_INIT:
      setKeyMaterialFunctions(&kContextKeyMaterial);
      return QUIL_OK;
    case MANAGEMENT_ACTION_SHUTDOWN:
      setKeyMaterialFunctions(nullptr);
      return QUIL_OK;
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv
