// Task-set CSV files: the rows the writer makes and what the tolerant reader makes of lines, written
// by us, by the earlier edition of the program or by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/taskset/csv.hpp"
#include "app/taskset/steps_json.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace taskset_csv_test {

using namespace pelmora;
using namespace varnel;

// The UTF-8 byte order mark that the writer puts first.
const std::string kBom = "\xEF\xBB\xBF";
const std::string kHeader = "No., モーター, タスク名, 引数1, 引数2, 引数3, 引数4, 引数5, 引数6, 引数7";

// The row the writer makes for one step (after the header).
std::string row_of(const Step& s) {
  // One step with no settings rows. The row is what lies between the BOM, the header and its CR LF
  // at the front and the final CR LF.
  std::string text = taskset_csv_text({s}, {});
  const std::string prefix = kBom + kHeader + "\r\n";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  // The length removes the prefix and the two bytes of the last CR LF.
  return text.substr(prefix.size(), text.size() - prefix.size() - 2);
}

// What the reader makes of one line: the step as JSON, "skipped", "settings: <row>" or "ignored".
std::string read_line(const std::string& line) {
  // A single line with a CR LF, classified with a step taking precedence over a skip, a skip over
  // a settings row, and anything else counted as ignored.
  CsvImport r = parse_taskset_csv(line + "\r\n");
  if (!r.steps.empty()) return step_to_json(r.steps.at(0)).dump();
  if (!r.skipped.empty()) {
    EXPECT_EQ(r.skipped[0], (std::pair<uint64_t, std::string>{1, line}));
    return "skipped";
  }
  if (!r.settings_rows.empty()) return "settings: " + r.settings_rows[0];
  return "ignored";
}

TEST(CsvWriter, WholeFileWithBomHeaderAndCrLf) {
  // An empty task set still writes the BOM and the header.
  EXPECT_EQ(taskset_csv_text({}, {}), kBom + kHeader + "\r\n");
  // The memo's comma becomes the full-width comma in UTF-8, and its newline a blank. Row numbers
  // count every step except memos: the speed step is 1, the raw step takes 2 without printing it,
  // and the wait is 3.
  const std::vector<Step> steps{step::Memo{"a,b\nc"}, step::Speed{10}, step::Raw{{0x58, 0x00, 0x01}}, step::Wait{500}};
  EXPECT_EQ(taskset_csv_text(steps, {}), kBom + kHeader +
                                             "\r\nMEMO,a\xEF\xBC\x8C" "b c"
                                             "\r\n1,0,スピード設定,10"
                                             "\r\nRAW,58 00 01"
                                             "\r\n3,0,指定時間待機,500\r\n");
  // Settings rows are written as given, leading blank included, between the header and the steps,
  // which still number from 1.
  EXPECT_EQ(taskset_csv_text({step::Wait{1}}, {"無線,1,2", " 設定,x"}),
            kBom + kHeader + "\r\n無線,1,2\r\n 設定,x\r\n1,0,指定時間待機,1\r\n");
}

TEST(CsvWriter, RowsOfEachStep) {
  const Led red{1, 255, 0, 0};
  // Floats take their shortest decimal text (0.0000001, -0, NaN, -inf). A missing LED is written
  // as False followed by 1,255,255,255. An absolute move writes 2 and a relative one 3. The
  // output's second state and pulse time are joined with no comma: state 2 and 500 ms give 2500.
  // The radio send row puts a fixed 100 before the timeout.
  const std::pair<Step, const char*> cases[] = {
      {step::Memo{"a\r\nb,"}, "MEMO,a  b\xEF\xBC\x8C"},
      {step::Raw{{}}, "RAW,"},
      {step::Raw{{0x0A, 0xFF}}, "RAW,0A FF"},
      {step::Speed{0.0000001f}, "1,0,スピード設定,0.0000001"},
      {step::Speed{-0.0f}, "1,0,スピード設定,-0"},
      {step::Speed{std::nanf("")}, "1,0,スピード設定,NaN"},
      {step::Speed{-std::numeric_limits<float>::infinity()}, "1,0,スピード設定,-inf"},
      {step::Run{true, std::nullopt}, "1,0,回転,True,False,1,255,255,255"},
      {step::Run{false, red}, "1,0,回転,False,True,1,255,0,0"},
      {step::Move{false, 90, true, red}, "1,0,位置,2,90,True,1,255,0,0"},
      {step::Move{true, 0.5f, true, std::nullopt}, "1,0,位置,3,0.5,False,1,255,255,255"},
      {step::Stop{StopKind::Hold, std::nullopt}, "1,0,停止（NEW）,2,False,1,255,255,255"},
      {step::Stop{StopKind::Disable, red}, "1,0,停止（NEW）,3,True,1,255,0,0"},
      {step::SetLed{{1, 0, 200, 255}}, "1,0,LEDランプ,1,0,200,255"},
      {step::Acc{1.5f}, "1,0,加速度,1.5"},
      {step::Dec{2}, "1,0,減速度,2"},
      {step::MaxTorque{0.3f}, "1,0,最大トルク設定,0.3"},
      {step::PresetPosition{-12.3457f}, "1,0,原点設定,-12.3457"},
      {step::Wait{4294967295u}, "1,0,指定時間待機,4294967295"},
      {step::WaitInput{0, 1, 500, 255, 0}, "1,0,デジタル入力検知まで待機,0,1,500,255,0"},
      {step::Output{0, 1, 1, 2, 500}, "1,0,デジタル出力,0,1,1,2500"},
      {step::Output{0, 4, 255, 0, 300}, "1,0,デジタル出力,0,4,255,0300"},
      {step::Output{0, 4, 255, 1, 500}, "1,0,デジタル出力,0,4,255,1500"},
      {step::Output{0, 4, 1, 12, 7}, "1,0,デジタル出力,0,4,1,27"},
      {step::RadioTx{7, 1000, true}, "1,0,無線イベント送信,7,100,1000,True"},
      {step::RadioRx{7, 0}, "1,0,無線イベント受信,7,0"},
      {step::PlayMotion{3, 2, 1}, "1,0,モーション再生,3,2,1"},
  };
  for (const auto& [s, row] : cases) EXPECT_EQ(row_of(s), row) << row;
}

TEST(CsvReader, LinesAsWrittenByHandOrByTheEarlierEdition) {
  // Fields are trimmed of ASCII blanks and U+3000. Booleans are true or false in any case, and
  // numbers may carry a leading plus. A quoted number, a row number past u32 or an unknown task
  // name leaves the row skipped. Older task names (停止, スピード, 出力 and others) are read like the
  // current ones. Numbers that must be finite f32 refuse infinities, NaN, overflow, hex and stray
  // text, while underflow reads as 0 or -0.
  const std::pair<const char*, const char*> cases[] = {
      // numbered rows
      {"1,0,回転,TRUE", R"({"type":"run","forward":true,"led":null})"},
      {"1,0,回転,yes", "skipped"},
      {"1, 0 , 回転 , true", R"({"type":"run","forward":true,"led":null})"},
      {"1,0,\xE3\x80\x80回転\xE3\x80\x80,true", R"({"type":"run","forward":true,"led":null})"},  // U+3000
      {"+1,0,回転,false,TRUE,2,1,2,3", R"({"type":"run","forward":false,"led":{"state":2,"r":1,"g":2,"b":3}})"},
      {"\"1\",0,回転,true", "skipped"},
      {"4294967296,0,回転,true", "skipped"},
      {"1,0,加速度", "skipped"},
      {"x,0,加速度,5", "skipped"},
      {"1,0,ジャンプ,5", "skipped"},
      {"1,0,位置,2,90,True,1,255,0,0", R"({"type":"move","relative":false,"deg":90.0,"wait":true,"led":{"state":1,"r":255,"g":0,"b":0}})"},
      {"1,0,位置,3,45", R"({"type":"move","relative":true,"deg":45.0,"wait":true,"led":null})"},
      {"1,0,位置,1,-45,false,x,x", R"({"type":"move","relative":true,"deg":-45.0,"wait":false,"led":null})"},
      {"1,0,位置,4,45", "skipped"},
      {"1,0,位置,2,90,True,1,255,0", "skipped"},
      {"1,0,位置,2,90,maybe", "skipped"},
      {"1,0,位置,2", "skipped"},
      {"3,0,停止,-1,False", R"({"type":"stop","kind":"disable","led":null})"},
      {"3,0,停止（NEW）,0", R"({"type":"stop","kind":"stop","led":null})"},
      {"3,0,停止（NEW）,1", R"({"type":"stop","kind":"free","led":null})"},
      {"3,0,停止（NEW）,+2", R"({"type":"stop","kind":"hold","led":null})"},
      {"3,0,停止（NEW）,2147483647", R"({"type":"stop","kind":"disable","led":null})"},
      {"3,0,停止（NEW）,-2147483649", "skipped"},
      {"2,0,LEDランプ,1,Red", R"({"type":"led","led":{"state":1,"r":255,"g":0,"b":0}})"},
      {"2,0,LEDランプ,2, LightBlue ", R"({"type":"led","led":{"state":2,"r":0,"g":255,"b":255}})"},
      {"2,0,LEDランプ,1,orange", "skipped"},
      {"2,0,LEDランプ,1,1,2,3", R"({"type":"led","led":{"state":1,"r":1,"g":2,"b":3}})"},
      {"2,0,LEDランプ,1,1,2", "skipped"},
      {"2,0,LEDランプ,256,red", "skipped"},
      {"1,0,スピード設定,1e3", R"({"type":"speed","rpm":1000.0})"},
      {"1,0,スピード,0.0000001", R"({"type":"speed","rpm":1e-07})"},
      {"1,0,スピード設定,+.5", R"({"type":"speed","rpm":0.5})"},
      {"1,0,スピード設定,5.", R"({"type":"speed","rpm":5.0})"},
      // Every number of a step goes to a motor: one that is not a finite f32 leaves the row unreadable.
      {"1,0,スピード設定,-Infinity", "skipped"},
      {"1,0,スピード設定,NaN", "skipped"},
      {"1,0,スピード設定,1e39", "skipped"},
      {"1,0,スピード設定,-1e400", "skipped"},
      {"1,0,スピード設定,3.4028235e38", R"({"type":"speed","rpm":3.4028235e+38})"},
      {"1,0,位置,0,inf", "skipped"},
      {"1,0,加速度,nan", "skipped"},
      {"1,0,減速度,-inf", "skipped"},
      {"1,0,最大トルク,1e39", "skipped"},
      {"1,0,原点設定,-1e39", "skipped"},
      {"1,0,スピード設定,0.00001e-50", R"({"type":"speed","rpm":0.0})"},
      {"1,0,スピード設定,-1e-50", R"({"type":"speed","rpm":-0.0})"},
      {"1,0,スピード設定,0x10", "skipped"},
      {"1,0,スピード設定,1e", "skipped"},
      {"1,0,スピード設定,nan(1)", "skipped"},
      {"1,0,スピード設定,+-1", "skipped"},
      {"1,0,スピード設定,1 000", "skipped"},
      {"1,0,加速度,0.5", R"({"type":"acc","value":0.5})"},
      {"1,0,減速度,2", R"({"type":"dec","value":2.0})"},
      {"1,0,最大トルク,0.3", R"({"type":"maxTorque","nm":0.3})"},
      {"1,0,現在位置を設定,90", R"({"type":"presetPosition","deg":90.0})"},
      {"1,0,時間待機,+500", R"({"type":"wait","ms":500})"},
      {"1,0,指定時間待機,-1", "skipped"},
      {"1,0,指定時間待機,1.5", "skipped"},
      {"1,0,指定時間待機,4294967296", "skipped"},
      {"1,0,入力待機,0,1", R"({"type":"waitInput","pin":0,"edge":1,"timeoutMs":0,"subPin":255,"subEdge":0})"},
      {"1,0,デジタル入力検知まで待機,0,1,500,1,2", R"({"type":"waitInput","pin":0,"edge":1,"timeoutMs":500,"subPin":1,"subEdge":2})"},
      {"1,0,入力待機,0,1,x", "skipped"},
      {"1,0,デジタル出力,0,1,1,2500", R"({"type":"output","pin0":0,"state0":1,"pin1":1,"state1":2,"pulseMs":500})"},
      {"1,0,出力,0,1,1,2,500", R"({"type":"output","pin0":0,"state0":1,"pin1":1,"state1":2,"pulseMs":500})"},
      {"1,0,出力,0,1,1,7", R"({"type":"output","pin0":0,"state0":1,"pin1":1,"state1":7,"pulseMs":0})"},
      {"4,0,デジタル出力,0,4,255,0300", R"({"type":"output","pin0":0,"state0":4,"pin1":255,"state1":0,"pulseMs":300})"},
      {"4,0,デジタル出力,0,4,255,300", R"({"type":"output","pin0":0,"state0":4,"pin1":255,"state1":0,"pulseMs":300})"},
      {"4,0,デジタル出力,0,4,255,1500", R"({"type":"output","pin0":0,"state0":4,"pin1":255,"state1":0,"pulseMs":1500})"},
      {"4,0,デジタル出力,0,4,255,0+5", R"({"type":"output","pin0":0,"state0":4,"pin1":255,"state1":0,"pulseMs":5})"},
      {"4,0,デジタル出力,0,4,255,1+5", "skipped"},
      {"4,0,デジタル出力,0,4,255,0", R"({"type":"output","pin0":0,"state0":4,"pin1":255,"state1":0,"pulseMs":0})"},
      {"4,0,デジタル出力,0,4", R"({"type":"output","pin0":0,"state0":4,"pin1":255,"state1":0,"pulseMs":0})"},
      {"4,0,デジタル出力,0,4,,,9", R"({"type":"output","pin0":0,"state0":4,"pin1":255,"state1":0,"pulseMs":0})"},
      {"4,0,デジタル出力,0,4,1,\xE3\x81\x82" "5", "skipped"},
      {"4,0,デジタル出力,0,4,1,x5", "skipped"},
      {"4,0,デジタル出力,0,4,1,25x", "skipped"},
      {"4,0,デジタル出力,0,4,255,4294967296", "skipped"},
      {"5,0,無線イベント送信,7,100,0", R"({"type":"radioTx","event":7,"timeoutMs":0,"withResp":true})"},
      {"5,0,無線イベント送信,7,x,10,FALSE", R"({"type":"radioTx","event":7,"timeoutMs":10,"withResp":false})"},
      {"5,0,無線イベント送信,7,100,0,no", "skipped"},
      {"5,0,無線イベント受信,7", R"({"type":"radioRx","event":7,"timeoutMs":0})"},
      {"6,0,モーションを再生,1,2", R"({"type":"playMotion","index":1,"repeat":2,"option":0})"},
      {"6,0,モーション再生,65536,1", "skipped"},
      {"6,0,モーション再生,1", "skipped"},
      // memo, raw and settings rows
      {"MEMO", R"({"type":"memo","text":""})"},
      {"MEMO, x ,y, ,", R"({"type":"memo","text":" x ,y"})"},
      {" MEMO ,a\"b\"", R"({"type":"memo","text":"a\"b\""})"},
      {"RAW,58 00 01", R"({"type":"raw","bytes":[88,0,1]})"},
      {"RAW, +58\xE3\x80\x80" "0 ff ,x", R"({"type":"raw","bytes":[88,0,255]})"},
      {"RAW,100", "skipped"},
      {"RAW,zz", "skipped"},
      {"RAW,", "skipped"},
      {"RAW", "skipped"},
      {"無線,1,2,,,", "settings: 無線,1,2"},
      {" 設定,1, ,", "settings:  設定,1, "},
      {"\xE3\x80\x80設定,1", "settings: \xE3\x80\x80設定,1"},
      // ignored lines
      {",, ,", "ignored"},
      {"", "ignored"},
      {"No.,x", "ignored"},
      {"No.5,0,回転,true", "ignored"},
      {"no.,x", "skipped"},
      {"\t", "skipped"},
  };
  // For the output's fourth field with no second pin (255), only a leading 0 is split off as the
  // state: 0300 gives 0 and 300 ms, and 1500 stays 1500 ms. With pin 1, the first digit is the
  // state: 2500 gives state 2 and 500 ms.
  for (const auto& [line, expected] : cases) EXPECT_EQ(read_line(line), expected) << line;
}

TEST(CsvReader, WholeFileWithBomsSettingsAndSkippedLines) {
  const std::string file = kBom + kBom + "No.,x\r\n,, ,\r\n1,0,回転,TRUE\r\n1,0,回転,yes\r\n3,0,停止,-1,False\r\n" +
                           "2,0,LEDランプ,1,Red\r\n無線,1,2,,,\r\n4,0,デジタル出力,0,4,255,0300\r\nMEMO, x ,y, ,\r\n";
  // csv_import_json lists skipped lines as number and text pairs, and a settings row loses its
  // trailing empty fields.
  EXPECT_EQ(csv_import_json(parse_taskset_csv(file)).dump(),
            R"({"steps":[{"type":"run","forward":true,"led":null},{"type":"stop","kind":"disable","led":null},)"
            R"({"type":"led","led":{"state":1,"r":255,"g":0,"b":0}},)"
            R"({"type":"output","pin0":0,"state0":4,"pin1":255,"state1":0,"pulseMs":300},)"
            R"({"type":"memo","text":" x ,y"}],"settingsRows":["無線,1,2"],"skipped":[[4,"1,0,回転,yes"]]})");
}

TEST(CsvReader, LinesAreCountedOverTheWholeFile) {
  // LF or CR LF, several CRs, blank lines, and a last line without a line end.
  CsvImport r = parse_taskset_csv("\n1,0,x\r\r\n\r\n1,0,回転,true\n1,0,y");
  EXPECT_EQ(r.steps.size(), 1u);
  EXPECT_EQ(r.skipped, (std::vector<std::pair<uint64_t, std::string>>{{2, "1,0,x"}, {5, "1,0,y"}}));
  // Empty text gives no steps.
  EXPECT_TRUE(parse_taskset_csv("").steps.empty());
  // A header alone is not reported as a skipped line.
  EXPECT_TRUE(parse_taskset_csv(kBom + kHeader + "\r\n").skipped.empty());
}

TEST(CsvReader, ACrThatNoLfFollowsEndsALine) {
  // As programs that end lines with CR alone write them; the file is not one long header line.
  CsvImport r = parse_taskset_csv(kBom + kHeader + "\r1,0,回転,true\r1,0,x\r\r1,0,指定時間待機,5\r無線,1\r\r\n1,0,y");
  EXPECT_EQ(csv_import_json(r).dump(),
            R"({"steps":[{"type":"run","forward":true,"led":null},{"type":"wait","ms":5}],"settingsRows":["無線,1"],)"
            R"("skipped":[[3,"1,0,x"],[7,"1,0,y"]]})");
  // Every CR of a run ends a line of its own, however long the run: still one pass over the text.
  CsvImport crs = parse_taskset_csv(std::string(1'000'000, '\r') + "1,0,x");
  ASSERT_EQ(crs.skipped.size(), 1u);
  EXPECT_EQ(crs.skipped[0].first, 1'000'001u);
  EXPECT_TRUE(crs.skipped[0].second == "1,0,x");  // (not printed: it would be a million CRs when wrong)
}

TEST(CsvReader, WhatTheWriterWritesReadsBack) {
  // The steps cover every kind, with edge values: the u16, u32 and u8 maximums in PlayMotion, -0
  // in Dec, an all-zero LED, and a float with more digits than the default text would keep.
  const std::vector<Step> steps{
      step::Memo{"a,b c"},
      step::Speed{0.0000001f},
      step::Run{true, std::nullopt},
      step::Move{true, -90, false, Led{2, 1, 2, 3}},
      step::Stop{StopKind::Free, std::nullopt},
      step::Stop{StopKind::Hold, Led{0, 0, 0, 0}},
      step::SetLed{{1, 0, 200, 255}},
      step::Acc{123456789.0f},
      step::Dec{-0.0f},
      step::MaxTorque{0.3f},
      step::PresetPosition{12.3457f},
      step::Wait{4294967295u},
      step::WaitInput{0, 1, 500, 255, 0},
      step::Output{0, 1, 1, 2, 500},
      step::Output{0, 4, 255, 0, 300},
      step::RadioTx{7, 10, false},
      step::RadioRx{8, 0},
      step::PlayMotion{65535, 4294967295u, 255},
      step::Raw{{0x58, 0x00, 0x01}},
  };
  CsvImport r = parse_taskset_csv(taskset_csv_text(steps, {"無線,1,2"}));
  std::vector<Step> expected = steps;
  // This is the only difference allowed after the round trip.
  std::get<step::Memo>(expected[0]).text = "a\xEF\xBC\x8C" "b c";  // the comma came back full-width
  EXPECT_EQ(r.steps, expected);
  EXPECT_EQ(r.settings_rows, std::vector<std::string>{"無線,1,2"});
  // Nothing the writer writes is skipped on reading.
  EXPECT_TRUE(r.skipped.empty());

  // Kept from the earlier edition: a pulse state 1 beside no second pin reads back as part of the time.
  CsvImport joined = parse_taskset_csv(taskset_csv_text({step::Output{0, 4, 255, 1, 500}}, {}));
  // State 1 and 500 ms are written as 1500. With no second pin, that reads back as state 0 and
  // 1500 ms.
  EXPECT_EQ(joined.steps, (std::vector<Step>{step::Output{0, 4, 255, 0, 1500}}));
}

TEST(CsvText, LineBreaksBecomeBlanks) {
  // Each CR and each LF becomes its own blank, so CR LF gives two.
  EXPECT_EQ(replace_line_breaks("a\r\nb\nc\rd"), "a  b c d");
  // A tab is not a line break and is kept.
  EXPECT_EQ(replace_line_breaks("回転\t"), "回転\t");
}

}  // namespace taskset_csv_test
