// The edges of the run's view of its motors: sample freshness, conditions, arrival tolerances and
// the texts that name a motor and its numbers. A hand-made context with a clock that only moves when
// the code under test sleeps.
#include <gtest/gtest.h>

#include "app/program/interpreter.hpp"
#include "virtual_run.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace program_arrival_test {

using namespace pelmora;
using namespace pelmora::testing;
using namespace std::chrono_literals;

// A RunContext built by hand with two motors. Its clock reads the field now, and now moves only
// when the code under test sleeps, so waits finish at once and elapsed times are exact.
struct Motors {
  Journal journal;
  JournalShell shell{journal, nullptr};
  RunClock::time_point base = std::chrono::steady_clock::now();
  // Ten seconds after base, so a sample up to 10 s old still gets a time of zero or more.
  RunClock::time_point now = base + 10s;
  RunContext ctx;

  Motors() {
    ctx.shell = &shell;
    ctx.base_time = base;
    ctx.control = std::make_shared<RunControl>();
    // The clock's lambdas capture this, so a Motors must stay where it was built; a copy would
    // still read and move the original's now.
    ctx.clock = RunClock{[this] { return now; }, [this](std::chrono::nanoseconds d) { now += d; }};
    // Each handle gets its own LatestSample. A motor whose sample holds no value has never
    // reported, which is what the stale cases rely on.
    for (const char* name : {"VM#54C", "VM#F80"}) {
      ConnectionHandle h;
      h.name = name;
      h.latest = std::make_shared<LatestSample>();
      ctx.motors.emplace(name, h);
    }
  }
  // A sample of the motor taken `age` before now.
  void sample(const std::string& motor, float pos, float vel, float trq = 0, std::chrono::nanoseconds age = 0s) {
    // The sample time is seconds since base_time. For example, now = base + 10 s with an age of 1
    // s stores 9.0.
    ctx.motors.at(motor).latest->value =
        Sample{std::chrono::duration<double>(now - age - base).count(), pos, vel, trq};
  }
  // Empty on success; otherwise "message @block", the form the expected texts use.
  std::string error_of(const ProgramResult<bool>& r) { return r ? "" : r.error().message + " @" + r.error().block; }
  // Only journal events in the "warn" state, each as "block: message".
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& e : journal.entries())
      if (e.event["state"] == "warn") out.push_back(e.event["block"].get<std::string>() + ": " + e.event["message"].get<std::string>());
    return out;
  }
};

Cond compare(const char* motor, Quantity q, CompareOp op, float value) { return {Cond::Compare{motor, q, op, value}}; }
Cond constant(bool v) { return {Cond::Bool{v}}; }
Cond both(Cond a, Cond b) { return {Cond::And{std::move(a), std::move(b)}}; }
Cond either(Cond a, Cond b) { return {Cond::Or{std::move(a), std::move(b)}}; }
Cond negated(Cond a) { return {Cond::Not{std::move(a)}}; }

// The failure of reading VM#F80, which has no sample, in block "c". The motor is named by its
// display name #F80.
const std::string kStale = "#F80 の位置・速度が届いていません（接続を確認してください） @c";

// The name from its last '#' on, the whole name when there is none, and just "#" when the name
// ends in '#'.
TEST(DisplayName, FromTheLastHashOn) {
  const std::pair<const char*, const char*> cases[] = {
      {"VM#54C", "#54C"}, {"a#b#c", "#c"}, {"plain", "plain"}, {"ends#", "#"}, {"", ""}};
  for (const auto& [name, shown] : cases) EXPECT_EQ(display_name(name), shown) << name;
}

// No sample fails. Exactly 1.0 s old is fresh, 1 s + 1 ms is stale, and a negative age counts as
// fresh. A motor not in the context fails with its full name instead.
TEST(LatestSample, FreshUpToOneSecondByTheClock) {
  Motors m;
  EXPECT_EQ(latest_sample_of(m.ctx, "VM#F80", "c").error().message,
            "#F80 の位置・速度が届いていません（接続を確認してください）");
  m.sample("VM#F80", 1, 2, 3, 1s);
  EXPECT_TRUE(latest_sample_of(m.ctx, "VM#F80", "c")) << "exactly 1.0 s old";
  m.sample("VM#F80", 1, 2, 3, 1s + 1ms);
  EXPECT_EQ(latest_sample_of(m.ctx, "VM#F80", "c").error().block, "c");
  m.sample("VM#F80", 1, 2, 3, -5s);
  EXPECT_TRUE(latest_sample_of(m.ctx, "VM#F80", "c")) << "a time ahead of the clock counts as fresh";
  EXPECT_EQ(latest_sample_of(m.ctx, "VM#999", "c").error().message, "VM#999 が接続されていません");
}

// Greater and less are strict, and a NaN bound compares false. And stops at false and Or stops at
// true without reading the stale motor. When they do read it, its failure becomes the result.
TEST(Conditions, StrictComparisonsAndShortCircuits) {
  Motors m;
  m.sample("VM#54C", 90, -5, 0.5f);  // VM#F80 has no sample: reading it fails
  const Cond stale = compare("VM#F80", Quantity::Pos, CompareOp::Greater, 0);
  struct Case {
    const char* what;
    Cond cond;
    std::string expected;  // "true", "false" or the failure
  };
  const Case cases[] = {
      {"equal is not greater", compare("VM#54C", Quantity::Pos, CompareOp::Greater, 90), "false"},
      {"equal is not less", compare("VM#54C", Quantity::Pos, CompareOp::Less, 90), "false"},
      {"velocity", compare("VM#54C", Quantity::Vel, CompareOp::Less, -4), "true"},
      {"torque", compare("VM#54C", Quantity::Trq, CompareOp::Greater, 0.25f), "true"},
      {"not a number", compare("VM#54C", Quantity::Pos, CompareOp::Less, NAN), "false"},
      {"and stops at false", both(constant(false), stale), "false"},
      {"or stops at true", either(constant(true), stale), "true"},
      {"and reads on", both(constant(true), stale), kStale},
      {"or reads on", either(constant(false), stale), kStale},
      {"not", negated(compare("VM#54C", Quantity::Pos, CompareOp::Less, 100)), "false"},
  };
  for (const auto& c : cases) {
    auto r = eval_cond(m.ctx, c.cond, "c");
    // Maps a result to "true", "false" or the failure text, so one column holds every expectation.
    EXPECT_EQ(r ? (*r ? "true" : "false") : m.error_of(r), c.expected) << c.what;
  }
}

// The cases set the limits. A motor within 1.0° of the target at 2.0 rpm has arrived. One stopped
// under 1.0 rpm no more than 20.0° away, short or past, is warned about after 0.5 s. At 1.0 rpm,
// or 20.1° off, it fails at the 2 s deadline.
TEST(ArrivalWait, ToleranceStoppedShortAndDeadline) {
  struct Case {
    const char* what;
    float target, start, pos, vel;
    std::string outcome;  // "arrived", "warned", or the failure
    std::vector<std::string> warnings;
    double seconds;  // how long the wait took
  };
  const std::string gain = "で止まりました。正確に止めたいときは「設定」の位置制御のゲイン（P）を上げてください";
  const Case cases[] = {
      {"within 1.0° at 2.0 rpm", 90, 0, 89, 2.0f, "arrived", {}, 0},
      {"short of the target", 90, 0, 70, 0.9f, "warned", {"m: #54C は目標の 90.0° の 20.0° 手前" + gain}, 0.5},
      {"past the target", 90, 0, 93, 0, "warned", {"m: #54C は目標の 90.0° の 3.0° 先" + gain}, 0.5},
      {"negative angles", -45, 0, -42, 0, "warned", {"m: #54C は目標の -45.0° の 3.0° 手前" + gain}, 0.5},
      {"a move of no distance", 90, 90, 87, 0, "warned", {"m: #54C は目標の 90.0° の 3.0° 先" + gain}, 0.5},
      {"1.0 rpm is moving", 90, 0, 70, 1.0f, "#54C が目標の 90.0° に着きませんでした（いまは 70.0°）。ぶつかっていないか、最大トルクが小さすぎないか確認してください @m", {}, 2},
      {"too far to have stopped short", 90, 0, 69.9f, 0, "#54C が目標の 90.0° に着きませんでした（いまは 69.9°）。ぶつかっていないか、最大トルクが小さすぎないか確認してください @m", {}, 2},
  };
  for (const auto& c : cases) {
    Motors m;
    // Every sleep re-samples the motor at the same position and velocity; without this the sample
    // would turn stale after 1 s and the wait would fail for that reason instead.
    m.ctx.clock.sleep = [&](std::chrono::nanoseconds d) {
      m.now += d;
      m.sample("VM#54C", c.pos, c.vel);
    };
    m.sample("VM#54C", c.pos, c.vel);
    // The pending target carries the move's block "m", its 2 s deadline, the target and the start.
    // Warnings and failures name "m", not the wait's "w".
    m.ctx.pending["VM#54C"] = PendingTarget{"m", m.now + 2s, c.target, c.start};
    const auto began = m.now;
    RunOutcome o = wait_arrival(m.ctx, "VM#54C", "w");
    std::string outcome = std::holds_alternative<Completed>(o) ? (m.warnings().empty() ? "arrived" : "warned")
                          : std::holds_alternative<ProgramError>(o)
                              ? std::get<ProgramError>(o).message + " @" + std::get<ProgramError>(o).block
                              : "stopped";
    EXPECT_EQ(outcome, c.outcome) << c.what;
    EXPECT_EQ(m.warnings(), c.warnings) << c.what;
    // Virtual time is exact: 0 s on arrival, 0.5 s for a warning, 2 s at the deadline.
    EXPECT_DOUBLE_EQ(std::chrono::duration<double>(m.now - began).count(), c.seconds) << c.what;
    // Arriving, warning and failing all remove the pending target.
    EXPECT_FALSE(m.ctx.pending.count("VM#54C")) << c.what;
  }
}

// With no target, the wait completes without reading the stop flag. With a target, the set flag
// stops the wait and the target is kept.
TEST(ArrivalWait, NoTargetCompletesAtOnceAndAStopKeepsTheTarget) {
  Motors m;
  m.ctx.control->stop = true;
  EXPECT_TRUE(std::holds_alternative<Completed>(wait_arrival(m.ctx, "VM#54C", "w"))) << "no target: the flag is not read";
  m.ctx.pending["VM#54C"] = PendingTarget{"m", m.now + 2s, 90, 0};
  EXPECT_TRUE(std::holds_alternative<Stopped>(wait_arrival(m.ctx, "VM#54C", "w")));
  EXPECT_TRUE(m.ctx.pending.count("VM#54C"));
}

// 50 ms is slept as 20 + 20 + 10 ms. A zero pause sleeps no slice, yet still sees the stop flag.
TEST(Pause, SlicesOfAtMost20msAndAZeroPauseStillLooksAtTheFlag) {
  Motors m;
  std::vector<std::chrono::nanoseconds> slices;
  m.ctx.clock.sleep = [&](std::chrono::nanoseconds d) {
    slices.push_back(d);
    m.now += d;
  };
  EXPECT_TRUE(std::holds_alternative<Completed>(stop_aware_pause(m.ctx, 50ms)));
  EXPECT_EQ(slices, (std::vector<std::chrono::nanoseconds>{20ms, 20ms, 10ms}));
  m.ctx.control->stop = true;
  EXPECT_TRUE(std::holds_alternative<Stopped>(stop_aware_pause(m.ctx, 0ms)));
}

}  // namespace program_arrival_test
