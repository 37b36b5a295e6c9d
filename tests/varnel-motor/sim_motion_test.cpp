// The simulated motor's shaft: the tests of block programs lean on it moving exactly as documented,
// faults included.
#include <gtest/gtest.h>

#include <cmath>

#include "sim/motor_brain.hpp"
#include "varnel-motor/cmd.hpp"
#include "varnel-motor/response.hpp"

using namespace varnel;
using namespace varnel::sim;
using namespace std::chrono_literals;

namespace {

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

}  // namespace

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
