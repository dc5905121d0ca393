// SSH channels as composite items of the session's attribute list: finding, selecting, adding and
// deleting them, and the cursor handler that walks a channel's sub-attributes.
#include <cstring>

#include "core/services/services.h"
#include "sessions/ssh_chan.h"

namespace qv {
namespace {

// Upper bound for the internal channel IDs, which are separate from the channel numbers. The ID
// counter only goes up, so an ID is not used again within a session.
constexpr int32_t MAX_CHANNEL_ID = 16383;
constexpr int32_t MIN_CHANNEL_PACKET = 1024;
constexpr int32_t MAX_CHANNEL_PACKET = 0x100000;
// Bounds the list walks, so a damaged list that loops back on itself still ends.
constexpr int32_t MAX_CHANNEL_ITEMS = 100000;
// A flag on the list item, not on the channel. When it is set, the next channelAccessFunction call
// starts again at the channel itself and clears it.
constexpr int32_t ATTR_FLAG_CURSOR_RESTART = 0x08;

// Checks the stored size before the cast, so an item of another shape gives nullptr instead of a
// misread structure.
[[nodiscard]] SSHChannelInfo* channelOf(const SessionAttributeItem* item) noexcept {
  if (item == nullptr || item->value == nullptr ||
      item->valueLength != static_cast<int32_t>(sizeof(SSHChannelInfo))) {
    return nullptr;
  }
  return static_cast<SSHChannelInfo*>(item->value);
}

// Calls visit on each channel in list order until it returns true; the channel it stopped at.
template <typename Visit>
SSHChannelInfo* forEachChannel(SessionInfo* sessionInfo, Visit visit) noexcept {
  const SessionAttributeItem* item = findSessionInfo(sessionInfo, QUIL_ATTR_SESS_SSH_CHANNEL);
  for (int32_t i = 0; item != nullptr && i < MAX_CHANNEL_ITEMS; i++) {
    SSHChannelInfo* channel = channelOf(item);
    // An item that is not a valid channel ends the walk, and the caller sees the same nullptr as
    // for no match.
    if (channel == nullptr) return nullptr;
    if (visit(channel)) return channel;
    // The search goes on from the following item, so the channel just visited is not returned
    // again.
    item = item->next.get();
    if (item == nullptr) break;
    item = findSessionInfoNext(item, QUIL_ATTR_SESS_SSH_CHANNEL);
  }
  return nullptr;
}

// Goes from a channel back to the list item that holds it, which deleteSessionInfo needs. It
// compares addresses, so the pointer must come from the list; a copy of the channel would not be
// found.
[[nodiscard]] SessionAttributeItem* findChannelItem(SessionInfo* sessionInfo,
                                                    const SSHChannelInfo* channel) noexcept {
  const SessionAttributeItem* item = findSessionInfo(sessionInfo, QUIL_ATTR_SESS_SSH_CHANNEL);
  for (int32_t i = 0; item != nullptr && i < MAX_CHANNEL_ITEMS; i++) {
    if (item->value == channel) return const_cast<SessionAttributeItem*>(item);
    item = item->next.get();
    if (item == nullptr) break;
    item = findSessionInfoNext(item, QUIL_ATTR_SESS_SSH_CHANNEL);
  }
  return nullptr;
}

// The visitor returns false each time so that the walk covers the whole list. With activeOnly a
// channel counts unless it is closing, so one that is added but not yet open counts too.
[[nodiscard]] int32_t countChannels(SessionInfo* sessionInfo, bool activeOnly) noexcept {
  int32_t count = 0;
  (void)forEachChannel(sessionInfo, [&](SSHChannelInfo* channel) noexcept {
    if (!activeOnly || (channel->channelFlags & CHANNEL_FLAG_CLOSING) == 0) count++;
    return false;
  });
  return count;
}

// The sub-attributes in cursor order, 0 for those the channel leaves empty.
[[nodiscard]] int32_t nextSubAttribute(const SSHChannelInfo* channel, int32_t attribute) noexcept {
  // Each case falls through past empty arguments. A "session" channel added without arguments goes
  // from the type straight to the active attribute; with only arg1 set the order is channel, type,
  // arg1, active.
  switch (attribute) {
    case QUIL_ATTR_SESS_SSH_CHANNEL: return QUIL_ATTR_SESS_SSH_CHANNEL_TYPE;
    case QUIL_ATTR_SESS_SSH_CHANNEL_TYPE:
      if (channel->channelArg1Length > 0) return QUIL_ATTR_SESS_SSH_CHANNEL_ARG1;
      [[fallthrough]];
    case QUIL_ATTR_SESS_SSH_CHANNEL_ARG1:
      if (channel->channelArg2Length > 0) return QUIL_ATTR_SESS_SSH_CHANNEL_ARG2;
      [[fallthrough]];
    case QUIL_ATTR_SESS_SSH_CHANNEL_ARG2: return QUIL_ATTR_SESS_SSH_CHANNEL_ACTIVE;
    default: return 0;
  }
}

// Walks the forward order from the start and remembers the last step, so both directions skip the
// same empty arguments. Without arguments, going back from active gives type. The first attribute,
// or one not on the path, gives 0.
[[nodiscard]] int32_t previousSubAttribute(const SSHChannelInfo* channel,
                                           int32_t attribute) noexcept {
  int32_t previous = 0;
  int32_t at = QUIL_ATTR_SESS_SSH_CHANNEL;
  for (int32_t i = 0; at != 0 && i < 8; i++) {
    if (at == attribute) return previous;
    previous = at;
    at = nextSubAttribute(channel, at);
  }
  return 0;
}

}  // namespace

SSHChannelInfo* findChannelAttr(SessionInfo* sessionInfo, int32_t channelNo) noexcept {
  // The default skips closing channels, but a search by number below still finds them, so that a
  // closing channel can be looked up until it is removed.
  if (channelNo == QUIL_USE_DEFAULT) {
    return forEachChannel(sessionInfo, [](SSHChannelInfo* channel) noexcept {
      return (channel->channelFlags & CHANNEL_FLAG_CLOSING) == 0;
    });
  }
  if (channelNo < 0) return nullptr;
  return forEachChannel(sessionInfo, [channelNo](SSHChannelInfo* channel) noexcept {
    return channel->readChannelNo == channelNo || channel->writeChannelNo == channelNo;
  });
}

SSHChannelInfo* findChannelByID(SessionInfo* sessionInfo, int32_t channelID) noexcept {
  // 0 in currReadChannel or currWriteChannel means no channel is selected. It fails this range
  // test, and getChannelNo turns the nullptr into -1.
  if (channelID < 1 || channelID > MAX_CHANNEL_ID) return nullptr;
  return forEachChannel(sessionInfo, [channelID](SSHChannelInfo* channel) noexcept {
    return channel->channelID == channelID;
  });
}

int32_t getChannelNo(SessionInfo* sessionInfo, int32_t direction) noexcept {
  const SSHSessionInfo* info = sshInfo(sessionInfo);
  if (direction == CHANNEL_READ) {
    const SSHChannelInfo* channel = findChannelByID(sessionInfo, info->currReadChannel);
    return channel == nullptr ? -1 : channel->readChannelNo;
  }
  if (direction != CHANNEL_WRITE) return QUIL_ERROR_INTERNAL;
  const SSHChannelInfo* channel = findChannelByID(sessionInfo, info->currWriteChannel);
  return channel == nullptr ? -1 : channel->writeChannelNo;
}

int32_t getCurrentChannelNo(SessionInfo* sessionInfo) noexcept {
  // The current channel is the send channel; the receive channel may be a different one or none.
  return getChannelNo(sessionInfo, CHANNEL_WRITE);
}

// Makes a channel current by storing its ID, not a pointer, so a removed channel is simply not
// found later. The direction values are bits: 1 read, 2 write, 3 both.
int32_t selectChannel(SessionInfo* sessionInfo, int32_t channelNo, int32_t direction) noexcept {
  if (direction < CHANNEL_NONE || direction > CHANNEL_BOTH) return QUIL_ERROR_INTERNAL;
  SSHChannelInfo* channel = findChannelAttr(sessionInfo, channelNo);
  if (channel == nullptr) return QUIL_ERROR_NOTFOUND;
  // Only CHANNEL_NONE may select a channel that is not active yet, which addChannel needs because
  // it selects the channel before it is open.
  if (direction != CHANNEL_NONE && (channel->channelFlags & CHANNEL_FLAG_ACTIVE) == 0) {
    return QUIL_ERROR_NOTINITED;
  }
  SSHSessionInfo* info = sshInfo(sessionInfo);
  if (direction == CHANNEL_NONE || (direction & CHANNEL_READ) != 0) {
    info->currReadChannel = channel->channelID;
  }
  if (direction == CHANNEL_NONE || (direction & CHANNEL_WRITE) != 0) {
    info->currWriteChannel = channel->channelID;
    // No data packet may be larger than either side's limit.
    int32_t size = channel->channelMaxPacketSize;
    // A peer limit of 0 means none is known yet, so our own limit stands. With 16384 on our side
    // and 8192 from the peer, maxPacketSize becomes 8192. It follows the send channel only.
    if (channel->peerMaxPacketSize > 0 && channel->peerMaxPacketSize < size) {
      size = channel->peerMaxPacketSize;
    }
    sessionInfo->maxPacketSize = size;
  }
  return QUIL_OK;
}

int32_t addChannel(SessionInfo* sessionInfo, int32_t channelNo, int32_t maxPacketSize,
                   const char* type, int32_t typeLength, const void* arg1,
                   int32_t arg1Length) noexcept {
  // arg1 and its length must agree: both empty or both present.
  if (channelNo < 0 || maxPacketSize < MIN_CHANNEL_PACKET || maxPacketSize > MAX_CHANNEL_PACKET ||
      type == nullptr || typeLength < 1 || (arg1 == nullptr) != (arg1Length == 0) ||
      arg1Length < 0) {
    return QUIL_ERROR_INTERNAL;
  }
  if (findChannelAttr(sessionInfo, channelNo) != nullptr) {
    retExt(QUIL_ERROR_DUPLICATE, &sessionInfo->errorInfo, "Attempt to add duplicate channel %lX",
           static_cast<unsigned long>(channelNo));
  }
  // Closing channels count as well, so with SSH_MAX_CHANNELS at 1 a closing channel must be
  // removed before another can be added.
  if (countChannels(sessionInfo, false) >= SSH_MAX_CHANNELS) {
    retExt(QUIL_ERROR_OVERFLOW, &sessionInfo->errorInfo, "Maximum number (%d) of SSH channels reached",
           SSH_MAX_CHANNELS);
  }
  SSHSessionInfo* info = sshInfo(sessionInfo);
  SSHChannelInfo channel;
  memset(&channel, 0, sizeof(channel));
  // IDs start at 1 because 0 is kept for no channel. Going past MAX_CHANNEL_ID fails instead of
  // wrapping onto an ID that may be in use.
  if (info->nextChannelID < 1) info->nextChannelID = 1;
  if (info->nextChannelID > MAX_CHANNEL_ID) return QUIL_ERROR_OVERFLOW;
  channel.channelID = info->nextChannelID++;
  channel.readChannelNo = channel.writeChannelNo = channelNo;
  channel.channelMaxPacketSize = maxPacketSize;
  // Longer text is cut to CHANNEL_TEXT_SIZE without an error: a type of 80 bytes keeps its first
  // 64. A full field has no terminator, so readers must use the stored length.
  channel.channelTypeLength = typeLength < CHANNEL_TEXT_SIZE ? typeLength : CHANNEL_TEXT_SIZE;
  memcpy(channel.channelType, type, static_cast<size_t>(channel.channelTypeLength));
  if (arg1 != nullptr) {
    channel.channelArg1Length = arg1Length < CHANNEL_TEXT_SIZE ? arg1Length : CHANNEL_TEXT_SIZE;
    memcpy(channel.channelArg1, arg1, static_cast<size_t>(channel.channelArg1Length));
  }
  channel.currentAttribute = QUIL_ATTR_SESS_SSH_CHANNEL;
  const int32_t status =
      addSessionInfoComposite(sessionInfo, QUIL_ATTR_SESS_SSH_CHANNEL, &channelAccessFunction,
                              &channel, static_cast<int32_t>(sizeof(channel)), ATTR_FLAG_MULTIVALUED);
  if (statusError(status)) return status;
  // The new channel has no active flag yet, so any direction other than CHANNEL_NONE would fail
  // here.
  return selectChannel(sessionInfo, channelNo, CHANNEL_NONE);
}

// Tries up to 50 successive numbers and adds a channel under the first free one. Numbers already
// taken, for example by a channel added directly, are skipped.
int32_t createChannel(SessionInfo* sessionInfo) noexcept {
  SSHSessionInfo* info = sshInfo(sessionInfo);
  for (int32_t i = 0; i < 50; i++) {
    const int32_t channelNo = info->nextChannelNo++;
    if (channelNo < 0) return QUIL_ERROR_OVERFLOW;
    if (findChannelAttr(sessionInfo, channelNo) != nullptr) continue;
    // addChannel accepts packet sizes from 1024 to 0x100000, so sendBufSize must be at least 1536
    // for this to work.
    return addChannel(sessionInfo, channelNo, sessionInfo->sendBufSize - 512, "session", 7,
                      nullptr, 0);
  }
  return QUIL_ERROR_OVERFLOW;
}

int32_t deleteChannel(SessionInfo* sessionInfo, int32_t channelNo, int32_t kind,
                      bool force) noexcept {
  if (kind < 1 || kind > 3) return QUIL_ERROR_INTERNAL;
  SSHSessionInfo* info = sshInfo(sessionInfo);
  SSHChannelInfo* channel = findChannelAttr(sessionInfo, channelNo);
  // Asks whether any channel other than this one is still not closing. With one open channel that
  // is being deleted, the count is 1 - 1 = 0, so the result is false; a missing or already closing
  // channel takes nothing off.
  const bool othersActive = [&] {
    const int32_t active = countChannels(sessionInfo, true);
    const bool thisActive = channel != nullptr && (channel->channelFlags & CHANNEL_FLAG_CLOSING) == 0;
    return active - (thisActive ? 1 : 0) > 0;
  }();
  if (channel == nullptr) return othersActive ? QUIL_ERROR_NOTFOUND : QUIL_STATUS_SPECIAL;
  // The last open channel is not closed without force, since that leaves the session with none.
  if (!force && !othersActive) return QUIL_ERROR_PERMISSION;
  // Saved now because the channel's memory belongs to the list item, which the removal branch
  // deletes before the ID is compared.
  const int32_t channelID = channel->channelID;
  if (kind == CHANNEL_DELETE_MARK) {
    if ((channel->channelFlags & CHANNEL_FLAG_CLOSING) != 0) return QUIL_ERROR_INTERNAL;
    channel->channelFlags |= CHANNEL_FLAG_CLOSING;
    // A marked channel stays in the list and stays selected for reading, so what the peer still
    // sends can be matched to it. Only sending stops.
    if (info->currWriteChannel == channelID) info->currWriteChannel = 0;
  } else {
    SessionAttributeItem* item = findChannelItem(sessionInfo, channel);
    if (item == nullptr) return QUIL_ERROR_INTERNAL;
    const int32_t status = deleteSessionInfo(sessionInfo, item);
    if (statusError(status)) return status;
    // Selections are cleared only after the deletion worked, so a failure leaves the session as it
    // was.
    if (info->currReadChannel == channelID) info->currReadChannel = 0;
    if (info->currWriteChannel == channelID) info->currWriteChannel = 0;
  }
  return othersActive ? QUIL_OK : QUIL_STATUS_SPECIAL;
}

int32_t openChannelDirectSSH(SessionInfo* sessionInfo, int32_t channelNo) noexcept {
  const int32_t status =
      addChannel(sessionInfo, channelNo, sessionInfo->sendBufSize - 512, "session", 7, nullptr, 0);
  // Looked up again because the flags and windows must be set on the channel in the list.
  SSHChannelInfo* channel = findChannelAttr(sessionInfo, channelNo);
  if (statusError(status) || channel == nullptr) return QUIL_ERROR_INTERNAL;
  // The flag must be set before selectChannel is called with CHANNEL_BOTH, which refuses inactive
  // channels.
  channel->channelFlags = CHANNEL_FLAG_ACTIVE;
  channel->windowSize = channel->windowCount = getWindowSize(sessionInfo);
  // The largest unsigned 32-bit value; the field is 64 bits wide because it would not fit in
  // int32_t.
  channel->peerWindow = 0xFFFFFFFFLL;
  channel->peerMaxPacketSize = channel->channelMaxPacketSize;
  return selectChannel(sessionInfo, channelNo, CHANNEL_BOTH);
}

int32_t getChannelStatusByChannelNo(SessionInfo* sessionInfo, int32_t channelNo) noexcept {
  const SSHChannelInfo* channel = findChannelAttr(sessionInfo, channelNo);
  if (channel == nullptr) return 0;
  // 3 means only that the channel is not closing; one that is added but not active yet also gives
  // 3.
  return (channel->channelFlags & CHANNEL_FLAG_CLOSING) != 0 ? 1 : 3;
}

// The list calls this to read or move the cursor inside a channel. The position is kept in the
// channel itself, so it lasts between calls. A move sets value to TRUE_WORD if it happened and
// leaves it 0 otherwise.
int32_t channelAccessFunction(SessionAttributeItem* item, int32_t moveCode, int32_t* value,
                              int32_t* instance) noexcept {
  if (instance != nullptr) *instance = 0;
  SSHChannelInfo* channel = channelOf(item);
  if (channel == nullptr || value == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t flags = item->flags.isValid() ? item->flags.value : 0;
  // The restart is handled before the move, so a flagged item first returns to the channel
  // attribute and then moves from there.
  if ((flags & ATTR_FLAG_CURSOR_RESTART) != 0) {
    channel->currentAttribute = QUIL_ATTR_SESS_SSH_CHANNEL;
    item->flags.set(flags & ~ATTR_FLAG_CURSOR_RESTART);
  }
  if (channel->currentAttribute == 0) channel->currentAttribute = QUIL_ATTR_SESS_SSH_CHANNEL;
  *value = 0;
  switch (moveCode) {
    case ATTR_MOVE_ID:
      *value = channel->currentAttribute;
      return QUIL_OK;
    case 1:
    case ATTR_MOVE_NEXT: {
      const int32_t next = nextSubAttribute(channel, channel->currentAttribute);
      // Reaching the end is not an error: the status is QUIL_OK, value stays 0 and the cursor
      // keeps its place. Moving back from the first attribute behaves the same way.
      if (next == 0) return QUIL_OK;
      channel->currentAttribute = next;
      *value = TRUE_WORD;
      return QUIL_OK;
    }
    case ATTR_MOVE_PREV: {
      const int32_t previous = previousSubAttribute(channel, channel->currentAttribute);
      if (previous == 0) return QUIL_OK;
      channel->currentAttribute = previous;
      *value = TRUE_WORD;
      return QUIL_OK;
    }
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv
