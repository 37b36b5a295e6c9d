// Block programs read from JSON: what is read, and the exact text of every refusal. The programs are
// parsed as the front door parses an argument record, repeated keys and nesting limit included.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/program/statements.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace program_statements_test {

using namespace pelmora;

// Expected value for numbers beyond float range: the cases below expect 1e39 and -1e308 to read as
// plus or minus infinity rather than be refused.
constexpr float kInf = std::numeric_limits<float>::infinity();

// The reading's error text, or "read" when the program was accepted.
std::string refusal(const std::string& program_text) {
  // Only ArgError is turned into text here; any other exception, such as one from parsing
  // malformed JSON, is not caught and fails the calling test itself.
  try {
    // The statements read are thrown away; this helper cares only whether reading threw.
    read_program(json::parse(program_text));
  } catch (const ArgError& e) {
    return e.what();
  }
  // The cases compare against refusal texts, so a program accepted by mistake shows up in the
  // failure output as the mismatch "read".
  return "read";
}

// Parameters follow the field order of kMoveFields and of the array form: motor, deg, relative,
// rpm, wait. For example, move("b1", "m1", 90, false, 30, true) is what every form of the b1 case
// must read to.
Stmt move(const char* id, const char* motor, float deg, bool relative, float rpm, bool wait) {
  return {id, Stmt::Move{motor, deg, relative, rpm, wait}};
}
Stmt wait_until(const char* id, Cond c) { return {id, Stmt::WaitUntil{std::move(c)}}; }
// Quantity and CompareOp are enum values here, while the JSON spells them as strings such as "pos"
// and ">", or as one-key maps.
Cond compare(const char* motor, Quantity q, CompareOp op, float value) { return {Cond::Compare{motor, q, op, value}}; }
Cond constant(bool v) { return {Cond::Bool{v}}; }

// A program whose one statement waits until the condition given as JSON holds.
std::string waiting_for(const std::string& cond) { return R"([{"type":"waitUntil","id":"w","cond":)" + cond + "}]"; }

// Every field of one valid move except its "type", so that tests can splice in a different tag
// (such as "Move" or 0) and see the refusal the tag alone produces.
const char* const kMoveFields = R"("id":"b1","motor":"m1","deg":90,"relative":false,"rpm":30,"wait":true)";

// Statements are compared with ==, so ids, field values and statement order all have to match.
struct Reads {
  std::string text;
  std::vector<Stmt> program;
};

// Each text is parsed, read and compared whole with its expected statements; the object form, the
// array form and integer tags must all give equal values.
TEST(ProgramReader, ReadsEveryFormItAccepts) {
  const Stmt b1 = move("b1", "m1", 90, false, 30, true);
  // Built from kMoveFields so the plain object form uses exactly the fields that the tag refusal
  // tests splice in.
  const std::string move_object = std::string("{\"type\":\"move\",") + kMoveFields + "}";
  // The reader checks types, not ranges. An empty id, a deg beyond float range (read as infinity),
  // a negative rpm and a repeat count of 4294967295 (the largest 32-bit unsigned value) are all
  // accepted.
  const Reads cases[] = {
      {"[" + move_object + "]", {b1}},
      // "type" last, another order, an ignored key holding an object.
      {R"([{"wait":true,"rpm":30,"relative":false,"deg":90.0,"motor":"m1","id":"b1","x":{"y":[1]},"type":"move"}])", {b1}},
      {R"([["move","b1","m1",90,false,30,true]])", {b1}},
      {R"([{"type":"move","id":"","motor":"m1","deg":1e39,"relative":true,"rpm":-30,"wait":false}])",
       {move("", "m1", kInf, true, -30, false)}},
      {R"([["stop","b1","m1"],{"type":"free","id":"f","motor":"m"},["setOrigin","o","m"],["waitArrival","a","m"],
          ["run","r","m",-1.5]])",
       {{"b1", Stmt::Stop{"m1"}}, {"f", Stmt::Free{"m"}}, {"o", Stmt::SetOrigin{"m"}}, {"a", Stmt::WaitArrival{"m"}},
        {"r", Stmt::Run{"m", -1.5f}}}},
      // A led without colour, with null, with a colour, and the array form with null.
      {R"([{"type":"led","id":"l","motor":"m"},{"type":"led","id":"l","motor":"m","color":null},
          {"type":"led","id":"l","motor":"m","color":[255,128,0]},["led","l","m",null]])",
       {{"l", Stmt::Led{"m", std::nullopt}},
        {"l", Stmt::Led{"m", std::nullopt}},
        {"l", Stmt::Led{"m", std::array<uint8_t, 3>{255, 128, 0}}},
        {"l", Stmt::Led{"m", std::nullopt}}}},
      // The reader of the argument keeps the last of repeated keys.
      {R"([{"type":"wait","id":7,"id":"a","secs":1,"secs":2},["wait","w",-1]])",
       {{"a", Stmt::Wait{2.0f}}, {"w", Stmt::Wait{-1.0f}}}},
      // Integer tags in nested lists; the same statement with its tag as a name.
      {R"([{"type":"forever","id":"f","body":[{"type":0,)" + std::string(kMoveFields) + R"(},[13,"t",[]]]}])",
       {{"f", Stmt::Forever{{b1, {"t", Stmt::Together{}}}}}}},
      {R"([{"type":"repeat","id":"r","times":0,"body":[]},["repeat","r",4294967295,[]],["repeat","r",3,[["stop","s","m"]]]])",
       {{"r", Stmt::Repeat{0, {}}}, {"r", Stmt::Repeat{4294967295u, {}}}, {"r", Stmt::Repeat{3, {{"s", Stmt::Stop{"m"}}}}}}},
      {R"([{"type":"if","id":"i","branches":[],"otherwise":[]}])", {{"i", Stmt::If{}}}},
      // A branch as an object (its "type" and "id" keys are no fields) and as an array.
      {R"([{"type":"if","id":"i","otherwise":[["stop","s","m"]],"branches":[
           {"type":"x","id":"y","body":[],"cond":{"type":"bool","value":true}},[["bool",false],[["free","f","m"]]]]}])",
       {{"i", Stmt::If{{Branch{constant(true), {}}, Branch{constant(false), {{"f", Stmt::Free{"m"}}}}},
                       {{"s", Stmt::Stop{"m"}}}}}}},
      {R"([["repeatUntil","u",["not",["bool",true]],[]],{"type":"together","id":"t","body":[["wait","w",0.5]]}])",
       {{"u", Stmt::RepeatUntil{Cond{Cond::Not{constant(true)}}, {}}}, {"t", Stmt::Together{{{"w", Stmt::Wait{0.5f}}}}}}},
  };
  for (const auto& c : cases) {
    // The cases share one loop, so this labels any failure below with the JSON text of the case
    // that caused it.
    SCOPED_TRACE(c.text);
    std::vector<Stmt> got;
    // ASSERT returns from the whole test body, so the first case that throws ends the test; the
    // trace above names that case.
    ASSERT_NO_THROW(got = read_program(json::parse(c.text)));
    // Whole-vector equality, so an extra or missing statement fails just as a wrong field does.
    EXPECT_TRUE(got == c.program);
  }
}

// The reader is entered only at program level, so each condition is wrapped by waiting_for into a
// one-statement program before reading.
TEST(ProgramReader, ReadsEveryConditionForm) {
  const Cond pos_above_90 = compare("m1", Quantity::Pos, CompareOp::Greater, 90);
  // quantity and op also accept a one-key map whose value is null or an empty object, e.g.
  // {"vel":null} or {"<":{}}. Integer tags number the conditions compare 0, and 1, or 2, not 3,
  // bool 4; the nested case traces as not(and(true, or(false, compare))).
  const std::pair<std::string, Cond> cases[] = {
      {R"({"type":"compare","motor":"m1","quantity":"pos","op":">","value":90})", pos_above_90},
      {R"({"value":90.0,"op":">","x":{"a":1},"quantity":"pos","motor":"m1","type":"compare"})", pos_above_90},
      {R"(["compare","m1","pos",">",90])", pos_above_90},
      {R"(["compare","","vel","<",1e39])", compare("", Quantity::Vel, CompareOp::Less, kInf)},
      {R"(["compare","m",{"vel":null},{"<":{}},-1e308])", compare("m", Quantity::Vel, CompareOp::Less, -kInf)},
      {R"(["compare","m",{"trq":{}},">",0])", compare("m", Quantity::Trq, CompareOp::Greater, 0)},
      {R"({"type":"not","a":{"type":"bool","value":true}})", Cond{Cond::Not{constant(true)}}},
      // "a" is the left operand whatever the key order; "value" is no field of an and.
      {R"({"type":"and","b":["bool",false],"value":1,"a":["bool",true]})",
       Cond{Cond::And{constant(true), constant(false)}}},
      {R"(["or",["bool",false],{"type":"compare","motor":"m","quantity":"trq","op":"<","value":2}])",
       Cond{Cond::Or{constant(false), compare("m", Quantity::Trq, CompareOp::Less, 2)}}},
      // Integer tags, also in the condition of a top-level statement.
      {R"({"type":4,"value":true})", constant(true)},
      {R"([3,[1,[4,true],[2,[4,false],[0,"m","pos",">",1]]]])",
       Cond{Cond::Not{Cond{Cond::And{constant(true),
                                     Cond{Cond::Or{constant(false),
                                                   compare("m", Quantity::Pos, CompareOp::Greater, 1)}}}}}}},
  };
  // Structured bindings split each case into the condition text and the Cond it must read to.
  for (const auto& [text, cond] : cases) {
    SCOPED_TRACE(text);
    std::vector<Stmt> got;
    ASSERT_NO_THROW(got = read_program(json::parse(waiting_for(text))));
    // The whole one-statement program is compared, so the wrapping statement's id "w" must come
    // through as well.
    EXPECT_TRUE(got == std::vector<Stmt>{wait_until("w", cond)});
  }
}

// 16777217 is 2^24 + 1, the first integer a float cannot hold, so it rounds to 16777216.
// 18446744073709551615 (2^64 - 1) rounds up to 2^64, and 1e-50 underflows to zero.
TEST(ProgramReader, NumbersBecomeTheNearestFloat) {
  // Beyond the largest float, half a unit above it is the edge between the largest float and infinity.
  const std::pair<const char*, float> cases[] = {
      {"16777217", 16777216.0f},
      {"-16777217", -16777216.0f},
      {"18446744073709551615", 18446744073709551615.0f},
      {"0.1", 0.1f},
      {"3.4028235677973362e38", std::numeric_limits<float>::max()},
      {"-3.4028235677973362e38", -std::numeric_limits<float>::max()},
      {"3.4028235677973366e38", kInf},
      {"1e39", kInf},
      {"-1e308", -kInf},
      {"1e-50", 0.0f},
  };
  // Each number is tried alone so that the trace below names the one that was rounded wrongly.
  for (const auto& [number, expected] : cases) {
    SCOPED_TRACE(number);
    // A wait's secs is a float field, so the array form ["wait","w",n] is the shortest way to read
    // n as a float.
    auto program = read_program(json::parse(std::string(R"([["wait","w",)") + number + "]]"));
    // Exact float equality is required: the result must be the single nearest float, and an
    // infinity must compare equal to kInf.
    EXPECT_EQ(std::get<Stmt::Wait>(program.at(0).kind).secs, expected);
  }
}

// The fourteen statement tags in the order that integer tags index them: move is 0 and together is
// 13, as the nested cases with 0 and 13 show. The same list appears word for word in every
// unknown-variant refusal.
const char* const kStmtTagList =
    "`move`, `run`, `stop`, `free`, `led`, `setOrigin`, `wait`, `waitArrival`, `waitUntil`, `repeat`, `forever`, "
    "`repeatUntil`, `if`, `together`";

// Each refusal is the first fault met in reading order, so a case with several faults expects the
// text of whichever is read first.
TEST(ProgramReader, RefusesStatementsWithTheirExactTexts) {
  // Object-form integer tags are refused at top level as "expected variant identifier". Inside a
  // body the only error is the range text for 14 and above, since indices run 0 to 13. -1 and 1.0
  // are refused as the wrong type. A times of 1e3 is reported as floating point 1000.0.
  const std::pair<std::string, std::string> cases[] = {
      // A wrong type is refused when its key is read, before any field is found missing.
      {R"([{"type":"move","id":7}])", "invalid type: integer `7`, expected a string"},
      {R"([{"id":7,"type":"bogus"}])", std::string("unknown variant `bogus`, expected one of ") + kStmtTagList},
      {std::string(R"([{"type":"Move",)") + kMoveFields + "}]", std::string("unknown variant `Move`, expected one of ") + kStmtTagList},
      {R"([{"type":"move","id":"b","motor":"m","deg":90,"rpm":30,"wait":true}])", "missing field `relative`"},
      {R"([{"type":"move","id":"b","motor":"m","deg":90,"relative":true,"rpm":30}])", "missing field `wait`"},
      {R"([{"type":"move","id":"b","motor":"m","deg":"90","relative":true,"rpm":30,"wait":true}])",
       "invalid type: string \"90\", expected f32"},
      {R"([{"type":"move","id":"b","motor":"m","deg":90,"relative":1,"rpm":30,"wait":true}])",
       "invalid type: integer `1`, expected a boolean"},
      {R"([{"type":"wait","id":"w","secs":null}])", "invalid type: null, expected f32"},
      // Tags: integers only in nested lists, and only below 14.
      {std::string(R"([{"type":0,)") + kMoveFields + "}]", "invalid type: integer `0`, expected variant identifier"},
      {R"([[0,"s","m"]])", "invalid type: integer `0`, expected variant identifier"},
      {R"([{"type":"forever","id":"f","body":[{"type":14,"id":"x"}]}])",
       "invalid value: integer `14`, expected variant index 0 <= i < 14"},
      {R"([{"type":"forever","id":"f","body":[[-1,"x"]]}])", "invalid type: integer `-1`, expected variant identifier"},
      {R"([{"type":"forever","id":"f","body":[[1.0,"x"]]}])",
       "invalid type: floating point `1.0`, expected variant identifier"},
      {R"([{"type":null}])", "invalid type: null, expected variant identifier"},
      // What is no statement at all.
      {R"([{}])", "missing field `type`"},
      {R"([[]])", "missing field `type`"},
      {R"([{"id":"x"}])", "missing field `type`"},
      {R"([5])", "invalid type: integer `5`, expected internally tagged enum Stmt"},
      {R"(["move"])", "invalid type: string \"move\", expected internally tagged enum Stmt"},
      {R"([null])", "invalid type: null, expected internally tagged enum Stmt"},
      {R"([true])", "invalid type: boolean `true`, expected internally tagged enum Stmt"},
      {R"({"type":"stop"})", "invalid type: map, expected a sequence"},
      // The array form: too few elements give the record's count text, too many the count alone.
      {R"([["repeat","r",3]])", "invalid length 2, expected struct variant Stmt::Repeat with 3 elements"},
      {R"([["repeat","r",3,[],1]])", "invalid length 4, expected 3 elements in sequence"},
      {R"([["stop","b1"]])", "invalid length 1, expected struct variant Stmt::Stop with 2 elements"},
      {R"([["stop","b1","m1",null]])", "invalid length 3, expected 2 elements in sequence"},
      {R"([["led","l","m"]])", "invalid length 2, expected struct variant Stmt::Led with 3 elements"},
      {R"([["repeat","r","3"]])", "invalid type: string \"3\", expected u32"},
      // Colours: three integers from 0 to 255.
      {R"([["led","l","m",[255,128]]])", "invalid length 2, expected an array of length 3"},
      {R"([["led","l","m",[1,2,3,4]]])", "invalid length 4, expected an array of length 3"},
      {R"([["led","l","m",[256,0,0]]])", "invalid value: integer `256`, expected u8"},
      {R"([["led","l","m",[-1,0,0]]])", "invalid value: integer `-1`, expected u8"},
      {R"([["led","l","m",[255.0,0,0]]])", "invalid type: floating point `255.0`, expected u8"},
      {R"([["led","l","m","red"]])", "invalid type: string \"red\", expected an array of length 3"},
      // Control statements.
      {R"([{"type":"repeat","id":"r","times":4294967296,"body":[]}])", "invalid value: integer `4294967296`, expected u32"},
      {R"([{"type":"repeat","id":"r","times":-1,"body":[]}])", "invalid value: integer `-1`, expected u32"},
      {R"([{"type":"repeat","id":"r","times":3.0,"body":[]}])", "invalid type: floating point `3.0`, expected u32"},
      {R"([{"type":"repeat","id":"r","times":1e3,"body":[]}])", "invalid type: floating point `1000.0`, expected u32"},
      {R"([{"type":"repeat","id":"r","times":3,"body":{}}])", "invalid type: map, expected a sequence"},
      {R"([{"type":"if","id":"i","branches":[]}])", "missing field `otherwise`"},
      {R"([{"type":"if","id":"i","branches":[],"otherwise":null}])", "invalid type: null, expected a sequence"},
      {R"([{"type":"if","id":"i","branches":{},"otherwise":[]}])", "invalid type: map, expected a sequence"},
      {R"([{"type":"if","id":"i","branches":["x"],"otherwise":[]}])", "invalid type: string \"x\", expected struct Branch"},
      {R"([{"type":"if","id":"i","branches":[[["bool",true]]],"otherwise":[]}])",
       "invalid length 1, expected struct Branch with 2 elements"},
      {R"([{"type":"if","id":"i","branches":[{"body":[]}],"otherwise":[]}])", "missing field `cond`"},
      {R"([{"type":"repeatUntil","id":"u"}])", "missing field `cond`"},
      {R"([{"type":"repeatUntil"}])", "missing field `id`"},
      {R"([{"type":"waitUntil","id":"w","cond":[]}])", "missing field `type`"},
      // A fault deep in the tree refuses the whole program, whatever stands before it.
      {R"([["stop","s","m"],{"type":"if","id":"i","branches":[],"otherwise":[["stop","s","m"],
          {"type":"together","id":"t","body":[{"type":"repeat","id":"r","times":-5,"body":[]}]}]}])",
       "invalid value: integer `-5`, expected u32"},
  };
  // Each case goes through refusal, so an accepted program appears in the failure as "read" next
  // to the expected text.
  for (const auto& [text, expected] : cases) EXPECT_EQ(refusal(text), expected) << text;
}

// A count text counts the elements after the tag, id included; for example, move's six are id,
// motor, deg, relative, rpm and wait. A bare ["tag"] therefore always reports length 0.
TEST(ProgramReader, ShortArraysGiveEachKindsCountText) {
  const std::pair<const char*, const char*> kinds[] = {
      {"move", "Stmt::Move with 6 elements"},       {"run", "Stmt::Run with 3 elements"},
      {"stop", "Stmt::Stop with 2 elements"},       {"free", "Stmt::Free with 2 elements"},
      {"led", "Stmt::Led with 3 elements"},         {"setOrigin", "Stmt::SetOrigin with 2 elements"},
      {"wait", "Stmt::Wait with 2 elements"},       {"waitArrival", "Stmt::WaitArrival with 2 elements"},
      {"waitUntil", "Stmt::WaitUntil with 2 elements"}, {"repeat", "Stmt::Repeat with 3 elements"},
      {"forever", "Stmt::Forever with 2 elements"}, {"repeatUntil", "Stmt::RepeatUntil with 3 elements"},
      {"if", "Stmt::If with 3 elements"},           {"together", "Stmt::Together with 2 elements"},
  };
  // Builds [["tag"]], a program whose one statement has nothing after its tag.
  for (const auto& [tag, count] : kinds)
    EXPECT_EQ(refusal(std::string("[[\"") + tag + "\"]]"), std::string("invalid length 0, expected struct variant ") + count);
  // Conditions carry no id, so their counts are fields only: compare's four are motor, quantity,
  // op and value.
  const std::pair<const char*, const char*> conds[] = {
      {"compare", "Cond::Compare with 4 elements"}, {"and", "Cond::And with 2 elements"},
      {"or", "Cond::Or with 2 elements"},           {"not", "Cond::Not with 1 element"},
      {"bool", "Cond::Bool with 1 element"},
  };
  // Each bare ["tag"] condition is wrapped by waiting_for, since conditions are read only inside a
  // statement.
  for (const auto& [tag, count] : conds)
    EXPECT_EQ(refusal(waiting_for(std::string("[\"") + tag + "\"]")),
              std::string("invalid length 0, expected struct variant ") + count);
}

// quantity accepts a string, or a map with exactly one key whose value is empty. The refusals
// separate a wrong outer type ("string or map"), a wrong key count ("single key") and a non-empty
// value ("unit").
TEST(ProgramReader, RefusesConditionsWithTheirExactTexts) {
  // Spliced after the wrong tag "And" to show that the tag is judged first, whatever fields follow
  // it.
  const char* const compare_fields = R"("motor":"m","quantity":"pos","op":">","value":90)";
  // Condition integer tags run from 0 to 4, so 5 gets the range text while -1, 1.5 and true are
  // refused as the wrong type.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"compare","motor":"m","quantity":"pos","value":90})", "missing field `op`"},
      {R"({"type":"compare","quantity":"pos","op":">"})", "missing field `motor`"},
      {R"({"type":"compare","motor":"m","quantity":"pos","op":">=","value":90})", "unknown variant `>=`, expected one of `>`, `<`"},
      {R"(["compare","m","pos","=",90])", "unknown variant `=`, expected one of `>`, `<`"},
      {R"(["compare","m","Pos",">",90])", "unknown variant `Pos`, expected one of `pos`, `vel`, `trq`"},
      {R"(["compare","m",{"Pos":null},">",90])", "unknown variant `Pos`, expected one of `pos`, `vel`, `trq`"},
      {R"(["compare","m",0,">",90])", "invalid type: integer `0`, expected string or map"},
      {R"(["compare","m",null,">",90])", "invalid type: null, expected string or map"},
      {R"(["compare","m",["pos"],">",90])", "invalid type: sequence, expected string or map"},
      {R"(["compare","m",{"trq":1},">",90])", "invalid type: integer `1`, expected unit"},
      {R"(["compare","m",{"trq":[]},">",90])", "invalid type: sequence, expected unit"},
      {R"(["compare","m",{"trq":{"a":null}},">",90])", "invalid type: map, expected unit"},
      {R"(["compare","m",{},">",90])", "invalid value: map, expected map with a single key"},
      {R"(["compare","m",{"pos":null,"vel":null},">",90])", "invalid value: map, expected map with a single key"},
      {R"(["compare","m","pos",">","90"])", "invalid type: string \"90\", expected f32"},
      {R"(["compare",7,"pos",">",90])", "invalid type: integer `7`, expected a string"},
      {R"(["compare","m","pos",">"])", "invalid length 3, expected struct variant Cond::Compare with 4 elements"},
      {R"(["compare","m","pos",">",90,1])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["not",["bool",true],["bool",true]])", "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"not","b":{"type":"bool","value":true}})", "missing field `a`"},
      {R"({"type":"and","a":{"type":"bool","value":true}})", "missing field `b`"},
      {R"({"type":"bool"})", "missing field `value`"},
      {R"({"type":5,"value":true})", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"({"type":-1,"value":true})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":1.5,"value":true})", "invalid type: floating point `1.5`, expected variant identifier"},
      {R"({"type":true,"value":true})", "invalid type: boolean `true`, expected variant identifier"},
      {std::string(R"({"type":"And",)") + compare_fields + "}",
       "unknown variant `And`, expected one of `compare`, `and`, `or`, `not`, `bool`"},
      {R"({"type":"bool","value":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"bool","value":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"("x")", "invalid type: string \"x\", expected internally tagged enum Cond"},
      {R"(3)", "invalid type: integer `3`, expected internally tagged enum Cond"},
      {R"(null)", "invalid type: null, expected internally tagged enum Cond"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum Cond"},
  };
  // Each condition is wrapped in a one-statement waitUntil program, so refusal reports the
  // condition's fault as the program's.
  for (const auto& [cond, expected] : cases) EXPECT_EQ(refusal(waiting_for(cond)), expected) << cond;
  // A faulty condition deep inside an and, inside an if branch, refuses the whole program.
  EXPECT_EQ(refusal(R"([{"type":"if","id":"i","otherwise":[],"branches":[
                        {"cond":["and",["bool",true],["not",["compare","m","pos",">",null]]],"body":[]}]}])"),
            "invalid type: null, expected f32");
}

// {"program":[forever{body:[forever{body:[… []]}]}]}: the record is level 1, the program level 2, and
// each statement takes two more, its object and its body.
std::string nested_forevers(int count) {
  // Forever k's object sits at level 2k+1 and its body at 2k+2. The innermost body is therefore at
  // level 126 for 62 forevers and 128 for 63, so this builder never produces exactly 127.
  std::string text = R"({"program":[)";
  for (int i = 0; i < count; ++i) text += R"({"type":"forever","id":"f","body":[)";
  // Closes each body and then its object, innermost first.
  for (int i = 0; i < count; ++i) text += "]}";
  // Closes the program array and then the record.
  return text + "]}";
}

TEST(ProgramReader, DepthIsBoundedByTheArgumentReader) {
  // 62 forevers nest 126 levels, one below the bound of 127, so the record passes the check and is
  // read below.
  json accepted = json::parse(nested_forevers(62));
  EXPECT_EQ(argument_nesting_refusal("program_run", accepted), std::nullopt);
  std::vector<Stmt> program = read_program(accepted["program"]);
  // Follows the first statement of each body down to the empty innermost body; depth counts
  // statements, so reaching 62 shows that no level was lost in reading.
  int depth = 1;
  for (const Stmt* s = &program.at(0); !std::get<Stmt::Forever>(s->kind).body.empty(); ++depth)
    s = &std::get<Stmt::Forever>(s->kind).body.front();
  EXPECT_EQ(depth, 62);

  json refused = json::parse(nested_forevers(63));
  // 63 forevers reach level 128. The check refuses the record before any statement is read, and
  // the text names both the command and the depth reached.
  EXPECT_EQ(argument_nesting_refusal("program_run", refused),
            "invalid args for command `program_run`: arrays and objects nested 128 levels deep (at most 127 are read)");

  // Whatever the argument: an ignored key holding 126 nested arrays is 127 levels with the record.
  auto with_arrays = [](int n) { return json::parse(R"({"path":"p","x":)" + std::string(n, '[') + std::string(n, ']') + "}"); };
  // with_arrays(n) nests n + 1 levels, the record included: 126 gives 127 and is accepted, 127
  // gives 128 and is refused.
  EXPECT_EQ(argument_nesting_refusal("program_file_read", with_arrays(126)), std::nullopt);
  EXPECT_NE(argument_nesting_refusal("program_file_read", with_arrays(127)), std::nullopt);
  // Input nested far deeper gets a refusal from the same check rather than being read.
  EXPECT_NE(argument_nesting_refusal("program_file_read", with_arrays(100000)), std::nullopt);
  // A bare array with no record around it has the same bound, 127 accepted and 128 refused, even
  // under a command name no test uses elsewhere.
  EXPECT_EQ(argument_nesting_refusal("x", json::parse(std::string(127, '[') + std::string(127, ']'))), std::nullopt);
  EXPECT_NE(argument_nesting_refusal("x", json::parse(std::string(128, '[') + std::string(128, ']'))), std::nullopt);
}

}  // namespace program_statements_test
