// The maintenance commands through the dispatcher against simulated motors on pseudo-terminals, with
// the long pauses shortened: which frames go out in which order, which pauses are taken, what the
// commands answer when the motor fails them. The true timings run in tests/headless/test_maintenance.py.
#include <gtest/gtest.h>

#include <thread>

#include "app/maintenance/motor_model.hpp"
#include "guarded_frames.hpp"
#include "sim_bench.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace maintenance_commands_test {

using namespace pelmora;
using namespace pelmora::testing;
using namespace std::chrono_literals;
using varnel::sim::PtyMotor;

const std::string kReadStatus = "40 00 00 9A 64 2D", kReadInterface = "40 00 00 2E CB DE";
const std::string kSave = "41 00 00 AA 5C", kReboot = "F0 00 00 34 8C", kMeasure = "E6 00 00 78 DF";

// The frames with each run of status reads shown once: how many the reboot wait needs depends on
// how soon the simulated motor is back.
std::vector<std::string> reads_collapsed(std::vector<std::string> frames) {
  frames.erase(std::unique(frames.begin(), frames.end(),
                           [](const std::string& a, const std::string& b) { return a == b && a == kReadStatus; }),
               frames.end());
  return frames;
}

std::vector<std::chrono::milliseconds> pauses_of(FastPauses& p) {
  std::lock_guard l(p.m);
  auto out = p.taken;
  p.taken.clear();
  return out;
}

varnel::sim::ModelLine model_line(std::vector<std::string> codes, std::chrono::milliseconds delay = 0ms) {
  varnel::sim::ModelLine line;
  line.codes.assign(codes.begin(), codes.end());
  line.delay = delay;
  return line;
}

struct Bench : SimBench {
  PtyMotor& connected(uint8_t interface_byte) {
    PtyMotor& sim = add_sim(interface_byte);
    EXPECT_TRUE(connect(sim).ok);
    take_frames(sim);
    return sim;
  }
};

TEST(SettingsReset, PlainResetPausesRebootsAndRestores) {
  FastPauses pauses;
  Bench b;
  PtyMotor& sim = b.connected(0x08);
  sim.brain().set_reset_interface(0x09);
  pauses_of(pauses);
  Answer a = call(b.app, "settings_reset", {{"factory", false}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value, true);
  EXPECT_EQ(reads_collapsed(SimBench::take_frames(sim)),
            (std::vector<std::string>{"4F 00 00 B1 4C", kSave, kReboot, kReadStatus, kReadInterface, kReadStatus,
                                      "2E 00 00 08 59 AD", kMeasure}));
  auto taken = pauses_of(pauses);
  ASSERT_GE(taken.size(), 3u);
  EXPECT_EQ(std::vector(taken.begin(), taken.begin() + 3), (std::vector{1000ms, 3000ms, 1500ms}));
  for (size_t i = 3; i < taken.size(); ++i) EXPECT_EQ(taken[i], 200ms);  // the reboot wait's polls
  EXPECT_EQ(b.pending_file(), "VarnelMotor#54C\t09\n");
}

TEST(SettingsReset, FactoryResetEndsWithTheFactoryFrame) {
  FastPauses pauses;
  Bench b;
  PtyMotor& sim = b.connected(0x09);  // the connection keeps 09 to write back
  ASSERT_EQ(b.pending_file(), "VarnelMotor#54C\t09\n");
  pauses_of(pauses);
  Answer a = call(b.app, "settings_reset", {{"factory", true}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value, nullptr);
  EXPECT_EQ(SimBench::take_frames(sim),
            (std::vector<std::string>{"4F 00 00 B1 4C", kSave, expected_factory_frame()}));
  EXPECT_EQ(pauses_of(pauses), (std::vector{1000ms, 3000ms, 500ms}));
  // The reset cleared the connection's obligation: nothing is written back when it closes.
  EXPECT_EQ(b.pending_file(), "");
  EXPECT_TRUE(call(b.app, "disconnect", {{"motor", sim.path()}}).ok);
  EXPECT_EQ(SimBench::take_frames(sim), (std::vector<std::string>{"E7 00 00 A4 85"}));
}

TEST(SettingsReset, AFailedRebootWriteOverUsbIsTheLabelsError) {
  FastPauses pauses;
  Bench b;
  PtyMotor& sim = b.connected(0x08);
  auto motor = b.app.state.selected_motor_handle()->motor;
  // The cable comes out during the pause after the save.
  varnel::Sleeper fast = varnel::set_sleeper([&](std::chrono::milliseconds d) {
    if (d != 3000ms) return;
    sim.hang_up();
    EXPECT_TRUE(eventually([&] { return !motor->running(); }));
  });
  Answer a = call(b.app, "settings_reset", {{"factory", false}});
  varnel::set_sleeper(fast);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value.dump(), R"({"message":"全設定のリセットできませんでした（motor connection is closed）","code":null})");
}

TEST(OwnColor, KeptFlagsAreSavedBeforeTheReboot) {
  struct Case {
    const char* what;
    uint8_t at_connect;
    std::optional<uint8_t> running;  // the motor's byte changed behind the connection's back
    std::vector<std::string> frames;
    std::string pending;
  };
  // Once the motor answers again, the name of its new colour is read from it.
  const std::string kReadName = "40 00 00 46 85 31";
  const Case cases[] = {
      {"the operator's byte, without linkage, while the connection runs its own", 0x0B, std::nullopt,
       {"3A 00 00 00 FF 00 1E 11", kReadInterface, "2E 00 00 09 D0 BC", kSave, kReboot, kReadStatus, kReadName,
        "2E 00 00 08 59 AD", kMeasure},
       "VarnelMotor#0F0\t09\n"},
      {"linkage and uart2 cleared from the motor's own byte", 0x08, 0x4A,
       {"3A 00 00 00 FF 00 1E 11", kReadInterface, "2E 00 00 08 59 AD", kSave, kReboot, kReadStatus, kReadName,
        kMeasure},
       ""},
      {"nothing to keep but what runs", 0x08, std::nullopt,
       {"3A 00 00 00 FF 00 1E 11", kReadInterface, kSave, kReboot, kReadStatus, kReadName, kMeasure}, ""},
  };
  for (const auto& c : cases) {
    FastPauses pauses;
    Bench b;
    PtyMotor& sim = b.connected(c.at_connect);
    if (c.running) sim.brain().set_register(0x2E, {*c.running});
    Answer a = call(b.app, "own_color_set", {{"rgb", {0, 255, 0}}});
    ASSERT_TRUE(a.ok) << c.what << ": " << a.value.dump();
    EXPECT_EQ(reads_collapsed(SimBench::take_frames(sim)), c.frames) << c.what;
    EXPECT_EQ(b.pending_file(), c.pending) << c.what;
    EXPECT_EQ(sim.brain().register_value(0x46), varnel::Bytes({'V', 'a', 'r', 'n', 'e', 'l', 'M', 'o', 't', 'o', 'r',
                                                                '#', '0', 'F', '0'}))
        << c.what;
    EXPECT_EQ(call(b.app, "connections").value,
              ojson::parse(R"([{"id":")" + sim.path() + R"(","name":"VarnelMotor#0F0","transport":"usb","selected":true}])"))
        << c.what;
  }
}

// The pending line the connection keeps goes to the motor's new name; the line of another motor stays as
// it is.
TEST(OwnColor, OnlyThisConnectionsPendingLineMovesToTheNewName) {
  FastPauses pauses;
  Bench b;
  PtyMotor& other = b.add_sim(0x09);
  other.brain().set_register(0x46, {'O', 't', 'h', 'e', 'r', '#', 'F', '0', '0'});
  ASSERT_TRUE(b.connect(other).ok);
  PtyMotor& sim = b.connected(0x09);
  ASSERT_EQ(b.pending_file(), "Other#F00\t09\nVarnelMotor#54C\t09\n");
  Answer a = call(b.app, "own_color_set", {{"rgb", {0x55, 0xDD, 0x88}}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(b.pending_file(), "Other#F00\t09\nVarnelMotor#5D8\t09\n");
  auto listed = call(b.app, "connections").value;
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& c : listed)
    EXPECT_EQ(c["name"], std::string(c["id"] == sim.path() ? "VarnelMotor#5D8" : "Other#F00")) << c;
  // The release writes the operator's byte back and clears the line under the name the motor bears.
  call(b.app, "disconnect", {{"motor", sim.path()}});
  EXPECT_EQ(b.pending_file(), "Other#F00\t09\n");
  // The byte is a frame the motor does not answer: the simulated motor takes it in its own time.
  EXPECT_TRUE(eventually([&] { return sim.brain().register_value(0x2E) == varnel::Bytes{0x09}; }))
      << "the motor did not get the operator's interface byte back";
}

TEST(Reboot, TheWaitForTheMotorIsAWaitTheMeasureShortens) {
  FastPauses pauses;
  // Under this measure the wait's 5 s are over once its first read has failed.
  varnel::WaitMeasure real = varnel::set_wait_measure([](std::chrono::milliseconds d) { return d == 5s ? 0ms : d; });
  Bench b;
  PtyMotor& sim = b.connected(0x08);
  sim.brain().set_unanswered(0x9A, true);
  Answer a = call(b.app, "motor_reboot");
  varnel::set_wait_measure(real);
  EXPECT_EQ(a.value.dump(), R"({"message":"再起動できませんでした（再起動したモーターから応答がありません）","code":null})");
  EXPECT_EQ(SimBench::take_frames(sim), (std::vector<std::string>{kReadInterface, kReboot, kReadStatus}));
}

TEST(DeviceDetail, ReadFailuresAndTheModelQuery) {
  FastPauses pauses;
  Bench b;
  PtyMotor& sim = b.connected(0x08);
  sim.brain().set_model_line(model_line({"R3914"}));
  sim.brain().set_unanswered(0x2E, true);  // the check of the interface byte is left out
  pauses_of(pauses);
  Answer a = call(b.app, "device_detail");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["motorModel"], "R3914");
  EXPECT_EQ(a.value["color"], "#5544CC");
  EXPECT_EQ(SimBench::take_frames(sim),
            (std::vector<std::string>{"40 00 00 46 85 31", "40 00 00 47 0C 20", kReadInterface, "49 00 00 68 9A"}));
  EXPECT_EQ(pauses_of(pauses), std::vector<std::chrono::milliseconds>{});

  sim.brain().set_unanswered(0x2E, false);
  a = call(b.app, "device_detail");
  EXPECT_EQ(pauses_of(pauses), (std::vector{150ms}));

  sim.brain().set_unanswered(0x47, true);
  a = call(b.app, "device_detail");
  EXPECT_EQ(a.value.dump(), R"({"message":"本体の情報を読み込みできませんでした（モーターから応答がありません）","code":null})");
  SimBench::take_frames(sim);
  sim.brain().set_unanswered(0x46, true);
  a = call(b.app, "device_detail");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(SimBench::take_frames(sim), (std::vector<std::string>{"40 00 00 46 85 31"}));
}

// The device details put back an interface byte the model query changed. A disconnect that comes while
// they run writes the operator's byte back as the link's last: what the details read afterwards is that
// byte, not a change of the query's, and they must not write the connection's own byte over it.
TEST(DeviceDetail, ADisconnectMeanwhileKeepsTheOperatorsInterfaceByte) {
  FastPauses pauses;
  Bench b;
  PtyMotor& sim = b.connected(0x09);  // Bluetooth switched off while the connection runs: 08 on the motor
  ASSERT_EQ(sim.brain().register_value(0x2E), varnel::Bytes{0x08});
  sim.brain().set_model_line(model_line({"R3914"}, 300ms));
  SimBench::take_frames(sim);
  Answer detail;
  std::thread details([&] { detail = call(b.app, "device_detail"); });
  const auto asked = [&] {
    for (const auto& r : sim.brain().received())
      if (!r.frame.empty() && r.frame[0] == varnel::code::kModelQuery) return true;
    return false;
  };
  ASSERT_TRUE(eventually(asked)) << "the model query";
  Answer gone = call(b.app, "disconnect");
  details.join();
  ASSERT_TRUE(gone.ok) << gone.value.dump();
  EXPECT_EQ(b.pending_file(), "");
  EXPECT_TRUE(eventually([&] { return sim.brain().register_value(0x2E) == varnel::Bytes{0x09}; }));
  std::vector<std::string> writes;
  for (const auto& f : SimBench::take_frames(sim))
    if (f.rfind("2E ", 0) == 0) writes.push_back(f);
  EXPECT_EQ(writes, std::vector<std::string>{"2E 00 00 09 D0 BC"}) << "the operator's byte is the last: " << detail.value.dump();
}

TEST(ModelQuery, QueriesOfOneMotorTakeTurns) {
  Bench b;
  PtyMotor& sim = b.connected(0x08);
  sim.brain().set_model_line(model_line({"A", "B"}, 100ms));
  auto motor = b.app.state.selected_motor_handle()->motor;
  auto query = [&] {
    auto code = query_motor_model(*motor);
    return code ? *code : std::string("failed");
  };
  std::vector<std::string> got(2);
  std::thread other([&] { got[0] = query(); });
  got[1] = query();
  other.join();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"A", "B"}));
}

TEST(MotorModelSet, ChecksInOrderThenOneFrame) {
  Bench b;
  Answer a = call(b.app, "motor_model_set", {{"model", "zt7"}});
  EXPECT_EQ(a.value.dump(), R"({"message":"モーターの型番を一覧から選んでください","code":null})");
  a = call(b.app, "motor_model_set", {{"model", "ZT7"}});
  EXPECT_EQ(a.value.dump(), R"({"message":"モーターが接続されていません","code":null})");
  a = call(b.app, "motor_model_set", {{"model", 7}});
  EXPECT_EQ(a.value, "invalid args `model` for command `motor_model_set`: invalid type: integer `7`, expected a string");
  PtyMotor& sim = b.connected(0x08);
  a = call(b.app, "motor_model_set", {{"model", "ZT7"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(SimBench::take_frames(sim),
            (std::vector<std::string>{expected_model_frame("ZT7")}));
}

TEST(Reboot, AnUnreadableInterfaceByteStopsBothBeforeAnyReboot) {
  Bench b;
  PtyMotor& sim = b.connected(0x08);
  sim.brain().set_unanswered(0x2E, true);
  Answer a = call(b.app, "resume_after_reboot");
  EXPECT_EQ(a.value.dump(),
            R"({"message":"自動の再起動のあと、接続中の設定を戻できませんでした（モーターから応答がありません）","code":null})");
  a = call(b.app, "motor_reboot");
  EXPECT_EQ(a.value.dump(), R"({"message":"再起動できませんでした（モーターから応答がありません）","code":null})");
  EXPECT_EQ(SimBench::take_frames(sim), (std::vector<std::string>{kReadInterface, kReadInterface}));
}

}  // namespace maintenance_commands_test
