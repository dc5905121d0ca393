// The channel list of a session: the one channel allowed, deletion with and without force, the
// empty-channel answers, and the cursor over a channel's sub-attributes.
#include "tests/sessions/ssh_chan_support.h"

namespace sesstest {
namespace {

using namespace qv;

class SshChan : public SshChanPeer {};

TEST_F(SshChan, OneChannelAndItsDeletion) {
  open(QUIL_SESSION_SSH);
  // A second channel is refused while the first exists, even once it is closing.
  EXPECT_EQ(addChannel(record_, 1, 4096, "session", 7, nullptr, 0), QUIL_ERROR_OVERFLOW);
  EXPECT_EQ(errorText(session_), "Maximum number (1) of SSH channels reached");
  EXPECT_EQ(addChannel(record_, 0, 4096, "session", 7, nullptr, 0), QUIL_ERROR_DUPLICATE);
  EXPECT_EQ(errorText(session_), "Attempt to add duplicate channel 0");
  EXPECT_EQ(deleteChannel(record_, 0, CHANNEL_DELETE_MARK, false), QUIL_ERROR_PERMISSION);
  EXPECT_EQ(deleteChannel(record_, 0, CHANNEL_DELETE_MARK, true), QUIL_STATUS_SPECIAL);
  EXPECT_EQ(getChannelStatusByChannelNo(record_, 0), 1);
  EXPECT_EQ(getChannelNo(record_, CHANNEL_WRITE), -1);
  EXPECT_EQ(getChannelNo(record_, CHANNEL_READ), 0);
  EXPECT_EQ(addChannel(record_, 1, 4096, "session", 7, nullptr, 0), QUIL_ERROR_OVERFLOW);
  EXPECT_EQ(deleteChannel(record_, 0, CHANNEL_DELETE_MARK, true), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(deleteChannel(record_, 0, CHANNEL_DELETE_REMOVE, true), QUIL_STATUS_SPECIAL);
  EXPECT_EQ(getChannelStatusByChannelNo(record_, 0), 0);
  EXPECT_EQ(getChannelNo(record_, CHANNEL_READ), -1);
  EXPECT_EQ(getCurrentChannelNo(record_), -1);
  EXPECT_EQ(deleteChannel(record_, 3, CHANNEL_DELETE_REMOVE, true), QUIL_STATUS_SPECIAL);
  EXPECT_EQ(selectChannel(record_, 0, CHANNEL_READ), QUIL_ERROR_NOTFOUND);
  // With no channel left there is nothing to send on.
  int copied = 0;
  EXPECT_EQ(quilPushData(session_, "x", 1, &copied), 0);
  EXPECT_EQ(quilFlushData(session_), QUIL_ERROR_NOTINITED);
  // A new channel is selected for both directions but can't carry data before it is active.
  ASSERT_EQ(addChannel(record_, 7, 4096, "session", 7, nullptr, 0), 0);
  EXPECT_EQ(getChannelNo(record_, CHANNEL_WRITE), 7);
  EXPECT_EQ(selectChannel(record_, 7, CHANNEL_BOTH), QUIL_ERROR_NOTINITED);
}

TEST_F(SshChan, CursorWalksTheSubAttributes) {
  open(QUIL_SESSION_SSH);
  auto* item = const_cast<SessionAttributeItem*>(findSessionInfo(record_, QUIL_ATTR_SESS_SSH_CHANNEL));
  ASSERT_NE(item, nullptr);
  const std::vector<int> order = {QUIL_ATTR_SESS_SSH_CHANNEL, QUIL_ATTR_SESS_SSH_CHANNEL_TYPE,
                                  QUIL_ATTR_SESS_SSH_CHANNEL_ACTIVE};
  int32_t value = 0, instance = 0;
  for (size_t i = 0; i < order.size(); i++) {
    ASSERT_EQ(channelAccessFunction(item, ATTR_MOVE_ID, &value, &instance), 0);
    EXPECT_EQ(value, order[i]);
    ASSERT_EQ(channelAccessFunction(item, ATTR_MOVE_NEXT, &value, &instance), 0);
    EXPECT_EQ(value, i + 1 < order.size() ? TRUE_WORD : 0);
  }
  ASSERT_EQ(channelAccessFunction(item, ATTR_MOVE_PREV, &value, &instance), 0);
  EXPECT_EQ(value, TRUE_WORD);
  ASSERT_EQ(channelAccessFunction(item, ATTR_MOVE_ID, &value, &instance), 0);
  EXPECT_EQ(value, QUIL_ATTR_SESS_SSH_CHANNEL_TYPE);
  // The list's restart flag puts the cursor back at the start.
  item->flags.set(item->flags.value | 0x08);
  ASSERT_EQ(channelAccessFunction(item, ATTR_MOVE_ID, &value, &instance), 0);
  EXPECT_EQ(value, QUIL_ATTR_SESS_SSH_CHANNEL);
  EXPECT_EQ(item->flags.value & 0x08, 0);
  ASSERT_EQ(channelAccessFunction(item, ATTR_MOVE_PREV, &value, &instance), 0);
  EXPECT_EQ(value, 0);
}

}  // namespace
}  // namespace sesstest
