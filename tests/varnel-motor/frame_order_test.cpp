// The link's one order of frames (frame_order.hpp), against an in-memory transport: the cases that met
// badly when several mechanisms decided it, and seeded random schedules of senders that check the
// order's promises on every write.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "eventually.hpp"
#include "fake_transport.hpp"
#include "replaced_wait.hpp"
#include "stop_sequence.hpp"
#include "sim/motor_brain.hpp"
#include "varnel-motor/motor.hpp"
#include "varnel-motor/requests.hpp"
#include "varnel-motor/taskset_storage.hpp"

namespace varnel_motor_frame_order_test {

using namespace varnel;
using namespace std::chrono_literals;
using pelmora::testing::eventually;
using pelmora::testing::ReplacedWait;
using varnel::fakes::FakeLink;
using varnel::fakes::FakeTransport;
using varnel::fakes::stop_sequence;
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
  // The status register's reply, as the motor sends it: a set playing, or idle.
  void answer_status(bool playing) {
    fake->deliver(Frame{hex_bytes(playing ? "08 40 00 00 9A 01 07 00" : "08 40 00 00 9A 01 00 00"), 0});
  }
  bool wrote(size_t n) { return fake->writes().size() == n; }
};

// Sends the frame for the command `order`, on a thread of its own.
std::future<MotorResult<void>> send_for(const Motor& m, CommandOrder order, Bytes frame, Turn turn = Turn::InOrder) {
  return std::async(std::launch::async, [&m, order, frame = std::move(frame), turn] {
    SendingFor sending(order);
    return m.send(frame, turn);
  });
}

const Bytes kStopFrame = encode_bare(code::kStop);
const Bytes kStatusRead = encode_register_read(registers::kStatus.number);
const Bytes kDisableFrame = encode_bare(code::kDisable);
const Bytes kRun = encode_command(command::RunForward{});
const Bytes kSpeed = encode_command(command::SetSpeed{1.0f});
const Bytes kEnable = encode_bare(code::kEnable);
const Bytes kRecordStartFrame = encode_slot_frame(code::kRecordStart, 3);

const Bytes kLed = encode_led_frame(1, 1, 2, 3);

// The longest these tests wait for anything to happen.
constexpr auto kTestLimit = 10s;

// For a test that answers the status reads itself, at a point of its own choosing: a read waits for that
// answer, not for the register wait. On a loaded machine (the thread sanitizer's build, beside the rest of
// `make test`) more than 500 ms can pass between the read and the answer, and the read would be given up
// and a second one sent, which the test does not expect. The wait stays bounded, by the test's own limit,
// so that a test that fails elsewhere does not hang on it.
struct AnsweredByTheTest : ReplacedWait {
  AnsweredByTheTest() : ReplacedWait(kRegisterWait, kTestLimit) {}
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
  auto stopping = std::async(std::launch::async, [&] { return stop_sequence(l.motor(), 5); });
  ASSERT_TRUE(eventually([&] { return l.wrote(2); }));
  auto recording = std::async(std::launch::async, [&] {
    SendingFor sending(6);
    FrameOrder::Recording r(l.motor().link()->order, Clock::now() + 600s);
    return l.motor().send(kRecordStartFrame);
  });
  ASSERT_TRUE(eventually([&] { return l.order().waiting_in_order() == 1; }));
  l.answer_status(true);
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready) << "the stop waited for the write";
  EXPECT_TRUE(stopping.get());
  ASSERT_EQ(recording.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(recording.get());
  EXPECT_EQ(l.fake->writes(), (std::vector<Bytes>{kStopFrame, kStatusRead, kDisableFrame, kRecordStartFrame}));
}

// A stop given while another stop sequence holds the link is a stop of its own: the motions of the
// commands given before it are kept back, whichever stop began first.
TEST(FrameOrder, AStopDuringAnotherStopSequenceKeepsBackWhatWasGivenBeforeIt) {
  AnsweredByTheTest answered;
  Link l;
  auto first = std::async(std::launch::async, [&] { return stop_sequence(l.motor(), 3); });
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
  EXPECT_TRUE(first.get());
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
    if (auto enabled = l.motor().send(kEnable); !enabled) return enabled;
    return l.motor().send(encode_command(command::MoveToPos{12.5f}));
  });
  ASSERT_TRUE(eventually([&] { return l.order().waiting_in_order() == 1; }));
  auto stopping = std::async(std::launch::async, [&] { return stop_sequence(l.motor(), 3); });
  ASSERT_TRUE(eventually([&] { return l.order().waiting_next() == 1; }));
  l.fake->release_stalled();
  ASSERT_TRUE(eventually([&] { return l.wrote(3); }));
  l.answer_status(false);
  EXPECT_TRUE(stopping.get());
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
    if (auto started = l.motor().send(kRecordStartFrame); !started) return {started, false};
    stopped.get_future().wait();
    return {l.motor().send(kRun), r.began()};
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
  EXPECT_EQ(l.fake->writes(), (std::vector<Bytes>{kRecordStartFrame, encode_bare(code::kRecordEnd), kStopFrame, kSpeed}));
}

// A stop decides on its own status read whether a set plays. A read sent before the stop and still
// unanswered is answered first, with the motor as it was before the stop: the stop does not take that
// reply for its own (it once did, found no set playing, and the set played on).
TEST(FrameOrder, AStopsStatusReadTakesItsOwnReplyNotOneToAnEarlierRead) {
  AnsweredByTheTest answered;
  Link l;
  auto earlier = std::async(std::launch::async, [&] { return read_register(l.motor(), registers::kStatus); });
  ASSERT_TRUE(eventually([&] { return l.wrote(1); }));
  auto stopping = std::async(std::launch::async, [&] { return stop_sequence(l.motor(), 5); });
  ASSERT_TRUE(eventually([&] { return l.wrote(3); }));
  l.answer_status(false);  // the earlier read's reply: sent before the set began
  ASSERT_EQ(earlier.wait_for(10s), std::future_status::ready);
  auto before = earlier.get();
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->plays_task_set());
  l.answer_status(true);
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stopping.get());
  EXPECT_EQ(l.fake->writes(), (std::vector<Bytes>{kStatusRead, kStopFrame, kStatusRead, kDisableFrame}));
}

// A released connection writes the operator's interface byte back as the last of its kind: one waiting
// before it goes first, one whose turn comes after it is not sent, and frames of other kinds still go.
TEST(FrameOrder, NoFrameOfAKindGoesOutAfterItsLast) {
  Link l;
  HeldWrite led(l);
  ASSERT_TRUE(eventually([&] { return l.fake->stalling() == 1; }));
  auto earlier = send_for(l.motor(), 2, encode_interface_frame(0x08));
  ASSERT_TRUE(eventually([&] { return l.order().waiting_in_order() == 1; }));
  auto last = std::async(std::launch::async, [&] { return l.motor().send_last_of_its_kind(encode_interface_frame(0x09)); });
  ASSERT_TRUE(eventually([&] { return l.order().waiting_in_order() == 2; }));
  l.fake->release_stalled();
  EXPECT_TRUE(led.sent.get());
  EXPECT_TRUE(earlier.get());
  EXPECT_TRUE(last.get());
  auto later = l.motor().send(encode_interface_frame(0x08));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, MotorError::Kind::Closed);
  EXPECT_TRUE(l.motor().send(kStatusRead));
  EXPECT_EQ(l.fake->writes(), (std::vector<Bytes>{kLed, encode_interface_frame(0x08),
                                                  encode_interface_frame(0x09), kStatusRead}));
}

// ---- Seeded random schedules --------------------------------------------------------------------------
//
// Each seed draws a plan: a few senders, each a thread sending for a command of its own (their orders
// drawn from 1 to 12, shared orders and order 0 among them), each sending a short run of frames:
// settings, motions, stops (a lone stop frame or a whole stop sequence), or a recording (start, records,
// end, held open between them); and a link that turns some writes away as busy and takes a random time
// over others. The threads start together, so the interleaving is the machine's; the plan is the seed's.
// After each: no two writes overlapped; no motion went out after a stop of a later command, nor a frame of
// another sender inside a recording; every stop answered within its bound and every sender ended; the
// link is up. PELMORA_ORDER_SEED=<n> replays one seed, PELMORA_ORDER_SEEDS=<count> runs more.

struct Act {
  enum Kind { Setting, Motion, LoneStop, StopSequence, Recording } kind;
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
      const int k = pick(0, 9);
      if (k <= 2) s.acts.push_back({Act::Setting});
      else if (k <= 5) s.acts.push_back({Act::Motion});
      else if (k == 6) s.acts.push_back({Act::LoneStop});
      else if (k == 7) s.acts.push_back({Act::StopSequence});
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
  static const char* names[] = {"setting", "motion", "stop", "stop-sequence", "recording"};
  std::ostringstream o;
  for (size_t i = 0; i < p.senders.size(); ++i) {
    o << "sender " << i << " (command " << p.senders[i].order << "):";
    for (const Act& a : p.senders[i].acts) o << ' ' << names[a.kind] << (a.kind == Act::Recording ? "×" + std::to_string(a.records) : "");
    o << '\n';
  }
  return o.str();
}

// What one seed's run found wrong; empty when nothing.
std::vector<std::string> run_plan(const Plan& plan, uint64_t seed) {
  Link l(plan.write_limit);
  std::vector<std::string> faults;
  std::mutex faults_m;
  auto fault = [&](std::string f) {
    std::lock_guard lock(faults_m);
    faults.push_back(std::move(f));
  };
  // The motor answers every status read at once (idle), as the simulated motor does.
  std::atomic<bool> answering{true};
  std::thread answerer([&] {
    size_t seen = 0;
    while (answering.load()) {
      const auto writes = l.fake->writes();
      for (; seen < writes.size(); ++seen)
        if (writes[seen] == kStatusRead) l.answer_status(false);
      std::this_thread::sleep_for(1ms);
    }
  });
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
          case Act::Setting: (void)l.motor().send(kSpeed); break;
          case Act::Motion: (void)l.motor().send(kRun); break;
          case Act::LoneStop: {
            (void)l.motor().send(kStopFrame, Turn::Overtaking);
            // Its bound: the write limit for its turn and its busy tries, one write's limit on the wire.
            if (Clock::now() - began > 2 * plan.write_limit + 500ms)
              fault("a stop of command " + std::to_string(s.order) + " answered late");
            break;
          }
          case Act::StopSequence: {
            (void)stop_sequence(l.motor(), s.order);
            // Three frames, each within its bound, and the status read's answer.
            if (Clock::now() - began > 6 * plan.write_limit + kRegisterWait + 500ms)
              fault("a stop sequence of command " + std::to_string(s.order) + " answered late");
            break;
          }
          case Act::Recording: {
            FrameOrder::Recording r(l.motor().link()->order, Clock::now() + 30s);
            if (!l.motor().send(kRecordStartFrame)) break;
            for (int k = 0; k < a.records; ++k) {
              if (!l.motor().send(k % 2 ? kRun : kSpeed)) break;
              std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(rng)));
            }
            (void)l.motor().send(encode_bare(code::kRecordEnd));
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
  answering = false;
  answerer.join();

  const auto log = l.fake->written_log();
  if (l.fake->overlapped) fault("two writes overlapped");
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
    if (starts_motion(w.frame) && w.sent_for != 0 && w.sent_for < highest_stop)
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
