// The settings record: its JSON form both ways, and reading the record from a simulated motor (the
// conversions and rounding it uses are varnel-motor/units.hpp's, tested with it).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "app/settings/motor_settings.hpp"
#include "sim_bench.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace settings_motor_settings_test {

using namespace pelmora;
using namespace pelmora::testing;
using varnel::sim::PtyMotor;

// Parses the text, runs the settings reader on it and returns the ArgError message it throws, or
// "no error" when it returns a record; any other exception propagates to the test.
std::string reader_message(const char* text) {
  try {
    read_motor_settings(json::parse(text));
  } catch (const ArgError& e) {
    return e.what();
  }
  return "no error";
}

// A simulated motor holding the given settings registers, connected, its connection frames forgotten.
struct SettingsMotor {
  // Declared before `sim` so the bench exists when `sim` is bound to the motor it adds.
  SimBench bench;
  PtyMotor& sim = bench.add_sim();
  // The identity text goes into register 0x47 before connecting, so the handle's firmware number
  // comes from it; the default's 2.84 passes the wait-timeout gate, and 2.838 in
  // OlderFirmwareLeavesTheWaitTimeoutAlone does not.
  explicit SettingsMotor(const char* firmware = "VarnelMotor,VM-1,HW:1.0,FW:2.84") {
    const std::string fw = firmware;
    sim.brain().set_register(0x47, varnel::Bytes(fw.begin(), fw.end()));
    // Values of the ten settings registers, installed before the connection so every test reads
    // the same record.
    const std::pair<uint8_t, const char*> regs[] = {
        {0x2B, "01 3C 0E FA 35 00 00 00 C8"}, {0x1E, "40 A0 00 00"}, {0x1F, "3D FC D6 E9"}, {0x21, "3C 8E FA 35"},
        {0x1B, "3F 9E 05 BC"}, {0x05, "01"}, {0x07, "42 48 00 00"}, {0x08, "38 51 B7 17"},
        {0x0E, "7F C0 00 00"}, {0x2A, "00 00 27 10"}};
    for (const auto& [reg, hex] : regs) sim.brain().set_register(reg, varnel::sim::hex_bytes(hex));
    EXPECT_TRUE(bench.connect(sim).ok);
    // Drops the connection's own frames so that `reads()` sees only the settings reads.
    SimBench::take_frames(sim);
  }
  // Dereferenced without a check: the connection above is expected to leave this motor selected.
  ConnectionHandle handle() { return *bench.app.state.selected_motor_handle(); }
  // The registers read since the last call, in order.
  std::vector<int> reads() {
    std::vector<int> out;
    // Every frame taken must be a register read (first byte 0x40); byte 3 names the register, so
    // the result lists registers in the order they were asked for.
    for (const auto& f : SimBench::take_frames(sim)) {
      auto b = varnel::sim::hex_bytes(f);
      EXPECT_EQ(b[0], 0x40) << f;
      out.push_back(b[3]);
    }
    return out;
  }
};

// The gate passes 2.839 but not 2.838, so the cutoff lies between them, just under 2.84; NaN fails
// because every comparison with it is false.
TEST(SettingsNumbers, FirmwareGate) {
  EXPECT_TRUE(firmware_has_wait_timeout(2.839f));
  EXPECT_TRUE(firmware_has_wait_timeout(2.84f));
  EXPECT_FALSE(firmware_has_wait_timeout(2.838f));
  EXPECT_FALSE(firmware_has_wait_timeout(std::numeric_limits<float>::quiet_NaN()));
}

// Keys come out in field order, not sorted; numbers use their shortest round-trip text, -0.0 keeps
// its sign, infinity and NaN become null, and the largest u32 survives unchanged.
TEST(SettingsJson, WrittenInKeyOrderWithShortestNumbers) {
  MotorSettings s;
  s.position_p = 5.0f;
  s.position_i = 0.1235f;
  s.pid_range_deg = -0.0f;
  s.arrival_tolerance_deg = 0.5f;
  s.arrival_time_ms = 4294967295u;
  s.speed_p = 1.2345f;
  s.curve = 10;
  s.acc = std::numeric_limits<float>::infinity();
  s.dec = 2.85f;
  s.max_torque = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(serialize_motor_settings(s).dump(),
            R"({"positionP":5.0,"positionI":0.1235,"pidRangeDeg":-0.0,"arrivalToleranceDeg":0.5,)"
            R"("arrivalTimeMs":4294967295,"speedP":1.2345,"curve":10,"acc":null,"dec":2.85,"maxTorque":null,)"
            R"("waitTimeoutMs":null})");
  // A set timeout of zero is written as 0, so only an unset one is null.
  s.wait_timeout_ms = 0;
  EXPECT_EQ(serialize_motor_settings(s)["waitTimeoutMs"].dump(), "0");
}

// The object form ignores unknown keys such as "extra"; 0.1 reads to exactly the same f32 as 0.1f.
TEST(SettingsJson, ReadFromObjectsAndArrays) {
  const char* full = R"({"positionP":5,"positionI":0.1,"pidRangeDeg":1,"arrivalToleranceDeg":0.5,"arrivalTimeMs":200,)"
                     R"("speedP":1,"curve":1,"acc":50,"dec":50,"maxTorque":1,"waitTimeoutMs":10000,"extra":[1]})";
  MotorSettings s = read_motor_settings(json::parse(full));
  EXPECT_EQ(s.position_i, 0.1f);
  EXPECT_EQ(s.arrival_time_ms, 200u);
  EXPECT_EQ(s.curve, 1);
  EXPECT_EQ(s.wait_timeout_ms, 10000u);

  // "waitTimeoutMs" missing or null: none.
  EXPECT_FALSE(read_motor_settings(json::parse(
                   R"({"positionP":5,"positionI":0.1,"pidRangeDeg":1,"arrivalToleranceDeg":0.5,"arrivalTimeMs":200,)"
                   R"("speedP":1,"curve":1,"acc":50,"dec":50,"maxTorque":1})"))
                   .wait_timeout_ms);
  // The array form is positional with eleven elements; a null eleventh gives no wait timeout, a
  // number gives that timeout.
  EXPECT_FALSE(read_motor_settings(json::parse("[5,0.1,1,0.5,200,1,1,50,50,1,null]")).wait_timeout_ms);
  EXPECT_EQ(read_motor_settings(json::parse("[5,0.1,1,0.5,200,1,1,50,50,1,7]")).wait_timeout_ms, 7u);

  // Beyond the f32 range a decimal becomes an infinity, never by an undefined cast.
  EXPECT_EQ(read_motor_settings(json::parse("[1e300,0,0,0,0,0,1,-1e39,0,3.4028235e38,null]")).position_p,
            std::numeric_limits<float>::infinity());
  MotorSettings big = read_motor_settings(json::parse("[1e300,0,0,0,0,0,1,-1e39,0,3.4028235e38,null]"));
  EXPECT_EQ(big.acc, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(big.max_torque, std::numeric_limits<float>::max()) << "below the halfway point it rounds to the largest f32";
}

// Missing fields are reported in field order, but an unreadable value is reported first; integer
// fields reject out-of-range values and any floating point, even a whole one like 1e3; arrays must
// hold exactly eleven elements.
TEST(SettingsJson, ReaderMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"positionP":5,"positionI":0.1,"pidRangeDeg":1,"arrivalToleranceDeg":0.5,"arrivalTimeMs":200,"speedP":1,"acc":50,"dec":50,"maxTorque":1})",
       "missing field `curve`"},
      {R"({"positionP":5})", "missing field `positionI`"},
      // Unreadable values come first, the first in sorted key order ("acc" before "curve").
      {R"({"curve":2.5,"acc":"x"})", "invalid type: string \"x\", expected f32"},
      {R"({"arrivalTimeMs":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"arrivalTimeMs":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"arrivalTimeMs":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"curve":256})", "invalid value: integer `256`, expected u8"},
      {R"({"waitTimeoutMs":0.5})", "invalid type: floating point `0.5`, expected u32"},
      {"[5,0.1,1,0.5,200,1,1,50,50,1]", "invalid length 10, expected struct MotorSettings with 11 elements"},
      {"[5,0.1,1,0.5,200,1,1,50,50,1,null,0]", "invalid length 12, expected fewer elements in array"},
      {R"([5,"x"])", "invalid type: string \"x\", expected f32"},
      {"true", "invalid type: boolean `true`, expected struct MotorSettings"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(reader_message(text), message) << text;
}

// 0x2A, the wait-timeout register, is read last and only because the firmware passes the gate.
TEST(SettingsRead, ReadsTheTenRegistersInOrderAndConverts) {
  SettingsMotor m;
  auto s = read_settings_converted(*m.handle().motor, m.handle().firmware_number);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(serialize_motor_settings(*s).dump(),
            R"({"positionP":5.0,"positionI":0.1235,"pidRangeDeg":1.0,"arrivalToleranceDeg":0.5,"arrivalTimeMs":200,)"
            R"("speedP":1.2345,"curve":1,"acc":50.0,"dec":0.0,"maxTorque":null,"waitTimeoutMs":10000})");
  EXPECT_EQ(m.reads(), (std::vector<int>{0x2B, 0x1E, 0x1F, 0x21, 0x1B, 0x05, 0x07, 0x08, 0x0E, 0x2A}));
}

TEST(SettingsRead, OlderFirmwareLeavesTheWaitTimeoutAlone) {
  SettingsMotor m("VarnelMotor,VM-1,HW:1.0,FW:2.838");
  auto s = read_settings_converted(*m.handle().motor, m.handle().firmware_number);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->wait_timeout_ms);
  EXPECT_EQ(m.reads(), (std::vector<int>{0x2B, 0x1E, 0x1F, 0x21, 0x1B, 0x05, 0x07, 0x08, 0x0E}));
  // A NaN firmware number skips 0x2A as well; `reads()` returns only this second read's frames
  // because the first call already took the earlier ones.
  EXPECT_TRUE(read_settings_converted(*m.handle().motor, std::numeric_limits<float>::quiet_NaN()));
  EXPECT_EQ(m.reads().size(), 9u) << "a firmware number that is not a number counts as older";
}

// Each case breaks one register, then checks the error kind, that the error's code is that
// register, and that reading stopped there: `reads` is the register's position in the read order,
// e.g. 0x1F third gives 3 and 0x2A tenth gives 10.
TEST(SettingsRead, TheFirstFailedReadEndsIt) {
  using Kind = varnel::MotorError::Kind;
  struct Case {
    const char* what;
    uint8_t reg;
    varnel::sim::RegisterQuirk quirk;
    bool unanswered;
    Kind kind;
    size_t reads;
  };
  varnel::sim::RegisterQuirk short3;
  short3.reply_bytes = 3;
  varnel::sim::RegisterQuirk short8;
  short8.reply_bytes = 8;
  varnel::sim::RegisterQuirk empty;
  empty.reply_bytes = 0;
  // A reply whose length is rejected is dropped and ends as RegisterTimeout; an empty 0x05 reply
  // and a three-byte 0x2A reply end as UnexpectedRegister instead.
  const Case cases[] = {
      {"a silent 0x1F", 0x1F, {}, true, Kind::RegisterTimeout, 3},
      {"a word register with three bytes is dropped", 0x07, short3, false, Kind::RegisterTimeout, 7},
      {"0x2B with eight bytes is dropped", 0x2B, short8, false, Kind::RegisterTimeout, 1},
      {"0x05 without a byte", 0x05, empty, false, Kind::UnexpectedRegister, 6},
      {"0x2A with three bytes", 0x2A, short3, false, Kind::UnexpectedRegister, 10},
  };
  for (const auto& c : cases) {
    SettingsMotor m;
    if (c.unanswered) m.sim.brain().set_unanswered(c.reg, true);
    m.sim.brain().set_register_quirk(c.reg, c.quirk);
    auto s = read_settings_converted(*m.handle().motor, m.handle().firmware_number);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().kind, c.kind) << c.what;
    EXPECT_EQ(s.error().code, c.reg) << c.what;
    auto reads = m.reads();
    EXPECT_EQ(reads.size(), c.reads) << c.what;
    // The last read being the broken register shows no read follows the failure.
    EXPECT_EQ(reads.back(), c.reg) << c.what;
  }
}

}  // namespace settings_motor_settings_test
