// Whole block programs in virtual time: the events a run emits, the frames each motor receives and
// when, through the real runner, interpreter and motor handles.
#include <gtest/gtest.h>

#include <cmath>

#include "virtual_run.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace program_interpreter_test {

using namespace pelmora;
using namespace pelmora::testing;
using Strings = std::vector<std::string>;

constexpr const char* A = "VM#54C";
constexpr const char* B = "VM#F80";
constexpr float kDegToRad = static_cast<float>(M_PI / 180.0);

std::string block(const std::string& id) { return R"({"state":"block","block":")" + id + R"(","message":null})"; }
std::string final_state(const std::string& state) {
  return R"({"state":")" + state + R"(","block":null,"message":null})";
}
std::string with_message(const std::string& state, const std::string& id, const std::string& message) {
  ojson j = ojson::object();
  j["state"] = state;
  j["block"] = id;
  j["message"] = message;
  return j.dump();
}

const char* const kEnable = "51 00 00 3F D9";
const char* const kStop = "6D 00 00 32 FA";
const char* const kSpeed30 = "58 00 00 40 49 0F DB 6A CB";
const char* const kMoveTo90 = "66 00 00 3F C9 0F DB 51 7F";

struct TwoMotors : VirtualRun {
  VirtualMotor& a = motor(A, "/dev/ttyACM0");
  VirtualMotor& b = motor(B, "/dev/ttyACM1");
};

TEST(ProgramRun, LedMoveAndWaitRunToDoneWithoutAStop) {
  VirtualRun r;
  VirtualMotor& a = r.motor(A, "/dev/ttyACM0");
  r.run(R"([{"type":"led","id":"l1","motor":"VM#54C","color":[255,0,0]},
            {"type":"move","id":"m1","motor":"VM#54C","deg":90,"relative":false,"rpm":30,"wait":true},
            {"type":"wait","id":"w1","secs":0.1}])");
  EXPECT_EQ(r.events(), (Strings{block("l1"), block("m1"), block("w1"), final_state("done")}));
  EXPECT_EQ(a.frames(), (Strings{kEnable, "E0 00 00 01 FF 00 00 D0 F8", kSpeed30, kMoveTo90}));
  // 90° at 180°/s: the arrival is seen within a poll of 0.5 s, then the wait.
  EXPECT_NEAR(*r.time_of("done"), 0.6, 0.03);
  std::lock_guard l(r.state.mutex);
  EXPECT_EQ(r.state.current, nullptr);
}

TEST(ProgramRun, TogetherSendsEachMotorsFramesAfterCollectingThenWaitsForEveryMotor) {
  TwoMotors r;
  r.run(R"([{"type":"together","id":"t1","body":[
              {"type":"move","id":"a","motor":"VM#54C","deg":90,"relative":false,"rpm":30,"wait":true},
              {"type":"move","id":"b","motor":"VM#F80","deg":-45,"relative":true,"rpm":60,"wait":false}]}])");
  EXPECT_EQ(r.events(), (Strings{block("t1"), block("a"), block("b"), block("t1"), block("t1"), final_state("done")}));
  EXPECT_EQ(r.a.frames(), (Strings{kEnable, kSpeed30, kMoveTo90}));
  EXPECT_EQ(r.b.frames(), (Strings{kEnable, "58 00 00 40 C9 0F DB 86 C7", "68 00 00 BF 49 0F DB F2 D8"}));
  // No motion frame before the body has been collected.
  auto entries = r.journal.entries();
  auto collected = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.event.dump() == block("b"); });
  ASSERT_NE(collected, entries.end());
  for (auto e = entries.begin(); e != collected; ++e) EXPECT_TRUE(e->frame.empty() || e->frame == kEnable) << e->frame;
  EXPECT_NEAR(r.a.brain.position() / kDegToRad, 90, 1e-3);
  EXPECT_NEAR(r.b.brain.position() / kDegToRad, -45, 1e-3);
}

// Each motor of a together gets its frames from a worker of its own: a motor whose port takes long to
// write does not keep the other motor's frames back.
TEST(ProgramRun, AMotorSlowToWriteDoesNotHoldBackTheOtherMotorsFramesInATogether) {
  TwoMotors r;
  {
    std::lock_guard l(r.a.link->m);
    r.a.link->write_delay = std::chrono::milliseconds(700);  // real time, for every write to A
  }
  r.run(R"([{"type":"together","id":"t1","body":[
              {"type":"move","id":"a","motor":"VM#54C","deg":90,"relative":false,"rpm":30,"wait":false},
              {"type":"move","id":"b","motor":"VM#F80","deg":-45,"relative":true,"rpm":60,"wait":false}]}])");
  Strings written;  // in the order the writes ended
  for (const auto& e : r.journal.entries())
    if (!e.frame.empty() && e.frame != kEnable) written.push_back(e.motor + " " + e.frame);
  EXPECT_EQ(written, (Strings{"/dev/ttyACM1 58 00 00 40 C9 0F DB 86 C7", "/dev/ttyACM1 68 00 00 BF 49 0F DB F2 D8",
                              std::string("/dev/ttyACM0 ") + kSpeed30, std::string("/dev/ttyACM0 ") + kMoveTo90}));
  EXPECT_EQ(r.events().back(), final_state("done"));
}

TEST(ProgramRun, AStuckMotorFailsAtTheDeadlineWithTheMovesBlockAndIsStopped) {
  VirtualRun r;
  VirtualMotor& a = r.motor(A, "/dev/ttyACM0");
  a.brain.set_stuck(true);
  r.run(R"([{"type":"move","id":"m1","motor":"VM#54C","deg":90,"relative":false,"rpm":30,"wait":false},
            {"type":"waitArrival","id":"w1","motor":"VM#54C"}])");
  EXPECT_EQ(r.events(),
            (Strings{block("m1"), block("w1"),
                     with_message("error", "m1",
                                  "#54C が目標の 90.0° に着きませんでした（いまは 0.0°）。ぶつかっていないか、最大トルクが小さすぎないか確認してください")}));
  // 2 × (90° ÷ 180°/s) + 5 s, seen at the first poll from then on.
  EXPECT_GE(*r.time_of("error"), 6.0);
  EXPECT_LT(*r.time_of("error"), 6.03);
  EXPECT_EQ(a.frames(), (Strings{kEnable, kSpeed30, kMoveTo90, kStop}));
}

TEST(ProgramRun, AMotorThatStallsShortOfItsTargetWarnsAndTheRunGoesOn) {
  VirtualRun r;
  VirtualMotor& a = r.motor(A, "/dev/ttyACM0");
  a.brain.set_stall_at(87 * kDegToRad);
  r.run(R"([{"type":"move","id":"m1","motor":"VM#54C","deg":90,"relative":false,"rpm":30,"wait":true},
            {"type":"led","id":"l2","motor":"VM#54C"}])");
  EXPECT_EQ(r.events(),
            (Strings{block("m1"),
                     with_message("warn", "m1",
                                  "#54C は目標の 90.0° の 3.0° 手前で止まりました。正確に止めたいときは「設定」の位置制御のゲイン（P）を上げてください"),
                     block("l2"), final_state("done")}));
  // Stalled at 87° after 0.49 s; first seen still by the poll at 0.50 s; 500 ms later the warning.
  EXPECT_NEAR(*r.time_of("warn"), 1.0, 0.021);
  EXPECT_EQ(a.frames().back(), "E0 00 00 00 00 00 00 98 22");
}

TEST(ProgramRun, AStopIsSeenWithinOneSliceAndStopsTheMotors) {
  VirtualRun r;
  VirtualMotor& a = r.motor(A, "/dev/ttyACM0");
  r.stop_at(0.030);
  r.run(R"([{"type":"led","id":"l0","motor":"VM#54C"}, {"type":"wait","id":"w1","secs":10}])");
  EXPECT_EQ(r.events(), (Strings{block("l0"), block("w1"), final_state("stopped")}));
  EXPECT_LE(*r.time_of("stopped") - 0.030, 0.020);
  EXPECT_EQ(a.frames(), (Strings{kEnable, "E0 00 00 00 00 00 00 98 22", kStop}));
}

// Infinite distance and speed make the time limit not-a-number; it is held at a day.
TEST(ProgramRun, AMoveWithInfiniteDistanceAndSpeedWaitsUntilStopped) {
  VirtualRun r;
  r.motor(A, "/dev/ttyACM0");
  r.stop_at(2.0);
  r.run(R"([{"type":"move","id":"m","motor":"VM#54C","deg":1e39,"relative":false,"rpm":1e39,"wait":true}])");
  EXPECT_EQ(r.events(), (Strings{block("m"), final_state("stopped")}));
  std::lock_guard l(r.state.mutex);
  EXPECT_EQ(r.state.current, nullptr) << "the next run is accepted";
}

TEST(ProgramRun, EachStatementKindSendsItsFrame) {
  struct Case {
    const char* statement;
    Strings frames;  // after the enable frame
  };
  const Case cases[] = {
      {R"({"type":"run","id":"x","motor":"VM#54C","rpm":-30})", {"62 00 00 C0 49 0F DB 19 D9"}},
      {R"({"type":"stop","id":"x","motor":"VM#54C"})", {kStop}},
      {R"({"type":"free","id":"x","motor":"VM#54C"})", {"6C 00 00 EE A0"}},
      {R"({"type":"setOrigin","id":"x","motor":"VM#54C"})", {"5A 00 00 00 00 00 00 98 9B"}},
      {R"({"type":"led","id":"x","motor":"VM#54C","color":[0,0,255]})", {"E0 00 00 01 00 00 FF 5B 31"}},
      {R"({"type":"move","id":"x","motor":"VM#54C","deg":10,"relative":true,"rpm":30,"wait":true})",
       {kSpeed30, "68 00 00 3E 32 B8 C2 7F BA"}},
      {R"({"type":"move","id":"x","motor":"VM#54C","deg":10,"relative":true,"rpm":0,"wait":true})", {kStop}},
  };
  for (const auto& c : cases) {
    VirtualRun r;
    VirtualMotor& a = r.motor(A, "/dev/ttyACM0");
    r.run(std::string("[") + c.statement + "]");
    Strings expected{kEnable};
    expected.insert(expected.end(), c.frames.begin(), c.frames.end());
    EXPECT_EQ(a.frames(), expected) << c.statement;
  }
}

TEST(ProgramRun, AMoveWithoutSpeedFailsBeforeSendingAnything) {
  VirtualRun r;
  r.motor(A, "/dev/ttyACM0");
  r.run(R"([{"type":"move","id":"m","motor":"VM#54C","deg":10,"relative":false,"rpm":-1,"wait":false}])");
  EXPECT_EQ(r.events(), (Strings{block("m"), with_message("error", "m", "速さは 0 より大きくしてください")}));
}

TEST(ProgramRun, AFailureWhileCollectingATogetherDropsItsWholeBatch) {
  TwoMotors r;
  r.run(R"([{"type":"together","id":"t","body":[
              {"type":"led","id":"l","motor":"VM#54C","color":[1,2,3]},
              {"type":"together","id":"inner","body":[{"type":"run","id":"r","motor":"VM#F80","rpm":5}]},
              {"type":"move","id":"m","motor":"VM#F80","deg":10,"relative":false,"rpm":0,"wait":false}]}])");
  EXPECT_EQ(r.events().back(), with_message("error", "m", "速さは 0 より大きくしてください"));
  EXPECT_EQ(r.a.frames(), (Strings{kEnable, kStop}));
  EXPECT_EQ(r.b.frames(), (Strings{kEnable, kStop}));
}

// Frames for A, B, A: A's worker sends its two frames in order, B's its one. When both fail, A's
// failure is the one reported, though B's came first in time.
TEST(ProgramRun, TogetherWorkersReportTheFirstFailureInStartOrder) {
  TwoMotors r;
  r.run(R"([{"type":"together","id":"t","body":[
              {"type":"led","id":"a1","motor":"VM#54C"},
              {"type":"led","id":"b1","motor":"VM#F80"},
              {"type":"led","id":"a2","motor":"VM#54C","color":[0,0,255]}]}])");
  EXPECT_EQ(r.a.frames(), (Strings{kEnable, "E0 00 00 00 00 00 00 98 22", "E0 00 00 01 00 00 FF 5B 31"}));
  EXPECT_EQ(r.b.frames(), (Strings{kEnable, "E0 00 00 00 00 00 00 98 22"}));

  TwoMotors failing;
  for (VirtualMotor* m : {&failing.a, &failing.b}) {
    std::lock_guard l(m->link->m);
    m->link->write_error = varnel::IoError{varnel::IoKind::Refused, "refused by " + m->link->name};
    if (m == &failing.a) m->link->write_delay = std::chrono::milliseconds(50);
  }
  failing.run(R"([{"type":"together","id":"t","body":[
                    {"type":"led","id":"a1","motor":"VM#54C"},
                    {"type":"led","id":"b1","motor":"VM#F80"}]}])");
  EXPECT_EQ(failing.events().back(),
            with_message("error", "a1", "/dev/ttyACM0 に送れませんでした（I/O error: refused by /dev/ttyACM0）"));
}

TEST(ProgramRun, AFrameThatCannotBeSentNamesTheMotorByItsDisplayName) {
  VirtualRun r;
  VirtualMotor& a = r.motor(A, "/dev/ttyACM0");
  {
    std::lock_guard l(a.link->m);
    a.link->write_error = varnel::IoError{varnel::IoKind::Refused, "no"};
  }
  r.run(R"([{"type":"free","id":"f","motor":"VM#54C"}])");
  EXPECT_EQ(r.events().back(), with_message("error", "f", "#54C に送れませんでした（I/O error: no）"));
}

TEST(ProgramRun, ArrivalPhaseOfATogetherWaitsForAnEarlierMoveAndSeesAStop) {
  VirtualRun r;
  VirtualMotor& a = r.motor(A, "/dev/ttyACM0");
  a.brain.set_stuck(true);
  r.stop_at(1.0);
  r.run(R"([{"type":"move","id":"m","motor":"VM#54C","deg":90,"relative":false,"rpm":30,"wait":false},
            {"type":"together","id":"t","body":[{"type":"led","id":"l","motor":"VM#54C"}]}])");
  EXPECT_EQ(r.events(), (Strings{block("m"), block("t"), block("l"), block("t"), final_state("stopped")}));
  EXPECT_NEAR(*r.time_of("stopped"), 1.0, 0.021);
}

TEST(ProgramRun, LoopsAndConditionsFollowTheMeasuredPosition) {
  VirtualRun r;
  VirtualMotor& a = r.motor(A, "/dev/ttyACM0");
  // Runs at 30 rpm until past 90°, counting laps of a repeat meanwhile; then branches on the position.
  r.run(R"([{"type":"run","id":"go","motor":"VM#54C","rpm":30},
            {"type":"waitUntil","id":"until","cond":{"type":"compare","motor":"VM#54C","quantity":"pos","op":">","value":90}},
            {"type":"stop","id":"halt","motor":"VM#54C"},
            {"type":"repeatUntil","id":"ru","cond":{"type":"bool","value":true},"body":[{"type":"led","id":"never","motor":"VM#54C"}]},
            {"type":"repeat","id":"rep","times":2,"body":[{"type":"led","id":"twice","motor":"VM#54C"}]},
            {"type":"if","id":"if","branches":[
               {"cond":{"type":"compare","motor":"VM#54C","quantity":"pos","op":"<","value":90},"body":[{"type":"led","id":"no","motor":"VM#54C"}]},
               {"cond":{"type":"not","a":{"type":"compare","motor":"VM#54C","quantity":"vel","op":">","value":1}},"body":[{"type":"led","id":"yes","motor":"VM#54C"}]}],
             "otherwise":[{"type":"led","id":"else","motor":"VM#54C"}]}])");
  EXPECT_EQ(r.events(), (Strings{block("go"), block("until"), block("halt"), block("ru"), block("rep"), block("twice"),
                                 block("twice"), block("if"), block("yes"), final_state("done")}));
  // 90° at 180°/s, seen by a 20 ms condition poll.
  EXPECT_NEAR(*r.time_of("done"), 0.5 + 0.02, 0.03);
  EXPECT_GT(a.brain.position() / kDegToRad, 90);
}

TEST(ProgramRun, MeasurementsThatStopFailTheNextReadAfterOneSecond) {
  VirtualRun r;
  VirtualMotor& a = r.motor(A, "/dev/ttyACM0");
  r.world.at(0.5, [&] { a.brain.set_measurements_frozen(true); });
  r.run(R"([{"type":"waitUntil","id":"w","cond":{"type":"compare","motor":"VM#54C","quantity":"trq","op":">","value":1}}])");
  EXPECT_EQ(r.events().back(),
            with_message("error", "w", "#54C の位置・速度が届いていません（接続を確認してください）"));
  // The last sample came at 0.50 s; it is stale once more than 1 s old.
  EXPECT_GT(*r.time_of("error"), 1.5);
  EXPECT_LT(*r.time_of("error"), 1.53);
}

// Whatever escapes the interpreter still stops the motors, ends the run with "error" against the
// statement that was running, and frees the state for the next run.
TEST(ProgramRun, AnAbnormalEndIsAnErrorOfTheCurrentStatement) {
  VirtualRun r;
  VirtualMotor& a = r.motor(A, "/dev/ttyACM0");
  r.world.at(0.05, [] { throw std::runtime_error("the clock broke"); });
  r.run(R"([{"type":"led","id":"l","motor":"VM#54C"}, {"type":"wait","id":"w","secs":1}])");
  EXPECT_EQ(r.events(), (Strings{block("l"), block("w"), with_message("error", "w", "the clock broke")}));
  EXPECT_EQ(a.frames().back(), kStop);
  std::lock_guard l(r.state.mutex);
  EXPECT_EQ(r.state.current, nullptr);
}

}  // namespace program_interpreter_test
