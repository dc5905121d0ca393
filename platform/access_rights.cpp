// Owner-only access for created files and folders: where Windows builds a security descriptor
// with one entry for the token user, a mode word says the same.
#include <sys/stat.h>

#include "platform/platform.h"

namespace qv::platform {

struct AclInfo {
  SecurityAttributes attributes;
  int32_t accessMask;
};

AclInfo* initACLInfo(int32_t accessMask) noexcept {
  if (accessMask <= 0) {
    return nullptr;
  }
  auto* aclInfo = static_cast<AclInfo*>(heapAlloc(sizeof(AclInfo)));
  if (aclInfo == nullptr) {
    return nullptr;
  }
  aclInfo->attributes.fileMode = S_IRUSR | S_IWUSR;
  aclInfo->attributes.folderMode = S_IRWXU;
  aclInfo->accessMask = accessMask;
  return aclInfo;
}

const SecurityAttributes* getACLInfo(const AclInfo* aclInfo) noexcept {
  return (aclInfo != nullptr) ? &aclInfo->attributes : nullptr;
}

void freeACLInfo(AclInfo* aclInfo) noexcept { heapFreeWiped(aclInfo); }

}  // namespace qv::platform
