// The resolver: getaddrinfo and getnameinfo with the system's own error texts.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/socket_api.h"

namespace qv::platform {

namespace {

// Resolves names to address lists, reads single entries and turns addresses back into numeric
// text. A list from addressResolve belongs to the caller, who walks it with addressNext and
// releases it from its head with addressFree; pointers taken from its entries end with it. This
// helper cuts the resolver's message to the caller's buffer and does nothing when there is no
// buffer: size 8 leaves 7 characters and the terminator.
void copyText(char* dest, int32_t destSize, const char* text) noexcept {
  if (dest == nullptr || destSize < 1) return;
  const size_t length = strnlen(text, static_cast<size_t>(destSize - 1));
  memcpy(dest, text, length);
  dest[length] = '\0';
}

// Moves the IPv6 entries of a passive wildcard list in front of the others (stable otherwise).
AddressList* ipv6First(AddressList* list) noexcept {
  // Each tail points at the link to fill next, so an empty chain needs no special case. Entries v4
  // A, v6 B, v4 C, v6 D come out as B, D, A, C; without any IPv6 entry the others are returned as
  // they were.
  AddressList* v6Head = nullptr;
  AddressList** v6Tail = &v6Head;
  AddressList* otherHead = nullptr;
  AddressList** otherTail = &otherHead;
  for (int32_t count = 0; list != nullptr && count < 1000; count++) {
    AddressList* next = list->ai_next;
    // Cut the old link, or the last entry of a chain could still point into the other one.
    list->ai_next = nullptr;
    if (list->ai_family == AF_INET6) {
      *v6Tail = list;
      v6Tail = &list->ai_next;
    } else {
      *otherTail = list;
      otherTail = &list->ai_next;
    }
    list = next;
  }
  *v6Tail = otherHead;
  return v6Head;
}

}  // namespace

int32_t addressResolve(AddressList** list, const char* name, const char* service, bool passive,
                       bool datagram, char* errorText, int32_t textSize) noexcept {
  *list = nullptr;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = datagram ? SOCK_DGRAM : SOCK_STREAM;
  // AI_PASSIVE matters only when name is null: it yields the wildcard address to bind to instead
  // of loopback.
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG | (passive ? AI_PASSIVE : 0);
  addrinfo* result = nullptr;
  const int status = getaddrinfo(name, service, &hints, &result);
  if (status != 0) {
    // EAI_SYSTEM only says that the reason is in errno, so the text has to come from there.
    copyText(errorText, textSize, status == EAI_SYSTEM ? strerror(errno) : gai_strerror(status));
    return status;
  }
  *list = (passive && name == nullptr) ? ipv6First(result) : result;
  return 0;
}

void addressFree(AddressList* list) noexcept {
  if (list != nullptr) freeaddrinfo(list);
}

const AddressList* addressNext(const AddressList* entry) noexcept { return entry->ai_next; }

int32_t addressFamily(const AddressList* entry) noexcept {
  if (entry->ai_family == AF_INET) return 4;
  if (entry->ai_family == AF_INET6) return 6;
  return 0;
}

bool addressIsDatagram(const AddressList* entry) noexcept { return entry->ai_socktype == SOCK_DGRAM; }

// The result points into the entry itself; nothing is copied, so it must not be used after
// addressFree.
const void* addressBytes(const AddressList* entry, int32_t* length) noexcept {
  *length = static_cast<int32_t>(entry->ai_addrlen);
  return entry->ai_addr;
}

int32_t addressToText(const void* address, int32_t addressLength, char* host, int32_t hostSize,
                      char* service, int32_t serviceSize) noexcept {
  // Emptied first so that both texts are terminated even when the lookup fails. Both buffers must
  // exist and hold at least one byte.
  host[0] = '\0';
  service[0] = '\0';
  return getnameinfo(static_cast<const sockaddr*>(address), static_cast<socklen_t>(addressLength),
                     host, static_cast<socklen_t>(hostSize), service,
                     static_cast<socklen_t>(serviceSize), NI_NUMERICHOST | NI_NUMERICSERV);
}

}  // namespace qv::platform
