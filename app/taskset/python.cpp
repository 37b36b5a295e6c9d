#include "app/taskset/python.hpp"

#include <algorithm>
#include <string_view>
#include <type_traits>

#include "app/taskset/csv.hpp"
#include "app/core/text.hpp"
#include "varnel-motor/text.hpp"

namespace pelmora {

using namespace varnel;

namespace {

// Number text for a float in the program's file style.
std::string num(float v) { return f32_text(v, F32Style::File); }
// The unary plus promotes small integer types to int before std::to_string chooses an overload, so
// a one-byte value prints as a decimal number.
template <class Int>
std::string num(Int v) {
  return std::to_string(+v);
}

// The port inside a double-quoted Python literal: a quote or a line break would end it early, a
// backslash would start an escape and Python refuses a whole file that holds a NUL byte, so quotes,
// line breaks and NULs go and backslashes are doubled.
std::string port_literal_text(const std::string& port) {
  std::string out;
  // Example: the port C:\dev"x becomes C:\\devx; the backslash is written twice and the quote is
  // dropped.
  for (char c : port) {
    if (c == '"' || c == '\r' || c == '\n' || c == '\0') continue;
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Text from outside inside a comment line: a line break would end the comment and make the rest of
// the text code of a script the user runs, and Python refuses a whole file that holds a NUL byte;
// each becomes a blank.
std::string comment_text(std::string_view text) {
  // Each replacement is one character for one, so the length stays the same; "a\r\nb" becomes "a
  // b" with two blanks.
  std::string out = replace_line_breaks(text);
  std::replace(out.begin(), out.end(), '\0', ' ');
  return out;
}

// The set's name on the first line, where Python takes "coding:" or "coding=" followed by a name for
// the encoding it reads the whole file in: "coding:ascii" would make it refuse the script, and
// "coding:latin-1" change the port the script opens. The ':' or '=' after "coding" becomes a blank.
std::string title_text(const std::string& name) {
  std::string out = comment_text(name);
  constexpr std::string_view kCoding = "coding";
  // The search resumes after each match, so every occurrence is checked; "x coding:utf-8" becomes
  // "x coding utf-8". An occurrence at the very end of the text has nothing after it and is left
  // as it is.
  for (size_t at = out.find(kCoding); at != std::string::npos; at = out.find(kCoding, at + kCoding.size())) {
    const size_t after = at + kCoding.size();
    if (after < out.size() && (out[after] == ':' || out[after] == '=')) out[after] = ' ';
  }
  return out;
}

// Arguments go in the order state, r, g, b.
std::string led_line(const Led& l) {
  return "dev.set_led(" + num(l.state) + ", " + num(l.r) + ", " + num(l.g) + ", " + num(l.b) + ")";
}

// One step as the script shows it: a comment line and the library calls that follow it, in order.
struct StepText {
  std::string description;
  std::vector<std::string> calls;
  bool todo = false;  // the library has no call for it: the frames go into TODO comments
};

// Each alternative of the step variant fills in its description and calls; a Memo fills only the
// description, so it yields a comment line alone.
StepText describe_step(const Step& s) {
  StepText t;
  // The LED call is appended only when the step carries one, and it runs after the step's own
  // calls have been assigned, because the assignment would otherwise wipe it out.
  auto led = [&t](const std::optional<Led>& l) {
    if (l) t.calls.push_back(led_line(*l));
  };
  std::visit(
      [&](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<T, step::Memo>) {
          t.description = "メモ: " + comment_text(st.text);
        } else if constexpr (std::is_same_v<T, step::Speed>) {
          t.description = "スピード " + num(st.rpm) + " rpm";
          t.calls = {"dev.set_speed(utils.rpm2rad_per_sec(" + num(st.rpm) + "))"};
        } else if constexpr (std::is_same_v<T, step::Run>) {
          t.description = std::string("回転（") + (st.forward ? "正転" : "逆転") + "）";
          t.calls = {"dev.enable_action_task()", st.forward ? "dev.run_forward()" : "dev.run_reverse()"};
          led(st.led);
        } else if constexpr (std::is_same_v<T, step::Move>) {
          t.description = std::string("位置（") + (st.relative ? "相対" : "絶対") + " " + num(st.deg) + "°" +
                          (st.wait ? "・到着まで待つ" : "") + "）";
          // Chosen from relative × wait; for example, relative with wait gives move_by_dist_wait,
          // and absolute without wait gives move_to_pos.
          const char* method = st.relative ? (st.wait ? "move_by_dist_wait" : "move_by_dist")
                                           : (st.wait ? "move_to_pos_wait" : "move_to_pos");
          t.calls = {"dev.enable_action_task()", std::string("dev.") + method + "(utils.deg2rad(" + num(st.deg) + "))"};
          led(st.led);
        } else if constexpr (std::is_same_v<T, step::Stop>) {
          t.description = "停止";
          switch (st.kind) {
            case StopKind::Stop: t.calls = {"dev.enable_action_task()", "dev.stop_motor()"}; break;
            case StopKind::Free: t.calls = {"dev.free_motor()"}; break;
            // Hold is written as an enabled action followed by a relative move of zero.
            case StopKind::Hold: t.calls = {"dev.enable_action_task()", "dev.move_by_dist(0)"}; break;
            case StopKind::Disable: t.calls = {"dev.disable_action_task()"}; break;
          }
          led(st.led);
        } else if constexpr (std::is_same_v<T, step::SetLed>) {
          t.description = "LED";
          t.calls = {led_line(st.led)};
        } else if constexpr (std::is_same_v<T, step::Acc>) {
          t.description = "加速度 " + num(st.value) + " rad/s²";
          t.calls = {"dev.set_acc(" + num(st.value) + ")"};
        } else if constexpr (std::is_same_v<T, step::Dec>) {
          t.description = "減速度 " + num(st.value) + " rad/s²";
          t.calls = {"dev.set_dec(" + num(st.value) + ")"};
        } else if constexpr (std::is_same_v<T, step::MaxTorque>) {
          t.description = "最大トルク " + num(st.nm) + " N·m";
          t.calls = {"dev.set_max_torque(" + num(st.nm) + ")"};
        } else if constexpr (std::is_same_v<T, step::PresetPosition>) {
          t.description = "原点設定（今の位置を " + num(st.deg) + "° とする）";
          t.calls = {"dev.preset_position(utils.deg2rad(" + num(st.deg) + "))"};
        } else if constexpr (std::is_same_v<T, step::Wait>) {
          t.description = "時間待機 " + num(st.ms) + " ms（モーター側で待ちます）";
          t.calls = {"dev.wait_queue(" + num(st.ms) + ")"};
        } else if constexpr (std::is_same_v<T, step::WaitInput>) {
          t.description = "入力待機";
          // The pin, edge, timeout, sub pin and sub edge go in as keyword arguments, in the order
          // the library takes them.
          t.calls = {"dev.wait_queue_until_input(" + num(st.pin) + ", event=" + num(st.edge) + ", timeout=" +
                     num(st.timeout_ms) + ", sub_pin1=" + num(st.sub_pin) + ", sub_state1=" + num(st.sub_edge) + ")"};
        } else if constexpr (std::is_same_v<T, step::PlayMotion>) {
          t.description = "モーション " + num(st.index) + " を再生";
          t.calls = {"dev.enable_action_task()", "dev.start_playback_motion(" + num(st.index) + ", " + num(st.repeat) +
                                                     ", " + num(st.option) + ")"};
        } else if constexpr (std::is_same_v<T, step::Output>) {
          t.description = "デジタル出力";
          t.todo = true;
        } else if constexpr (std::is_same_v<T, step::RadioTx>) {
          t.description = "モーター間無線 送信";
          t.todo = true;
        } else if constexpr (std::is_same_v<T, step::RadioRx>) {
          t.description = "モーター間無線 受信";
          t.todo = true;
        } else if constexpr (std::is_same_v<T, step::Raw>) {
          t.description = "その他のコマンド";
          t.todo = true;
        }
      },
      s);
  return t;
}

}  // namespace

std::string export_taskset_python(const std::string& name, const std::string& port, const std::vector<Step>& steps,
                                  std::optional<uint16_t> slot) {
  // An empty name gets a placeholder; any other name goes through title_text.
  std::vector<std::string> lines = {
      "# Pelmora タスクセット「" + (name.empty() ? std::string("（名前なし）") : title_text(name)) +
          "」から生成したスクリプト（pyvarnel_motor 用）",
      "# 準備: pip install pyvarnel-motor",
      "# 角度は rad、速度は rad/s で指定するため、utils で deg / rpm から変換しています。",
      "",
      "from pyvarnel import usbcontroller, utils",
      "",
      "PORT = \"" + port_literal_text(port) + "\"  # Linux の例: /dev/serial/by-id/usb-FTDI_FT230X_Basic_UART_XXXX-if00-port0",
      "dev = usbcontroller.USBController(PORT)",
      "",
  };
  // With a slot, the script first erases it, disables action and starts recording into it, so the
  // calls for the steps are stored rather than run.
  if (slot) {
    const std::string s = num(*slot);
    lines.push_back("# タスクセット " + s + " 番に記録します（記録中、モーターは動きません）");
    lines.push_back("dev.erase_taskset(" + s + ")");
    lines.push_back("dev.disable_action()");
    lines.push_back("dev.start_recording_taskset(" + s + ")");
    lines.push_back("");
  }
  StepNumbering numbering;
  size_t todo_steps = 0;
  for (const auto& step : steps) {
    auto number = numbering.next(step);
    StepText t = describe_step(step);
    lines.push_back("# " + (number ? num(*number) + ". " : std::string()) + t.description);
    if (t.todo) {
      ++todo_steps;
      for (const auto& c : step_to_commands(step))
        lines.push_back("# TODO: pyvarnel に関数がありません。コマンドのバイト列: " +
                        hex_string(encode_command(c, number.value_or(0))));
    }
    // The calls are moved out because t is discarded after this step.
    for (auto& c : t.calls) lines.push_back(std::move(c));
    lines.push_back("");
  }
  // The epilogue ends recording and shows the playback call only as a comment, with the same slot.
  if (slot) {
    lines.push_back("dev.stop_recording_taskset()");
    lines.push_back("# 再生: dev.start_doing_taskset(" + num(*slot) + ", 1)  # 2 つ目の引数は回数（0 = 無限）");
    lines.push_back("");
  }
  if (todo_steps > 0)
    lines.push_back("# 注意: pyvarnel で書けないタスクが " + std::to_string(todo_steps) + " 個あります（TODO の行）。");
  lines.push_back("# 終了時のポートの後片付けは pyvarnel が自動で行います（モーターは送った命令を続けて実行します）");

  // Every line, the last one included, ends in '\n', so the script ends with a newline.
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

}  // namespace pelmora
