// The save and reboot sequences, against simulated motors.
#include <gtest/gtest.h>

#include "app/connection/sequences.hpp"
#include "sim_bench.hpp"
#include "varnel-motor/requests.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace connection_sequences_test {

using namespace pelmora;
using namespace pelmora::testing;
using namespace std::chrono_literals;
using varnel::sim::PtyMotor;

TEST(Sequences, RestoreAfterARebootOverUsb) {
  struct Case {
    uint8_t setting;
    std::vector<std::string> frames;  // after the status read
    std::string file;
  };
  const Case cases[] = {
      {0x08, {"E6 00 00 78 DF"}, ""},
      {0x0B, {"2E 00 00 08 59 AD", "E6 00 00 78 DF"}, "VarnelMotor#54C\t09\n"},
      {0x4C, {"2E 00 00 0C 7D EB", "E6 00 00 78 DF"}, ""},  // uart off, linkage on: written but no change kept
  };
  for (const auto& c : cases) {
    SimBench b;
    PtyMotor& sim = b.add_sim(0x08);
    ASSERT_TRUE(b.connect(sim).ok);
    SimBench::take_frames(sim);
    auto handle = b.app.state.selected_motor_handle();
    auto r = restore_session_after_reboot(
        *handle, {varnel::reg::Interface::from_byte(c.setting), handle->interface->now().choices}, "再起動");
    ASSERT_TRUE(r) << r.error().message;
    auto frames = SimBench::take_frames(sim);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front(), "40 00 00 9A 64 2D");
    frames.erase(frames.begin());
    EXPECT_EQ(frames, c.frames) << int(c.setting);
    EXPECT_EQ(b.pending_file(), c.file) << int(c.setting);
  }
}

TEST(Sequences, RebootWaitGivesUpAfterFiveSeconds) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  ASSERT_TRUE(b.connect(sim).ok);
  sim.brain().set_silent(true);
  auto handle = b.app.state.selected_motor_handle();
  auto start = std::chrono::steady_clock::now();
  auto r = wait_for_motor_after_reboot(*handle->motor, "再起動");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "再起動できませんでした（再起動したモーターから応答がありません）");
  EXPECT_FALSE(r.error().code);
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 8s);
}

TEST(Sequences, RebootOverUsbRestoresTheSession) {
  FastPauses pauses;
  SimBench b;
  PtyMotor& sim = b.add_sim(0x09);
  ASSERT_TRUE(b.connect(sim).ok);
  SimBench::take_frames(sim);
  auto handle = b.app.state.selected_motor_handle();
  auto r = reboot_and_resume_session(
      *handle, {varnel::reg::Interface::from_byte(0x09), handle->interface->now().choices}, "再起動");
  ASSERT_TRUE(r) << r.error().message;
  auto frames = SimBench::take_frames(sim);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames.front(), "F0 00 00 34 8C");
  EXPECT_EQ(frames[frames.size() - 2], "2E 00 00 08 59 AD");
  EXPECT_EQ(frames.back(), "E6 00 00 78 DF");
  EXPECT_EQ(b.pending_file(), "VarnelMotor#54C\t09\n");
}

// The operator switches (Bluetooth, USB serial and I2C: 0x19, run over USB as 0x18) in the middle of a
// command's long pause: a save's, or a reboot's while the motor restarts. The switch stands: the motor runs
// it once the command is through, the pending file keeps 0x19, and the disconnect gives 0x19 back. A save
// stores the operator's byte it found; the switch came after its save frame.
TEST(Sequences, ASwitchDuringAPauseStands) {
  struct Case {
    const char* cmd;
    json args;
    uint8_t motor;                      // the motor's own interface byte
    std::chrono::milliseconds pause;    // the pause the switch comes in
    std::optional<uint8_t> flash;       // what the save leaves in flash
  };
  const Case cases[] = {
      {"save_settings", json::object(), 0x09, varnel::kSavePause, 0x09},
      {"settings_save", json::object(), 0x09, varnel::kSavePause, 0x09},
      {"safety_set", {{"safety", {{"resetOnBleDisconnect", false}}}}, 0x09, varnel::kSavePause, 0x09},
      {"position_offset_save", json::object(), 0x09, varnel::kSavePause, 0x09},
      {"motor_reboot", json::object(), 0x08, 1500ms, std::nullopt},
      {"own_color_set", {{"rgb", {0x55, 0x44, 0xCC}}}, 0x08, varnel::kSavePause, 0x08},
  };
  const json kSwitch = {{"interface", {{"ble", true}, {"linkage", false}, {"radio", false}, {"uart", true},
                                       {"i2c", true}, {"digitalIo", false}, {"uart2", false}, {"button", false}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    SimBench b;
    PtyMotor& sim = b.add_sim(c.motor);
    ASSERT_TRUE(b.connect(sim).ok);
    std::optional<Answer> switched;
    const varnel::Sleeper old = varnel::set_sleeper([&](std::chrono::milliseconds d) {
      if (d == c.pause && !switched) switched = call(b.app, "set_interface", kSwitch);
    });
    Answer done = call(b.app, c.cmd, c.args, 30s);
    varnel::set_sleeper(old);
    ASSERT_TRUE(done.ok) << done.value;
    ASSERT_TRUE(switched && switched->ok) << (switched ? switched->value.dump() : "no switch");
    SimBench::take_frames(sim);
    EXPECT_EQ(sim.brain().register_value(0x2E), varnel::Bytes{0x18});
    if (c.flash) {
      EXPECT_EQ(sim.brain().flash_value(0x2E), varnel::Bytes{*c.flash});
    }
    EXPECT_EQ(b.pending_file(), "VarnelMotor#54C\t19\n");
    ASSERT_TRUE(call(b.app, "disconnect").ok);
    SimBench::take_frames(sim);
    EXPECT_EQ(sim.brain().register_value(0x2E), varnel::Bytes{0x19});
    EXPECT_EQ(b.pending_file(), "");
  }
}

// A disconnect while the motor restarts: the motor hears nothing, so the release leaves its write-back to
// the resume, which writes the operator's byte once the motor is back, the switch made meanwhile included.
// And a connection released before its reboot frame restarts nothing: the motor would come back with its
// flash's byte in place of the one the release gave back.
TEST(Sequences, ARestartAndTheRelease) {
  const json kSwitch = {{"interface", {{"ble", true}, {"linkage", false}, {"radio", false}, {"uart", true},
                                       {"i2c", true}, {"digitalIo", false}, {"uart2", false}, {"button", false}}}};
  {
    SCOPED_TRACE("released while the motor restarts");
    SimBench b;
    PtyMotor& sim = b.add_sim(0x08);
    ASSERT_TRUE(b.connect(sim).ok);
    sim.brain().set_reboot_time(2s);  // silent through the switch and the disconnect
    const varnel::Sleeper old = varnel::set_sleeper([&](std::chrono::milliseconds d) {
      if (d != 1500ms) return;
      EXPECT_TRUE(call(b.app, "set_interface", kSwitch).ok);
      EXPECT_TRUE(call(b.app, "disconnect").ok);
    });
    Answer done = call(b.app, "motor_reboot", json::object(), 30s);
    varnel::set_sleeper(old);
    EXPECT_TRUE(done.ok) << done.value;
    SimBench::take_frames(sim);
    EXPECT_EQ(sim.brain().register_value(0x2E), varnel::Bytes{0x19});
    EXPECT_EQ(b.pending_file(), "");
  }
  {
    SCOPED_TRACE("released before the reboot frame");
    SimBench b;
    PtyMotor& sim = b.add_sim(0x09);
    ASSERT_TRUE(b.connect(sim).ok);
    const varnel::Sleeper old = varnel::set_sleeper([&](std::chrono::milliseconds d) {
      if (d == varnel::kSavePause) {
        EXPECT_TRUE(call(b.app, "disconnect").ok);
      }
    });
    Answer done = call(b.app, "own_color_set", {{"rgb", {0x55, 0x44, 0xCC}}}, 30s);
    varnel::set_sleeper(old);
    EXPECT_FALSE(done.ok);
    const auto frames = SimBench::take_frames(sim);
    EXPECT_EQ(std::count(frames.begin(), frames.end(), "F0 00 00 34 8C"), 0);
    EXPECT_EQ(sim.brain().register_value(0x2E), varnel::Bytes{0x09});
    EXPECT_EQ(b.pending_file(), "");
  }
}

}  // namespace connection_sequences_test
