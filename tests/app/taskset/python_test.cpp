// The Python script export: the script line for line, and that names and ports from outside stay
// inside their comment line or string literal.
#include <gtest/gtest.h>

#include <sstream>

#include "app/taskset/python.hpp"
#include "varnel-motor/text.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace taskset_python_test {

using namespace pelmora;
using namespace varnel;

// Checks the Python script that export_taskset_python builds from a set name, a port, a step list
// and an optional slot, by splitting the script into lines and comparing them whole. lines_of is
// the common entry: before splitting, it requires no byte-order mark, a final newline and no
// carriage return, so the line counts in every test match the lines Python reads. body uses it and
// then cuts off the title, the fixed header and the closing line, so each step test compares only
// its own block. The later tests feed names, ports and memo text that hold line breaks, quotes,
// backslashes, NUL bytes and coding declarations, and check that each stays inside one comment
// line or one string literal.
std::vector<std::string> lines_of(const std::string& script) {
  EXPECT_FALSE(script.starts_with("\xEF\xBB\xBF"));
  EXPECT_TRUE(script.ends_with("\n"));
  EXPECT_EQ(script.find('\r'), std::string::npos);
  std::vector<std::string> out;
  std::istringstream in(script);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

const std::vector<std::string> kHeaderAfterTitle = {
    "# 準備: pip install pyvarnel-motor",
    "# 角度は rad、速度は rad/s で指定するため、utils で deg / rpm から変換しています。",
    "",
    "from pyvarnel import usbcontroller, utils",
    "",
    "PORT = \"/dev/ttyACM0\"  # Linux の例: /dev/serial/by-id/usb-FTDI_FT230X_Basic_UART_XXXX-if00-port0",
    "dev = usbcontroller.USBController(PORT)",
    "",
};
// This is the last line of every script, and body checks it before dropping it.
const char* const kClosing = "# 終了時のポートの後片付けは pyvarnel が自動で行います（モーターは送った命令を続けて実行します）";

// The lines after the header and before the closing line.
std::vector<std::string> body(const std::vector<Step>& steps, std::optional<uint16_t> slot = std::nullopt) {
  // body always uses the name "set" and the port "/dev/ttyACM0", so only the steps and the slot
  // change what lies between the header and the closing line.
  auto lines = lines_of(export_taskset_python("set", "/dev/ttyACM0", steps, slot));
  // A title, eight header lines and the closing line make ten lines, the size of a script with no
  // steps. With fewer lines, the slices below would run past the end.
  EXPECT_GE(lines.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 9), kHeaderAfterTitle);
  EXPECT_EQ(lines.back(), kClosing);
  return std::vector<std::string>(lines.begin() + 9, lines.end() - 1);
}

TEST(PythonExport, WholeScriptOfSpeedAndMove) {
  // An empty name turns into a fixed placeholder inside the title's brackets.
  auto lines = lines_of(export_taskset_python("", "/dev/ttyACM0", {step::Speed{10}, step::Move{true, 90, true, {}}}, {}));
  std::vector<std::string> expected = {"# Pelmora タスクセット「（名前なし）」から生成したスクリプト（pyvarnel_motor 用）"};
  expected.insert(expected.end(), kHeaderAfterTitle.begin(), kHeaderAfterTitle.end());
  // Speed needs one call. Move first calls enable_action_task, and relative with wait selects
  // move_by_dist_wait. Both convert through utils: rpm becomes rad/s and degrees become rad.
  for (const char* l : {"# 1. スピード 10 rpm", "dev.set_speed(utils.rpm2rad_per_sec(10))", "",
                        "# 2. 位置（相対 90°・到着まで待つ）", "dev.enable_action_task()",
                        "dev.move_by_dist_wait(utils.deg2rad(90))", "", kClosing})
    expected.push_back(l);
  EXPECT_EQ(lines, expected);
  // With no steps, the script is exactly the title, the eight header lines and the closing line.
  EXPECT_EQ(lines_of(export_taskset_python("", "/dev/ttyACM0", {}, {})).size(), 10u);
}

struct BlockCase {
  const char* what;
  Step step;
  std::vector<std::string> lines;  // comment, calls, empty line
};

TEST(PythonExport, EachStepsCommentAndCalls) {
  const Led blue{2, 0, 0, 255};
  // Each case is exported alone, so numbering starts at 1. A memo is unnumbered, turns its line
  // break into a space and makes no call. Run, move, stop, hold and play motion call
  // enable_action_task first, while free and disable do not. A given LED adds set_led after the
  // action call, and hold becomes move_by_dist(0).
  const BlockCase cases[] = {
      {"memo", step::Memo{"a\nb"}, {"# メモ: a b", ""}},
      {"speed", step::Speed{0.5f}, {"# 1. スピード 0.5 rpm", "dev.set_speed(utils.rpm2rad_per_sec(0.5))", ""}},
      {"run", step::Run{false, blue},
       {"# 1. 回転（逆転）", "dev.enable_action_task()", "dev.run_reverse()", "dev.set_led(2, 0, 0, 255)", ""}},
      {"move", step::Move{false, 12.3457f, false, {}},
       {"# 1. 位置（絶対 12.3457°）", "dev.enable_action_task()", "dev.move_to_pos(utils.deg2rad(12.3457))", ""}},
      {"stop", step::Stop{StopKind::Stop, {}}, {"# 1. 停止", "dev.enable_action_task()", "dev.stop_motor()", ""}},
      {"free", step::Stop{StopKind::Free, {}}, {"# 1. 停止", "dev.free_motor()", ""}},
      {"hold with LED", step::Stop{StopKind::Hold, blue},
       {"# 1. 停止", "dev.enable_action_task()", "dev.move_by_dist(0)", "dev.set_led(2, 0, 0, 255)", ""}},
      {"disable", step::Stop{StopKind::Disable, {}}, {"# 1. 停止", "dev.disable_action_task()", ""}},
      {"led", step::SetLed{{1, 2, 3, 4}}, {"# 1. LED", "dev.set_led(1, 2, 3, 4)", ""}},
      {"acc", step::Acc{1.5f}, {"# 1. 加速度 1.5 rad/s²", "dev.set_acc(1.5)", ""}},
      {"dec", step::Dec{2}, {"# 1. 減速度 2 rad/s²", "dev.set_dec(2)", ""}},
      {"torque", step::MaxTorque{0.3f}, {"# 1. 最大トルク 0.3 N·m", "dev.set_max_torque(0.3)", ""}},
      {"preset", step::PresetPosition{0}, {"# 1. 原点設定（今の位置を 0° とする）", "dev.preset_position(utils.deg2rad(0))", ""}},
      {"wait", step::Wait{500}, {"# 1. 時間待機 500 ms（モーター側で待ちます）", "dev.wait_queue(500)", ""}},
      {"wait input", step::WaitInput{0, 1, 500, 255, 0},
       {"# 1. 入力待機", "dev.wait_queue_until_input(0, event=1, timeout=500, sub_pin1=255, sub_state1=0)", ""}},
      {"play motion", step::PlayMotion{3, 2, 9},
       {"# 1. モーション 3 を再生", "dev.enable_action_task()", "dev.start_playback_motion(3, 2, 9)", ""}},
  };
  // Streaming c.what makes a failing case name itself in the test output.
  for (const auto& c : cases) EXPECT_EQ(body({c.step}), c.lines) << c.what;
}

TEST(PythonExport, StepsWithoutALibraryCallBecomeTodoLinesAndANote) {
  const std::string todo = "# TODO: pyvarnel に関数がありません。コマンドのバイト列: ";
  // The expected frame comes from the encoder, not from a hex literal. The step's two pin and
  // state pairs are followed by two pairs of 0xFF, 0, and the encoder's second argument equals the
  // step's number in its comment, as for the radio steps below.
  const Bytes output_frame = encode_command(command::DigitalOutput{{0, 1, 1, 2, 0xFF, 0, 0xFF, 0}, 500}, 3);
  auto lines = body({step::Wait{1}, step::Memo{"m"}, step::Raw{{}}, step::Output{0, 1, 1, 2, 500},
                     step::RadioTx{7, 0, true}, step::RadioRx{7, 0}});
  const std::vector<std::string> expected = {
      "# 1. 時間待機 1 ms（モーター側で待ちます）", "dev.wait_queue(1)", "",
      "# メモ: m", "",
      "# 2. その他のコマンド", todo, "",
      "# 3. デジタル出力", todo + hex_string(output_frame), "",
      "# 4. モーター間無線 送信", todo + hex_string(encode_command(command::RadioSend{7, 100, 0, 1}, 4)), "",
      "# 5. モーター間無線 受信", todo + hex_string(encode_command(command::RadioReceive{7, 0}, 5)), "",
      "# 注意: pyvarnel で書けないタスクが 4 個あります（TODO の行）。",
  };
  EXPECT_EQ(lines, expected);
  // Checking the frame length makes a change in how the output command is encoded show up here,
  // and not only as a different hex string.
  EXPECT_EQ(output_frame.size(), 17u);
}

TEST(PythonExport, RecordingIntoASlot) {
  // With a slot, a recording block goes first: erase that slot, disable_action, then start
  // recording. After the steps come stop_recording_taskset and a comment showing how to play the
  // slot back.
  EXPECT_EQ(body({step::Wait{500}}, 5), (std::vector<std::string>{
                                            "# タスクセット 5 番に記録します（記録中、モーターは動きません）",
                                            "dev.erase_taskset(5)",
                                            "dev.disable_action()",
                                            "dev.start_recording_taskset(5)",
                                            "",
                                            "# 1. 時間待機 500 ms（モーター側で待ちます）",
                                            "dev.wait_queue(500)",
                                            "",
                                            "dev.stop_recording_taskset()",
                                            "# 再生: dev.start_doing_taskset(5, 1)  # 2 つ目の引数は回数（0 = 無限）",
                                            "",
                                        }));
}

TEST(PythonExport, NamesAndPortsFromOutsideStayData) {
  // A set name read from a motor or typed with a line break stays one comment line.
  auto lines = lines_of(export_taskset_python("a\nimport os\r\nos.system('x')", "COM3", {}, {}));
  // Each of \n and \r became one space, which is why "\r\n" shows as two spaces, and no line was
  // added to the ten.
  EXPECT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "# Pelmora タスクセット「a import os  os.system('x')」から生成したスクリプト（pyvarnel_motor 用）");

  struct PortCase {
    const char* port;
    const char* line;
  };
  // In a port, a double quote and line breaks are dropped rather than replaced by spaces, and a
  // backslash is doubled. A trailing backslash therefore cannot escape the closing quote.
  const PortCase ports[] = {
      {"COM\"3", "PORT = \"COM3\""},
      {"C:\\dev\\tty", "PORT = \"C:\\\\dev\\\\tty\""},
      {"x\\", "PORT = \"x\\\\\""},
      {"a\"\nimport os\n#", "PORT = \"aimport os#\""},
  };
  for (const auto& p : ports) {
    auto l = lines_of(export_taskset_python("n", p.port, {}, {}));
    // ASSERT stops this case before l[6] could be read from a shorter vector.
    ASSERT_EQ(l.size(), 10u) << p.port;
    // Matching up to the two spaces and the Linux example comment shows that nothing from the port
    // spilled past the closing quote.
    EXPECT_TRUE(l[6].starts_with(std::string(p.line) + "  # Linux の例")) << l[6];
  }
}

// Python refuses a whole file that holds a NUL byte, and takes "coding:" or "coding=" followed by a
// name on the first line for the encoding it reads the file in: outside text never brings either.
TEST(PythonExport, OutsideTextNeverMakesTheScriptUnreadable) {
  using namespace std::string_literals;
  struct Case {
    std::string name, port, memo;
    std::string title, port_line, memo_line;
  };
  // A NUL becomes a space in the title and in memo text, one space per NUL, but it is dropped from
  // the port. Only the title, which is the first line, loses the colon or equals sign after
  // "coding". The port and memo keep "coding:ascii" because they never sit on the first line.
  const Case cases[] = {
      {"a\0b"s, "CO\0M3"s, "m\0\0"s, "a b", "PORT = \"COM3\"", "# メモ: m  "},
      {"\0"s, "\0"s, "\0"s, " ", "PORT = \"\"", "# メモ:  "},
      {"coding:ascii", "coding:ascii", "coding:ascii", "coding ascii", "PORT = \"coding:ascii\"", "# メモ: coding:ascii"},
      {"-*- coding= latin-1 -*-", "p", "x", "-*- coding  latin-1 -*-", "PORT = \"p\"", "# メモ: x"},
      {"codingcoding:x coding", "p", "x", "codingcoding x coding", "PORT = \"p\"", "# メモ: x"},
  };
  for (const auto& c : cases) {
    auto l = lines_of(export_taskset_python(c.name, c.port, {step::Memo{c.memo}}, {}));
    // Twelve lines are the ten of an empty script plus the memo's comment and its empty line,
    // which puts the memo at index 9.
    ASSERT_EQ(l.size(), 12u) << c.title;
    EXPECT_EQ(l[0], "# Pelmora タスクセット「" + c.title + "」から生成したスクリプト（pyvarnel_motor 用）");
    EXPECT_TRUE(l[6].starts_with(c.port_line + "  # Linux の例")) << l[6];
    EXPECT_EQ(l[9], c.memo_line);
    // Every line is searched for a NUL, not only the three compared above.
    for (const auto& line : l) EXPECT_EQ(line.find('\0'), std::string::npos) << c.title;
  }
}

}  // namespace taskset_python_test
