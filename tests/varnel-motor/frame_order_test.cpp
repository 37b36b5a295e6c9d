// The link's one order of frames (frame_order.hpp), against an in-memory transport: the cases that met
// badly when several mechanisms decided it (a read held back for the earlier reads of its register
// among them), the stop's status reads, and seeded random schedules of senders that check the order's
// promises on every write.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "eventually.hpp"
#include "fake_transport.hpp"
#include "replaced_wait.hpp"
#include "sim/motor_brain.hpp"
#include "varnel-motor/motor.hpp"
#include "varnel-motor/requests.hpp"
#include "varnel-motor/stop.hpp"
#include "varnel-motor/taskset_storage.hpp"

namespace varnel_motor_frame_order_test {

using namespace varnel;
using namespace std::chrono_literals;
using pelmora::testing::eventually;
using pelmora::testing::ReplacedWait;
using varnel::fakes::FakeLink;
using varnel::fakes::FakeTransport;
using varnel::sim::hex_bytes;
using Clock = std::chrono::steady_clock;

struct Link {
  explicit Link(std::chrono::milliseconds write_limit = 5000ms) {
    fake->write_limit = write_limit;
    started = start_motor_receiver(std::make_unique<FakeTransport>(fake));
  }
  std::shared_ptr<FakeLink> fake = std::make_shared<FakeLink>();
  Motor::Started started;
  const Motor& motor() const { return *started.motor; }
  const FrameOrder& order() const { return started.motor->link()->order; }
  // The status register's reply, as the motor sends it: a set playing, or idle; `tag` in its last byte
  // (the control mode) tells one reply from another.
  void answer_status(bool playing, uint8_t tag = 0) {
    fake->deliver(Frame{hex_bytes(std::string(playing ? "08 40 00 00 9A 01 07 " : "08 40 00 00 9A 01 00 ") +
                                  hex_string(Bytes{tag})),
                        0});
  }
  bool wrote(size_t n) { return fake->writes().size() == n; }
};

const Bytes kStopFrame = encode_bare(code::kStop);
const Bytes kStatusRead = encode_register_read(registers::kStatus.number);
const Bytes kDisableFrame = encode_bare(code::kDisable);
const Bytes kRun = encode_command(command::RunForward{});
const Bytes kSpeed = encode_command(command::SetSpeed{1.0f});
const Bytes kEnable = encode_bare(code::kEnable);
const Bytes kRecordStartFrame = encode_slot_frame(code::kRecordStart, 3);
const Bytes kRecordEndFrame = encode_bare(code::kRecordEnd);
const Bytes kLed = encode_led_frame(1, 1, 2, 3);

// What each frame of these tests is, as its sender says.
FrameKind kind_of(const Bytes& frame) {
  if (frame == kRun) return FrameKind::motion();
  if (frame == kStatusRead) return FrameKind::read(registers::kStatus.number);
  if (frame == kRecordStartFrame) return FrameKind::record_start(3);
  if (frame == kRecordEndFrame) return FrameKind::record_end();
  if (!frame.empty() && frame[0] == code::kInterface) return FrameKind::interface();
  return FrameKind::plain();
}

// Sends the frame for the command `order`, on a thread of its own.
std::future<MotorResult<void>> send_for(const Motor& m, CommandOrder order, Bytes frame, Turn turn = Turn::InOrder) {
  return std::async(std::launch::async, [&m, order, frame = std::move(frame), turn] {
    SendingFor sending(order);
    return m.send(frame, kind_of(frame), turn);
  });
}

// The stop of the command `order`, on a thread of its own.
std::future<StopOutcome> stop_for(const Motor& m, CommandOrder order) {
  return std::async(std::launch::async, [&m, order] { return stop_motor(m, order); });
}

// The longest these tests wait for anything to happen.
constexpr auto kTestLimit = 10s;

// For a test that answers the status reads itself, at a point of its own choosing: a read waits for that
// answer, not for the register wait, and a stop for it as long. On a loaded machine (the thread
// sanitizer's build, beside the rest of `make test`) more than 500 ms can pass between the read and the
// answer, and the read would be given up, which the test does not expect. The wait stays bounded, by the
// test's own limit, so that a test that fails elsewhere does not hang on it.
struct AnsweredByTheTest {
  ReplacedWait read{kRegisterWait, kTestLimit};
  ReplacedWait stop{kStopStatusWait, kTestLimit};
};

// A write on the wire that the peer holds (the LED frame, sent for command 1) until the test lets it go
// with release_stalled(), or ends.
struct HeldWrite {
  explicit HeldWrite(Link& l) : fake(*l.fake) {
    fake.stall_code = kLed[0];
    sent = send_for(l.motor(), 1, kLed);
  }
  ~HeldWrite() { fake.release_stalled(); }
  FakeLink& fake;
  std::future<MotorResult<void>> sent;
};

// A task-set write that begins while a stop sequence runs waits for the stop, and the stop never waits
// for it: the disable of the playing set goes out at once after the status read, not after the write's
// limit (once a write that began then held the stop for minutes and the set played on).
TEST(FrameOrder, ARecordingThatBeginsDuringAStopWaitsForTheStopWhichNeverWaitsForIt) {
  AnsweredByTheTest answered;
  Link l;
  auto stopping = stop_for(l.motor(), 5);
  ASSERT_TRUE(eventually([&] { return l.wrote(2); }));
  auto recording = std::async(std::launch::async, [&] {
    SendingFor sending(6);
    FrameOrder::Recording r(l.motor().link()->order, Clock::now() + 600s);
    return l.motor().send(kRecordStartFrame, kind_of(kRecordStartFrame));
  });
  ASSERT_TRUE(eventually([&] { return l.order().waiting_in_order() == 1; }));
  l.answer_status(true);
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready) << "the stop waited for the write";
  EXPECT_EQ(stopping.get(), StopOutcome::SetDisabled);
  ASSERT_EQ(recording.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(recording.get());
  EXPECT_EQ(l.fake->writes(), (std::vector<Bytes>{kStopFrame, kStatusRead, kDisableFrame, kRecordStartFrame}));
}

// A stop given while another stop sequence holds the link is a stop of its own: the motions of the
// commands given before it are kept back, whichever stop began first.
TEST(FrameOrder, AStopDuringAnotherStopSequenceKeepsBackWhatWasGivenBeforeIt) {
  AnsweredByTheTest answered;
  Link l;
  auto first = stop_for(l.motor(), 3);
  ASSERT_TRUE(eventually([&] { return l.wrote(2); }));
  auto run = send_for(l.motor(), 4, kRun);
  ASSERT_TRUE(eventually([&] { return l.order().waiting_in_order() == 1; }));
  auto second = send_for(l.motor(), 5, kStopFrame, Turn::Overtaking);
  ASSERT_EQ(second.wait_for(kTestLimit), std::future_status::ready) << "the second stop waited for the first to end";
  EXPECT_TRUE(second.get());
  auto ran = run.get();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().display(), kStoppedBeforeSentText);
  l.answer_status(false);
  EXPECT_EQ(first.get(), StopOutcome::Stopped);
  EXPECT_EQ(l.fake->writes(), (std::vector<Bytes>{kStopFrame, kStatusRead, kStopFrame}));
}

// A write the peer turns away as busy has not gone out: a stop sent meanwhile goes first, between its
// tries, instead of waiting behind a frame that is not on the wire. After the stop the setting goes out
// as usual, and a motion of a command given before the stop does not.
TEST(FrameOrder, AWriteThePeerTurnsAwayLetsAStopGoBetweenItsTries) {
  struct Case {
    const char* what;
    Bytes frame;
    bool sent_after;
  };
  const Case cases[] = {{"a setting", kSpeed, true}, {"a motion", kRun, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Link l;
    l.fake->set_busy(c.frame[0]);
    auto turned_away = send_for(l.motor(), 1, c.frame);
    ASSERT_TRUE(eventually([&] { return l.fake->busy_count() >= 2; }));
    const auto pressed = Clock::now();
    auto stop = send_for(l.motor(), 2, kStopFrame, Turn::Overtaking);
    ASSERT_TRUE(eventually([&] { return l.wrote(1); })) << "the stop waited behind a frame the peer turned away";
    EXPECT_LT(Clock::now() - pressed, 2s);
    EXPECT_TRUE(stop.get());
    l.fake->set_busy(std::nullopt);
    auto sent = turned_away.get();
    EXPECT_EQ(sent.has_value(), c.sent_after) << (sent ? "" : sent.error().display());
    std::vector<Bytes> expected{kStopFrame};
    if (c.sent_after) expected.push_back(c.frame);
    EXPECT_EQ(l.fake->writes(), expected);
  }
}

// A stop sent from a thread of its own (stop-all, the exit, the page's end) is the stop of the command
// it names: a motion of an earlier command is not sent after it, even one sent after the stop began.
TEST(FrameOrder, AStopOnAThreadOfItsOwnKeepsBackTheMotionsOfEarlierCommands) {
  AnsweredByTheTest answered;
  Link l;
  HeldWrite led(l);
  ASSERT_TRUE(eventually([&] { return l.fake->stalling() == 1; }));
  auto moving = std::async(std::launch::async, [&]() -> MotorResult<void> {
    SendingFor sending(2);
    if (auto enabled = l.motor().send(kEnable, FrameKind::plain()); !enabled) return enabled;
    return l.motor().send(encode_command(command::MoveToPos{12.5f}), FrameKind::motion());
  });
  ASSERT_TRUE(eventually([&] { return l.order().waiting_in_order() == 1; }));
  auto stopping = stop_for(l.motor(), 3);
  ASSERT_TRUE(eventually([&] { return l.order().waiting_next() == 1; }));
  l.fake->release_stalled();
  ASSERT_TRUE(eventually([&] { return l.wrote(3); }));
  l.answer_status(false);
  EXPECT_EQ(stopping.get(), StopOutcome::Stopped);
  EXPECT_TRUE(led.sent.get());
  auto moved = moving.get();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().display(), kStoppedBeforeSentText);
  EXPECT_EQ(l.fake->writes(),
            (std::vector<Bytes>{kLed, kStopFrame, kStatusRead, kEnable}));
}

// A stop ends a recording under way with the recording's end frame, ahead of its own, and never waits
// for the recorder; the recorder's later frames are refused, and it hears why.
TEST(FrameOrder, AStopEndsARecordingWithItsEndFrameAndRefusesTheRecorder) {
  Link l;
  std::promise<void> stopped;
  auto recorder = std::async(std::launch::async, [&]() -> std::pair<MotorResult<void>, bool> {
    SendingFor sending(1);
    FrameOrder::Recording r(l.motor().link()->order, Clock::now() + 600s);
    if (auto started = l.motor().send(kRecordStartFrame, kind_of(kRecordStartFrame)); !started) return {started, false};
    stopped.get_future().wait();
    return {l.motor().send(kRun, FrameKind::motion()), r.began()};
  });
  ASSERT_TRUE(eventually([&] { return l.wrote(1); }));
  auto other = send_for(l.motor(), 2, kSpeed);  // held by the recording, until the stop ends it
  ASSERT_TRUE(eventually([&] { return l.order().held_by_recording() == 1; }));
  EXPECT_TRUE(send_for(l.motor(), 3, kStopFrame, Turn::Overtaking).get());
  stopped.set_value();
  auto [record, began] = recorder.get();
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().display(), kRecordingStoppedText);
  EXPECT_TRUE(began);
  EXPECT_TRUE(other.get());
  EXPECT_EQ(l.fake->writes(), (std::vector<Bytes>{kRecordStartFrame, kRecordEndFrame, kStopFrame, kSpeed}));
}

// A released connection writes the operator's interface byte back as the last of its kind: one waiting
// before it goes first, one whose turn comes after it is not sent, and frames of other kinds still go.
TEST(FrameOrder, NoFrameOfAKindGoesOutAfterItsLast) {
  Link l;
  HeldWrite led(l);
  ASSERT_TRUE(eventually([&] { return l.fake->stalling() == 1; }));
  auto earlier = send_for(l.motor(), 2, encode_interface_frame(0x08));
  ASSERT_TRUE(eventually([&] { return l.order().waiting_in_order() == 1; }));
  auto last = std::async(std::launch::async, [&] {
    return l.motor().send_last_of_its_kind(encode_interface_frame(0x09), FrameKind::interface());
  });
  ASSERT_TRUE(eventually([&] { return l.order().waiting_in_order() == 2; }));
  l.fake->release_stalled();
  EXPECT_TRUE(led.sent.get());
  EXPECT_TRUE(earlier.get());
  EXPECT_TRUE(last.get());
  auto later = l.motor().send(encode_interface_frame(0x08), FrameKind::interface());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, MotorError::Kind::Closed);
  EXPECT_TRUE(l.motor().send(kLed, FrameKind::plain()));
  EXPECT_EQ(l.fake->writes(), (std::vector<Bytes>{kLed, encode_interface_frame(0x08),
                                                  encode_interface_frame(0x09), kLed}));
}

// ---- Reads ---------------------------------------------------------------------------------------------

// A read of the status on a thread of its own, for the command `order`: its value, or its failure.
std::future<MotorResult<reg::Status>> read_for(const Motor& m, CommandOrder order) {
  return std::async(std::launch::async, [&m, order] {
    SendingFor sending(order);
    return read_register(m, registers::kStatus);
  });
}

// A read given up before its reply came holds the next read of its register in its place, and no frame
// in order overtakes the read held there: the reply, once it comes, answers the read given up; the read
// held goes out next and takes its own reply, then the frames behind it go. (The wait once lay outside
// the order: a read held there had not reached the link, and frames given after it went first, a task
// set's recording for its whole length among them.)
TEST(FrameOrder, NoFrameOvertakesAReadHeldForTheEarlierReadsOfItsRegister) {
  ReplacedWait given_up(kRegisterWait, 50ms);
  ReplacedWait lost(kReplyLost, kTestLimit);
  Link l;
  auto first = read_for(l.motor(), 1);
  ASSERT_TRUE(eventually([&] { return l.wrote(1); }));
  EXPECT_FALSE(first.get()) << "given up";
  auto second = read_for(l.motor(), 2);
  ASSERT_TRUE(eventually([&] { return l.order().waiting_in_order() == 1; }));
  auto behind = send_for(l.motor(), 3, kSpeed);
  ASSERT_TRUE(eventually([&] { return l.order().waiting_in_order() == 2; }));
  auto recording = std::async(std::launch::async, [&] {
    SendingFor sending(4);
    FrameOrder::Recording r(l.motor().link()->order, Clock::now() + 600s);
    return l.motor().send(kRecordStartFrame, kind_of(kRecordStartFrame));
  });
  ASSERT_TRUE(eventually([&] { return l.order().waiting_in_order() == 3; }));
  EXPECT_EQ(l.fake->writes(), std::vector<Bytes>{kStatusRead}) << "a frame overtook the read held";

  ReplacedWait answered(kRegisterWait, kTestLimit);
  l.answer_status(false, 1);  // the first read's reply, late
  ASSERT_TRUE(eventually([&] { return l.fake->writes().size() >= 2; }));
  l.answer_status(false, 2);
  auto read = second.get();
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->control_mode, 2) << "the read held took the reply to the read before it";
  EXPECT_TRUE(behind.get());
  EXPECT_TRUE(recording.get());
  EXPECT_EQ(l.fake->writes(), (std::vector<Bytes>{kStatusRead, kStatusRead, kSpeed, kRecordStartFrame}));
}

// A read taken for lost holds the next one no longer: the clock starts when its write ended, so a write
// the peer held for longer than a reply takes does not count against it; the next read then goes out
// and takes its own reply.
TEST(FrameOrder, AReadIsTakenForLostCountedFromTheEndOfItsWrite) {
  ReplacedWait given_up(kRegisterWait, 50ms);
  ReplacedWait lost(kReplyLost, 300ms);
  Link l;
  l.fake->stall_code = kStatusRead[0];
  auto first = read_for(l.motor(), 1);
  ASSERT_TRUE(eventually([&] { return l.fake->stalling() == 1; }));
  std::this_thread::sleep_for(600ms);  // the peer holds the write, twice as long as a reply may take
  l.fake->stall_code.reset();
  const auto released = Clock::now();
  l.fake->release_stalled();
  EXPECT_FALSE(first.get());
  auto second = read_for(l.motor(), 2);
  ASSERT_TRUE(eventually([&] { return l.wrote(2); }));
  EXPECT_GE(Clock::now() - released, 300ms) << "held for less than a reply takes after the first read's write";
  ReplacedWait answered(kRegisterWait, kTestLimit);
  l.answer_status(false, 2);
  auto read = second.get();
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->control_mode, 2);
}

// The motor's reply can come before the write of its read has ended (over Bluetooth the reply's
// notification can come before BlueZ answers the write request): it answers that read, however long the
// peer held the write. (The read once counted as lost from when it was asked, and a write held for 2.4 s
// lost its reply.)
TEST(FrameOrder, AReplyBeforeItsReadsWriteHasEndedAnswersThatRead) {
  ReplacedWait lost(kReplyLost, 300ms);
  Link l;
  l.fake->stall_code = kStatusRead[0];
  auto read = read_for(l.motor(), 1);
  ASSERT_TRUE(eventually([&] { return l.fake->stalling() == 1; }));
  std::this_thread::sleep_for(600ms);  // the peer holds the write, twice as long as a reply may take
  l.answer_status(false, 7);
  // The I/O thread hands a reply to the events once it has matched it to its read.
  ASSERT_TRUE(eventually([&] {
    MotorEvent ev;
    return l.started.events.try_recv(ev) == RecvStatus::Ok && std::holds_alternative<event::Register>(ev);
  }));
  l.fake->release_stalled();
  auto status = read.get();
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(status->control_mode, 7);
}

// A stop decides on its own status read whether a set plays. A read sent before the stop and still
// unanswered is answered first, with the motor as it was before the stop: the stop does not take that
// reply for its own (it once did, found no set playing, and the set played on); it reads once more and
// takes the reply after it.
TEST(FrameOrder, AStopsStatusReadTakesItsOwnReplyNotOneToAnEarlierRead) {
  AnsweredByTheTest answered;
  Link l;
  auto earlier = read_for(l.motor(), 1);
  ASSERT_TRUE(eventually([&] { return l.wrote(1); }));
  auto stopping = stop_for(l.motor(), 5);
  ASSERT_TRUE(eventually([&] { return l.wrote(3); }));
  l.answer_status(false);  // the earlier read's reply: sent before the set began
  ASSERT_EQ(earlier.wait_for(10s), std::future_status::ready);
  auto before = earlier.get();
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->plays_task_set());
  l.answer_status(true);
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stopping.get(), StopOutcome::SetDisabled);
  EXPECT_EQ(l.fake->writes(), (std::vector<Bytes>{kStatusRead, kStopFrame, kStatusRead, kStatusRead, kDisableFrame}));
}

// A stop right after a read the motor never answered: the first reply after the stop's read may be the
// lost read's, or the stop's own; the stop reads once more, and the reply after that is its own. The
// motor answers, no set plays: the stop does not disable it, and says nothing of a status it did not get.
// (It once waited behind the lost read until its wait ran out, and disabled the motor.)
TEST(FrameOrder, AStopAfterAReadThatGotNoAnswerTakesTheMotorsNextAnswer) {
  ReplacedWait given_up(kRegisterWait, 50ms);
  ReplacedWait stop_wait(kStopStatusWait, kTestLimit);
  Link l;
  EXPECT_FALSE(read_for(l.motor(), 1).get());
  auto stopping = stop_for(l.motor(), 2);
  ASSERT_TRUE(eventually([&] { return l.wrote(3); }));
  l.answer_status(false);  // the motor answers the stop's read (the lost one never)
  ASSERT_TRUE(eventually([&] { return l.wrote(4); })) << "the stop did not read again";
  l.answer_status(false);
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stopping.get(), StopOutcome::Stopped);
  EXPECT_EQ(l.fake->writes(), (std::vector<Bytes>{kStatusRead, kStopFrame, kStatusRead, kStatusRead}));
}

// A reply that may belong to a read given up is never the stop's answer: a read taken for lost, whose
// reply comes late after the stop's read (the motor before a set was played), and then nothing more in
// the stop's wait: the stop knows no status of its own and disables the motor, which ends a set that
// plays. (It once took that late reply, found no set playing, and the set played on.)
TEST(FrameOrder, AStopTakesNoLateReplyToAReadGivenUp) {
  ReplacedWait given_up(kRegisterWait, 50ms);
  ReplacedWait lost(kReplyLost, 100ms);
  ReplacedWait stop_wait(kStopStatusWait, 300ms);
  Link l;
  EXPECT_FALSE(read_for(l.motor(), 1).get());
  std::this_thread::sleep_for(150ms);  // past the time a reply may take: the read is taken for lost
  auto stopping = stop_for(l.motor(), 2);
  ASSERT_TRUE(eventually([&] { return l.wrote(3); }));
  l.answer_status(false);  // the late reply of the read given up
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stopping.get(), StopOutcome::Unread);
  EXPECT_EQ(l.fake->writes(), (std::vector<Bytes>{kStatusRead, kStopFrame, kStatusRead, kStatusRead, kDisableFrame}));
}

// ---- Seeded random schedules --------------------------------------------------------------------------
//
// Each seed draws a plan: a few senders, each a thread sending for a command of its own (their orders
// drawn from 1 to 12, shared orders and order 0 among them), each sending a short run of frames:
// settings, motions, reads of the status, stops (a lone stop frame or a whole stop sequence), or a
// recording (start, records, end, held open between them); a link that turns some writes away as busy
// and takes a random time over others; and a motor that answers most status reads at once, some later
// than a read waits (the read is given up, and the next read of the status waits in its place for the
// reply), and some never (the read is taken for lost). Each reply names the write it answers. The
// threads start together, so the interleaving is the machine's; the plan is the seed's. After each: no
// two writes overlapped; the frames in order took their turns in the order they reached the link, but
// for those a recording held back (none overtook a read held in its place); a read took the reply to
// its own write (or, its own lost, to a later read of a stop's that went out meanwhile), never one to an
// earlier read; no motion went out after a stop of a later command, nor
// a frame of another sender inside a recording; every stop answered within its bound and every sender
// ended; the link is up. PELMORA_ORDER_SEED=<n> replays one seed, PELMORA_ORDER_SEEDS=<count> runs more.

struct Act {
  enum Kind { Setting, Motion, Read, LoneStop, StopSequence, Recording } kind;
  int records = 0;  // of a recording
};

struct Sender {
  CommandOrder order = 0;
  std::vector<Act> acts;
};

struct Plan {
  std::vector<Sender> senders;
  std::set<uint8_t> busy_codes;  // codes the link turns away for a while
  std::chrono::microseconds busy_for{0};
  std::chrono::milliseconds write_limit{300};
};

// The waits of a schedule's run, shortened so that reads are given up and taken for lost within it: the
// motor's late replies come after a read is given up, and well before it would be taken for lost.
constexpr auto kScheduleRegisterWait = 60ms;
constexpr auto kScheduleReplyLost = 600ms;
constexpr auto kScheduleLatestReply = 1200ms;
constexpr auto kScheduleStopWait = 150ms;
constexpr int kLateReplyMs = 180;

Plan draw_plan(uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Plan p;
  p.write_limit = std::chrono::milliseconds(pick(200, 600));
  const int senders = pick(2, 6);
  bool recording = false;
  for (int i = 0; i < senders; ++i) {
    Sender s;
    s.order = pick(0, 3) == 0 ? 0 : static_cast<CommandOrder>(pick(1, 12));
    const int acts = pick(1, 4);
    for (int a = 0; a < acts; ++a) {
      const int k = pick(0, 11);
      if (k <= 2) s.acts.push_back({Act::Setting});
      else if (k <= 4) s.acts.push_back({Act::Motion});
      else if (k <= 6) s.acts.push_back({Act::Read});
      else if (k == 7) s.acts.push_back({Act::LoneStop});
      else if (k == 8) s.acts.push_back({Act::StopSequence});
      else if (!recording) {
        s.acts.push_back({Act::Recording, pick(1, 6)});
        recording = true;  // one writer at a time, as the storage turn makes it
      } else {
        s.acts.push_back({Act::Setting});
      }
    }
    p.senders.push_back(std::move(s));
  }
  if (pick(0, 2) == 0) p.busy_codes = {encode_command(command::SetSpeed{0})[0], encode_command(command::RunForward{})[0]};
  p.busy_for = std::chrono::microseconds(pick(0, 20000));
  return p;
}

std::string describe(const Plan& p) {
  static const char* names[] = {"setting", "motion", "read", "stop", "stop-sequence", "recording"};
  std::ostringstream o;
  for (size_t i = 0; i < p.senders.size(); ++i) {
    o << "sender " << i << " (command " << p.senders[i].order << "):";
    for (const Act& a : p.senders[i].acts) o << ' ' << names[a.kind] << (a.kind == Act::Recording ? "×" + std::to_string(a.records) : "");
    o << '\n';
  }
  return o.str();
}

// The motor's side of the status reads: each is answered at once, late or never, as the seed draws it, by
// a reply that names the write it answers (its number among the writes, from 1, in the status's last byte).
class StatusAnswerer {
 public:
  StatusAnswerer(Link& l, uint64_t seed) : l_(l), rng_(seed * 7919 + 1), thread_([this] { run(); }) {}
  ~StatusAnswerer() {
    answering_ = false;
    thread_.join();
  }

 private:
  void run() {
    size_t seen = 0;
    std::multimap<Clock::time_point, uint8_t> due;  // replies still to send, by when
    Clock::time_point last_due{};
    while (answering_.load()) {
      const auto writes = l_.fake->writes();
      for (; seen < writes.size(); ++seen) {
        if (writes[seen] != kStatusRead) continue;
        const int draw = std::uniform_int_distribution<int>(0, 19)(rng_);
        if (draw == 0) continue;  // never answered
        const auto late = draw <= 4 ? std::chrono::milliseconds(std::uniform_int_distribution<int>(0, kLateReplyMs)(rng_))
                                    : 0ms;
        // In the order the reads were made, as a motor answers them: a reply is not sent before an earlier one.
        last_due = std::max(last_due, Clock::now() + late);
        due.emplace(last_due, static_cast<uint8_t>(seen + 1));
      }
      while (!due.empty() && due.begin()->first <= Clock::now()) {
        l_.answer_status(false, due.begin()->second);
        due.erase(due.begin());
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  Link& l_;
  std::mt19937_64 rng_;
  std::atomic<bool> answering_{true};
  std::thread thread_;
};

// What one seed's run found wrong; empty when nothing.
std::vector<std::string> run_plan(const Plan& plan, uint64_t seed) {
  ReplacedWait register_wait(kRegisterWait, kScheduleRegisterWait);
  ReplacedWait reply_lost(kReplyLost, kScheduleReplyLost);
  ReplacedWait latest_reply(kLatestReply, kScheduleLatestReply);
  ReplacedWait stop_wait(kStopStatusWait, kScheduleStopWait);
  Link l(plan.write_limit);
  std::vector<FrameOrder::TurnTaken> turns;
  l.started.motor->link()->order.note_turns(&turns);
  std::vector<std::string> faults;
  std::mutex faults_m;
  auto fault = [&](std::string f) {
    std::lock_guard lock(faults_m);
    faults.push_back(std::move(f));
  };
  std::optional<StatusAnswerer> answerer(std::in_place, l, seed);
  // The link turns the drawn codes away for a while after the start.
  std::thread busy;
  if (!plan.busy_codes.empty()) {
    l.fake->set_busy(*plan.busy_codes.begin());
    busy = std::thread([&] {
      std::this_thread::sleep_for(plan.busy_for);
      l.fake->set_busy(std::nullopt);
    });
  }
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::thread> threads;
  std::mutex ended_m;
  std::condition_variable ended_cv;
  size_t ended = 0;
  for (size_t i = 0; i < plan.senders.size(); ++i) {
    threads.emplace_back([&, i] {
      struct Ended {
        std::mutex& m;
        std::condition_variable& cv;
        size_t& n;
        ~Ended() {
          std::lock_guard lock(m);
          ++n;
          cv.notify_all();
        }
      } on_end{ended_m, ended_cv, ended};
      const Sender& s = plan.senders[i];
      std::mt19937_64 rng(seed * 1000 + i);
      SendingFor sending(s.order);
      start.wait();
      for (const Act& a : s.acts) {
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
        const auto began = Clock::now();
        switch (a.kind) {
          case Act::Setting: (void)l.motor().send(kSpeed, FrameKind::plain()); break;
          case Act::Motion: (void)l.motor().send(kRun, FrameKind::motion()); break;
          case Act::Read: {
            auto status = read_register(l.motor(), registers::kStatus);
            if (!status) break;
            // The reply names the write it answers: this thread's latest read of the status, or a read
            // of a stop that went out after it (when its own reply was lost, the stop's came in its
            // place, no older than its own), never an earlier one: the motor as it was before.
            const auto log = l.fake->written_log();
            size_t own = log.size();
            for (size_t w = 0; w < log.size(); ++w)
              if (log[w].thread == std::this_thread::get_id() && log[w].frame == kStatusRead) own = w;
            if (status->control_mode < own + 1)
              fault("a read of command " + std::to_string(s.order) + " took the reply to write " +
                    std::to_string(status->control_mode) + ", made before its own, write " + std::to_string(own + 1));
            break;
          }
          case Act::LoneStop: {
            (void)l.motor().send(kStopFrame, FrameKind::plain(), Turn::Overtaking);
            // Its bound: the write limit for its turn and its busy tries, one write's limit on the wire.
            if (Clock::now() - began > 2 * plan.write_limit + 500ms)
              fault("a stop of command " + std::to_string(s.order) + " answered late");
            break;
          }
          case Act::StopSequence: {
            (void)stop_motor(l.motor(), s.order);
            // Its frames, each within its bound, and the wait for the status from its read's write.
            if (Clock::now() - began > 6 * plan.write_limit + kScheduleStopWait + 500ms)
              fault("a stop sequence of command " + std::to_string(s.order) + " answered late");
            break;
          }
          case Act::Recording: {
            FrameOrder::Recording r(l.motor().link()->order, Clock::now() + 30s);
            if (!l.motor().send(kRecordStartFrame, kind_of(kRecordStartFrame))) break;
            for (int k = 0; k < a.records; ++k) {
              const Bytes& record = k % 2 ? kRun : kSpeed;
              if (!l.motor().send(record, kind_of(record))) break;
              std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(rng)));
            }
            (void)l.motor().send(kRecordEndFrame, FrameKind::record_end());
            break;
          }
        }
      }
    });
  }
  go.set_value();
  {
    // A sender that never ends is the fault itself: nothing can end its thread, so the run ends here,
    // saying which seed to replay.
    std::unique_lock lock(ended_m);
    if (!ended_cv.wait_for(lock, 60s, [&] { return ended == threads.size(); })) {
      std::cerr << "seed " << seed << ": a sender did not end within 60 s (replay: PELMORA_ORDER_SEED=" << seed
                << ")\n" << describe(plan) << std::flush;
      std::abort();
    }
  }
  for (auto& t : threads) t.join();
  if (busy.joinable()) busy.join();
  answerer.reset();
  l.started.motor->link()->order.note_turns(nullptr);

  const auto log = l.fake->written_log();
  if (l.fake->overlapped) fault("two writes overlapped");
  // The frames in order in the order they reached the link (a frame the peer turned away takes its turn
  // again in its place), but for those a recording held back.
  uint64_t last_in_order = 0;
  for (const auto& t : turns) {
    if (t.next || t.during_recording) continue;
    if (t.seq < last_in_order)
      fault("the frame that reached the link " + std::to_string(t.seq) + "th took its turn after the " +
            std::to_string(last_in_order) + "th");
    last_in_order = std::max(last_in_order, t.seq);
  }
  // No motion after a stop of a later command; none of another sender inside a recording.
  CommandOrder highest_stop = 0;
  std::optional<std::thread::id> recorder;
  for (size_t i = 0; i < log.size(); ++i) {
    const auto& w = log[i];
    const uint8_t c = w.frame.at(0);
    if (recorder && w.thread != *recorder && c != code::kRecordEnd)
      fault("write " + std::to_string(i) + " of another sender went into a recording");
    if (c == code::kRecordStart) recorder = w.thread;
    if (c == code::kRecordEnd) recorder.reset();
    if (recorder && w.thread == *recorder) continue;  // a record is stored, not carried out
    if (c == code::kStop) highest_stop = std::max(highest_stop, w.sent_for);
    if (kind_of(w.frame).is == FrameKind::Is::Motion && w.sent_for != 0 && w.sent_for < highest_stop)
      fault("write " + std::to_string(i) + ": a motion of command " + std::to_string(w.sent_for) +
            " after the stop of command " + std::to_string(highest_stop));
  }
  if (!l.motor().running()) fault("the link went down");
  return faults;
}

// The whole number an environment variable holds: `otherwise` when it is unset or empty, none when it
// holds anything else (the test fails, saying so: a seed mistyped would otherwise replay seed 0 and pass).
std::optional<uint64_t> env_number(const char* name, uint64_t otherwise) {
  const char* v = std::getenv(name);
  if (!v || !*v) return otherwise;
  const char* end = v + std::strlen(v);
  uint64_t n = 0;
  auto [stop, error] = std::from_chars(v, end, n);
  if (error != std::errc() || stop != end) {
    ADD_FAILURE() << name << "=\"" << v << "\" is not a whole number: give one, such as " << name << "=7";
    return std::nullopt;
  }
  return n;
}

TEST(FrameOrderSchedules, EverySeedKeepsTheOrdersPromises) {
  const char* one = std::getenv("PELMORA_ORDER_SEED");
  const bool replay = one && *one;
  const std::optional<uint64_t> first = env_number("PELMORA_ORDER_SEED", 1);
  const std::optional<uint64_t> count = replay ? std::optional<uint64_t>(1) : env_number("PELMORA_ORDER_SEEDS", 200);
  if (!first || !count) return;
  if (*count == 0) {
    ADD_FAILURE() << "PELMORA_ORDER_SEEDS=0 runs no seed: give how many to run";
    return;
  }
  // Said before the seeds run, so that a run that ends abnormally still tells which seeds it ran.
  std::cout << "FrameOrderSchedules: " << (replay ? "seed " + std::to_string(*first)
                                                  : "seeds " + std::to_string(*first) + " to " +
                                                        std::to_string(*first + *count - 1))
            << '\n' << std::flush;
  size_t failed = 0;
  for (uint64_t seed = *first; seed < *first + *count; ++seed) {
    const Plan plan = draw_plan(seed);
    const auto faults = run_plan(plan, seed);
    if (faults.empty()) continue;
    ++failed;
    std::ostringstream o;
    for (const auto& f : faults) o << "  " << f << '\n';
    ADD_FAILURE() << "seed " << seed << " (replay: PELMORA_ORDER_SEED=" << seed
                  << " varnel_motor_tests --gtest_filter=FrameOrderSchedules.*)\n"
                  << describe(plan) << o.str();
  }
  EXPECT_EQ(failed, 0u) << "of " << *count << " seeds";
}

}  // namespace varnel_motor_frame_order_test
