// Driving, reading and configuring a connected motor.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <future>

#include "app/commands/actions.hpp"
#include "sim_bench.hpp"
#include "varnel-motor/clock.hpp"
#include "varnel-motor/cmd.hpp"
#include "varnel-motor/requests.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace commands_motor_commands_test {

using namespace pelmora;
using namespace pelmora::testing;
using namespace std::chrono_literals;
using varnel::sim::PtyMotor;

varnel::Bytes f32_be(float v) {
  uint32_t b = std::bit_cast<uint32_t>(v);
  return {uint8_t(b >> 24), uint8_t(b >> 16), uint8_t(b >> 8), uint8_t(b)};
}
json actions(const char* text) { return json{{"actions", json::parse(text)}}; }

TEST(MotorCommand, SendsTheFramesInOrderThenChecksTheEnable) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  ASSERT_TRUE(b.connect(sim).ok);
  SimBench::take_frames(sim);
  Answer a = call(b.app, "motor", actions(R"([{"type":"enable"},{"type":"speedRpm","rpm":20},{"type":"moveTo","deg":90}])"));
  ASSERT_TRUE(a.ok) << a.value;
  auto log = sim.brain().received();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(varnel::sim::hex_string(log[0].frame), "51 00 00 3F D9");
  EXPECT_EQ(varnel::sim::hex_string(log[1].frame), "58 00 00 40 06 0A 92 A6 26");
  EXPECT_EQ(varnel::sim::hex_string(log[2].frame), "66 00 00 3F C9 0F DB 51 7F");
  EXPECT_EQ(varnel::sim::hex_string(log[3].frame), "40 00 00 9A 64 2D");
  // The back end waits 50 ms before the read; the motor's own read times can lag behind the writes
  // on a loaded machine, so only a clearly shorter gap counts as no wait.
  EXPECT_GE(log[3].at - log[2].at, 25ms);
}

TEST(MotorCommand, FramesOfEachAction) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  sim.brain().set_register(0x46, {'M', '#', '0', 'F', '8'});
  ASSERT_TRUE(b.connect(sim).ok);
  SimBench::take_frames(sim);
  struct Case {
    const char* action;
    varnel::Bytes frame;  // without its CRC
  };
  auto with = [](std::initializer_list<uint8_t> head, float v) {
    varnel::Bytes f(head);
    auto x = f32_be(v);
    f.insert(f.end(), x.begin(), x.end());
    return f;
  };
  const Case cases[] = {
      {R"({"type":"disable"})", {0x50, 0, 0}},
      {R"({"type":"stop"})", {0x6D, 0, 0}},
      {R"({"type":"free"})", {0x6C, 0, 0}},
      {R"({"type":"runRpm","rpm":-10})", with({0x62, 0, 0}, -10.0f * 0.10471976f)},
      {R"({"type":"moveBy","deg":-45.5})", with({0x68, 0, 0}, -45.5f * 0.017453292f)},
      {R"({"type":"presetPosition","deg":0})", with({0x5A, 0, 0}, 0.0f)},
      {R"({"type":"led","state":"flash"})", {0xE0, 0, 0, 2, 0x00, 0xFF, 0x88}},
      {R"({"type":"led","state":"dim","rgb":[1,2,3]})", {0xE0, 0, 0, 3, 1, 2, 3}},
      {R"({"type":"led","state":"off","rgb":null})", {0xE0, 0, 0, 0, 0x00, 0xFF, 0x88}},
  };
  for (const auto& c : cases) {
    Answer a = call(b.app, "motor", json{{"actions", json::array({json::parse(c.action)})}});
    ASSERT_TRUE(a.ok) << c.action << a.value;
    varnel::Bytes expected = c.frame;
    varnel::append_crc(expected);
    EXPECT_EQ(SimBench::take_frames(sim), std::vector<std::string>{varnel::sim::hex_string(expected)}) << c.action;
  }
}

TEST(MotorCommand, LedWithoutAColourInTheNameIsWhite) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  sim.brain().set_register(0x46, {'M', 'o', 't', 'o', 'r'});
  ASSERT_TRUE(b.connect(sim).ok);
  SimBench::take_frames(sim);
  ASSERT_TRUE(call(b.app, "motor", actions(R"([{"type":"led","state":"solid"}])")).ok);
  varnel::Bytes expected{0xE0, 0, 0, 1, 0xFF, 0xFF, 0xFF};
  varnel::append_crc(expected);
  EXPECT_EQ(SimBench::take_frames(sim), std::vector<std::string>{varnel::sim::hex_string(expected)});
}

TEST(MotorCommand, AnInvalidActionSendsNothing) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  ASSERT_TRUE(b.connect(sim).ok);
  SimBench::take_frames(sim);
  Answer a = call(b.app, "motor", actions(R"([{"type":"enable"},{"type":"stop"},{"type":"jump"}])"));
  EXPECT_FALSE(a.ok);
  // The answer comes after every send of the command, and take_frames reads what reached the port.
  EXPECT_TRUE(SimBench::take_frames(sim).empty());
  EXPECT_TRUE(call(b.app, "motor", actions("[]")).ok);
  EXPECT_TRUE(SimBench::take_frames(sim).empty());
}

TEST(MotorCommand, SafetyModeRefusesTheEnable) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  sim.brain().set_safety_mode(true);
  ASSERT_TRUE(b.connect(sim).ok);
  Answer a = call(b.app, "motor", actions(R"([{"type":"enable"}])"));
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value, kSafetyModeText);
  EXPECT_EQ(std::string(kSafetyModeText).size(), 383u);
}

TEST(MotorCommand, OlderFirmwareHasNoEnableCheck) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  sim.brain().set_safety_mode(true);
  const std::string info = "a,b,c,FW:2.83";
  sim.brain().set_register(0x47, varnel::Bytes(info.begin(), info.end()));
  ASSERT_TRUE(b.connect(sim).ok);
  SimBench::take_frames(sim);
  EXPECT_TRUE(call(b.app, "motor", actions(R"([{"type":"enable"}])")).ok);
  EXPECT_EQ(SimBench::take_frames(sim), std::vector<std::string>{"51 00 00 3F D9"});
}

TEST(MotorCommand, LostLinkRejectsWithItsText) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  ASSERT_TRUE(b.connect(sim).ok);
  sim.hang_up();
  ASSERT_TRUE(b.shell.wait_for("zt://disconnected", 1, 2s));
  Answer a = call(b.app, "motor", actions(R"([{"type":"stop"},{"type":"free"}])"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "motor connection is closed");
}

// The page's commands run side by side, so a run given just before a stop (a click on 回転, then Esc)
// used to reach the motor after the stop now and then, and leave it turning. Whichever of the two
// reaches the link first, the stop is the last that the motor hears; a run it kept back says so.
TEST(MotorCommand, ARunGivenJustBeforeAStopNeverGoesOutAfterIt) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  ASSERT_TRUE(b.connect(sim).ok);
  const std::string stop = "6D 00 00 32 FA";
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SimBench::take_frames(sim);
    auto running = give(b.app, "motor", actions(R"([{"type":"enable"},{"type":"runRpm","rpm":30}])"));
    auto stopping = give(b.app, "motor", actions(R"([{"type":"stop"}])"));
    Answer stopped = stopping.get(), ran = running.get();
    EXPECT_TRUE(stopped.ok) << stopped.value;
    if (!ran.ok) {
      EXPECT_EQ(ran.value, varnel::kStoppedBeforeSentText);
    }
    std::vector<std::string> motions;  // the runs and the stop, as the motor heard them
    for (const auto& f : SimBench::take_frames(sim))
      if (f.starts_with("62 ") || f == stop) motions.push_back(f);
    ASSERT_EQ(motions.size(), ran.ok ? 2u : 1u);
    EXPECT_EQ(motions.back(), stop);
  }
}

TEST(ReadState, ReportsTheMotorsState) {
  struct Case {
    const char* what;
    varnel::Bytes status;
    uint8_t itf;
    std::optional<float> offset;  // radians; none: unanswered
    const char* json;
  };
  const Case cases[] = {
      {"playing, radio", {0x05, 7, 2, 0, 0, 0, 0, 0}, 0x0C, float(M_PI / 2),
       R"({"enabled":true,"queuePaused":false,"measurementEnabled":true,"controlMode":2,"flashState":7,"offsetDeg":90.0,)"
       R"("interface":{"ble":false,"linkage":false,"radio":true,"uart":true,"i2c":false,"digitalIo":false,"uart2":false,"button":false},)"
       R"("operatorInterface":{"ble":false,"linkage":false,"radio":true,"uart":true,"i2c":false,"digitalIo":false,"uart2":false,"button":false},"radioUsable":true})"},
      {"no offset", {0x02, 0, 1}, 0x08, std::nullopt,
       R"({"enabled":false,"queuePaused":true,"measurementEnabled":false,"controlMode":1,"flashState":0,"offsetDeg":null,)"
       R"("interface":{"ble":false,"linkage":false,"radio":false,"uart":true,"i2c":false,"digitalIo":false,"uart2":false,"button":false},)"
       R"("operatorInterface":{"ble":false,"linkage":false,"radio":false,"uart":true,"i2c":false,"digitalIo":false,"uart2":false,"button":false},"radioUsable":false})"},
      {"nan offset", {0x00, 0, 0}, 0x08, std::nanf(""), nullptr},
  };
  for (const auto& c : cases) {
    SimBench b;
    PtyMotor& sim = b.add_sim(c.itf);
    ASSERT_TRUE(b.connect(sim).ok);
    sim.brain().set_register(0x9A, c.status);
    if (c.offset)
      sim.brain().set_register(0x5B, f32_be(*c.offset));
    else
      sim.brain().set_unanswered(0x5B, true);
    Answer a = call(b.app, "read_state");
    ASSERT_TRUE(a.ok) << c.what << a.value;
    if (c.json)
      EXPECT_EQ(a.value.dump(), c.json) << c.what;
    else
      EXPECT_TRUE(a.value["offsetDeg"].is_null()) << c.what;
  }
}

TEST(ReadState, OperatorInterfaceWhileTheConnectionChangedIt) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x09);  // connected over USB: the motor now runs 0x08
  ASSERT_TRUE(b.connect(sim).ok);
  Answer a = call(b.app, "read_state");
  ASSERT_TRUE(a.ok);
  EXPECT_FALSE(a.value["interface"]["ble"].get<bool>());
  EXPECT_TRUE(a.value["operatorInterface"]["ble"].get<bool>());
  EXPECT_TRUE(a.value["operatorInterface"]["uart"].get<bool>());
  EXPECT_FALSE(a.value["radioUsable"].get<bool>());
  sim.brain().set_unanswered(0x2E, true);
  a = call(b.app, "read_state");
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(a.value["interface"].is_null());
  EXPECT_TRUE(a.value["operatorInterface"]["ble"].get<bool>());
}

TEST(ReadState, FailsWhenTheStatusIsNotAnswered) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  ASSERT_TRUE(b.connect(sim).ok);
  sim.brain().set_unanswered(0x9A, true);
  Answer a = call(b.app, "read_state");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "timeout waiting for register 0x9A");
}

TEST(SetInterface, KeepsTheConnectionsNeedsAndRemembersTheOperators) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  ASSERT_TRUE(b.connect(sim).ok);
  SimBench::take_frames(sim);
  auto set = [&](const char* dto) { return call(b.app, "set_interface", json{{"interface", json::parse(dto)}}); };
  // Bluetooth and USB serial on: Bluetooth stays off while connected over USB.
  // Each write is read back: the command answers once the motor shows it.
  ASSERT_TRUE(set(R"({"ble":true,"linkage":true,"radio":false,"uart":true,"i2c":false,"digitalIo":false,"uart2":true,"button":false})").ok);
  EXPECT_EQ(SimBench::take_frames(sim), (std::vector<std::string>{"2E 00 00 08 59 AD", "40 00 00 2E CB DE"}));
  EXPECT_EQ(b.pending_file(), "VarnelMotor#54C\t09\n");
  // Bluetooth only: written as asked; nothing to restore any more.
  ASSERT_TRUE(set("[true,false,false,false,false,false,false,false]").ok);
  EXPECT_EQ(SimBench::take_frames(sim), (std::vector<std::string>{"2E 00 00 01 98 30", "40 00 00 2E CB DE"}));
  EXPECT_EQ(b.pending_file(), "");
  // Back to Bluetooth and USB serial, then the disconnect writes the operator's byte back.
  ASSERT_TRUE(set("[true,false,false,true,false,false,false,false]").ok);
  SimBench::take_frames(sim);
  ASSERT_TRUE(call(b.app, "disconnect").ok);
  EXPECT_EQ(SimBench::take_frames(sim), (std::vector<std::string>{"E7 00 00 A4 85", "2E 00 00 09 D0 BC"}));
  EXPECT_EQ(b.pending_file(), "");
}

// Replies of a motor that lags behind: held back until the test lets them go, in order. The waits for
// them are lengthened meanwhile, so that only the order of events decides what the back end sees.
struct LaggingReplies {
  varnel::sim::MotorBrain& brain;
  varnel::WaitMeasure old = varnel::set_wait_measure([](std::chrono::milliseconds d) { return d * 40; });
  explicit LaggingReplies(varnel::sim::MotorBrain& b) : brain(b) { brain.hold_replies(true); }
  ~LaggingReplies() {
    brain.hold_replies(false);
    varnel::set_wait_measure(old);
  }
  // The number of frames received so far whose hex starts with `prefix`, and the last one's number.
  std::pair<size_t, uint64_t> received(const std::string& prefix) {
    size_t n = 0;
    uint64_t last = 0;
    for (const auto& r : brain.received())
      if (varnel::sim::hex_string(r.frame).rfind(prefix, 0) == 0) ++n, last = r.number;
    return {n, last};
  }
};

// A reply to a read sent before the write answers that read, however late it comes: neither the
// switch's own read nor a state read the page starts meanwhile takes it for the motor as it is now.
TEST(SetInterface, AReplyToAReadSentBeforeTheWriteAnswersNoLaterRead) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  ASSERT_TRUE(b.connect(sim).ok);
  auto handle = b.app.state.selected_motor_handle();
  ASSERT_TRUE(handle);
  SimBench::take_frames(sim);
  LaggingReplies lag(sim.brain());
  // Reads of a state read under way when the user applies: their replies still on their way.
  ASSERT_TRUE(handle->motor->send_read(varnel::encode_register_read(0x9A), 0x9A));
  ASSERT_TRUE(handle->motor->send_read(varnel::encode_register_read(0x2E), 0x2E));
  ASSERT_TRUE(eventually([&] { return lag.received("40 00 00 2E").first == 1; }, 10s));

  // I2C on over USB: the byte 0x18 is written; a state read is started while the switch waits.
  auto applied = std::async(std::launch::async, [&] {
    return call(b.app, "set_interface", json{{"interface", json::parse("[false,false,false,true,true,false,false,false]")}},
                60s);
  });
  ASSERT_TRUE(eventually([&] { return lag.received("2E 00 00 18").first == 1; }, 10s));
  const size_t waiting = handle->motor->link()->waiters.size();  // the switch's own read
  auto state = std::async(std::launch::async, [&] { return call(b.app, "read_state", json::object(), 60s); });
  ASSERT_TRUE(eventually([&] { return handle->motor->link()->waiters.size() > waiting; }, 10s))
      << "the state read waits for its first reply";
  // The motor catches up: its replies go out in order, the one to the read before the write first.
  sim.brain().release_replies(1000);
  sim.brain().hold_replies(false);
  ASSERT_EQ(applied.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(applied.get().ok);
  ASSERT_EQ(state.wait_for(30s), std::future_status::ready);
  const Answer shown = state.get();
  ASSERT_TRUE(shown.ok) << shown.value;
  EXPECT_TRUE(shown.value["interface"]["i2c"].get<bool>()) << "the state read took the reply to a read before the write";
  EXPECT_TRUE(shown.value["operatorInterface"]["i2c"].get<bool>());
}

TEST(SaveSettings, StoresTheOperatorsInterfaceAndKeepsTheConnections) {
  FastPauses pauses;
  SimBench b;
  PtyMotor& sim = b.add_sim(0x09);
  ASSERT_TRUE(b.connect(sim).ok);
  SimBench::take_frames(sim);
  ASSERT_TRUE(call(b.app, "save_settings").ok);
  EXPECT_EQ(SimBench::take_frames(sim), (std::vector<std::string>{"40 00 00 2E CB DE", "2E 00 00 09 D0 BC",
                                                                  "41 00 00 AA 5C", "2E 00 00 08 59 AD"}));
  EXPECT_EQ(sim.brain().register_value(0x2E), varnel::Bytes{0x08});
}

TEST(SaveSettings, WithoutAChangeItOnlySaves) {
  FastPauses pauses;
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  ASSERT_TRUE(b.connect(sim).ok);
  SimBench::take_frames(sim);
  ASSERT_TRUE(call(b.app, "save_settings").ok);
  EXPECT_EQ(SimBench::take_frames(sim), (std::vector<std::string>{"40 00 00 2E CB DE", "41 00 00 AA 5C"}));
  EXPECT_EQ(pauses.taken, std::vector<std::chrono::milliseconds>{3000ms});
}

TEST(SaveSettings, UnansweredReadIsTheLabelledTimeout) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  ASSERT_TRUE(b.connect(sim).ok);
  sim.brain().set_unanswered(0x2E, true);
  Answer a = call(b.app, "save_settings");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value.dump(), R"({"message":"本体に保存できませんでした（モーターから応答がありません）","code":null})");
}

}  // namespace commands_motor_commands_test
