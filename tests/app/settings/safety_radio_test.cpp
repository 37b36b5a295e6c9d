// safety_read and safety_set, radio_read and radio_set, against simulated motors: the bytes each
// writes, what it keeps, its refusals and its save and reboot.
#include <gtest/gtest.h>

#include "app/connection/registration.hpp"
#include "app/settings/radio.hpp"
#include "app/settings/safety.hpp"
#include "sim_bench.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace settings_safety_radio_test {

using namespace pelmora;
using namespace pelmora::testing;
using namespace std::chrono_literals;
using varnel::sim::PtyMotor;

const std::string kStatusRead = "40 00 00 9A 64 2D";

// Fixture that connects one simulated motor, reporting the given interface byte, and drops the
// connection's own traffic so each test sees only the frames its calls send; pauses collects each
// pause the code takes, for tests to compare.
struct Bench {
  FastPauses pauses;
  SimBench b;
  // Declared after b because members are built in declaration order and sim is a reference that
  // b.add_sim hands out, so b must exist first; sim lives as long as b.
  PtyMotor& sim;
  explicit Bench(uint8_t interface_byte = 0x09) : sim(b.add_sim(interface_byte)) {
    EXPECT_TRUE(b.connect(sim).ok);
    // Drains the connection traffic, so the first frames() call returns only what the test sent.
    SimBench::take_frames(sim);
  }
  void set(uint8_t reg, const char* hex) { sim.brain().set_register(reg, varnel::sim::hex_bytes(hex)); }
  Answer call(const char* cmd, json args = json::object()) { return pelmora::testing::call(b.app, cmd, std::move(args)); }
  // Dereferences the selected handle without a check, relying on the connect in the constructor
  // having selected this motor.
  ConnectionHandle handle() { return *b.app.state.selected_motor_handle(); }
  // The frames received since the last call; the status reads of a reboot wait count once (the
  // motor hears nothing while it restarts, so how many it takes depends on the clock).
  std::vector<std::string> frames() {
    std::vector<std::string> out;
    for (auto& f : SimBench::take_frames(sim))
      if (!(f == kStatusRead && !out.empty() && out.back() == kStatusRead)) out.push_back(std::move(f));
    return out;
  }
};

// Returns the ArgError text the reader throws for the parsed text, or "no error" when it accepts
// it; a malformed text or any other exception escapes to the test.
std::string reader_message(RadioDto (*reader)(const json&), const char* text) {
  try {
    reader(json::parse(text));
  } catch (const ArgError& e) {
    return e.what();
  }
  return "no error";
}

// The same as reader_message, bound to read_safety_dto because that reader returns a different
// type.
std::string safety_message(const char* text) {
  try {
    read_safety_dto(json::parse(text));
  } catch (const ArgError& e) {
    return e.what();
  }
  return "no error";
}

// Only bit 0 of register 0x32 carries the flag: false turns 0xA5 into 0xA4, keeping the other
// bits; the value is read back and compared before the save, and the save takes one 3000 ms pause.
TEST(Safety, SetWritesBitZeroOnlyReadsBackAndSaves) {
  Bench m;  // the connection runs 0x08 over USB, the operator's byte is 0x09
  m.set(0x32, "A5");
  auto r = m.call("safety_set", {{"safety", {{"resetOnBleDisconnect", false}}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(), R"({"resetOnBleDisconnect":false})");
  EXPECT_EQ(m.frames(), (std::vector<std::string>{"40 00 00 32 26 04", "32 00 00 A4 AA 96", "40 00 00 32 26 04",
                                                  "40 00 00 2E CB DE", "2E 00 00 09 D0 BC", "41 00 00 AA 5C",
                                                  "2E 00 00 08 59 AD"}));
  EXPECT_EQ(m.pauses.taken, std::vector<std::chrono::milliseconds>{3000ms});

  m.set(0x32, "02");
  // With 0x02 in the register, bit 0 is clear, so the read reports false although another bit is
  // set.
  EXPECT_EQ(m.call("safety_read").value.dump(), R"({"resetOnBleDisconnect":false})");
  // The array form [true] fills the struct's single field by position.
  EXPECT_EQ(m.call("safety_set", {{"safety", json::array({true})}}).value.dump(), R"({"resetOnBleDisconnect":true})");
  auto frames = m.frames();
  ASSERT_GE(frames.size(), 3u);
  // The earlier safety_read's frame was not drained, so the write is the third frame here, not the
  // second; 0x02 becomes 0x03 with bit 1 kept.
  EXPECT_EQ(frames[2], "32 00 00 03 1F 47");
  EXPECT_EQ(m.sim.brain().register_value(0x32), varnel::Bytes{0x03});
  EXPECT_EQ(m.call("safety_read").value.dump(), R"({"resetOnBleDisconnect":true})");
}

// With 0x08 the expected list has no register 0x2E writes around the save, and the value 0x01,
// already in the register, is still written, read back and saved.
TEST(Safety, TheSameValueIsStillWrittenAndSavedWithoutAnInterfaceChange) {
  Bench m(0x08);  // nothing to switch over USB: the connection keeps the operator's byte
  m.set(0x32, "01");
  ASSERT_TRUE(m.call("safety_set", {{"safety", {{"resetOnBleDisconnect", true}}}}).ok);
  EXPECT_EQ(m.frames(), (std::vector<std::string>{"40 00 00 32 26 04", "32 00 00 01 0D 64", "40 00 00 32 26 04",
                                                  "40 00 00 2E CB DE", "41 00 00 AA 5C"}));
}

// The quirk ORs 0x40 into what is stored, so the read-back differs from the written byte; the job
// stops after that read, with no save frames.
TEST(Safety, AByteTheMotorChangedIsNotSaved) {
  Bench m;
  m.set(0x32, "A5");
  varnel::sim::RegisterQuirk adds;
  adds.or_bits = {0x40};  // any bit, not only bit 0
  m.sim.brain().set_register_quirk(0x32, adds);
  auto r = m.call("safety_set", {{"safety", {{"resetOnBleDisconnect", false}}}});
  EXPECT_EQ(r.value.dump(), R"({"message":"設定が反映されませんでした","code":null})");
  EXPECT_EQ(m.frames(), (std::vector<std::string>{"40 00 00 32 26 04", "32 00 00 A4 AA 96", "40 00 00 32 26 04"}));
}

// Covers a reply with no bytes, a register that never answers, and arguments refused before any
// frame is sent.
TEST(Safety, FailuresAndArguments) {
  Bench m;
  varnel::sim::RegisterQuirk empty;
  empty.reply_bytes = 0;
  m.sim.brain().set_register_quirk(0x32, empty);
  EXPECT_EQ(m.call("safety_read").value.dump(),
            R"({"message":"安全設定を読み込みできませんでした（unexpected register value for 0x32）","code":null})");
  // A default quirk clears the empty-reply quirk, so the next failure comes only from the
  // unanswered register.
  m.sim.brain().set_register_quirk(0x32, {});
  m.sim.brain().set_unanswered(0x32, true);
  EXPECT_EQ(m.call("safety_set", {{"safety", {{"resetOnBleDisconnect", true}}}}).value.dump(),
            R"({"message":"Bluetooth 切断時の動作を設定できませんでした（モーターから応答がありません）","code":null})");
  EXPECT_EQ(m.call("safety_set", {{"safety", json::object()}}).value.dump(),
            R"("invalid args `safety` for command `safety_set`: missing field `resetOnBleDisconnect`")");
  // Drains the traffic from the failed set so that the empty check below sees only what the
  // invalid-argument calls sent.
  m.frames();
  EXPECT_EQ(m.call("safety_set", {{"safety", "x"}}).value.dump(),
            R"("invalid args `safety` for command `safety_set`: invalid type: string \"x\", expected struct SafetyDto")");
  EXPECT_TRUE(m.frames().empty());

  // The array form must hold exactly one element, the field must be a JSON boolean, and unknown
  // object keys are ignored.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "invalid length 0, expected struct SafetyDto with 1 element"},
      {"[true, 1]", "invalid length 2, expected fewer elements in array"},
      {R"({"resetOnBleDisconnect": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"resetOnBleDisconnect": false, "other": 1})", "no error"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(safety_message(text), message) << text;
}

// Each case builds a fresh bench whose interface byte at connection decides radioUse; the key is
// taken from register 0xDB's bytes, stops at a zero byte and turns an invalid byte into U+FFFD, as
// the fourth and fifth cases show.
TEST(Radio, ReadReportsUseKeyAndRole) {
  struct Case {
    uint8_t interface_byte;  // at connection; bytes with Bluetooth and USB serial on are overridden
    const char* radio;
    const char* answer;
    bool reads_interface;
  };
  const Case cases[] = {
      {0x05, "41 42 2D 31 01 02", R"({"radioUse":"bluetooth","key":"AB-1","role":"receive"})", true},
      {0x04, "41 42 2D 31 07 01", R"({"radioUse":"motorRadio","key":"AB-1","role":"send"})", true},
      {0x0C, "00 00 00 00 00 00", R"({"radioUse":"motorRadio","key":"","role":"other"})", true},
      {0x00, "41 42 00 00 01 03", R"({"radioUse":"off","key":"AB","role":"other"})", true},
      {0x08, "41 FF 43 44 01 09", R"({"radioUse":"off","key":"A\uFFFDCD","role":"other"})", true},
      // The connection runs 0x08 and holds the operator's 0x09: the register is not asked.
      {0x09, "41 42 2D 31 01 01", R"({"radioUse":"bluetooth","key":"AB-1","role":"send"})", false},
  };
  for (const auto& c : cases) {
    Bench m(c.interface_byte);
    m.set(0xDB, c.radio);
    auto r = m.call("radio_read");
    EXPECT_EQ(r.value, ojson::parse(c.answer)) << int(c.interface_byte);
    // ojson keeps insertion order, so this pins radioUse as the first key of the answer, right
    // after the opening brace.
    EXPECT_EQ(r.value.dump().find("\"radioUse\""), 1u);
    std::vector<std::string> asked = {"40 00 00 DB E9 7E"};
    // When register 0x2E is asked, it is read before 0xDB.
    if (c.reads_interface) asked.insert(asked.begin(), "40 00 00 2E CB DE");
    EXPECT_EQ(m.frames(), asked) << int(c.interface_byte);
  }
}

// A five-byte reply for 0xDB counts as no answer, the same message as a silent register.
TEST(Radio, ReadFailures) {
  Bench m(0x08);
  varnel::sim::RegisterQuirk five;
  five.reply_bytes = 5;
  m.sim.brain().set_register_quirk(0xDB, five);
  EXPECT_EQ(m.call("radio_read").value.dump(),
            R"({"message":"モーター間無線の設定を読み込みできませんでした（モーターから応答がありません）","code":null})");
  // With 0x2E silent, the second call ends before 0xDB is read, which is why the expected list
  // ends with a lone 0x2E read.
  m.sim.brain().set_unanswered(0x2E, true);
  EXPECT_EQ(m.call("radio_read").value.dump(),
            R"({"message":"モーター間無線の設定を読み込みできませんでした（モーターから応答がありません）","code":null})");
  EXPECT_EQ(m.frames(), (std::vector<std::string>{"40 00 00 2E CB DE", "40 00 00 DB E9 7E", "40 00 00 2E CB DE"}));
}

// Checks the reader on its own, then radio_request_refusal, then both through radio_set to show
// that neither refusal sends a frame.
TEST(Radio, RequestsAreReadAndRefusedBeforeAnyTraffic) {
  const std::pair<const char*, const char*> readings[] = {
      {R"({"radioUse":"off","key":"","role":"other","x":1})", "no error"},
      {R"(["motorRadio","AB-1",{"send":null}])", "no error"},
      {R"({"radioUse":{"bluetooth":null},"key":"","role":"send"})", "no error"},
      {R"({"radioUse":"wifi","key":"","role":"send"})",
       "unknown variant `wifi`, expected one of `bluetooth`, `motorRadio`, `off`"},
      {R"({"radioUse":"off","key":"","role":"both"})", "unknown variant `both`, expected one of `send`, `receive`, `other`"},
      {R"({"radioUse":{"off":1},"key":"","role":"send"})", "invalid type: integer `1`, expected unit"},
      {R"({"radioUse":{"off":null,"bluetooth":null},"key":"","role":"send"})",
       "invalid value: map, expected map with a single key"},
      {R"({"radioUse":3,"key":"","role":"send"})", "invalid type: integer `3`, expected string or map"},
      {R"({"radioUse":"off","key":5,"role":"send"})", "invalid type: integer `5`, expected a string"},
      {R"({"radioUse":"off","key":""})", "missing field `role`"},
      {R"(["off",""])", "invalid length 2, expected struct RadioDto with 3 elements"},
      {R"(["off","","send",1])", "invalid length 4, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct RadioDto"},
  };
  // Unknown keys are ignored, the enums take a string or a one-key map whose value is null, and
  // the array form needs exactly three elements.
  for (const auto& [text, message] : readings) EXPECT_EQ(reader_message(read_radio_dto, text), message) << text;

  const char* const bluetooth_only =
      "Bluetooth で接続中は切り替えられません（切り替えると Bluetooth で接続できなくなります）。USB で接続して設定してください";
  const char* const key_text = "モーター間無線のキーは半角の英数字・記号 4 文字にしてください（例: AB-1）";
  const char* const role_text = "送信か受信を選んでください";
  struct Case {
    RadioDto radio;
    uint8_t transport;
    const char* refusal;  // none: accepted
  };
  // Over Bluetooth every use other than Bluetooth is refused and Bluetooth is taken without
  // judging the key; over USB motorRadio needs a key of four printable ASCII bytes without space
  // or DEL, the key is judged before the role, and a role of Other is refused; Off and Bluetooth
  // ignore key and role.
  const Case cases[] = {
      {{RadioUse::MotorRadio, "AB-1", RadioRole::Send}, kBle, bluetooth_only},
      {{RadioUse::Off, "", RadioRole::Other}, kBle, bluetooth_only},
      {{RadioUse::Bluetooth, "far too long", RadioRole::Other}, kBle, nullptr},
      {{RadioUse::MotorRadio, "AB-1", RadioRole::Receive}, kUsb, nullptr},
      {{RadioUse::MotorRadio, "!~!~", RadioRole::Send}, kUsb, nullptr},
      {{RadioUse::MotorRadio, "AB1", RadioRole::Send}, kUsb, key_text},
      {{RadioUse::MotorRadio, "AB-12", RadioRole::Send}, kUsb, key_text},
      {{RadioUse::MotorRadio, "AB 1", RadioRole::Send}, kUsb, key_text},
      {{RadioUse::MotorRadio, "A\xC3\xA9" "1", RadioRole::Send}, kUsb, key_text},  // 4 bytes, not ASCII
      {{RadioUse::MotorRadio, "AB\x7F" "1", RadioRole::Send}, kUsb, key_text},
      {{RadioUse::MotorRadio, "AB 1", RadioRole::Other}, kUsb, key_text},  // the key is judged first
      {{RadioUse::MotorRadio, "AB-1", RadioRole::Other}, kUsb, role_text},
      {{RadioUse::Off, "x", RadioRole::Other}, kUsb, nullptr},
      {{RadioUse::Bluetooth, "", RadioRole::Other}, kUsb, nullptr},
  };
  for (const auto& c : cases) {
    auto refusal = radio_request_refusal(c.radio, c.transport);
    if (c.refusal) {
      ASSERT_TRUE(refusal) << c.radio.key;
      EXPECT_EQ(refusal->message, c.refusal) << c.radio.key;
      EXPECT_FALSE(refusal->code);
    } else {
      // gtest builds the streamed message only when the check fails, that is when refusal holds a
      // value.
      EXPECT_FALSE(refusal) << c.radio.key << ": " << refusal->message;
    }
  }

  Bench m;
  auto r = m.call("radio_set", {{"radio", {{"radioUse", "motorRadio"}, {"key", "AB-1"}, {"role", "other"}}}});
  EXPECT_EQ(r.value.dump(), R"({"message":"送信か受信を選んでください","code":null})");
  EXPECT_EQ(m.call("radio_set", {{"radio", {{"radioUse", "motorRadio"}}}}).value.dump(),
            R"("invalid args `radio` for command `radio_set`: missing field `key`")");
  EXPECT_TRUE(m.frames().empty());
}

// Over USB the key and interface are written, saved and rebooted, and the session is restored
// afterwards: the override is cleared, no file is pending and both registers keep the new values.
TEST(Radio, SetOverUsbSavesRebootsAndRestoresTheSession) {
  Bench m;  // the connection overrides 0x09 while the motor runs 0x08
  auto r = m.call("radio_set", {{"radio", {{"radioUse", "motorRadio"}, {"key", "AB-1"}, {"role", "send"}}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(m.frames(), (std::vector<std::string>{"DB 00 00 41 42 2D 31 01 01 42 75", "40 00 00 2E CB DE",
                                                  "2E 00 00 0C 7D EB", "41 00 00 AA 5C", "F0 00 00 34 8C",
                                                  kStatusRead, "E6 00 00 78 DF"}));
  EXPECT_FALSE(m.handle().interface->now().interface_changed);
  EXPECT_EQ(m.b.pending_file(), "");
  EXPECT_EQ(m.sim.brain().register_value(0xDB), varnel::sim::hex_bytes("41 42 2D 31 01 01"));
  EXPECT_EQ(m.sim.brain().register_value(0x2E), varnel::Bytes{0x0C});
}

// Each case sets register 0x2E and the connection's flags directly, then calls radio_set_blocking
// without the command table; only the motorRadio cases write 0xDB, and 0x2E is written only when
// the new byte differs from the register.
TEST(Radio, TheStoredInterfaceByte) {
  struct Case {
    const char* what;
    uint8_t running;         // register 0x2E when the command starts
    bool changed;            // the connection's override
    uint8_t operator_byte;
    RadioDto radio;
    std::vector<std::string> frames;
  };
  const std::vector<std::string> reboot = {"41 00 00 AA 5C", "F0 00 00 34 8C", kStatusRead};
  const Case cases[] = {
      {"Bluetooth from 0x0D", 0x0D, false, 0, {RadioUse::Bluetooth, "", RadioRole::Other},
       {"40 00 00 2E CB DE", "2E 00 00 09 D0 BC", "41 00 00 AA 5C", "F0 00 00 34 8C", kStatusRead,
        "2E 00 00 08 59 AD", "E6 00 00 78 DF"}},
      {"already equal: no interface frame", 0x0C, false, 0, {RadioUse::MotorRadio, "AB-1", RadioRole::Receive},
       {"DB 00 00 41 42 2D 31 01 02 D9 47", "40 00 00 2E CB DE", "41 00 00 AA 5C", "F0 00 00 34 8C", kStatusRead,
        "E6 00 00 78 DF"}},
      {"linkage is cleared", 0x0E, false, 0, {RadioUse::MotorRadio, "AB-1", RadioRole::Send},
       {"DB 00 00 41 42 2D 31 01 01 42 75", "40 00 00 2E CB DE", "2E 00 00 0C 7D EB", "41 00 00 AA 5C",
        "F0 00 00 34 8C", kStatusRead, "E6 00 00 78 DF"}},
      // Kept flags come from the operator's byte, the comparison from the register.
      {"off, kept from the operator", 0x08, true, 0xB1, {RadioUse::Off, "", RadioRole::Other},
       {"40 00 00 2E CB DE", "2E 00 00 B0 9A 94", "41 00 00 AA 5C", "F0 00 00 34 8C", kStatusRead,
        "2E 00 00 B8 D2 18", "E6 00 00 78 DF"}},
  };
  for (const auto& c : cases) {
    Bench m(0x08);
    m.sim.brain().set_register(0x2E, {c.running});
    ConnectionHandle h = m.handle();
    // Overwrites the override flag and operator byte that connect left, so each case starts from
    // its own state.
    set_connection_flags(h, c.changed, c.operator_byte);
    auto r = radio_set_blocking(h, c.radio.key, c.radio.use, c.radio.role);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    EXPECT_EQ(m.frames(), c.frames) << c.what;
  }
}

// Over Bluetooth the job ends once the reboot starts: no status reads follow and nothing is
// restored, since the link goes down with the restart.
TEST(Radio, SetOverBluetoothEndsWithTheReboot) {
  Bench m;
  m.set(0x2E, "0D");
  ConnectionHandle h = m.handle();
  // Changes only this copy of the handle, which is the one passed to radio_set_blocking below.
  h.transport_kind = kBle;
  set_connection_flags(h, false, 0);
  ASSERT_TRUE(radio_set_blocking(h, "anything", RadioUse::Bluetooth, RadioRole::Other));
  EXPECT_EQ(m.frames(), (std::vector<std::string>{"40 00 00 2E CB DE", "2E 00 00 09 D0 BC", "41 00 00 AA 5C",
                                                  "F0 00 00 34 8C"}));
  EXPECT_FALSE(m.handle().interface->now().interface_changed) << "the override goes with the link";
}

// The silent 0x2E read ends the job after the key write, so nothing is saved and no reboot is
// started.
TEST(Radio, AFailedStepEndsTheJob) {
  Bench m(0x08);
  m.sim.brain().set_unanswered(0x2E, true);
  auto r = m.call("radio_set", {{"radio", {{"radioUse", "motorRadio"}, {"key", "AB-1"}, {"role", "send"}}}});
  EXPECT_EQ(r.value.dump(), R"({"message":"モーター間無線を設定できませんでした（モーターから応答がありません）","code":null})");
  EXPECT_EQ(m.frames(), (std::vector<std::string>{"DB 00 00 41 42 2D 31 01 01 42 75", "40 00 00 2E CB DE"}));
}

}  // namespace settings_safety_radio_test
