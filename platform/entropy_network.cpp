// Host identity and network interfaces.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>

#include "core/common.h"
#include "platform/entropy_sources.h"

namespace qv::platform {

namespace {

// A sockaddr doesn't carry its own length here, so the family decides how many bytes may be read.
// 0 means there is nothing to pass on.
[[nodiscard]] int32_t addressLength(const sockaddr* address) noexcept {
  if (address == nullptr) return 0;
  switch (address->sa_family) {
    case AF_INET:
      return static_cast<int32_t>(sizeof(sockaddr_in));
    case AF_INET6:
      return static_cast<int32_t>(sizeof(sockaddr_in6));
    case AF_PACKET:
      return 20;  // sockaddr_ll: interface index, hardware type and the link-layer address
    default:
      return 0;
  }
}

}  // namespace

void entropyHostValues(EntropyConsumer consume, void* context) noexcept {
  // Zeroed first because the whole structure is consumed, including the bytes after each string's
  // end.
  utsname names{};
  if (uname(&names) == 0) consume(context, &names, static_cast<int32_t>(sizeof(names)));
  char host[256] = {};
  // The last byte is withheld and stays zero, so strlen stops inside the array even if the name
  // was cut without a terminator.
  if (gethostname(host, sizeof(host) - 1) == 0) {
    consume(context, host, static_cast<int32_t>(std::strlen(host)));
  }
}

int32_t entropyInterfaces(EntropyConsumer consume, void* context) noexcept {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  int32_t records = 0;
  const ifaddrs* entry = list;
  // An interface with several addresses appears once for each, so its name and flags are consumed
  // again every time.
  for (int32_t i = 0; entry != nullptr && i < FAILSAFE_ITERATIONS_MED;
       i++, entry = entry->ifa_next) {
    if (entry->ifa_name != nullptr) {
      consume(context, entry->ifa_name,
              static_cast<int32_t>(strnlen(entry->ifa_name, IF_NAMESIZE)));
    }
    consume(context, &entry->ifa_flags, static_cast<int32_t>(sizeof(entry->ifa_flags)));
    // An entry without an address, or of another family, still counts as a record through its
    // flags.
    const int32_t length = addressLength(entry->ifa_addr);
    if (length > 0) consume(context, entry->ifa_addr, length);
    records++;
  }
  // The consumed pointers lead into this list, so it is freed only after the last call.
  freeifaddrs(list);
  return records;
}

}  // namespace qv::platform
