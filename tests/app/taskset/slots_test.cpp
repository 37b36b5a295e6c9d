// The task-set commands on the motor's slots, through the dispatcher against simulated motors: the
// checks made before any motor traffic, the answers and their command errors, and what the page
// hears while a set is being written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "app/taskset/slots.hpp"
#include "replaced_wait.hpp"
#include "sim_bench.hpp"
#include "varnel-motor/clock.hpp"
#include "varnel-motor/taskset_storage.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace taskset_slots_test {

using namespace pelmora;
using namespace pelmora::testing;
using namespace std::chrono_literals;
using varnel::sim::hex_bytes;
using varnel::sim::PtyMotor;

// Runs the taskset_* commands of App through call, first with no motor and then against one
// simulated motor built by the Connected fixture, and compares each answer's JSON text with what
// the page would receive. Several tests shape the simulated motor before the call, setting its
// firmware string, stored slots, forced record statuses or silence. They then check both the
// answer and the frames the motor received, which take_frames collects. The write test also
// watches the selected motor handle's quiet flag from a second thread, to check when it falls and
// that step events stay away until then.
const json kSpeedAndMove = json::parse(
    R"([{"type":"speed","rpm":10},{"type":"move","relative":false,"deg":90,"wait":true}])");
// This is the same pair of steps as the motor reads it back. Numbers come back as floats and move
// gains "led":null, so its text differs from kSpeedAndMove.
const char* const kSpeedAndMoveBack =
    R"([{"type":"speed","rpm":10.0},{"type":"move","relative":false,"deg":90.0,"wait":true,"led":null}])";

// Builds the text an App command error serializes to, so expectations compare as plain strings.
// code carries the motor's status number when the error has one.
std::string command_error(const char* message, std::optional<uint32_t> code = std::nullopt) {
  return serialize_command_error({message, code}).dump();
}

// The text ends in version. The slot tests change it to move the readable-slot limit.
void set_firmware(PtyMotor& sim, const std::string& version) {
  std::string info = "VarnelMotor,1:ZT-7U,2:HW1,3:" + version;
  sim.brain().set_register(0x47, varnel::Bytes(info.begin(), info.end()));
}

// This is a bench with one connected simulated motor. The firmware is set before connect, and the
// connection's frames are taken right away, so a test's first take_frames sees only its own
// traffic.
struct Connected : SimBench {
  PtyMotor& sim;
  explicit Connected(const std::string& firmware = "2.85B") : sim(add_sim(0x08)) {
    set_firmware(sim, firmware);
    EXPECT_TRUE(connect(sim).ok);
    take_frames(sim);
  }
  varnel::sim::TasksetStorage& slots() { return sim.brain().taskset_storage(); }
  // Puts a slot straight into the motor's storage, with the name's bytes (no terminator) and the
  // frames written as hex. Read and list can then be tested without a write.
  void fill(uint16_t slot, const char* name, std::vector<std::string> frames) {
    std::vector<varnel::Bytes> bytes;
    for (const auto& f : frames) bytes.push_back(hex_bytes(f));
    slots().set_slot(slot, varnel::Bytes(name, name + std::strlen(name)), std::move(bytes));
  }
};

TEST(TasksetSlotCommands, ChecksBeforeAnyMotorTraffic) {
  struct Case {
    const char* cmd;
    json args;
    std::string answer;  // the rejection, as the page receives it
  };
  const std::string range = command_error("保存先の番号は 0〜49 です");
  const std::string no_motor = command_error("モーターが接続されていません");
  const json memos = json::parse(R"([{"type":"memo","text":"a"},{"type":"memo","text":"b"}])");
  // The pairs show the order of checks. For write, an index out of range wins over a list of only
  // memos, and an empty or memo-only list wins over the missing motor. Argument type errors name
  // the first bad field: index before name.
  const Case cases[] = {
      {"taskset_erase", {{"index", 50}}, range},
      {"taskset_erase", {{"index", 49}}, no_motor},
      {"taskset_read", {{"index", 50}}, range},
      {"taskset_read", {{"index", 0}}, no_motor},
      {"taskset_play", {{"index", 50}, {"repeat", 0}}, range},
      {"taskset_write", {{"index", 3}, {"name", "x"}, {"steps", memos}}, command_error("書き込むタスクがありません")},
      {"taskset_write", {{"index", 3}, {"name", "x"}, {"steps", json::array()}}, command_error("書き込むタスクがありません")},
      {"taskset_write", {{"index", 60}, {"name", "x"}, {"steps", memos}}, range},
      {"taskset_write", {{"index", 3}, {"name", "x"}, {"steps", kSpeedAndMove}}, no_motor},
      {"taskset_list", json::object(), no_motor},
      {"taskset_test", {{"steps", json::array()}}, no_motor},
      {"taskset_write", {{"index", "3"}, {"name", 5}},
       R"("invalid args `index` for command `taskset_write`: invalid type: string \"3\", expected u16")"},
      {"taskset_write", {{"index", 3}, {"steps", memos}},
       R"("invalid args `name` for command `taskset_write`: missing field `name`")"},
      {"taskset_play", {{"index", 3}, {"repeat", -1}},
       R"("invalid args `repeat` for command `taskset_play`: invalid value: integer `-1`, expected u32")"},
      {"taskset_read", {{"index", 65536}},
       R"("invalid args `index` for command `taskset_read`: invalid value: integer `65536`, expected u16")"},
  };
  // No motor is connected here, so every request that passes the checks ends in the no-motor
  // answer.
  TempDir tmp;
  RecordingShell shell(tmp.path);
  App app(shell);
  for (const auto& c : cases) {
    Answer a = call(app, c.cmd, c.args);
    EXPECT_FALSE(a.ok) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(a.value.dump(), c.answer) << c.cmd << " " << c.args.dump();
  }
}

TEST(TasksetSlotCommands, SlotsBeyondTheReadableLimitAreRefusedWithoutTraffic) {
  Connected old("2.79B");
  // On 2.79B, slot 25 is refused before any frame is sent, while slot 19 is still read.
  Answer a = call(old.app, "taskset_read", {{"index", 25}});
  EXPECT_EQ(a.value.dump(), command_error("25 番は本体から読み込めません（このファームウェアで読み込めるのは 0〜19 番です。2.80B 以降は全部読み込めます）"));
  EXPECT_TRUE(SimBench::take_frames(old.sim).empty());
  EXPECT_TRUE(call(old.app, "taskset_read", {{"index", 19}}).ok);

  // "2.8B" counts as new enough, so slot 25 is read and, being empty, gives an empty list.
  Connected newer("2.8B");
  Answer b = call(newer.app, "taskset_read", {{"index", 25}});
  EXPECT_TRUE(b.ok) << b.value.dump();
  EXPECT_EQ(b.value.dump(), "[]") << "an empty slot reads back as no steps";
}

TEST(TasksetSlotCommands, TheReadableLimitFollowsTheFirmware) {
  struct Case {
    float firmware;
    uint16_t limit;
  };
  // 2.799 already allows all 50 slots while 2.79 allows 20. Zero and NaN fall back to 20.
  const Case cases[] = {{2.79f, 20}, {2.799f, 50}, {2.8f, 50}, {0.0f, 20}, {std::nanf(""), 20}};
  for (const auto& c : cases) EXPECT_EQ(readable_slot_limit(c.firmware), c.limit) << c.firmware;
}

TEST(TasksetSlotCommands, ListMarksReadableSlotsAndNamesUsedOnes) {
  Connected b("2.79B");
  b.fill(2, "two", {"6D 00 01 BB EB"});
  // Slot 30 lies past the 20-slot limit of 2.79B. Its size and name are still listed, but readable
  // is false. Size counts frame bytes, so one 5-byte frame gives 5 and two give 10.
  b.fill(30, "", {"6D 00 01 BB EB", "6D 00 02 20 D9"});
  Answer a = call(b.app, "taskset_list");
  ASSERT_TRUE(a.ok) << a.value.dump();
  ASSERT_EQ(a.value.size(), 50u);
  EXPECT_EQ(a.value[0].dump(), R"({"index":0,"size":0,"name":"","readable":true})");
  EXPECT_EQ(a.value[2].dump(), R"({"index":2,"size":5,"name":"two","readable":true})");
  EXPECT_EQ(a.value[19].dump(), R"({"index":19,"size":0,"name":"","readable":true})");
  EXPECT_EQ(a.value[20].dump(), R"({"index":20,"size":0,"name":"","readable":false})");
  EXPECT_EQ(a.value[30].dump(), R"({"index":30,"size":10,"name":"","readable":false})");
  // Empty slots cost no request.
  EXPECT_EQ(SimBench::take_frames(b.sim).size(), 3u) << "the bitmap and one request per used slot";

  // When the motor stops answering, the whole list fails with the no-answer error instead of
  // returning a partial list.
  b.sim.brain().set_silent(true);
  Answer silent = call(b.app, "taskset_list");
  EXPECT_EQ(silent.value.dump(), command_error("保存先の一覧を読み込みできませんでした（モーターから応答がありません）"));
}

TEST(TasksetSlotCommands, WriteIsHeardByNobodyUntilItEnds) {
  Connected b;
  // The write raises and lowers the handle's quiet flag, which the callback and the watcher below
  // read from other threads.
  auto handle = b.app.state.selected_motor_handle();
  ASSERT_TRUE(handle);
  // Raised: the motor finds it up as each frame of the write comes in (the flag goes up before the
  // first frame is sent, so a watcher that a loaded machine keeps from running cannot miss it).
  std::atomic<bool> raised{false};
  b.sim.brain().on_received([&](const varnel::sim::Received&) {
    if (handle->quiet->load()) raised = true;
  });
  // When the write lowers `quiet`, as seen from outside. The stop is read before the flag, so a fall
  // that happened before the stop is still seen.
  std::atomic<bool> watching{true};
  // Only the watcher writes fell, and it is read only after join.
  std::optional<std::chrono::steady_clock::time_point> fell;
  std::thread watcher([&] {
    for (;;) {
      const bool stop = !watching;
      const bool up = handle->quiet->load();
      // Only a fall after raised counts, so the flag being down before the write starts is not
      // taken as the end.
      if (raised && !up) fell = std::chrono::steady_clock::now();
      if (stop || fell) return;
      // The polling interval bounds how late a fall is recorded, which works in favour of the 100
      // ms check.
      std::this_thread::sleep_for(200us);
    }
  });
  Answer a = call(b.app, "taskset_write", {{"index", 3}, {"name", "abc"}, {"steps", kSpeedAndMove}});
  watching = false;
  watcher.join();
  // The callback captures locals by reference, so it is cleared before they leave scope.
  b.sim.brain().on_received(nullptr);
  ASSERT_TRUE(a.ok) << a.value.dump();
  // The answer is the stored size, the same 23 that the list reports after the read-back test.
  EXPECT_EQ(a.value.dump(), "23");
  EXPECT_TRUE(raised);
  ASSERT_TRUE(fell);
  // drain makes sure every frame the app sent is in received before the last one is read.
  b.sim.drain();
  auto received = b.sim.brain().received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(varnel::sim::hex_string(received.back().frame), "A6 00 00 00 03 C7 E3");
  // The fall is timed from the arrival of the last frame the motor received.
  EXPECT_GE(*fell - received.back().at, 100ms) << "quiet falls at least 100 ms after the last frame";
  EXPECT_FALSE(handle->quiet->load());
  EXPECT_TRUE(b.shell.events("zt://step").empty()) << "the motor's acknowledgements of the records stay quiet";

  // The same steps as a test run: their acknowledgements are the page's step events.
  SimBench::take_frames(b.sim);
  Answer t = call(b.app, "taskset_test", {{"steps", kSpeedAndMove}});
  ASSERT_TRUE(t.ok) << t.value.dump();
  EXPECT_EQ(SimBench::take_frames(b.sim),
            (std::vector<std::string>{"58 00 01 3F 86 0A 92 B2 C9", "6B 00 02 F9 0F", "76 00 02 3F C9 0F DB 10 DC"}));
  // This waits up to five seconds for three step events, one per frame sent.
  ASSERT_TRUE(b.shell.wait_for("zt://step", 3, 5s));
  auto steps = b.shell.events("zt://step");
  EXPECT_EQ(steps[0].payload["id"], 1);
  // The event's cmd equals the first byte of the first frame sent.
  EXPECT_EQ(steps[0].payload["cmd"], 0x58);
}

TEST(TasksetSlotCommands, WriteThenReadBack) {
  Connected b;
  ASSERT_TRUE(call(b.app, "taskset_write", {{"index", 3}, {"name", "abc"}, {"steps", kSpeedAndMove}}).ok);
  SimBench::take_frames(b.sim);
  Answer r = call(b.app, "taskset_read", {{"index", 3}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(), kSpeedAndMoveBack);
  // Read-back sends two frames, and their order is part of the expectation.
  EXPECT_EQ(SimBench::take_frames(b.sim), (std::vector<std::string>{"A6 00 00 00 03 C7 E3", "A1 00 00 00 03 1B D3"}));
  Answer list = call(b.app, "taskset_list");
  // Listing afterwards shows the written name and the same size that the write returned.
  EXPECT_EQ(list.value[3].dump(), R"({"index":3,"size":23,"name":"abc","readable":true})");
}

TEST(TasksetSlotCommands, MotorFailuresBecomeLabelledErrors) {
  struct Case {
    const char* what;
    std::function<void(Connected&)> fault;
    const char* cmd;
    json args;
    std::string answer;
  };
  const json write_args = {{"index", 3}, {"name", "abc"}, {"steps", kSpeedAndMove}};
  // Where a case carries a code, the error's code is the status number the motor was made to give,
  // such as 17 or 7. An empty slot played answers with a code and no fault set up.
  const Case cases[] = {
      {"Busy in both attempts",
       [](Connected& b) {
         b.slots().set_record_status(1, 2, 17);
         b.slots().set_record_status(2, 2, 17);
       },
       "taskset_write", write_args, command_error("モーターに書き込みできませんでした", 17)},
      {"a record refused as storage full", [](Connected& b) { b.slots().set_record_status(1, 2, 7); }, "taskset_write",
       write_args, command_error("モーターに書き込みできませんでした", 7)},
      {"nothing kept", [](Connected& b) { b.slots().set_recording_lost(true); }, "taskset_write", write_args,
       command_error("モーターに書き込めませんでした（保存されたサイズが 0 です）")},
      {"data not found",
       [](Connected& b) {
         b.fill(3, "abc", {"6D 00 01 BB EB"});
         b.sim.brain().set_ack_status(0xA1, 3);
       },
       "taskset_read", {{"index", 3}}, command_error("本体から読み込みできませんでした", 3)},
      {"an unanswered erase", [](Connected& b) { b.slots().set_silenced(0xA3, true); }, "taskset_erase",
       {{"index", 3}}, command_error("消去できませんでした（モーターから応答がありません）")},
      {"an empty slot played", [](Connected&) {}, "taskset_play", {{"index", 3}, {"repeat", 1}},
       command_error("再生できませんでした", 3)},
  };
  // Held for the whole loop, so every case runs under it.
  ReplacedWait acks(2000ms, 300ms);
  for (const auto& c : cases) {
    FastPauses pauses;
    // A fresh bench per case keeps one case's fault from reaching the next.
    Connected b;
    c.fault(b);
    Answer a = call(b.app, c.cmd, c.args);
    EXPECT_FALSE(a.ok) << c.what;
    EXPECT_EQ(a.value.dump(), c.answer) << c.what;
  }
}

TEST(TasksetSlotCommands, PlayEraseAndTestSendTheirFrames) {
  Connected b;
  b.fill(3, "abc", {"6D 00 01 BB EB"});
  Answer play = call(b.app, "taskset_play", {{"index", 3}, {"repeat", 0}});
  EXPECT_TRUE(play.ok) << play.value.dump();
  // A successful play answers null.
  EXPECT_EQ(play.value, nullptr);
  EXPECT_EQ(SimBench::take_frames(b.sim), (std::vector<std::string>{varnel::sim::hex_string(varnel::encode_play_frame(3, 0))}));
  Answer erase = call(b.app, "taskset_erase", {{"index", 3}});
  EXPECT_TRUE(erase.ok) << erase.value.dump();
  EXPECT_EQ(SimBench::take_frames(b.sim), (std::vector<std::string>{"A3 00 00 00 03 93 C5"}));
  // An empty test run succeeds at once, without sending any frame.
  Answer empty = call(b.app, "taskset_test", {{"steps", json::array()}});
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.value, nullptr);
  EXPECT_TRUE(SimBench::take_frames(b.sim).empty());
}

}  // namespace taskset_slots_test
