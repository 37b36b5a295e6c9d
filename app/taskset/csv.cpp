/*
 * Writes a task set as CSV text and reads such text back into steps, settings rows and unreadable
 * lines. Writing puts a UTF-8 BOM and the header first, then the settings rows as given, then one
 * CRLF-ended row per step. Reading strips BOMs, cuts the text into lines and lets LineReader sort
 * each line by its first field. A numbered row goes through kTaskNames to a reader that takes its
 * arguments through Args, and a refused row is kept with its line number.
 */
#include "app/taskset/csv.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

#include "app/taskset/steps_json.hpp"
#include "app/core/text.hpp"
#include "varnel-motor/text.hpp"

namespace pelmora {

using namespace varnel;

namespace {

// Written once at the start; reading removes any number of them, so a file with a doubled BOM
// still reads.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Its first field starts with "No.", which is how the reader recognises the line and passes over
// it.
constexpr std::string_view kHeader = "No., モーター, タスク名, 引数1, 引数2, 引数3, 引数4, 引数5, 引数6, 引数7";
// A missing LED still fills its five fields: False makes the reader take no LED and ignore the
// four values after it.
constexpr std::string_view kNoLed = "False,1,255,255,255";

// --- writing ---

class RowWriter {
 public:
  // Appends to the caller's string, which must outlive the writer; each field method puts a comma
  // before its value.
  explicit RowWriter(std::string& out) : out_(out) {}
  RowWriter& field(std::string_view s) {
    out_ += ',';
    out_ += s;
    return *this;
  }
  template <class Int>
    requires std::is_integral_v<Int>
  RowWriter& field(Int v) {
    out_ += ',';
    return digits(v);
  }
  // bool is integral too, but this exact non-template overload wins over the template, so flags
  // come out as True or False, not 1 or 0.
  RowWriter& field(bool v) { return field(std::string_view(v ? "True" : "False")); }
  RowWriter& number(float v) { return field(std::string_view(f32_text(v, F32Style::File))); }
  template <class Int>
  RowWriter& digits(Int v) {
    char buf[24];
    // Unary plus promotes uint8_t and other small types to int so they print as numbers; 24
    // characters hold any 64-bit value with its sign.
    auto end = std::to_chars(buf, buf + sizeof buf, +v).ptr;
    out_.append(buf, end);
    return *this;
  }
  RowWriter& led(const std::optional<Led>& l) {
    if (!l) return field(kNoLed);
    return field(true).field(l->state).field(l->r).field(l->g).field(l->b);
  }

 private:
  std::string& out_;
};

// Memo and raw rows carry no number, motor column or task name. Every other step is written as
// number, 0 for the motor column, task name and arguments, the layout LineReader reads back.
void write_step_row(std::string& out, const Step& s, std::optional<uint16_t> number) {
  if (const auto* memo = std::get_if<step::Memo>(&s)) {
    // Commas become fullwidth commas and line breaks become spaces, so the memo stays on one line:
    // "a,b" plus a newline plus "c" is written as MEMO,a，b c.
    out += "MEMO,";
    for (char c : memo->text) {
      if (c == ',')
        out += "\xEF\xBC\x8C";  // U+FF0C FULLWIDTH COMMA: a comma would start a new field
      else if (c == '\r' || c == '\n')
        out += ' ';
      else
        out += c;
    }
    return;
  }
  if (const auto* raw = std::get_if<step::Raw>(&s)) {
    out += "RAW,";
    out += hex_string(raw->bytes);
    return;
  }
  RowWriter row(out);
  // A step that the numbering gives no number is written as 0.
  row.digits(number.value_or(0));
  row.field(std::string_view("0"));
  std::visit(
      [&row](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<T, step::Speed>) {
          row.field(std::string_view("スピード設定")).number(st.rpm);
        } else if constexpr (std::is_same_v<T, step::Run>) {
          row.field(std::string_view("回転")).field(st.forward).led(st.led);
        } else if constexpr (std::is_same_v<T, step::Move>) {
          // Bit 0 is relative and bit 1 is wait: a relative move that waits is 3, an absolute one
          // that does not is 0. read_move undoes this.
          row.field(std::string_view("位置")).field((st.relative ? 1 : 0) + (st.wait ? 2 : 0)).number(st.deg).led(st.led);
        } else if constexpr (std::is_same_v<T, step::Stop>) {
          // The kind goes out as its integer value; read_stop maps 0, 1 and 2 back and reads any
          // other value as Disable.
          row.field(std::string_view("停止（NEW）")).field(static_cast<int>(st.kind)).led(st.led);
        } else if constexpr (std::is_same_v<T, step::SetLed>) {
          row.field(std::string_view("LEDランプ")).field(st.led.state).field(st.led.r).field(st.led.g).field(st.led.b);
        } else if constexpr (std::is_same_v<T, step::Acc>) {
          row.field(std::string_view("加速度")).number(st.value);
        } else if constexpr (std::is_same_v<T, step::Dec>) {
          row.field(std::string_view("減速度")).number(st.value);
        } else if constexpr (std::is_same_v<T, step::MaxTorque>) {
          row.field(std::string_view("最大トルク設定")).number(st.nm);
        } else if constexpr (std::is_same_v<T, step::PresetPosition>) {
          row.field(std::string_view("原点設定")).number(st.deg);
        } else if constexpr (std::is_same_v<T, step::Wait>) {
          row.field(std::string_view("指定時間待機")).field(st.ms);
        } else if constexpr (std::is_same_v<T, step::WaitInput>) {
          row.field(std::string_view("デジタル入力検知まで待機"))
              .field(st.pin)
              .field(st.edge)
              .field(st.timeout_ms)
              .field(st.sub_pin)
              .field(st.sub_edge);
        } else if constexpr (std::is_same_v<T, step::Output>) {
          // state1 and the pulse share one field: the state's last digit, then the pulse time.
          row.field(std::string_view("デジタル出力")).field(st.pin0).field(st.state0).field(st.pin1).field(st.state1 % 10).digits(st.pulse_ms);
        } else if constexpr (std::is_same_v<T, step::RadioTx>) {
          // The second argument is always written as 100; read_radio_tx does not read it.
          row.field(std::string_view("無線イベント送信")).field(st.event).field(std::string_view("100")).field(st.timeout_ms).field(st.with_resp);
        } else if constexpr (std::is_same_v<T, step::RadioRx>) {
          row.field(std::string_view("無線イベント受信")).field(st.event).field(st.timeout_ms);
        } else if constexpr (std::is_same_v<T, step::PlayMotion>) {
          row.field(std::string_view("モーション再生")).field(st.index).field(st.repeat).field(st.option);
        }
      },
      s);
}

// --- reading: values ---

template <class Unsigned>
std::optional<Unsigned> parse_unsigned(std::string_view s) {
  // Only an optional plus and ASCII digits are accepted. The bound is checked after each digit, so
  // a long run cannot overflow the 64-bit total: "256" fails for uint8_t at its third digit, "+"
  // alone and "-1" fail, and leading zeros are allowed.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > std::numeric_limits<Unsigned>::max()) return std::nullopt;
  }
  return static_cast<Unsigned>(v);
}

std::optional<int32_t> parse_i32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Magnitudes up to 2^31 pass here, so "-2147483648" is read, while its positive twin is
    // refused by the check after the sign.
    if (v > int64_t{1} << 31) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(v);
}

// Folds ASCII letters only; any other byte, including the bytes of UTF-8 text, must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// "TRUE", "True" and "true" all read; 1, 0 and yes do not.
std::optional<bool> parse_bool(std::string_view s) {
  if (equals_ignoring_ascii_case(s, "true")) return true;
  if (equals_ignoring_ascii_case(s, "false")) return false;
  return std::nullopt;
}

// Decimal text with an optional sign, fraction and exponent, or inf, infinity and nan in any letter
// case; rounded once to the nearest f32. Out-of-range text gives infinity or zero, as the decimal
// value would round.
std::optional<float> parse_f32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The sign is taken by hand because from_chars accepts no leading plus; a second sign, as in
  // "+-1", is refused.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  if (s.find('(') != std::string_view::npos) return std::nullopt;  // from_chars would take nan(...)
  float v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Anything left after the number, e.g. "1.5x", fails the whole value.
  if (end != s.data() + s.size()) return std::nullopt;
  // from_chars leaves v unchanged when out of range, so the result is derived from the text's
  // magnitude instead.
  if (ec == std::errc::result_out_of_range) {
    // The leading significant digit stands at 10^(magnitude - 1): out of range above the units is an
    // overflow, below them an underflow.
    const size_t e = s.find_first_of("eE");
    std::string_view mantissa = s.substr(0, e);
    const size_t point = mantissa.find('.');
    const int64_t int_digits = static_cast<int64_t>(point == std::string_view::npos ? mantissa.size() : point);
    int64_t leading = 0;  // digits before the first non-zero one
    for (char c : mantissa) {
      if (c == '.') continue;
      if (c != '0') break;
      ++leading;
    }
    int64_t exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view digits = s.substr(e + 1);
      const bool below = digits.front() == '-';
      if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
      // The exponent is capped at 10^9 so that accumulating its digits cannot overflow; a cap that
      // large already decides the sign of the sum.
      for (char c : digits) exponent = std::min<int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
      if (below) exponent = -exponent;
    }
    // E.g. "1e39": one integer digit, no leading zeros, exponent 39, so 1 - 0 + 39 > 0 gives
    // infinity. "0.001e-45": one integer digit, three leading zeros, exponent -45, so 1 - 3 - 45 <
    // 0 gives zero.
    v = int_digits - leading + exponent > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // The sign is applied last, so "-1e39" gives negative infinity and "-1e-50" negative zero.
  return negative ? -v : v;
}

// A number of a step: every one goes into a motor frame, so text that does not give a finite f32
// (inf, nan, 1e39) leaves the row unreadable, like any other value a row cannot hold.
std::optional<float> parse_step_f32(std::string_view s) {
  auto v = parse_f32(s);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::optional<uint8_t> parse_u8(std::string_view s) { return parse_unsigned<uint8_t>(s); }
std::optional<uint16_t> parse_u16(std::string_view s) { return parse_unsigned<uint16_t>(s); }
std::optional<uint32_t> parse_u32(std::string_view s) { return parse_unsigned<uint32_t>(s); }

struct Colour {
  std::string_view name;
  uint8_t r, g, b;
};
// read_led matches these names in any ASCII case in place of the three colour numbers.
constexpr Colour kColours[] = {{"red", 255, 0, 0},      {"green", 0, 255, 0},    {"blue", 0, 0, 255},
                               {"white", 255, 255, 255}, {"yellow", 255, 255, 0}, {"purple", 255, 0, 255},
                               {"lightblue", 0, 255, 255}};

// --- reading: one numbered row ---

// The argument fields A1... of a row. Any rule that fails marks the row unreadable; the values
// returned after that are placeholders and the row is dropped.
class Args {
 public:
  // The span starts at A1, the field after the task name, and views the line being read, so an
  // Args must not outlive that line.
  explicit Args(std::span<const std::string_view> fields) : fields_(fields) {}
  bool ok() const { return ok_; }
  void fail() { ok_ = false; }

  // A_k trimmed, or none when the row is shorter or the field is blank.
  std::optional<std::string_view> at(size_t k) const {
    // k counts from 1, as the argument columns do; k of 0 and fields past the row's end read as
    // absent.
    if (k == 0 || k > fields_.size()) return std::nullopt;
    std::string_view v = trim_unicode(fields_[k - 1]);
    if (v.empty()) return std::nullopt;
    return v;
  }
  template <class Parse, class T = typename std::invoke_result_t<Parse, std::string_view>::value_type>
  T required(size_t k, Parse parse) {
    auto v = at(k);
    auto p = v ? parse(*v) : std::nullopt;
    if (!p) {
      fail();
      return T{};
    }
    return *p;
  }
  template <class Parse, class T>
  T optional(size_t k, Parse parse, T fallback) {
    auto v = at(k);
    if (!v) return fallback;
    auto p = parse(*v);
    if (!p) {
      fail();
      return fallback;
    }
    return *p;
  }
  // The LED group starting at A_k: blank or false is none; true takes the four fields after it.
  std::optional<Led> led(size_t k) {
    auto f = at(k);
    if (!f) return std::nullopt;
    auto on = parse_bool(*f);
    if (!on) {
      fail();
      return std::nullopt;
    }
    if (!*on) return std::nullopt;
    // A braced list is evaluated left to right, so the fields are read in order; any of the four
    // missing or over 255 fails the row.
    Led l{required(k + 1, parse_u8), required(k + 2, parse_u8), required(k + 3, parse_u8), required(k + 4, parse_u8)};
    if (!ok_) return std::nullopt;
    return l;
  }

 private:
  std::span<const std::string_view> fields_;
  bool ok_ = true;
};

// state1 and the pulse time from A4 and A5 (files of the earlier edition join them in A4).
void read_output_tail(Args& a, step::Output& s) {
  auto t4 = a.at(4);
  auto t5 = a.at(5);
  if (!t4) {
    s.state1 = 0;
    s.pulse_ms = 0;
    return;
  }
  if (t5) {
    s.state1 = a.required(4, parse_u8);
    s.pulse_ms = a.required(5, parse_u32);
    return;
  }
  // The first character is state1, the rest the pulse time; a lone character is state1 alone.
  auto split = [&](std::string_view t) {
    // The first character's UTF-8 length comes from its lead byte; a joined field must start with
    // a one-byte character, so a multi-byte start fails the row.
    const auto lead = static_cast<uint8_t>(t.front());
    const size_t first_len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // A field of one character, e.g. "1", is state1 with no pulse.
    if (first_len >= t.size()) {
      auto st = parse_u8(t);
      if (!st) return a.fail();
      s.state1 = *st;
      s.pulse_ms = 0;
      return;
    }
    if (first_len != 1) return a.fail();
    auto st = parse_u8(t.substr(0, 1));
    auto pulse = parse_u32(t.substr(1));
    if (!st || !pulse) return a.fail();
    s.state1 = *st;
    s.pulse_ms = *pulse;
  };
  // With a second pin in use, or with a leading 0, the field is joined: "1500" gives state1 1 and
  // 500 ms. With no second pin (255) and any other leading character, the whole field is the
  // pulse: "500" gives state1 0 and 500 ms.
  if (s.pin1 != 255 || t4->front() == '0') return split(*t4);
  s.state1 = 0;
  s.pulse_ms = a.required(4, parse_u32);
}

using RowReader = std::optional<Step> (*)(Args&);

template <class T>
std::optional<Step> finish(Args& a, T step) {
  // Any failed rule drops the step, so placeholder values never reach the result.
  if (!a.ok()) return std::nullopt;
  return Step{std::move(step)};
}

std::optional<Step> read_speed(Args& a) { return finish(a, step::Speed{a.required(1, parse_step_f32)}); }
std::optional<Step> read_run(Args& a) {
  bool forward = a.required(1, parse_bool);
  return finish(a, step::Run{forward, a.led(2)});
}
std::optional<Step> read_move(Args& a) {
  uint8_t mode = a.required(1, parse_u8);
  // Only modes 0 to 3 are allowed; bit 0 gives relative and 2 or more gives wait, e.g. 2 is an
  // absolute move that waits.
  if (mode > 3) a.fail();
  float deg = a.required(2, parse_step_f32);
  return finish(a, step::Move{(mode & 1) != 0, deg, mode >= 2, a.led(3)});
}
std::optional<Step> read_stop(Args& a) {
  int32_t k = a.required(1, parse_i32);
  // Any other integer, e.g. 3 or -1, reads as Disable.
  StopKind kind = k == 0 ? StopKind::Stop : k == 1 ? StopKind::Free : k == 2 ? StopKind::Hold : StopKind::Disable;
  return finish(a, step::Stop{kind, a.led(2)});
}
std::optional<Step> read_led(Args& a) {
  Led l{};
  l.state = a.required(1, parse_u8);
  // A colour name in A2 stands for r, g and b, and A3 and A4 are then not read; otherwise A2 to A4
  // must be numbers.
  if (auto name = a.at(2)) {
    for (const auto& c : kColours)
      if (equals_ignoring_ascii_case(*name, c.name)) {
        l.r = c.r;
        l.g = c.g;
        l.b = c.b;
        return finish(a, step::SetLed{l});
      }
  }
  l.r = a.required(2, parse_u8);
  l.g = a.required(3, parse_u8);
  l.b = a.required(4, parse_u8);
  return finish(a, step::SetLed{l});
}
std::optional<Step> read_acc(Args& a) { return finish(a, step::Acc{a.required(1, parse_step_f32)}); }
std::optional<Step> read_dec(Args& a) { return finish(a, step::Dec{a.required(1, parse_step_f32)}); }
std::optional<Step> read_max_torque(Args& a) { return finish(a, step::MaxTorque{a.required(1, parse_step_f32)}); }
std::optional<Step> read_preset(Args& a) { return finish(a, step::PresetPosition{a.required(1, parse_step_f32)}); }
std::optional<Step> read_wait(Args& a) { return finish(a, step::Wait{a.required(1, parse_u32)}); }
std::optional<Step> read_wait_input(Args& a) {
  step::WaitInput s{};
  s.pin = a.required(1, parse_u8);
  s.edge = a.required(2, parse_u8);
  // Blank fields fall back to timeout 0, sub-pin 255 and sub-edge 0; pin and edge are required.
  s.timeout_ms = a.optional(3, parse_u32, uint32_t{0});
  s.sub_pin = a.optional(4, parse_u8, uint8_t{255});
  s.sub_edge = a.optional(5, parse_u8, uint8_t{0});
  return finish(a, s);
}
std::optional<Step> read_output(Args& a) {
  step::Output s{};
  s.pin0 = a.required(1, parse_u8);
  s.state0 = a.required(2, parse_u8);
  s.pin1 = a.optional(3, parse_u8, uint8_t{255});
  // The tail is read only while the row is still good, since it depends on the pin1 just read.
  if (a.ok()) read_output_tail(a, s);
  return finish(a, s);
}
std::optional<Step> read_radio_tx(Args& a) {
  step::RadioTx s{};
  s.event = a.required(1, parse_u32);
  // A2 is not read, since the writer always puts 100 there; a blank with-response flag counts as
  // true.
  s.timeout_ms = a.optional(3, parse_u32, uint32_t{0});
  s.with_resp = a.optional(4, parse_bool, true);
  return finish(a, s);
}
std::optional<Step> read_radio_rx(Args& a) {
  step::RadioRx s{};
  s.event = a.required(1, parse_u32);
  s.timeout_ms = a.optional(2, parse_u32, uint32_t{0});
  return finish(a, s);
}
std::optional<Step> read_play_motion(Args& a) {
  step::PlayMotion s{};
  s.index = a.required(1, parse_u16);
  s.repeat = a.required(2, parse_u32);
  s.option = a.optional(3, parse_u8, uint8_t{0});
  return finish(a, s);
}

// Task names, the writer's own first; files of the earlier edition use the others.
struct TaskName {
  std::string_view name;
  RowReader read;
};
// Names are matched exactly after trimming; a name not listed here leaves the row skipped.
constexpr TaskName kTaskNames[] = {
    {"スピード設定", read_speed},
    {"スピード", read_speed},
    {"回転", read_run},
    {"位置", read_move},
    {"停止（NEW）", read_stop},
    {"停止", read_stop},
    {"LEDランプ", read_led},
    {"加速度", read_acc},
    {"減速度", read_dec},
    {"最大トルク設定", read_max_torque},
    {"最大トルク", read_max_torque},
    {"原点設定", read_preset},
    {"現在位置を設定", read_preset},
    {"指定時間待機", read_wait},
    {"時間待機", read_wait},
    {"デジタル入力検知まで待機", read_wait_input},
    {"入力待機", read_wait_input},
    {"デジタル出力", read_output},
    {"出力", read_output},
    {"無線イベント送信", read_radio_tx},
    {"無線イベント受信", read_radio_rx},
    {"モーション再生", read_play_motion},
    {"モーションを再生", read_play_motion},
};

std::string_view trim_trailing(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

class LineReader {
 public:
  explicit LineReader(CsvImport& out) : out_(out) {}

  void read(std::string_view line, uint64_t number) {
    // A line of nothing but commas and spaces is passed over without being recorded as skipped.
    if (line.find_first_not_of(", ") == std::string_view::npos) return;  // blank or commas only
    fields_.clear();
    // Fields are cut at every comma and quotes have no meaning, which is why the writer turns memo
    // commas into fullwidth ones. The views point into line and are valid only for this call.
    for (size_t start = 0;;) {
      size_t comma = line.find(',', start);
      if (comma == std::string_view::npos) {
        fields_.push_back(line.substr(start));
        break;
      }
      fields_.push_back(line.substr(start, comma - start));
      start = comma + 1;
    }
    const std::string_view first = trim_unicode(fields_[0]);
    if (first.starts_with("No.")) return;  // the header, or a line that looks like one

    if (first == "MEMO") {
      // The memo is the rest of the line after the first comma, commas included, less its trailing
      // commas and spaces; fullwidth commas stay as they are.
      size_t comma = line.find(',');
      std::string_view text = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
      out_.steps.emplace_back(step::Memo{std::string(trim_trailing(text, ", "))});
      return;
    }
    if (first == "RAW") {
      if (auto raw = read_raw())
        out_.steps.emplace_back(std::move(*raw));
      else
        skip(line, number);
      return;
    }
    // Settings rows are kept as written except for trailing commas, and the writer puts them back
    // after the header in the same order.
    if (first == "無線" || first == "設定") {
      out_.settings_rows.emplace_back(trim_trailing(line, ","));
      return;
    }
    // The number must fit u32 and the row must have at least three fields. The number itself is
    // not kept, since the writer numbers steps afresh, and the motor column is never read.
    if (!parse_u32(first) || fields_.size() < 3) return skip(line, number);
    const std::string_view name = trim_unicode(fields_[2]);
    for (const auto& t : kTaskNames) {
      if (t.name != name) continue;
      // subspan(3) drops number, motor and name, so index 0 of the span is A1.
      Args args{std::span<const std::string_view>(fields_).subspan(3)};
      if (auto s = t.read(args))
        out_.steps.push_back(std::move(*s));
      else
        skip(line, number);
      return;
    }
    skip(line, number);
  }

 private:
  // The second field is split at white space and every piece must be one hex byte as
  // parse_hex_byte reads it; a blank field or one bad piece skips the line.
  std::optional<step::Raw> read_raw() const {
    if (fields_.size() < 2) return std::nullopt;
    std::string_view hex = trim_unicode(fields_[1]);
    if (hex.empty()) return std::nullopt;
    step::Raw raw;
    for (std::string_view piece : split_white_space(hex)) {
      auto b = varnel::parse_hex_byte(piece);
      if (!b) return std::nullopt;
      raw.bytes.push_back(*b);
    }
    return raw;
  }
  // Keeps the line's number and its text as read.
  void skip(std::string_view line, uint64_t number) { out_.skipped.emplace_back(number, std::string(line)); }

  CsvImport& out_;
  std::vector<std::string_view> fields_;
};

}  // namespace

// Each CR or LF becomes one space, so a CRLF between two words leaves two spaces.
std::string replace_line_breaks(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

std::string taskset_csv_text(const std::vector<Step>& steps, const std::vector<std::string>& settings_rows) {
  std::string out;
  // A size estimate only; the string grows past it when needed.
  out.reserve(128 + steps.size() * 48);
  out += kBom;
  out += kHeader;
  out += "\r\n";
  // Settings rows are written as given, without escaping, before any step.
  for (const auto& row : settings_rows) {
    out += row;
    out += "\r\n";
  }
  StepNumbering numbering;
  for (const auto& s : steps) {
    // numbering.next is called for every step in list order, memo and raw steps included.
    write_step_row(out, s, numbering.next(s));
    out += "\r\n";
  }
  return out;
}

CsvImport parse_taskset_csv(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  CsvImport out;
  LineReader reader(out);
  // Line numbers start at 1 with the first line after the BOMs; lines that read passes over still
  // advance the count.
  uint64_t number = 0;
  size_t pos = 0;
  // A line ends at LF, at CRs right before an LF (with it, one line end, as files from Windows have),
  // and at a CR that no LF follows, as files from programs that end lines with CR alone have: there
  // each CR of a run ends one line.
  while (pos < text.size()) {
    // end is the first CR or LF from pos, or the text's end for a last line without a break; text
    // that ends in a line break adds no empty line after it.
    const size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
    reader.read(text.substr(pos, end - pos), ++number);
    if (end == text.size()) break;
    if (text[end] == '\n') {
      pos = end + 1;
      continue;
    }
    const size_t after = std::min(text.find_first_not_of('\r', end), text.size());
    if (after < text.size() && text[after] == '\n') {
      pos = after + 1;
      continue;
    }
    for (size_t cr = end + 1; cr < after; ++cr) reader.read({}, ++number);  // the empty lines between
    pos = after;
  }
  return out;
}

ojson csv_import_json(const CsvImport& result) {
  ojson j = ojson::object();
  j["steps"] = steps_to_json(result.steps);
  ojson rows = ojson::array();
  for (const auto& r : result.settings_rows) rows.push_back(r);
  j["settingsRows"] = std::move(rows);
  ojson skipped = ojson::array();
  // Each skipped line becomes a pair of its line number and its text.
  for (const auto& [number, text] : result.skipped) skipped.push_back(ojson::array({number, text}));
  j["skipped"] = std::move(skipped);
  return j;
}

}  // namespace pelmora
