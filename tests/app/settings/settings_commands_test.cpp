// settings_read, settings_apply, settings_save and position_offset_save through the command table,
// against simulated motors: the frames each sends, the read-back comparison and every refusal.
#include <gtest/gtest.h>

#include <poll.h>

#include <deque>
#include <limits>

#include "app/settings/settings_commands.hpp"
#include "sim_bench.hpp"
#include "varnel-motor/fd.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace settings_settings_commands_test {

using namespace pelmora;
using namespace pelmora::testing;
using namespace std::chrono_literals;
using varnel::sim::PtyMotor;

// The base request; request() edits a copy of it per case.
const char* const kRequest =
    R"({"positionP":5,"positionI":0.1,"pidRangeDeg":1,"arrivalToleranceDeg":0.5,"arrivalTimeMs":200,)"
    R"("speedP":1,"curve":1,"acc":50,"dec":50,"maxTorque":1,"waitTimeoutMs":10000})";

// The nine frames sent for kRequest, in sending order; the fourth one carries the enable byte read
// from register 0x2B.
const std::vector<std::string> kTryFrames = {
    "1E 00 00 40 A0 00 00 88 2A", "1F 00 00 3D CC CC CD 9A BA", "21 00 00 3C 8E FA 35 31 DC",
    "2B 00 00 01 3C 0E FA 35 00 00 00 C8 E8 EA", "1B 00 00 3F 80 00 00 AC 31", "05 00 00 01 DE 7F",
    "07 00 00 42 48 00 00 6D 28", "08 00 00 42 48 00 00 99 31", "0E 00 00 3F 80 00 00 C6 74"};
// The ten reads of the read-back, which settings_read also sends; the last is dropped when the
// wait timeout is not read.
const std::vector<std::string> kReadBack = {"40 00 00 2B 66 89", "40 00 00 1E 48 EF", "40 00 00 1F C1 FE",
                                            "40 00 00 21 3C 26", "40 00 00 1B E5 B8", "40 00 00 05 1A 41",
                                            "40 00 00 07 08 62", "40 00 00 08 FF 9A", "40 00 00 0E C9 FF",
                                            "40 00 00 2A EF 98"};

// A discarded JSON value removes the key; any other value replaces or adds it, so request({{"acc",
// -0.001}}) differs from kRequest only in acc.
json request(std::initializer_list<std::pair<const char*, json>> changes = {}) {
  json r = json::parse(kRequest);
  for (const auto& [k, v] : changes) {
    if (v.is_discarded())
      r.erase(k);
    else
      r[k] = v;
  }
  return r;
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A connected simulated motor; its connection frames are forgotten.
struct Bench {
  FastPauses pauses;
  SimBench b;
  PtyMotor& sim;
  explicit Bench(const char* firmware = nullptr, uint8_t interface_byte = 0x09) : sim(b.add_sim(interface_byte)) {
    if (firmware) {
      const std::string fw = firmware;
      sim.brain().set_register(0x47, varnel::Bytes(fw.begin(), fw.end()));
    }
    EXPECT_TRUE(b.connect(sim).ok);
    SimBench::take_frames(sim);
    pauses.taken.clear();
  }
  void set(uint8_t reg, const char* hex) { sim.brain().set_register(reg, varnel::sim::hex_bytes(hex)); }
  Answer call(const char* cmd, json args = json::object()) { return pelmora::testing::call(b.app, cmd, std::move(args)); }
  std::vector<std::string> frames() { return SimBench::take_frames(sim); }
};

// A simulated motor reached without a port, whose write number `fail_at` (counted from 1) fails:
// shows what a link that breaks in the middle of a try leaves behind.
class BreakingLink final : public varnel::Transport {
 public:
  BreakingLink(varnel::sim::MotorBrain& brain, std::shared_ptr<std::deque<varnel::Frame>> inbox, int fail_at)
      : brain_(brain), inbox_(std::move(inbox)), fail_at_(fail_at) {}
  varnel::IoResult recv_frames(std::vector<varnel::Frame>& out, int wake_fd) override {
    // Waits up to 5 ms or until wake_fd is readable, then ticks the brain so its timed replies can
    // land in inbox before the queue is drained.
    pollfd fds[1] = {{wake_fd, POLLIN, 0}};
    ::poll(fds, 1, 5);
    brain_.tick(varnel::sim::Clock::now());
    while (!inbox_->empty()) {
      out.push_back(std::move(inbox_->front()));
      inbox_->pop_front();
    }
    return {};
  }
  varnel::IoResult write(std::span<const uint8_t> bytes) override {
    // Writes are counted from 1; the write numbered fail_at returns an I/O error and never reaches
    // the brain, and later writes go through again.
    if (++writes_ == fail_at_) return varnel::unexpected(varnel::IoError{varnel::IoKind::Other, "the cable broke"});
    brain_.receive(bytes, varnel::sim::Clock::now());
    return {};
  }
  std::string name() const override { return "breaking"; }
  std::span<const uint8_t> last_bytes() const override { return {}; }

 private:
  varnel::sim::MotorBrain& brain_;
  std::shared_ptr<std::deque<varnel::Frame>> inbox_;  // only the I/O thread touches it
  int fail_at_;
  int writes_ = 0;
};

// The wait-timeout frame comes first, then the enable read, the try frames and the read-back, with
// one 50 ms pause; the answer renders the floats as 5.0, 1.0 and so on.
TEST(SettingsApply, SendsTheTryFramesThenReadsBack) {
  Bench m;
  m.set(0x2B, "01 3C 0E FA 35 00 00 00 64");
  auto r = m.call("settings_apply", {{"settings", request()}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(),
            R"({"positionP":5.0,"positionI":0.1,"pidRangeDeg":1.0,"arrivalToleranceDeg":0.5,"arrivalTimeMs":200,)"
            R"("speedP":1.0,"curve":1,"acc":50.0,"dec":50.0,"maxTorque":1.0,"waitTimeoutMs":10000})");
  EXPECT_EQ(m.frames(), concat({{"2A 00 00 00 00 27 10 6E F4", "40 00 00 2B 66 89"}, kTryFrames, kReadBack}));
  EXPECT_EQ(m.pauses.taken, std::vector<std::chrono::milliseconds>{50ms});
}

TEST(SettingsApply, TheWaitTimeoutFrameOnlyWhenAskedOnNewFirmware) {
  {
    // Without waitTimeoutMs nothing is written to that register, and the answer carries the value
    // already there.
    Bench m;  // 2.85, no "waitTimeoutMs": the register is left alone, the result carries the motor's own
    m.set(0x2A, "00 00 03 E8");
    auto r = m.call("settings_apply", {{"settings", request({{"waitTimeoutMs", json(json::value_t::discarded)}})}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value["waitTimeoutMs"], 1000);
    EXPECT_EQ(m.frames(), concat({{"40 00 00 2B 66 89"}, kTryFrames, kReadBack}));
  }
  {
    // On this firmware the wait timeout is neither written nor read even when asked, and the
    // answer reports it as null.
    Bench m("VarnelMotor,VM-1,HW:1.0,FW:2.838");
    m.set(0x2A, "00 00 03 E8");
    auto r = m.call("settings_apply", {{"settings", request()}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_TRUE(r.value["waitTimeoutMs"].is_null());
    EXPECT_EQ(m.frames(), concat({{"40 00 00 2B 66 89"}, kTryFrames,
                                  std::vector<std::string>(kReadBack.begin(), kReadBack.end() - 1)}));
  }
}

// Only 01 goes out as 01; 00 and 02 both go out as 00.
TEST(SettingsApply, TheEnableByteIsWrittenBackAsRead) {
  const std::pair<const char*, const char*> cases[] = {
      {"00", "2B 00 00 00 3C 0E FA 35 00 00 00 C8"}, {"02", "2B 00 00 00 3C 0E FA 35 00 00 00 C8"},
      {"01", "2B 00 00 01 3C 0E FA 35 00 00 00 C8"}};
  for (const auto& [enable, frame] : cases) {
    Bench m;
    m.set(0x2B, (std::string(enable) + " 00 00 00 00 00 00 00 00").c_str());
    ASSERT_TRUE(m.call("settings_apply", {{"settings", request()}}).ok);
    auto frames = m.frames();
    ASSERT_GE(frames.size(), 6u);
    // The sixth frame is the 0x2B try frame, after the wait-timeout write and the 0x2B read; only
    // its leading bytes are compared.
    EXPECT_EQ(frames[5].substr(0, std::string(frame).size()), frame) << enable;
  }
}

// A range of {0, SIZE_MAX} makes the register ignore the whole write and {5, 9} ignores part of
// the 0x2B frame; all three labels come back in table order and no save frame is sent.
TEST(SettingsApply, ReportsEveryItemTheMotorDidNotTakeAndSavesNothing) {
  Bench m;
  varnel::sim::RegisterQuirk ignore;
  ignore.ignore = std::pair<size_t, size_t>{0, SIZE_MAX};
  varnel::sim::RegisterQuirk ignore_time;
  ignore_time.ignore = std::pair<size_t, size_t>{5, 9};
  m.sim.brain().set_register_quirk(0x1E, ignore);
  m.sim.brain().set_register_quirk(0x07, ignore);
  m.sim.brain().set_register_quirk(0x2B, ignore_time);
  auto r = m.call("settings_apply", {{"settings", request()}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value.dump(),
            R"({"message":"反映されなかった項目があります: 位置 P・加速度・到達判定の時間（モーターが受け付ける範囲を超えている可能性があります）","code":null})");
  for (const auto& f : m.frames()) EXPECT_NE(f.substr(0, 2), "41") << "nothing is saved";
}

// The clamp makes the register read 0.3 where 1 was written, and the NaN reply never equals the
// request; both are reported.
TEST(SettingsApply, ClampedAndNaNReadBacks) {
  Bench m;
  varnel::sim::RegisterQuirk clamp;
  clamp.clamp_max = 0.3f;
  m.sim.brain().set_register_quirk(0x0E, clamp);
  varnel::sim::RegisterQuirk nan;
  nan.reply = varnel::sim::hex_bytes("7F C0 00 00");
  m.sim.brain().set_register_quirk(0x08, nan);
  auto r = m.call("settings_apply", {{"settings", request()}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["message"], "反映されなかった項目があります: 減速度・最大トルク（モーターが受け付ける範囲を超えている可能性があります）");
}

TEST(SettingsApply, ItemsAndTolerances) {
  MotorSettings req = read_motor_settings(json::parse(kRequest));
  struct Case {
    const char* what;
    void (*change)(MotorSettings& req, MotorSettings& rb);
    bool wait_written;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"equal", [](MotorSettings&, MotorSettings&) {}, true, {}},
      {"5 read back as 5.0004", [](MotorSettings&, MotorSettings& rb) { rb.position_p = 5.0004f; }, true, {}},
      {"5 read back as 5.0011", [](MotorSettings&, MotorSettings& rb) { rb.position_p = 5.0011f; }, true, {"位置 P"}},
      {"100 read back as 100.009",
       [](MotorSettings& q, MotorSettings& rb) { q.acc = 100; rb.acc = 100.009f; }, true, {}},
      {"100 read back as 100.02",
       [](MotorSettings& q, MotorSettings& rb) { q.acc = 100; rb.acc = 100.02f; }, true, {"加速度"}},
      {"the request is compared unrounded",
       [](MotorSettings& q, MotorSettings& rb) { q.position_i = 0.12345678f; rb.position_i = 0.1235f; }, true, {}},
      {"a NaN never took",
       [](MotorSettings&, MotorSettings& rb) { rb.max_torque = std::numeric_limits<float>::quiet_NaN(); }, true,
       {"最大トルク"}},
      {"times are exact", [](MotorSettings&, MotorSettings& rb) { rb.arrival_time_ms = 199; }, true, {"到達判定の時間"}},
      {"curve", [](MotorSettings&, MotorSettings& rb) { rb.curve = 10; }, true, {"速度カーブ"}},
      {"a wait timeout read as none", [](MotorSettings&, MotorSettings& rb) { rb.wait_timeout_ms.reset(); }, true,
       {"到着待ちの時間切れ"}},
      {"not compared when not written", [](MotorSettings&, MotorSettings& rb) { rb.wait_timeout_ms = 1; }, false, {}},
      {"all, in table order",
       [](MotorSettings&, MotorSettings& rb) {
         // Zeroes every item, and a wait timeout of 0 (rather than none) also differs from 10000,
         // so each label is reported.
         rb = {};
         rb.wait_timeout_ms = 0;
       },
       true,
       {"位置 P", "位置 I", "PID 制御の有効範囲", "到達判定の誤差", "速度 P", "加速度", "減速度", "最大トルク",
        "到達判定の時間", "速度カーブ", "到着待ちの時間切れ"}},
  };
  for (const auto& c : cases) {
    MotorSettings q = req, rb = req;
    c.change(q, rb);
    EXPECT_EQ(items_not_taken(q, rb, c.wait_written), c.labels) << c.what;
  }
}

// An App with no motor: argument, sign and curve checks answer before the missing selection, so
// only a request that passes them all gets the not-connected message.
TEST(SettingsApply, RefusalsComeBeforeTheSelectionAndAnyTraffic) {
  FastPauses pauses;
  TempDir tmp;
  RecordingShell shell(tmp.path);
  App app(shell);
  // 1e39 is beyond the f32 range, so the reader refuses it instead of the sign check.
  const json inf = 1e39;
  struct Case {
    json settings;
    std::string answer;
  };
  const Case cases[] = {
      {request({{"acc", -0.001}}), R"({"message":"0 以上の数値を入力してください","code":null})"},
      // Beyond the f32 range is no number the motor can hold, not a negative one: the reader says so.
      {request({{"maxTorque", inf}}),
       R"("invalid args `settings` for command `settings_apply`: invalid value: floating point `1e+39`, expected a finite f32 in field `maxTorque`")"},
      {request({{"acc", -1e40}}),
       R"("invalid args `settings` for command `settings_apply`: invalid value: floating point `-1e+40`, expected a finite f32 in field `acc`")"},
      {request({{"speedP", -1e-45}}), R"({"message":"0 以上の数値を入力してください","code":null})"},
      {request({{"curve", 2}}), R"({"message":"速度カーブの値が正しくありません","code":null})"},
      {request({{"positionP", -1}, {"curve", 2}}), R"({"message":"0 以上の数値を入力してください","code":null})"},
      {request({{"pidRangeDeg", -0.0}, {"curve", 10}}), R"({"message":"モーターが接続されていません","code":null})"},
      {request({{"curve", json(json::value_t::discarded)}}),
       R"("invalid args `settings` for command `settings_apply`: missing field `curve`")"},
  };
  for (const auto& c : cases) {
    auto r = call(app, "settings_apply", {{"settings", c.settings}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value.dump(), c.answer) << c.settings.dump();
  }
  EXPECT_EQ(call(app, "settings_apply", json::object()).value.dump(),
            R"("invalid args `settings` for command `settings_apply`: missing field `settings`")");
  // These commands take no values to check, so they go straight to the not-connected answer.
  for (const char* cmd : {"settings_read", "settings_save", "position_offset_save"})
    EXPECT_EQ(call(app, cmd).value.dump(), R"({"message":"モーターが接続されていません","code":null})") << cmd;
}

// -0.0 is not refused as negative and is written with its own sign bit rather than as plain zero.
TEST(SettingsApply, NegativeZeroPassesAndIsWrittenAsIs) {
  ASSERT_FALSE(settings_request_refusal(read_motor_settings(request({{"pidRangeDeg", -0.0}}))));
  auto frames = settings_frames(read_motor_settings(request({{"pidRangeDeg", -0.0}, {"curve", 10}})), true);
  EXPECT_EQ(varnel::sim::hex_string(frames[2]), "21 00 00 80 00 00 00 38 D1");
  EXPECT_EQ(varnel::sim::hex_string(frames[5]), "05 00 00 0A 0D C1");
}

// brain's reply callback pushes into inbox, which BreakingLink drains; the fifth write, the 0x2B
// try frame, fails.
TEST(SettingsApply, ABrokenLinkLeavesTheFramesAlreadyWritten) {
  varnel::sim::MotorBrain* brain_ptr = nullptr;
  auto inbox = std::make_shared<std::deque<varnel::Frame>>();
  varnel::sim::MotorBrain brain({[inbox](const varnel::Frame& f) { inbox->push_back(f); }, [](std::string_view) {}, {}});
  brain_ptr = &brain;
  // Writes: the 0x2B read, then 1E, 1F, 21; the fifth, frame 2B, breaks.
  auto started = varnel::Motor::start(std::make_unique<BreakingLink>(*brain_ptr, inbox, 5));
  MotorSettings req = read_motor_settings(request({{"waitTimeoutMs", json(json::value_t::discarded)}}));
  // Called with firmware 2.85 and no wait timeout, so no wait-timeout frame comes before the 0x2B
  // read.
  auto r = settings_apply_blocking(req, *started.motor, 2.85f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "設定を反映できませんでした（I/O error: the cable broke）");
  EXPECT_FALSE(r.error().code);
  std::vector<std::string> received;
  for (const auto& f : brain.received()) received.push_back(varnel::sim::hex_string(f.frame));
  // Only what reached the brain is listed: the failed write never arrived and nothing was sent
  // after it.
  EXPECT_EQ(received, (std::vector<std::string>{"40 00 00 2B 66 89", kTryFrames[0], kTryFrames[1], kTryFrames[2]}));
  // Ends the motor and its I/O thread while brain and inbox are still alive.
  started.motor.reset();
}

TEST(SettingsRead, AnswersTheRecordOrTheMotorsSilence) {
  Bench m;
  auto r = m.call("settings_read");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(),
            R"({"positionP":10.0,"positionI":10.0,"pidRangeDeg":2.0,"arrivalToleranceDeg":0.573,"arrivalTimeMs":100,)"
            R"("speedP":14.0,"curve":1,"acc":10.0,"dec":10.0,"maxTorque":1.0,"waitTimeoutMs":10000})");
  EXPECT_EQ(m.frames(), kReadBack);
  // 0x21 is the fourth register read, so the read stops there and the later reads are never sent.
  m.sim.brain().set_unanswered(0x21, true);
  EXPECT_EQ(m.call("settings_read").value.dump(),
            R"({"message":"設定を読み込みできませんでした（モーターから応答がありません）","code":null})");
  EXPECT_EQ(m.frames(), std::vector<std::string>(kReadBack.begin(), kReadBack.begin() + 4));
}

// The operator's byte 0x09 is stored for the save and 0x08 is put back after it, with one 3000 ms
// pause; the register ends at 0x08.
TEST(SettingsSave, SavesTheOperatorsInterfaceByte) {
  Bench m;  // over USB the connection runs 0x08 while the operator's byte is 0x09
  auto r = m.call("settings_save");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(m.frames(), (std::vector<std::string>{"40 00 00 2E CB DE", "2E 00 00 09 D0 BC", "41 00 00 AA 5C",
                                                  "2E 00 00 08 59 AD"}));
  EXPECT_EQ(m.pauses.taken, std::vector<std::chrono::milliseconds>{3000ms});
  EXPECT_EQ(m.sim.brain().register_value(0x2E), varnel::Bytes{0x08});
}

// Register 0x47 is read first; FW:2.81 is refused after that single read, while FW:2.819 and
// FW:2.82B are both accepted and saved.
TEST(OriginSave, NeedsFirmware282) {
  struct Case {
    const char* info;
    std::vector<std::string> frames;
    std::string answer;
  };
  const std::vector<std::string> saved = {"40 00 00 47 0C 20", "40 00 00 2E CB DE", "2E 00 00 09 D0 BC",
                                          "41 00 00 AA 5C", "2E 00 00 08 59 AD"};
  const Case cases[] = {
      {"VarnelMotor,VM-1,HW:1.0,FW:2.81", {"40 00 00 47 0C 20"},
       R"({"message":"原点の保存にはファームウェア 2.82 以降が必要です","code":null})"},
      {"VarnelMotor,VM-1,HW:1.0,FW:2.819", saved, "null"},
      {"VarnelMotor,VM-1,HW:1.0,FW:2.82B", saved, "null"},
  };
  for (const auto& c : cases) {
    Bench m;
    const std::string info = c.info;
    m.sim.brain().set_register(0x47, varnel::Bytes(info.begin(), info.end()));
    auto r = m.call("position_offset_save");
    EXPECT_EQ(r.value.dump(), c.answer) << c.info;
    EXPECT_EQ(m.frames(), c.frames) << c.info;
  }
  // A silent 0x47 ends the command with the no-response message.
  Bench silent;
  silent.sim.brain().set_unanswered(0x47, true);
  EXPECT_EQ(silent.call("position_offset_save").value.dump(),
            R"({"message":"原点を本体に保存できませんでした（モーターから応答がありません）","code":null})");
}

}  // namespace settings_settings_commands_test
