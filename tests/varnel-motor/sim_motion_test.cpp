// The simulated motor's shaft: the tests of block programs lean on it moving exactly as documented,
// faults included.
#include <gtest/gtest.h>

#include <cmath>

#include "sim/motor_brain.hpp"
#include "varnel-motor/cmd.hpp"
#include "varnel-motor/response.hpp"
#include "varnel-motor/taskset_storage.hpp"

// The file's own namespace: the test targets compile their files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace varnel_motor_sim_motion_test {

using namespace varnel;
using namespace varnel::sim;
using namespace std::chrono_literals;

constexpr float kDeg = static_cast<float>(M_PI / 180.0);
constexpr float kRpm = static_cast<float>(M_PI / 30.0);

// Advances in 10 ms steps for `seconds`; counts the arrivals reported.
int run_for(MotionModel& m, double seconds) {
  int arrivals = 0;
  for (int i = 0; i < static_cast<int>(std::lround(seconds * 100)); ++i) arrivals += m.advance(0.01);
  return arrivals;
}

MotionModel enabled_at(float speed_rpm) {
  MotionModel m;
  m.enable();
  m.set_speed(speed_rpm * kRpm);
  return m;
}

TEST(SimulatedMotion, MovesAtTheCommandedSpeedAndArrivesOnce) {
  MotionModel m = enabled_at(30);  // 180°/s
  m.move_to(90 * kDeg);
  run_for(m, 0.25);
  EXPECT_NEAR(m.position() / kDeg, 45, 0.01);
  EXPECT_NEAR(m.velocity() / kRpm, 30, 0.01);
  EXPECT_EQ(run_for(m, 0.5), 1);
  EXPECT_FLOAT_EQ(m.position(), 90 * kDeg);
  EXPECT_EQ(m.velocity(), 0);
  EXPECT_FALSE(m.in_motion());

  m.move_by(-45 * kDeg);
  EXPECT_EQ(run_for(m, 1), 1);
  EXPECT_NEAR(m.position() / kDeg, 45, 1e-4);
}

TEST(SimulatedMotion, RunsStopsAndHoldsStillWhenDisabled) {
  MotionModel m = enabled_at(60);
  m.run_at(-60 * kRpm);
  run_for(m, 0.5);
  EXPECT_NEAR(m.position() / kDeg, -180, 0.1);
  EXPECT_NEAR(m.velocity() / kRpm, -60, 0.01);
  m.stop();
  EXPECT_EQ(m.velocity(), 0);
  run_for(m, 0.5);
  EXPECT_NEAR(m.position() / kDeg, -180, 0.1);

  MotionModel off;
  off.set_speed(60 * kRpm);
  off.move_to(90 * kDeg);
  EXPECT_EQ(run_for(off, 1), 0);
  EXPECT_EQ(off.position(), 0);
}

TEST(SimulatedMotion, FaultsStickStallAndOvershoot) {
  MotionModel stuck = enabled_at(30);
  stuck.set_stuck(true);
  stuck.move_to(90 * kDeg);
  EXPECT_EQ(run_for(stuck, 2), 0);
  EXPECT_EQ(stuck.position(), 0);
  EXPECT_EQ(stuck.velocity(), 0);

  MotionModel stall = enabled_at(30);
  stall.set_stall_at(87 * kDeg);
  stall.move_to(90 * kDeg);
  EXPECT_EQ(run_for(stall, 2), 0) << "a stalled move never arrives";
  EXPECT_FLOAT_EQ(stall.position(), 87 * kDeg);
  EXPECT_EQ(stall.velocity(), 0);
  stall.move_to(0);  // the next command frees it
  EXPECT_EQ(run_for(stall, 1), 1);
  EXPECT_EQ(stall.position(), 0);

  MotionModel over = enabled_at(30);
  over.set_overshoot(3 * kDeg);
  over.move_to(90 * kDeg);
  EXPECT_EQ(run_for(over, 1), 1);
  EXPECT_NEAR(over.position() / kDeg, 93, 1e-4);
  over.move_to(0);
  run_for(over, 1);
  EXPECT_NEAR(over.position() / kDeg, -3, 1e-4);
}

TEST(SimulatedMotion, TheBrainMeasuresEvery10msUnlessFrozen) {
  std::vector<Frame> frames;
  MotorBrain brain{MotorBrain::Sink{[&](const Frame& f) { frames.push_back(f); }, [](std::string_view) {}, nullptr}};
  auto t = Clock::now() + 1s;
  auto feed = [&](const Bytes& b) { brain.receive(b, t); };
  auto measurements = [&] {
    std::vector<event::Measurement> out;
    for (const auto& f : frames)
      if (auto ev = decode_frame(f))
        if (auto* m = std::get_if<event::Measurement>(&*ev)) out.push_back(*m);
    frames.clear();
    return out;
  };
  feed(encode_bare(0xE6));
  feed(encode_bare(0x51));
  feed(encode_f32_frame(0x62, 30 * kRpm));  // run at 30 rpm
  brain.tick(t);
  measurements();
  for (int i = 0; i < 10; ++i) brain.tick(t += 10ms);
  auto ms = measurements();
  EXPECT_EQ(ms.size(), 10u);
  EXPECT_NEAR(ms.back().velocity / kRpm, 30, 1e-3);
  EXPECT_NEAR(ms.back().position / kDeg, 18, 0.5);

  brain.set_measurements_frozen(true);
  for (int i = 0; i < 10; ++i) brain.tick(t += 10ms);
  EXPECT_TRUE(measurements().empty());
  EXPECT_NEAR(brain.position() / kDeg, 36, 0.5) << "the shaft turns on while frozen";
}

// A brain on a clock of its own, ticked every 10 ms, keeping what it reported.
struct SteppedBrain {
  std::vector<Frame> frames;
  MotorBrain brain{MotorBrain::Sink{[this](const Frame& f) { frames.push_back(f); }, [](std::string_view) {}, nullptr}};
  Clock::time_point t = Clock::now() + 1s;

  void feed(const Bytes& b) {
    brain.receive(b, t);
    brain.tick(t);
  }
  void run_for(std::chrono::milliseconds d) {
    for (auto end = t + d; t < end;) brain.tick(t += 10ms);
  }
  // The acknowledgements of task-set steps (id above 0) and of the play, as "id:code", in order;
  // arrivals as "id:arrived".
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const auto& f : frames) {
      auto ev = decode_frame(f);
      if (!ev) continue;
      if (auto* a = std::get_if<event::Ack>(&*ev); a && (a->id != 0 || a->cmd == 0x81))
        out.push_back(std::to_string(a->id) + ":" + hex_string(Bytes{a->cmd}) + (a->info != 0 ? "+" : ""));
      if (auto* a = std::get_if<event::Arrival>(&*ev)) out.push_back(std::to_string(a->id) + ":arrived");
    }
    frames.clear();
    return out;
  }
  float deg() { return brain.position() / kDeg; }
  float rpm() { return brain.velocity() / kRpm; }
};

Bytes wait_frame(uint32_t ms, uint16_t id) { return encode_command(command::WaitQueue{ms}, id); }

// A test run sends the steps as they are: the motor carries them out in turn, a wait holding back
// the steps after it, as a motor's queue does; so the shaft turns for the time of the wait.
TEST(SimulatedMotion, ATestedSetTurnsTheShaftForItsWait) {
  SteppedBrain b;
  b.feed(encode_f32_frame(0x58, 30 * kRpm, 1));  // speed 30 rpm: 180°/s
  b.feed(encode_bare(0x6B, 2));                  // the run step: enable, run forward
  b.feed(encode_bare(0x60, 2));
  b.feed(wait_frame(500, 3));
  b.feed(encode_bare(0x6A, 4));  // the stop step: disable
  EXPECT_EQ(b.steps(), (std::vector<std::string>{"1:58", "2:6B", "2:60", "3:92"}));
  b.run_for(250ms);
  EXPECT_NEAR(b.deg(), 45, 2);
  EXPECT_NEAR(b.rpm(), 30, 1e-3);
  EXPECT_TRUE(b.steps().empty()) << "the disable waits behind the wait";
  b.run_for(300ms);
  EXPECT_EQ(b.steps(), (std::vector<std::string>{"4:6A"}));
  EXPECT_NEAR(b.deg(), 90, 2);
  EXPECT_EQ(b.rpm(), 0);
  b.run_for(200ms);
  EXPECT_NEAR(b.deg(), 90, 2) << "disabled, the shaft stays";
}

TEST(SimulatedMotion, AMoveThatWaitsForItsArrivalHoldsTheNextStep) {
  SteppedBrain b;
  b.feed(encode_f32_frame(0x58, 30 * kRpm, 1));
  b.feed(encode_bare(0x6B, 2));
  b.feed(encode_f32_frame(0x78, 90 * kDeg, 2));  // move by 90°, waiting for the arrival
  b.feed(encode_bare(0x6B, 3));
  b.feed(encode_f32_frame(0x68, -90 * kDeg, 3));  // then back, without waiting
  EXPECT_EQ(b.steps(), (std::vector<std::string>{"1:58", "2:6B", "2:78"}));
  b.run_for(250ms);
  EXPECT_NEAR(b.deg(), 45, 2);
  EXPECT_TRUE(b.steps().empty());
  b.run_for(350ms);
  EXPECT_EQ(b.steps(), (std::vector<std::string>{"2:arrived", "3:6B", "3:68"}));
  EXPECT_LT(b.deg(), 90);
  b.run_for(600ms);
  EXPECT_NEAR(b.deg(), 0, 1e-3);
}

// A played set moves the shaft as its steps say; the disable of the stop button ends the set at
// once, its later steps with it.
TEST(SimulatedMotion, APlayedSetTurnsTheShaftUntilItEndsOrIsStopped) {
  SteppedBrain b;
  b.brain.taskset_storage().set_slot(3, Bytes{'r', 'u', 'n'},
                                     {encode_f32_frame(0x58, 30 * kRpm, 1), encode_bare(0x6B, 2), encode_bare(0x60, 2),
                                      wait_frame(500, 3), encode_bare(0x6A, 4)});
  b.feed(encode_play_frame(3, 1));
  b.run_for(250ms);
  EXPECT_NEAR(b.deg(), 45, 3);
  EXPECT_NEAR(b.rpm(), 30, 1e-3);
  EXPECT_EQ(b.steps(), (std::vector<std::string>{"0:81", "1:58", "2:6B", "2:60", "3:92"}));
  b.run_for(300ms);
  EXPECT_EQ(b.steps(), (std::vector<std::string>{"4:6A", "0:81+"}));
  EXPECT_EQ(b.brain.register_value(0x9A).at(1), 0) << "the set is over";
  const float stopped_at = b.deg();
  EXPECT_NEAR(stopped_at, 90, 3);

  b.feed(encode_play_frame(3, 0));  // endlessly
  b.run_for(250ms);
  EXPECT_GT(b.deg(), stopped_at + 30);
  b.steps();
  b.feed(encode_bare(0x50));
  EXPECT_EQ(b.rpm(), 0);
  const float disabled_at = b.deg();
  b.run_for(2s);
  EXPECT_TRUE(b.steps().empty()) << "nothing of the set is carried out after the disable";
  EXPECT_EQ(b.deg(), disabled_at);
  EXPECT_EQ(b.brain.register_value(0x9A).at(1), 0);
}

// A motor that answers late still starts a played set at once, as promptly as it carries out a stop:
// a status read right behind the play finds the set playing (flash state 7), and a disable in the
// same read ends it before any step, however far behind the answers are.
TEST(SimulatedMotion, ASetStartsPlayingAtOnceWhateverTheReplyDelay) {
  SteppedBrain b;
  b.brain.set_reply_delay(300ms);
  b.brain.taskset_storage().set_slot(3, Bytes{'r', 'u', 'n'},
                                     {encode_f32_frame(0x58, 30 * kRpm, 1), encode_bare(0x6B, 2), encode_bare(0x60, 2)});
  b.feed(encode_play_frame(3, 0));
  EXPECT_TRUE(b.brain.plays());
  EXPECT_EQ(b.brain.register_value(0x9A).at(1), 7) << "the set plays before its answer is due";
  Bytes both = encode_play_frame(3, 0);
  const Bytes disable = encode_bare(0x50);
  both.insert(both.end(), disable.begin(), disable.end());
  b.brain.receive(both, b.t);
  EXPECT_FALSE(b.brain.plays()) << "the disable ended the set it came right behind";
  b.run_for(1s);
  EXPECT_EQ(b.rpm(), 0);
  EXPECT_EQ(b.brain.register_value(0x9A).at(1), 0);
}

}  // namespace varnel_motor_sim_motion_test
