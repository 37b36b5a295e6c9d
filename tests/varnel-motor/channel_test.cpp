// The link's one queue type: what its receiver sees when senders come and go, and that its wake
// descriptor never sleeps through an item.
#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "varnel-motor/channel.hpp"

// The file's own namespace: the test targets compile their files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace varnel_motor_channel_test {

using namespace varnel;
using namespace std::chrono_literals;

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(Channel, ItemsQueuedBeforeTheLastSenderLeftAreStillDelivered) {
  auto ch = std::make_shared<Channel<int>>(0);
  auto first = std::make_unique<Sender<int>>(ch);
  auto second = std::make_unique<Sender<int>>(ch);
  first->send(1);
  first.reset();
  int v = 0;
  EXPECT_EQ(ch->try_recv(v), RecvStatus::Ok);
  EXPECT_EQ(ch->try_recv(v), RecvStatus::Timeout) << "one sender is still there";
  second->send(2);
  second.reset();
  EXPECT_EQ(ch->recv_for(v, 1s), RecvStatus::Ok);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(ch->recv_for(v, 1s), RecvStatus::Closed) << "closed at once, without waiting out the time";
}

TEST(Channel, TheCreatorsShareKeepsItOpenUntilDropped) {
  Channel<int> ch;
  int v = 0;
  EXPECT_EQ(ch.try_recv(v), RecvStatus::Timeout);
  ch.drop_sender();
  EXPECT_EQ(ch.try_recv(v), RecvStatus::Closed);
}

TEST(Channel, SendsFailOnceTheReceiverIsGone) {
  auto ch = std::make_shared<Channel<std::shared_ptr<int>>>();
  auto item = std::make_shared<int>(7);
  ch->send(item);
  {
    Receiver<std::shared_ptr<int>> r(ch);
  }
  EXPECT_EQ(item.use_count(), 1) << "queued items are dropped with the receiver";
  EXPECT_FALSE(ch->send(item));
}

TEST(Channel, WakeDescriptorMadeLateStillSeesWhatIsQueued) {
  Channel<int> ch;
  ch.send(1);
  EXPECT_TRUE(readable(ch.wake_fd())) << "an item sent before the descriptor existed";
  ch.clear_wake();
  EXPECT_FALSE(readable(ch.wake_fd()));
  ch.send(2);
  EXPECT_TRUE(readable(ch.wake_fd()));
  ch.clear_wake();
  ch.drop_sender();
  EXPECT_TRUE(readable(ch.wake_fd())) << "the end of the senders wakes the receiver too";
}

// The waits are a minute long: a wait that is not ended by what it watches fails the test.
TEST(Channel, WaitReadableEndsOnAnItemOrTheOtherDescriptor) {
  auto returns_early = [](auto&& wait) {
    auto start = std::chrono::steady_clock::now();
    wait();
    return std::chrono::steady_clock::now() - start < 30s;
  };
  auto ch = std::make_shared<Channel<int>>();
  std::thread later([ch] {
    std::this_thread::sleep_for(20ms);
    ch->send(1);
  });
  EXPECT_TRUE(returns_early([&] { ch->wait_readable(-1, 60s); })) << "an item sent while it waits";
  later.join();
  int v = 0;
  EXPECT_EQ(ch->try_recv(v), RecvStatus::Ok);

  UniqueFd port = make_eventfd("a stand-in port");
  signal_eventfd(port.get());
  EXPECT_TRUE(returns_early([&] { ch->wait_readable(port.get(), 60s); })) << "the other descriptor";

  ch->drop_sender();
  EXPECT_TRUE(returns_early([&] { ch->wait_readable(-1, 60s); })) << "the last sender leaving";
  EXPECT_EQ(ch->try_recv(v), RecvStatus::Closed);
}

}  // namespace varnel_motor_channel_test
