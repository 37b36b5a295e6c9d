// The motor handle and its I/O thread, against an in-memory transport.
#include <gtest/gtest.h>

#include <future>

#include "eventually.hpp"
#include "fake_transport.hpp"
#include "replaced_wait.hpp"
#include "varnel-motor/stop.hpp"
#include "sim/motor_brain.hpp"
#include "varnel-motor/motor.hpp"
#include "varnel-motor/requests.hpp"

// The file's own namespace: the test targets compile their files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace varnel_motor_motor_test {

using namespace varnel;
using namespace std::chrono_literals;
using varnel::sim::hex_bytes;
using varnel::sim::hex_string;
using varnel::fakes::FakeLink;
using varnel::fakes::FakeTransport;

Frame frame_of(const char* hex) { return Frame{hex_bytes(hex), 0}; }

struct Harness {
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  Motor::Started started = start_motor_receiver(std::make_unique<FakeTransport>(link));
  Motor& motor() { return *started.motor; }

  // The next event on the connection's channel, or none within `d`.
  std::optional<MotorEvent> next_event(std::chrono::milliseconds d = 1000ms) {
    MotorEvent ev;
    if (started.events.recv_for(ev, d) == RecvStatus::Ok) return ev;
    return std::nullopt;
  }
  size_t count_closed(std::chrono::milliseconds d) {
    size_t n = 0;
    MotorEvent ev;
    auto deadline = std::chrono::steady_clock::now() + d;
    while (started.events.recv_until(ev, deadline) == RecvStatus::Ok) n += std::holds_alternative<event::Closed>(ev);
    return n;
  }
};

TEST(WaitKeys, MatchOnlyTheirEvents) {
  const MotorEvent busy_ack = event::Ack{0, 0x10, MotorStatus::from_wire(17), 0};
  const MotorEvent other42 = event::Ack{0, 0x10, MotorStatus::from_wire(42), 0};
  const MotorEvent other43 = event::Ack{0, 0x11, MotorStatus::from_wire(43), 0};
  const MotorEvent reg2e = event::Register{0, 0x2E, reg::Interface::from_byte(1)};
  const MotorEvent storage = event::StorageData{0, 0, 0, {}};
  const MotorEvent arrival = event::Arrival{0, 0x66};
  const MotorEvent measurement = event::Measurement{0, 0, 0};

  const WaitKey busy = wait_key::AckWithStatus{MotorStatus::from_index(MotorStatus::kBusy)};
  const WaitKey other_42 = wait_key::AckWithStatus{MotorStatus::from_index(MotorStatus::kOther, 42)};
  EXPECT_TRUE(wait_key::matches(busy, busy_ack));
  EXPECT_FALSE(wait_key::matches(busy, other42));
  EXPECT_TRUE(wait_key::matches(other_42, other42));
  EXPECT_FALSE(wait_key::matches(other_42, other43));
  EXPECT_TRUE(wait_key::matches(wait_key::RegisterReply{0x2E}, reg2e));
  EXPECT_FALSE(wait_key::matches(wait_key::RegisterReply{0x2F}, reg2e));
  EXPECT_TRUE(wait_key::matches(wait_key::AckOf{0x10}, busy_ack));
  EXPECT_FALSE(wait_key::matches(wait_key::AckOf{0x10}, other43));
  EXPECT_TRUE(wait_key::matches(wait_key::StorageData{}, storage));
  const MotorEvent success_ack = event::Ack{3, 0x10, MotorStatus::from_wire(0), 0};
  EXPECT_TRUE(wait_key::matches(wait_key::FailedAck{}, busy_ack));
  EXPECT_TRUE(wait_key::matches(wait_key::FailedAck{}, other42));
  EXPECT_FALSE(wait_key::matches(wait_key::FailedAck{}, success_ack));
  EXPECT_FALSE(wait_key::matches(wait_key::FailedAck{}, arrival));
  const WaitKey keys[] = {wait_key::AckOf{0x66}, wait_key::AckWithStatus{MotorStatus::from_index(MotorStatus::kSuccessArrival)},
                          wait_key::StorageData{}, wait_key::RegisterReply{0}};
  for (const WaitKey& k : keys) {
    EXPECT_FALSE(wait_key::matches(k, arrival));
    EXPECT_FALSE(wait_key::matches(k, measurement));
  }
}

TEST(MotorHandle, WaitersGetCopiesAndEveryEventReachesTheChannel) {
  Harness h;
  WaiterGuard a = register_waiter(h.motor(), wait_key::RegisterReply{0x2E});
  WaiterGuard b = register_waiter(h.motor(), wait_key::RegisterReply{0x2E});
  WaiterGuard other = register_waiter(h.motor(), wait_key::RegisterReply{0x46});
  h.link->deliver(frame_of("06 40 00 00 2E 09"));
  h.link->deliver(frame_of("0D BE 00 02 66 00 00 00 64 3F C9 0F DB"));  // an arrival
  EXPECT_TRUE(wait_response(a, 1s));
  EXPECT_TRUE(wait_response(b, 1s));
  EXPECT_FALSE(wait_response(other, 50ms));
  auto first = h.next_event();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<event::Register>(*first));
  auto second = h.next_event();
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<event::Arrival>(*second));
  EXPECT_FALSE(recv_waiter_reply(a));
}

TEST(MotorHandle, DroppedGuardLeavesNoWaiter) {
  Harness h;
  {
    WaiterGuard g = register_waiter(h.motor(), wait_key::RegisterReply{0x2E});
    EXPECT_EQ(h.motor().link()->waiters.size(), 1u);
  }
  EXPECT_EQ(h.motor().link()->waiters.size(), 0u);
}

TEST(MotorHandle, WritesInOrder) {
  Harness h;
  for (uint8_t i = 0; i < 20; ++i) {
    Bytes f{i};
    ASSERT_TRUE(h.motor().send(f, FrameKind::plain()));
  }
  auto w = h.link->writes();
  ASSERT_EQ(w.size(), 20u);
  for (uint8_t i = 0; i < 20; ++i) EXPECT_EQ(w[i], Bytes{i});
}

TEST(MotorHandle, RefusedFrameIsTheSendersErrorAndTheLinkStays) {
  Harness h;
  h.link->write_error = IoError{IoKind::Refused, "frame of 70 bytes is longer than the link carries"};
  Bytes big(70, 0x11);
  auto r = h.motor().send(big, FrameKind::plain());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MotorError::Kind::Io);
  EXPECT_EQ(r.error().display(), "I/O error: frame of 70 bytes is longer than the link carries");
  Bytes small{0x6D, 0, 0, 0x32, 0xFA};
  EXPECT_TRUE(h.motor().send(small, FrameKind::plain()));
  EXPECT_TRUE(h.motor().running());
  EXPECT_EQ(h.count_closed(100ms), 0u);
}

TEST(MotorHandle, FailedWriteTellsTheSenderThenEndsTheLinkOnce) {
  Harness h;
  h.link->write_error = IoError{IoKind::Other, "device gone"};
  Bytes f{0x6D, 0, 0, 0x32, 0xFA};
  auto r = h.motor().send(f, FrameKind::plain());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MotorError::Kind::Io);
  auto ev = h.next_event();
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<event::Closed>(*ev).reason, "device gone");
  auto again = h.motor().send(f, FrameKind::plain());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, MotorError::Kind::Closed);
  EXPECT_EQ(h.count_closed(100ms), 0u);
}

// A receive that only found nothing yet must leave the link reading: each such failure is followed
// by a frame, which has to come through instead of the end of the link. One kind per link, so a kind
// that wrongly ended it cannot hide behind another.
TEST(MotorHandle, ReadFailuresThatOnlyMeanNothingYetKeepTheLinkReading) {
  const std::pair<IoKind, const char*> kinds[] = {
      {IoKind::TimedOut, "timed out"}, {IoKind::WouldBlock, "would block"}, {IoKind::Interrupted, "interrupted"}};
  for (const auto& [kind, what] : kinds) {
    Harness h;
    h.link->fail_read({kind, "passing"});
    h.link->deliver(frame_of("06 40 00 00 2E 09"));
    auto ev = h.next_event();
    ASSERT_TRUE(ev) << what;
    EXPECT_TRUE(std::holds_alternative<event::Register>(*ev)) << what << ": the link ended instead of reading on";
    EXPECT_TRUE(h.motor().running()) << what;
  }
}

TEST(MotorHandle, AnyOtherReadFailureEndsTheLinkOnce) {
  Harness h;
  h.link->fail_read({IoKind::TimedOut, "passing"});
  h.link->fail_read({IoKind::Other, "unplugged"});
  auto ev = h.next_event();
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<event::Closed>(*ev).reason, "unplugged");
  EXPECT_FALSE(h.motor().running());
  MotorEvent rest;
  EXPECT_EQ(h.started.events.recv_for(rest, 500ms), RecvStatus::Closed);
  std::lock_guard l(h.link->m);
  EXPECT_TRUE(h.link->destroyed);  // the transport is closed when the thread ends
}

TEST(MotorHandle, ShutdownGivesNoClosedEvent) {
  Harness h;
  auto events = std::move(h.started.events);
  h.started.motor.reset();
  MotorEvent ev;
  EXPECT_EQ(events.recv_for(ev, 1s), RecvStatus::Closed);
  std::lock_guard l(h.link->m);
  EXPECT_TRUE(h.link->destroyed);
}

TEST(MotorHandle, ALateReplyReachesOnlyTheEventChannel) {
  Harness h;
  { WaiterGuard g = register_waiter(h.motor(), wait_key::RegisterReply{0x2E}); }
  h.link->deliver(frame_of("06 40 00 00 2E 09"));
  auto ev = h.next_event();
  ASSERT_TRUE(ev);
  EXPECT_TRUE(std::holds_alternative<event::Register>(*ev));
}

TEST(MotorHandle, RawCaptureCollectsWhatWasRead) {
  Harness h;
  auto captured = [&] {
    return with_raw_capture(h.motor(), [](const std::optional<Bytes>& c) { return c; });
  };
  EXPECT_FALSE(captured());
  begin_raw_capture(h.motor());
  {
    std::lock_guard l(h.link->m);
    h.link->raw = {'M', 'O', 'D', 'E', 'L'};
  }
  h.link->deliver(frame_of("03 B6 00"));
  ASSERT_TRUE(h.next_event());
  EXPECT_EQ(*captured(), (Bytes{'M', 'O', 'D', 'E', 'L'}));
  begin_raw_capture(h.motor());
  EXPECT_TRUE(captured()->empty());
  end_raw_capture(h.motor());
  EXPECT_FALSE(captured());
}

// A link like Bluetooth LE, whose senders write their own frames, one at a time: a write may stall
// until the peer answers it. Frames in order wait behind it; a stop's frames wait for it alone.
struct StallingLink {
  explicit StallingLink(std::chrono::milliseconds write_limit = 5000ms) {
    link->write_limit = write_limit;
    link->stall_code = 0x60;  // run forward
    started = start_motor_receiver(std::make_unique<FakeTransport>(link));
  }
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  Motor::Started started;
  const Motor& motor() { return *started.motor; }
  const FrameOrder& order() { return started.motor->link()->order; }
  // The write that stalls, under way: the test must release it before the senders are waited for.
  std::future<MotorResult<void>> stalled_run() {
    auto run = std::async(std::launch::async,
                          [this] { return motor().send(encode_command(command::RunForward{}), FrameKind::motion()); });
    EXPECT_TRUE(pelmora::testing::eventually([&] { return link->stalling() == 1; }));
    return run;
  }
};

struct ReleaseStalled {  // whatever the test finds, the stalled write ends before the senders are waited for
  FakeLink& link;
  ~ReleaseStalled() { link.release_stalled(); }
};

// Pressed while a write stalls, with a frame waiting in order behind it: every frame of the stop goes
// out the moment the stalled write ends, the status read among them with its answer, before the frame
// that waited in order, and nothing of the stop overlaps the stalled write.
TEST(MotorHandle, AStopsFramesTakeTheNextTurnsOnceAStalledWriteEnds) {
  // The test answers the status read itself: on a loaded machine that may take longer than a stop waits.
  pelmora::testing::ReplacedWait answered(kStopStatusWait, 10s);
  StallingLink s;
  ReleaseStalled release{*s.link};
  auto run = s.stalled_run();
  const Bytes speed = encode_command(command::SetSpeed{1.0f});
  auto queued = std::async(std::launch::async, [&] { return s.motor().send(speed, FrameKind::plain()); });
  ASSERT_TRUE(pelmora::testing::eventually([&] { return s.order().waiting_in_order() == 1; }));
  auto stop = std::async(std::launch::async, [&] { return stop_motor(s.motor(), SendingFor::current()); });
  ASSERT_TRUE(pelmora::testing::eventually([&] { return s.order().waiting_next() == 1; }));
  EXPECT_TRUE(s.link->writes().empty()) << "a frame went out beside the stalled write";

  s.link->release_stalled();
  const Bytes status_read = encode_register_read(registers::kStatus.number);
  ASSERT_TRUE(pelmora::testing::eventually([&] { return s.link->writes().size() == 3; }));
  EXPECT_EQ(s.link->writes(), (std::vector<Bytes>{encode_command(command::RunForward{}), encode_bare(code::kStop),
                                                  status_read}))
      << "the frame in order came between the stop and its status read";
  s.link->deliver(frame_of("08 40 00 00 9A 01 07 00"));  // enabled, a set playing
  ASSERT_EQ(stop.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(stop.get(), StopOutcome::SetDisabled);
  EXPECT_TRUE(run.get());
  EXPECT_TRUE(queued.get());
  EXPECT_EQ(s.link->writes(), (std::vector<Bytes>{encode_command(command::RunForward{}), encode_bare(code::kStop),
                                                  status_read, encode_bare(code::kDisable), speed}));
  EXPECT_TRUE(s.motor().running());
}

// A write that stalls beyond the stop's own limit (the transport's write limit): the stop is not sent,
// its sender hears so, and the link stays up for the frames after it.
TEST(MotorHandle, AStopThatCannotGoOutWithinItsLimitIsReportedAndTheLinkStays) {
  StallingLink s(200ms);
  ReleaseStalled release{*s.link};
  auto run = s.stalled_run();
  const auto pressed = std::chrono::steady_clock::now();
  auto stop = s.motor().send(encode_bare(code::kStop), FrameKind::plain(), Turn::Overtaking);
  EXPECT_GE(std::chrono::steady_clock::now() - pressed, 200ms);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().display(), "停止を送れませんでした（前の書き込みが終わりません）");
  EXPECT_EQ(s.order().waiting_next(), 0u);
  EXPECT_TRUE(s.motor().running());

  s.link->release_stalled();
  EXPECT_TRUE(run.get());
  EXPECT_TRUE(s.motor().send(encode_bare(code::kStop), FrameKind::plain(), Turn::Overtaking)) << "the link is still up";
  EXPECT_EQ(s.link->writes(), (std::vector<Bytes>{encode_command(command::RunForward{}), encode_bare(code::kStop)}));
  MotorEvent ev;
  while (s.started.events.try_recv(ev) == RecvStatus::Ok) EXPECT_FALSE(std::holds_alternative<event::Closed>(ev));
}

// Commands run side by side, so a frame of a command given before a stop can reach the link after the
// stop's frame. A frame that sets the motor moving, sent for a command given before the stop's, is not
// sent then: it would set going again what the user stopped. Anything else goes out, and so does a
// motion of the stop's own command or a later one, or of no command at all (a program's step).
TEST(MotorHandle, AMotionOfACommandGivenBeforeAStopIsNotSentAfterIt) {
  const Bytes stop = encode_bare(code::kStop);
  const Bytes run = encode_command(command::RunForward{});
  const Bytes enable = encode_bare(code::kEnable);
  struct Case {
    CommandOrder order;
    Bytes frame;
    FrameKind kind;
    bool sent;
  };
  const Case cases[] = {{4, run, FrameKind::motion(), false},
                        {4, enable, FrameKind::plain(), true},
                        {5, run, FrameKind::motion(), true},
                        {6, run, FrameKind::motion(), true},
                        {0, run, FrameKind::motion(), true}};
  auto link = std::make_shared<FakeLink>();
  Motor::Started started = start_motor_receiver(std::make_unique<FakeTransport>(link));
  {
    SendingFor stop_command(5);
    ASSERT_TRUE(started.motor->send(stop, FrameKind::plain(), Turn::Overtaking));
  }
  std::vector<Bytes> expected{stop};
  for (const Case& c : cases) {
    SCOPED_TRACE("command " + std::to_string(c.order) + ": " + hex_string(c.frame));
    SendingFor command(c.order);
    auto sent = started.motor->send(c.frame, c.kind);
    if (c.sent) {
      EXPECT_TRUE(sent) << sent.error().display();
      expected.push_back(c.frame);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().display(), kStoppedBeforeSentText);
    }
  }
  EXPECT_EQ(link->writes(), expected);
  EXPECT_TRUE(started.motor->running());
}

}  // namespace varnel_motor_motor_test
