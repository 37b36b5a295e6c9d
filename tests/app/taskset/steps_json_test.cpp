// Steps in their JSON form: what the writer emits, and what the strict reader accepts or refuses with
// which message.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/taskset/steps_json.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace taskset_steps_json_test {

using namespace pelmora;
using namespace varnel;

// Tests step_to_json, read_step, read_steps and read_motor_steps by comparing JSON text. written
// gives the writer's compact text for one step, and refusal runs read_steps on a text and returns
// the ArgError message, so each table reads as input and expected text. The reader is checked on
// the looser forms it accepts, on each refusal message, on a round trip through every variant, and
// on the range check that only the reader for motor-bound steps adds.
std::string written(const Step& s) { return step_to_json(s).dump(); }

// The reader's message for a step list, or "" when it is read.
std::string refusal(const char* text) {
  // Only ArgError is caught, so any other exception fails the test instead of counting as a
  // refusal.
  try {
    (void)read_steps(json::parse(text));
    // No refusal in the tables is empty, so "" can only mean the list was read.
    return "";
  } catch (const ArgError& e) {
    return e.what();
  }
}

TEST(StepsJson, WriterEmitsTheKeysOfEachVariantInOrder) {
  const Led led{1, 2, 3, 4};
  // Keys follow each variant's declared order with type first. Floats keep a decimal part (10
  // becomes 10.0), NaN is written as null and -0.0 keeps its sign. An absent led is written as
  // null, and 12.3457f prints as 12.3457 rather than its longer float expansion. 4294967295 is the
  // u32 maximum.
  const std::pair<Step, const char*> cases[] = {
      {step::Memo{"a\"b"}, R"({"type":"memo","text":"a\"b"})"},
      {step::Speed{10}, R"({"type":"speed","rpm":10.0})"},
      {step::Run{true, std::nullopt}, R"({"type":"run","forward":true,"led":null})"},
      {step::Move{true, 12.3457f, false, led},
       R"({"type":"move","relative":true,"deg":12.3457,"wait":false,"led":{"state":1,"r":2,"g":3,"b":4}})"},
      {step::Stop{StopKind::Disable, std::nullopt}, R"({"type":"stop","kind":"disable","led":null})"},
      {step::SetLed{led}, R"({"type":"led","led":{"state":1,"r":2,"g":3,"b":4}})"},
      {step::Acc{0.1235f}, R"({"type":"acc","value":0.1235})"},
      {step::Dec{std::nanf("")}, R"({"type":"dec","value":null})"},
      {step::MaxTorque{0.3f}, R"({"type":"maxTorque","nm":0.3})"},
      {step::PresetPosition{-0.0f}, R"({"type":"presetPosition","deg":-0.0})"},
      {step::Wait{4294967295u}, R"({"type":"wait","ms":4294967295})"},
      {step::WaitInput{0, 1, 2, 255, 0}, R"({"type":"waitInput","pin":0,"edge":1,"timeoutMs":2,"subPin":255,"subEdge":0})"},
      {step::Output{0, 4, 255, 0, 300}, R"({"type":"output","pin0":0,"state0":4,"pin1":255,"state1":0,"pulseMs":300})"},
      {step::RadioTx{7, 0, true}, R"({"type":"radioTx","event":7,"timeoutMs":0,"withResp":true})"},
      {step::RadioRx{7, 0}, R"({"type":"radioRx","event":7,"timeoutMs":0})"},
      {step::PlayMotion{65535, 2, 9}, R"({"type":"playMotion","index":65535,"repeat":2,"option":9})"},
      {step::Raw{{}}, R"({"type":"raw","bytes":[]})"},
      {step::Raw{{96, 0, 7}}, R"({"type":"raw","bytes":[96,0,7]})"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(written(s), text);
}

TEST(StepsJson, ReaderAcceptsWhatTheWriterWritesAndTheLooserForms) {
  // A missing led reads as null, and key order does not matter. Integers and exponents read as
  // f32. A double that rounds to the float 0.3 writes back as 0.3. Unknown keys are dropped, even
  // one named like another variant's field, as deg in wait, and so is an unknown key inside led.
  const std::pair<const char*, const char*> cases[] = {
      // accepted input -> the step as written back
      {R"({"type":"run","forward":false})", R"({"type":"run","forward":false,"led":null})"},
      {R"({"led":null,"forward":true,"type":"run"})", R"({"type":"run","forward":true,"led":null})"},
      {R"({"type":"speed","rpm":10})", R"({"type":"speed","rpm":10.0})"},
      {R"({"type":"speed","rpm":1e2})", R"({"type":"speed","rpm":100.0})"},
      {R"({"type":"acc","value":0.30000001192092896})", R"({"type":"acc","value":0.3})"},
      {R"({"type":"wait","ms":5,"extra":[1,{}],"deg":"x"})", R"({"type":"wait","ms":5})"},
      {R"({"type":"led","led":{"state":9,"r":0,"g":0,"b":255,"a":1}})",
       R"({"type":"led","led":{"state":9,"r":0,"g":0,"b":255}})"},
      {R"({"type":"raw","bytes":[]})", R"({"type":"raw","bytes":[]})"},
      {R"({"type":"stop","kind":"hold","led":{"state":0,"r":0,"g":0,"b":0}})",
       R"({"type":"stop","kind":"hold","led":{"state":0,"r":0,"g":0,"b":0}})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(written(read_step(json::parse(in))), out) << in;
}

TEST(StepsJson, ReaderRefusesWithTheReadersMessage) {
  // u32 fields refuse any float, even 1.0, and print 1e2 as 100.0. A null led is refused on the
  // led step, although run accepts a null led. Integer ranges are checked for u8, u16 and u32. The
  // top level must be an array.
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"type":"jump"}])",
       "unknown variant `jump`, expected one of `memo`, `speed`, `run`, `move`, `stop`, `led`, `acc`, `dec`, "
       "`maxTorque`, `presetPosition`, `wait`, `waitInput`, `output`, `radioTx`, `radioRx`, `playMotion`, `raw`"},
      {R"([{"type":"wait","ms":1.5}])", "invalid type: floating point `1.5`, expected u32"},
      {R"([{"type":"wait","ms":1.0}])", "invalid type: floating point `1.0`, expected u32"},
      {R"([{"type":"wait","ms":1e2}])", "invalid type: floating point `100.0`, expected u32"},
      {R"([{"type":"wait","ms":-1}])", "invalid value: integer `-1`, expected u32"},
      {R"([{"type":"wait","ms":4294967296}])", "invalid value: integer `4294967296`, expected u32"},
      {R"([{"type":"led","led":null}])", "invalid type: null, expected struct Led"},
      {R"([{"type":"led"}])", "missing field `led`"},
      {R"([{"type":"led","led":[1,2,3,4]}])", "invalid type: sequence, expected struct Led"},
      {R"([{"type":"led","led":{"state":1,"r":2,"g":3}}])", "missing field `b`"},
      {R"([{"type":"run","forward":true,"led":5}])", "invalid type: integer `5`, expected struct Led"},
      {R"([{"type":"output","pin0":256,"state0":1,"pin1":1,"state1":1,"pulseMs":1}])",
       "invalid value: integer `256`, expected u8"},
      {R"([{"type":"playMotion","index":65536,"repeat":1,"option":0}])", "invalid value: integer `65536`, expected u16"},
      {R"([{"type":"stop","kind":"brake"}])", "unknown variant `brake`, expected one of `stop`, `free`, `hold`, `disable`"},
      {R"([{"type":"stop","kind":1}])", "invalid type: integer `1`, expected string or map"},
      {R"([{"type":"speed","rpm":"10"}])", "invalid type: string \"10\", expected f32"},
      {R"([{"type":"run","forward":1}])", "invalid type: integer `1`, expected a boolean"},
      {R"([{"type":"memo","text":null}])", "invalid type: null, expected a string"},
      {R"([{"type":"raw","bytes":"58"}])", "invalid type: string \"58\", expected a sequence"},
      {R"([{"type":"raw","bytes":[1,300]}])", "invalid value: integer `300`, expected u8"},
      {R"([{"rpm":1}])", "missing field `type`"},
      {R"([{"type":5}])", "invalid type: integer `5`, expected variant identifier"},
      {R"([5])", "invalid type: integer `5`, expected internally tagged enum Step"},
      {R"([["speed",10]])", "invalid type: sequence, expected internally tagged enum Step"},
      {R"({"type":"speed"})", "invalid type: map, expected a sequence"},
      // The first unreadable key in key order, then the first missing key in declaration order.
      {R"([{"type":"move","wait":"x","deg":"y"}])", "invalid type: string \"y\", expected f32"},
      {R"([{"type":"move","wait":true}])", "missing field `relative`"},
      {R"([{"type":"waitInput","subEdge":0,"pin":1}])", "missing field `edge`"},
      // The first refused element fails the whole list.
      {R"([{"type":"speed","rpm":1},{"type":"wait","ms":1},{"type":"wait"}])", "missing field `ms`"},
  };
  // Each input goes through read_steps, so it must be a list, and the message never gives the
  // position of the failing element.
  for (const auto& [in, message] : cases) EXPECT_EQ(refusal(in), message) << in;
}

TEST(StepsJson, EveryStepSurvivesWritingAndReading) {
  const std::vector<Step> steps{
      step::Memo{"メモ,\n"},       step::Speed{-12.5f},
      step::Run{true, Led{1, 255, 0, 0}},
      step::Move{false, 1e-7f, true, std::nullopt},
      step::Stop{StopKind::Free, Led{3, 4, 5, 6}},
      step::SetLed{{0, 0, 0, 0}},  step::Acc{123456789.0f},
      step::Dec{0.0f},            step::MaxTorque{0.3f},
      step::PresetPosition{-90},   step::Wait{0},
      step::WaitInput{255, 5, 4294967295u, 1, 2},
      step::Output{1, 2, 3, 4, 5}, step::RadioTx{1, 2, false},
      step::RadioRx{3, 4},         step::PlayMotion{1, 2, 3},
      step::Raw{{0, 255}},
  };
  // The comparison uses Step equality, so every field must come back exactly, including the
  // non-ASCII memo with its line break, 1e-7, the u32 maximum and both Led forms.
  EXPECT_EQ(read_steps(json::parse(steps_to_json(steps).dump())), steps);
}

// Steps about to go to a motor: every f32 field must fit a finite f32; the refusal names the field.
// The same steps read for a file keep the number (beyond the range an infinity, written as null).
TEST(StepsJson, StepsForAMotorRefuseANumberBeyondTheF32RangeNamingTheField) {
  // 3.5e38 lies just above the largest f32, 3.4028235e38, so it is refused as well.
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"type":"speed","rpm":1e39}])", "invalid value: floating point `1e+39`, expected a finite f32 in field `rpm`"},
      {R"([{"type":"move","relative":true,"deg":-1e39,"wait":false}])",
       "invalid value: floating point `-1e+39`, expected a finite f32 in field `deg`"},
      {R"([{"type":"acc","value":3.5e38}])", "invalid value: floating point `3.5e+38`, expected a finite f32 in field `value`"},
      {R"([{"type":"dec","value":-1e300}])", "invalid value: floating point `-1e+300`, expected a finite f32 in field `value`"},
      {R"([{"type":"maxTorque","nm":1e39}])", "invalid value: floating point `1e+39`, expected a finite f32 in field `nm`"},
      {R"([{"type":"presetPosition","deg":1e39}])", "invalid value: floating point `1e+39`, expected a finite f32 in field `deg`"},
      // The largest f32 and what still rounds to it are numbers a motor can take.
      {R"([{"type":"speed","rpm":3.4028235e38},{"type":"acc","value":-3.4028235e38}])", ""},
      // Anything else is refused as before.
      {R"([{"type":"speed","rpm":null}])", "invalid type: null, expected f32"},
  };
  for (const auto& [text, message] : cases) {
    // got stays empty when the motor reader accepts the list.
    std::string got;
    try {
      (void)read_motor_steps(json::parse(text));
    } catch (const ArgError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, message) << text;
    // The general reader refuses only the null case, with the same message. The out-of-range
    // numbers pass it, so only read_motor_steps checks for a finite f32.
    EXPECT_EQ(refusal(text), std::string(message).starts_with("invalid type") ? message : "") << text;
  }
}

}  // namespace taskset_steps_json_test
