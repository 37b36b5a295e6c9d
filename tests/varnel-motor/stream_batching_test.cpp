// Streams taken in batches: the channel's lazy sends and batch receive, and the I/O thread on a
// transport that lets it sleep until input and lets callers write their frames themselves (as the serial
// port does). What it must keep: every event reaches the channel in order, waiters get their answers,
// a failed write ends the link exactly once, an idle link can be shut down.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "eventually.hpp"
#include "fake_transport.hpp"
#include "sim/motor_brain.hpp"
#include "varnel-motor/motor.hpp"

// The file's own namespace: the test targets compile their files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace varnel_motor_stream_batching_test {

using namespace varnel;
using namespace std::chrono_literals;
using varnel::fakes::FakeLink;
using varnel::sim::hex_bytes;
using pelmora::testing::eventually;

// Long enough that a wait which is not ended by what it watches fails the test.
constexpr auto kLong = 60s;

// What the kernel says of this process's thread named `name` under `key` in its status ("State:",
// "voluntary_ctxt_switches:"), blanks trimmed; none when there is no such thread.
std::optional<std::string> thread_status(const std::string& name, std::string_view key) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind(key, 0) == 0) {
        const auto at = line.find_first_not_of(" \t", key.size());
        return at == std::string::npos ? std::string() : line.substr(at);
      }
  }
  return std::nullopt;
}

// Voluntary context switches of this process's thread named `name` so far: each is one going to sleep.
std::optional<long> sleeps_of_thread(const std::string& name) {
  auto switches = thread_status(name, "voluntary_ctxt_switches:");
  if (!switches) return std::nullopt;
  return std::stol(*switches);
}

Frame frame_of(const char* hex) { return Frame{hex_bytes(hex), 0}; }

// The in-memory link of fake_transport.hpp behind a transport that sleeps until input, as SerialStream
// does.
class SleepingTransport final : public Transport {
 public:
  explicit SleepingTransport(std::shared_ptr<FakeLink> link) : link_(std::move(link)) {}
  ~SleepingTransport() override {
    std::lock_guard l(link_->m);
    link_->destroyed = true;
  }
  IoResult recv_frames(std::vector<Frame>& out, int wake_fd) override {
    ADD_FAILURE() << "a transport that waits for input is only asked through receive()";
    return receive(out, wake_fd, InputWait::None);
  }
  bool waits_for_input() const override { return true; }
  IoResult receive(std::vector<Frame>& out, int wake_fd, InputWait wait) override {
    if (wait != InputWait::None) {
      pollfd fds[2] = {{link_->efd.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
      ::poll(fds, 2, wait.poll_ms);
    }
    return link_->take(out, last_);
  }
  IoResult write(std::span<const uint8_t> bytes) override { return link_->record_write(bytes); }
  std::string name() const override { return "sleeping"; }
  std::span<const uint8_t> last_bytes() const override { return last_; }

 private:
  std::shared_ptr<FakeLink> link_;
  Bytes last_;
};

struct Harness {
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  Motor::Started started = start_motor_receiver(std::make_unique<SleepingTransport>(link));
  Motor& motor() { return *started.motor; }
  // Several frames that the transport hands over in one receive.
  void deliver(std::initializer_list<const char*> hex) {
    std::lock_guard l(link->m);
    for (const char* h : hex) link->incoming.push_back(frame_of(h));
    link->poke();
  }
  std::vector<MotorEvent> events_until(size_t count) {
    std::vector<MotorEvent> out;
    MotorEvent ev;
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    while (out.size() < count && started.events.recv_until(ev, deadline) == RecvStatus::Ok) out.push_back(ev);
    return out;
  }
};

constexpr const char* kMeasurement = "0E B4 3F 80 00 00 40 00 00 00 BF 80 00 00";
constexpr const char* kRegister2E = "06 40 00 00 2E 09";
constexpr const char* kRebootReport = "0D BE 00 00 FF 00 00 00 46 80 00 00 00";  // 0xFF, status 70

TEST(BatchedChannel, LazyItemsWakeEveryWaitButABatchWaitWithADeadline) {
  Channel<int> ch;
  std::vector<int> got;
  std::thread later([&] { ch.send_lazily(1); });
  EXPECT_EQ(ch.recv_batch(got, std::nullopt), RecvStatus::Ok) << "a wait without a deadline takes anything";
  later.join();
  EXPECT_EQ(got, std::vector<int>{1});

  int one = 0;
  std::thread again([&] { ch.send_lazily(2); });
  EXPECT_EQ(ch.recv_for(one, kLong), RecvStatus::Ok) << "so does an ordinary receive";
  again.join();
  EXPECT_EQ(one, 2);

  // A batch wait with a deadline sleeps through lazy items and takes them with the next urgent one.
  got.clear();
  ch.send_lazily(3);
  ch.send_lazily(4);
  std::thread urgent([&] { ch.send(5); });
  EXPECT_EQ(ch.recv_batch(got, std::chrono::steady_clock::now() + kLong), RecvStatus::Ok);
  urgent.join();
  EXPECT_EQ(got, (std::vector<int>{3, 4, 5})) << "in the order they were sent";
}

TEST(BatchedChannel, InterruptAndTheEndOfTheSendersEndABatchWait) {
  auto ch = std::make_shared<Channel<int>>();
  Receiver<int> r(ch);
  std::vector<int> got;
  auto interrupt = r.interrupter();
  std::thread later([&] { interrupt(); });
  EXPECT_EQ(r.recv_batch(got, std::chrono::steady_clock::now() + kLong), RecvStatus::Timeout);
  later.join();
  EXPECT_TRUE(got.empty());
  interrupt();  // before the wait: the next one ends at once
  EXPECT_EQ(r.recv_batch(got, std::nullopt), RecvStatus::Timeout);

  ch->send_lazily(7);
  std::thread last([&] { ch->drop_sender(); });
  EXPECT_EQ(r.recv_batch(got, std::chrono::steady_clock::now() + kLong), RecvStatus::Ok);
  last.join();
  EXPECT_EQ(got, std::vector<int>{7}) << "what was queued still comes";
  EXPECT_EQ(r.recv_batch(got, std::nullopt), RecvStatus::Closed);
}

// A receiver that waits for its next batch without a timer: lazy items sent before the batch is due
// leave it asleep, and a sender that waits itself is told by when to act; the first lazy item sent once
// the batch is due wakes it, and so does wake_if_due() then.
TEST(BatchedChannel, ABatchWaitWithoutATimerIsWokenByTheFirstLazyItemOnceDue) {
  using Clock = std::chrono::steady_clock;
  for (bool by_item : {true, false}) {
    Channel<int> ch;
    const auto due = Clock::now() + 1s;
    std::promise<std::vector<int>> taken;
    std::thread receiver([&] {
      pthread_setname_np(pthread_self(), "batch receiver");
      std::vector<int> got;
      ch.recv_batch_due(got, due);
      taken.set_value(got);
    });
    auto result = taken.get_future();
    // The receiver asleep first, as a pump between two batches (a receiver that comes to find items
    // queued takes them by a timer instead). Its thread sleeps nowhere but in that wait.
    const bool asleep = eventually([] {
      auto state = thread_status("batch receiver", "State:");
      return state && state->rfind("S", 0) == 0;
    }, kLong);
    if (!asleep) {
      ch.send(0);
      receiver.join();
    }
    ASSERT_TRUE(asleep) << by_item;
    ch.send_lazily(1);
    const auto give_up = Clock::now() + kLong;
    while (!ch.lazy_deadline() && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(ch.lazy_deadline()) << by_item;
    EXPECT_EQ(*ch.lazy_deadline(), due + Channel<int>::kDueGrace) << by_item;
    ch.send_lazily(2);
    EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout) << "a lazy item before the due time wakes nobody";
    std::this_thread::sleep_until(due);
    if (by_item)
      ch.send_lazily(3);
    else
      ch.wake_if_due();
    const bool woken = result.wait_for(kLong) == std::future_status::ready;
    if (!woken) ch.send(0);  // ends the wait so that the test can end
    receiver.join();
    ASSERT_TRUE(woken) << by_item;
    EXPECT_EQ(result.get(), by_item ? (std::vector<int>{1, 2, 3}) : (std::vector<int>{1, 2}));
    EXPECT_FALSE(ch.lazy_deadline()) << "nobody waits any more";
  }
}

TEST(BatchedChannel, ItemsQueuedBeforeATimerlessBatchWaitAreTakenWhenDue) {
  Channel<int> ch;
  ch.send_lazily(7);  // sent while nobody waited: no sender keeps its due time
  std::vector<int> got;
  EXPECT_EQ(ch.recv_batch_due(got, std::chrono::steady_clock::now() + 20ms), RecvStatus::Ok);
  EXPECT_EQ(got, std::vector<int>{7});
}

TEST(SleepingLink, EveryEventReachesTheChannelInOrderAndMeasurementsCarryTheirArrival) {
  Harness h;
  const auto before = std::chrono::steady_clock::now();
  WaiterGuard reply = register_waiter(h.motor(), wait_key::RegisterReply{0x2E});
  h.deliver({kMeasurement, kMeasurement, kRegister2E, kMeasurement});
  auto answer = wait_response(reply, kLong);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<event::Register>(*answer));
  auto events = h.events_until(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<event::Register>(events[2]));
  std::chrono::steady_clock::time_point last{};
  for (size_t i : {0u, 1u, 3u}) {
    const auto* m = std::get_if<event::Measurement>(&events[i]);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->position, 1.0f);
    EXPECT_GE(m->received, before) << "stamped when the link took it in";
    EXPECT_GE(m->received, last) << "never earlier than the one before";
    EXPECT_LE(m->received, std::chrono::steady_clock::now());
    last = m->received;
  }
}

// What registration relies on: a report that came before an answer is in the channel by the time the
// one waiting for that answer has it. A long stream read together with the answer, behind it, keeps the
// I/O thread busy after the answer, so a report held back until the end of the read would be missed.
TEST(SleepingLink, EventsBeforeAnAnswerAreInTheChannelWhenTheWaiterHasIt) {
  for (int round = 0; round < 5; ++round) {
    Harness h;
    WaiterGuard reply = register_waiter(h.motor(), wait_key::RegisterReply{0x2E});
    {
      std::lock_guard l(h.link->m);
      for (const char* f : {kMeasurement, kRebootReport, kMeasurement, kRegister2E})
        h.link->incoming.push_back(frame_of(f));
      for (int i = 0; i < 20000; ++i) h.link->incoming.push_back(frame_of(kMeasurement));
      h.link->poke();
    }
    ASSERT_TRUE(wait_response(reply, kLong));
    std::vector<MotorEvent> queued;
    MotorEvent ev;
    while (h.started.events.try_recv(ev) == RecvStatus::Ok) queued.push_back(ev);
    ASSERT_GE(queued.size(), 3u) << "round " << round;
    EXPECT_TRUE(std::holds_alternative<event::Ack>(queued[1])) << "round " << round;
  }
}

TEST(SleepingLink, CallersWriteThemselvesWholeFramesInTheirOrder) {
  Harness h;
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Bytes f{static_cast<uint8_t>(t), static_cast<uint8_t>(i), 0xAA};
        EXPECT_TRUE(h.motor().send(f, FrameKind::plain()));
      }
    });
  for (auto& s : senders) s.join();
  auto written = h.link->writes();
  ASSERT_EQ(written.size(), size_t{kThreads * kEach});
  int next[kThreads] = {};
  for (const Bytes& f : written) {
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[1], next[f[0]]++) << "thread " << int(f[0]);
  }
}

TEST(SleepingLink, FailedWriteTellsTheSenderThenEndsTheLinkOnce) {
  Harness h;
  h.link->write_error = IoError{IoKind::Other, "device gone"};
  Bytes f{0x6D, 0, 0, 0x32, 0xFA};
  auto r = h.motor().send(f, FrameKind::plain());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "I/O error: device gone");
  auto again = h.motor().send(f, FrameKind::plain());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, MotorError::Kind::Closed);
  auto events = h.events_until(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::Closed>(events[0]).reason, "device gone");
  MotorEvent rest;
  EXPECT_EQ(h.started.events.recv_for(rest, kLong), RecvStatus::Closed) << "one Closed, then the end";
  EXPECT_FALSE(h.motor().running());
  std::lock_guard l(h.link->m);
  EXPECT_TRUE(h.link->destroyed);
}

TEST(SleepingLink, RefusedFrameIsTheSendersErrorAndTheLinkStays) {
  Harness h;
  h.link->write_error = IoError{IoKind::Refused, "too long"};
  Bytes big(70, 0x11);
  ASSERT_FALSE(h.motor().send(big, FrameKind::plain()));
  Bytes small{0x6D, 0, 0, 0x32, 0xFA};
  EXPECT_TRUE(h.motor().send(small, FrameKind::plain()));
  EXPECT_TRUE(h.motor().running());
  h.deliver({kRegister2E});
  auto events = h.events_until(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::Register>(events[0])) << "still reading";
}

TEST(SleepingLink, ReadFailureEndsTheLinkOnceAndLaterSendsAreClosed) {
  Harness h;
  h.link->fail_read({IoKind::Other, "unplugged"});
  auto events = h.events_until(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::Closed>(events[0]).reason, "unplugged");
  Bytes f{0x6D, 0, 0, 0x32, 0xFA};
  auto r = h.motor().send(f, FrameKind::plain());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MotorError::Kind::Closed);
}

// The thread sleeps without a timeout while the link is idle, also in the middle of a stream's hold:
// shutting the handle down must wake it either way, without a Closed event.
TEST(SleepingLink, ShutdownWakesAnIdleOrHoldingLinkWithoutAClosedEvent) {
  for (bool streaming : {false, true}) {
    Harness h;
    if (streaming) {
      h.deliver({kMeasurement});
      ASSERT_EQ(h.events_until(1).size(), 1u);
    }
    auto events = std::move(h.started.events);
    h.started.motor.reset();  // joins the I/O thread
    MotorEvent ev;
    EXPECT_EQ(events.recv_for(ev, kLong), RecvStatus::Closed) << streaming;
    std::lock_guard l(h.link->m);
    EXPECT_TRUE(h.link->destroyed) << streaming;
  }
}

// The I/O thread keeps its side of a batch receiver's timerless wait: a stream that stops before the
// batch is due still reaches the receiver, without a frame to carry the wake-up.
TEST(SleepingLink, AStreamThatStopsStillReachesATimerlessBatchReceiver) {
  Harness h;
  std::promise<size_t> taken;
  std::thread pump([&] {
    std::vector<MotorEvent> got;
    h.started.events.recv_batch_due(got, std::chrono::steady_clock::now() + 100ms);
    taken.set_value(got.size());
  });
  auto result = taken.get_future();
  h.deliver({kMeasurement});
  h.deliver({kMeasurement});
  const bool arrived = result.wait_for(kLong) == std::future_status::ready;
  if (!arrived) h.deliver({kRegister2E});  // urgent: ends the wait so the test can end
  pump.join();
  EXPECT_TRUE(arrived);
  EXPECT_GE(result.get(), 1u);
}

// Records what the I/O thread hands it; its settle() asks once to be called again `later` after the
// first measurement, then not any more.
struct RecordingSink final : EventSink {
  std::mutex m;
  std::condition_variable cv;
  std::vector<MotorEvent> taken;
  size_t settled_after_ask = 0;
  std::optional<std::chrono::steady_clock::time_point> asked;
  std::chrono::milliseconds later{30};
  void take(MotorEvent& ev) override {
    std::lock_guard l(m);
    taken.push_back(ev);
    cv.notify_all();
  }
  std::optional<std::chrono::steady_clock::time_point> settle(std::chrono::steady_clock::time_point now) override {
    std::lock_guard l(m);
    if (asked && now >= *asked) {
      ++settled_after_ask;
      cv.notify_all();
      return std::nullopt;
    }
    if (!asked && !taken.empty()) asked = now + later;
    return asked;
  }
  template <class P>
  bool wait(P done) {
    std::unique_lock l(m);
    return cv.wait_for(l, kLong, [&] { return done(); });
  }
};

// Events handed to a sink on the I/O thread: those queued before the hand-over come first, none is lost
// or reordered, and the sink is called again when it asked to be, with no frame to carry the call.
TEST(SleepingLink, ASinkGetsEveryEventInOrderAndIsCalledWhenItAsks) {
  Harness h;
  {
    // Once the register's answer is dispatched, the measurement before it is in the event channel.
    WaiterGuard guard = register_waiter(h.motor(), wait_key::RegisterReply{0x2E});
    h.deliver({kMeasurement, kRegister2E});
    ASSERT_TRUE(wait_response(guard, kLong));
  }
  auto sink = std::make_shared<RecordingSink>();
  h.motor().hand_events_to(std::move(h.started.events), sink);
  h.deliver({kRebootReport, kMeasurement});
  ASSERT_TRUE(sink->wait([&] { return sink->taken.size() >= 4; }));
  {
    std::lock_guard l(sink->m);
    ASSERT_EQ(sink->taken.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<event::Measurement>(sink->taken[0]));
    EXPECT_TRUE(std::holds_alternative<event::Register>(sink->taken[1]));
    EXPECT_TRUE(std::holds_alternative<event::Ack>(sink->taken[2]));
    EXPECT_TRUE(std::holds_alternative<event::Measurement>(sink->taken[3]));
  }
  EXPECT_TRUE(sink->wait([&] { return sink->settled_after_ask > 0; })) << "the sink was not called when it asked";
  h.motor().stop_handing_events();
  {
    WaiterGuard guard = register_waiter(h.motor(), wait_key::RegisterReply{0x2E});
    h.deliver({kMeasurement, kRegister2E});
    ASSERT_TRUE(wait_response(guard, kLong));
  }
  h.motor().stop_handing_events();  // waits for a forwarding in progress: the last one has ended
  std::lock_guard l(sink->m);
  EXPECT_EQ(sink->taken.size(), 4u) << "a stopped sink is called no more";
}

// A stream slower than the I/O thread's hold is read as it comes: one wake-up per frame, no timer
// wake-up added after each (a hold per frame would double them). A stream at a motor's usual 100 Hz is
// held: several frames come in per wake-up. A hold that gathers more than one read takes is emptied
// before the next hold, or a motor reporting every millisecond would be read ever further behind.
TEST(SleepingLink, TheIoThreadWakesAtMostOncePerFrameAndLessForAFastStream) {
  struct Case {
    std::chrono::milliseconds pace;  // of the stream
    int frames;
    int most_wake_ups;  // a lock met taken costs one now and then
    size_t most_per_read = std::numeric_limits<size_t>::max();
  };
  // The thread learns a stream's pace over its first frames (a dozen or so, each a wake-up of its own)
  // before it holds it: the fast streams run long enough for their holds to outweigh that start.
  for (const Case c : {Case{60ms, 20, 20 * 3 / 2}, Case{10ms, 150, 150 / 2}, Case{1ms, 600, 600 / 10, 4}}) {
    Harness h;
    {
      std::lock_guard l(h.link->m);
      h.link->most_per_take = c.most_per_read;
    }
    h.deliver({kMeasurement});
    ASSERT_EQ(h.events_until(1).size(), 1u);
    const auto before = sleeps_of_thread("zt-io sleeping");
    ASSERT_TRUE(before) << "the I/O thread is named after its transport";
    // The simulated motor keeps its pace on average: a frame a loaded machine sends late is followed
    // by the next one at its own time, not a whole pace later.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < c.frames; ++i) {
      std::this_thread::sleep_until(start + c.pace * (i + 1));
      {
        std::lock_guard l(h.link->m);
        h.link->incoming.push_back(frame_of(kMeasurement));
      }
      h.link->poke();  // outside the lock: the woken thread does not sleep again on it
    }
    ASSERT_EQ(h.events_until(c.frames).size(), size_t{static_cast<size_t>(c.frames)});
    const auto after = sleeps_of_thread("zt-io sleeping");
    ASSERT_TRUE(after);
    EXPECT_LE(*after - *before, c.most_wake_ups) << "wake-ups of the I/O thread for " << c.frames << " frames every "
                                                 << c.pace.count() << " ms";
  }
}

}  // namespace varnel_motor_stream_batching_test
