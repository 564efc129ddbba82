// Channels closed from either end, and one-shot replies whose answering end
// goes away unanswered.
#include <gtest/gtest.h>

#include <thread>

#include "base/channel.h"

namespace brinvel {
namespace {

TEST(ChannelClose, SendsFailOnceEitherEndClosed) {
  Channel<int> ch;
  EXPECT_TRUE(ch.send(1));
  ch.close();
  EXPECT_FALSE(ch.send(2));
  EXPECT_EQ(ch.recv(), 1);  // what was sent before still arrives
  EXPECT_EQ(ch.recv(), std::nullopt);

  Channel<int> taken;
  taken.send(1);
  taken.send(2);
  // Unlike close, this hands the queued values to the caller in order, so nothing is left for a
  // later receive.
  EXPECT_EQ(taken.close_and_take(), (std::deque<int>{1, 2}));
  EXPECT_EQ(taken.try_recv(), std::nullopt);
  EXPECT_FALSE(taken.send(3));
}

TEST(ChannelClose, DroppedReplySenderWakesTheWaiter) {
  enum class End { Answered, Dropped, DroppedInAQueue, Replaced };
  for (End end : {End::Answered, End::Dropped, End::DroppedInAQueue, End::Replaced}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto reply = make_reply<bool>();
    // Starting from false rather than nullopt means an empty result at the end can only have come
    // from recv.
    std::optional<bool> got = false;
    std::thread waiter([&] { got = reply->recv(); });
    // The test keeps its own hold on the reply throughout, so it is the end of the sender, not of
    // the reply, that must wake the waiter.
    ReplySender<bool> sender(reply);
    switch (end) {
      case End::Answered:
        EXPECT_TRUE(sender.send(true));
        EXPECT_FALSE(sender.send(false));  // one answer only
        break;
      case End::Dropped:
        sender = ReplySender<bool>();
        break;
      case End::DroppedInAQueue: {
        Channel<ReplySender<bool>> queue;
        queue.send(std::move(sender));
        // The returned queue is discarded at once, which destroys the sender inside it.
        queue.close_and_take();
        break;
      }
      case End::Replaced:
        sender = ReplySender<bool>(make_reply<bool>());
        break;
    }
    // The join must come before got is read, as the waiter thread writes it.
    waiter.join();
    EXPECT_EQ(got, end == End::Answered ? std::optional<bool>(true) : std::nullopt);
  }
}

}  // namespace
}  // namespace brinvel
