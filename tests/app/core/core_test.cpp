// Pieces of the application core that need no motor.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/core/args.hpp"
#include "app/core/command_error.hpp"
#include "app/core/request_line.hpp"
#include "harness.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace core_core_test {

using namespace pelmora;
using namespace pelmora::testing;

// What an argument reader refuses with, or "no error".
template <class Fn>
std::string message(Fn fn) {
  // Runs fn and returns the ArgError's text; an exception of any other type is not caught here and
  // passes out to the test.
  try {
    fn();
  } catch (const ArgError& e) {
    return std::string(e.what());
  }
  // A normal return gives a fixed text, so a test can compare success and refusals the same way.
  return std::string("no error");
}

TEST(JsonNumbers, F32IsWrittenInItsShortestForm) {
  const std::pair<float, const char*> cases[] = {
      {2.85f, "2.85"}, {2.82f, "2.82"}, {10.0f, "10.0"}, {-0.1f, "-0.1"}, {90.0f, "90.0"}, {1e-7f, "1e-07"}};
  // Each float is written with the fewest digits that read back as that same float: 2.85f gives
  // "2.85", not its longer double expansion. Whole values keep ".0", and 1e-7f gives "1e-07".
  for (const auto& [v, text] : cases) EXPECT_EQ(json_f32(v).dump(), text);
  // NaN and the infinities have no JSON number form, so json_f32 gives null for them.
  EXPECT_TRUE(json_f32(std::numeric_limits<float>::quiet_NaN()).is_null());
  EXPECT_TRUE(json_f32(std::numeric_limits<float>::infinity()).is_null());
}

TEST(ArgumentReaders, MessagesNameWhatWasWrong) {
  EXPECT_EQ(message([] { read::string(json(5)); }), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(message([] { read::boolean(json("yes")); }), "invalid type: string \"yes\", expected a boolean");
  // A u8 refuses an integer out of 0..255 as an invalid value, but a float, even the whole number
  // 1.0, as an invalid type.
  EXPECT_EQ(message([] { read::u8(json(256)); }), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(message([] { read::u8(json(-1)); }), "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(message([] { read::u8(json(1.0)); }), "invalid type: floating point `1.0`, expected u8");
  EXPECT_EQ(message([] { read::f32(json::array()); }), "invalid type: sequence, expected f32");
  // An integer is accepted where an f32 is expected.
  EXPECT_EQ(read::f32(json(3)), 3.0f);

  // Unreadable values are reported first, in key order; then the first missing field.
  std::vector<Field> fields = {{"b"}, {"a"}, {"c"}};
  // Fields are declared in the order b, a, c, and every value present is read as a boolean.
  auto rec = [&](const char* text) {
    return message([&] { read_record(json::parse(text), "struct R", fields, [](size_t, const json& v) { read::boolean(v); }); });
  };
  // Both a and b are unreadable, but keys are walked in sorted order: a comes first, so its 2 is
  // named, not b's 1.
  EXPECT_EQ(rec(R"({"b": 1, "a": 2})"), "invalid type: integer `2`, expected a boolean");
  // Both a and c are missing; the message names a, the first of them.
  EXPECT_EQ(rec(R"({"b": true})"), "missing field `a`");
  // An array is read by position, so its length must equal the field count: 2 elements against 3
  // fields.
  EXPECT_EQ(rec(R"([true, false])"), "invalid length 2, expected struct R with 3 elements");
  EXPECT_EQ(rec(R"("x")"), "invalid type: string \"x\", expected struct R");
  // Keys that are not fields are ignored.
  EXPECT_EQ(rec(R"({"a": true, "b": true, "c": false, "extra": 1})"), "no error");
  EXPECT_EQ(rec(R"([true, false, true])"), "no error");
}

// A number reaches the motor as an f32: one beyond the f32 range would be an infinite speed or
// position, so what goes straight to a motor is refused; other readers narrow it to an infinity that
// their command refuses in its own words.
TEST(ArgumentReaders, F32RefusesWhatDoesNotFit) {
  constexpr float kLargest = std::numeric_limits<float>::max();
  const std::pair<double, float> fits[] = {
      {2.85, 2.85f}, {-0.0, -0.0f}, {1e-50, 0.0f}, {double(kLargest), kLargest}, {-double(kLargest), -kLargest},
      {0x1.fffffefffffffp+127, kLargest},  // just under half a unit beyond the largest: rounds down to it
  };
  for (const auto& [d, f] : fits) {
    // The Finite and Any rules agree on every value that fits, and 1e-50 underflows to 0 rather
    // than being refused.
    EXPECT_EQ(read::f32_field(json(d), F32Rule::Finite, "deg"), f) << d;
    EXPECT_EQ(read::f32_field(json(d), F32Rule::Any, "deg"), f) << d;
  }
  // 0x1.ffffffp+127 lies exactly half a unit beyond the largest f32. The largest f32 has an odd
  // significand, so the tie rounds to infinity, unlike the value just below it in fits.
  const std::pair<double, const char*> refused[] = {
      {1e39, "invalid value: floating point `1e+39`, expected a finite f32 in field `deg`"},
      {-1e308, "invalid value: floating point `-1e+308`, expected a finite f32 in field `deg`"},
      {0x1.ffffffp+127, "invalid value: floating point `3.4028235677973366e+38`, expected a finite f32 in field `deg`"},
  };
  for (const auto& [d, text] : refused) {
    // Only the Finite rule throws and names the field; plain f32 and the Any rule narrow the value
    // to an infinity and return it.
    EXPECT_TRUE(std::isinf(read::f32(json(d)))) << d;
    EXPECT_TRUE(std::isinf(read::f32_field(json(d), F32Rule::Any, "deg"))) << d;
    try {
      read::f32_field(json(d), F32Rule::Finite, "deg");
      ADD_FAILURE() << d << " was read";
    } catch (const ArgError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

// JSON sets no bound on numbers, a double does: a number beyond its range is held as the infinity of
// its sign wherever it stands, so that each reader refuses it as it refuses 1e39 in an f32 field.
TEST(RequestLines, NumbersBeyondADoubleAreHeldAsInfinities) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kLargest = std::numeric_limits<double>::max();
  // A 401-digit integer: 1e400 written without an exponent.
  const std::string beyond = "1" + std::string(400, '0');
  // Only number tokens are narrowed. A string "1e400" and a key "1e400" stay text, 1e-400
  // underflows to 0.0, a zero keeps its sign whatever its exponent, and
  // 0.000017976931348623159e313 is the same value as the third number before it, so it also
  // becomes infinity.
  const std::pair<std::string, json> read[] = {
      {R"({"a":1e400,"b":[-1E+400,2,"1e400"],"c":1e-400,"1e400":3})",
       json{{"a", kInf}, {"b", json::array({-kInf, 2, "1e400"})}, {"c", 0.0}, {"1e400", 3}}},
      {"[" + beyond + ",-" + beyond + ".5,0e99999999999999999999,-0.0e999]", json::array({kInf, -kInf, 0.0, -0.0})},
      // A double rounds up to half a unit beyond its largest value to that value; from there on the
      // number is beyond it.
      {"[1.7976931348623157e308,1.7976931348623158e308,1.7976931348623159e308,0.000017976931348623159e313]",
       json::array({kLargest, kLargest, kInf, kInf})},
      {R"(["\"1e400\\",1e400,{"k\"":-1e400}])", json::array({"\"1e400\\", kInf, json{{"k\"", -kInf}}})},
      {" 1e400 ", json(kInf)},
  };
  for (const auto& [text, value] : read) {
    const json parsed = parse_request_json(text);
    // A refused text comes back as a discarded value, which no case here may be.
    EXPECT_FALSE(parsed.is_discarded()) << text;
    EXPECT_EQ(parsed, value) << text;
  }
  // What is not JSON stays refused.
  const std::vector<std::string> not_json = {"[1e400",    "[1e400.5]",  "[01e400]",   "[1e400 1]",
                                             "[-]",       "[1e400e1]",  "[\"1e400]",
                                             "{\"a\":1e400}" + std::string(1, '\0')};
  // Accepting huge numbers does not loosen the grammar: a fraction after an exponent, a leading
  // zero, a missing separator, an unclosed string and a trailing NUL byte are all still refused.
  for (const std::string& text : not_json) EXPECT_TRUE(parse_request_json(text).is_discarded()) << text;
}

TEST(RequestLines, RefusalsSayWhatWasWrong) {
  const std::pair<std::string, std::string> refused[] = {
      {R"({"id":1e400,"cmd":"connections"})", R"(invalid request: "id" must be a number or a string)"},
      {R"({"id":7,"id":-1e400,"cmd":"connections"})", R"(invalid request: "id" must be a number or a string)"},
      {R"({"id":"\ud800","cmd":"connections"})", "invalid request: not valid JSON"},
      {R"({"id":"\udc00x","cmd":"connections"})", "invalid request: not valid JSON"},
      {std::string(R"({"id":1,"cmd":"connections"})") + '\0', "invalid request: not valid JSON"},
      {"not json", "invalid request: not valid JSON"},
      {"[1e400]", "invalid request: not a JSON object"},
      {"1e400", "invalid request: not a JSON object"},
  };
  // An infinite id is neither accepted as a number nor as a string. When ids repeat, the last one
  // decides, so 7 followed by -1e400 is refused. Unpaired surrogates and a trailing NUL fail the
  // parse, and a top-level array or number is not an object.
  for (const auto& [line, text] : refused) {
    const RequestLine r = read_request_line(line);
    EXPECT_EQ(r.kind, RequestLine::Kind::Refused) << line;
    // Every refusal answers with a null id, even when an earlier id such as 7 was readable.
    EXPECT_EQ(r.id_text, "null") << line;
    EXPECT_EQ(r.refusal, text) << line;
  }
  // The id comes back as written, also beside numbers beyond a double; of repeated ids the last counts.
  const std::pair<std::string, std::string> ids[] = {
      {R"({"id":2.50,"x":1e400,"id":1.50,"cmd":"c","args":{"deg":-1e400}})", "1.50"},
      {R"({"id":1.5e400,"id":7.0e0,"cmd":"c","args":{"deg":-1e400}})", "7.0e0"},
      {R"({"args":{"deg":-1e400},"cmd":"c","id":1e40})", "1e40"},
  };
  // id_text keeps the id's exact characters, "1.50" or "7.0e0", rather than a reprinted number.
  // The infinite 1.5e400 is replaced by the later 7.0e0 before anything rejects it.
  for (const auto& [line, id] : ids) {
    const RequestLine r = read_request_line(line);
    ASSERT_EQ(r.kind, RequestLine::Kind::Command) << line << " " << r.refusal;
    EXPECT_EQ(r.id_text, id) << line;
    EXPECT_EQ(r.cmd, "c");
    // The same parse turns each args number beyond a double into an infinity of its own sign.
    EXPECT_EQ(r.args, (json{{"deg", -std::numeric_limits<double>::infinity()}})) << line;
  }
}

TEST(ArgumentReaders, AnInfinityIsDescribedAsOne) {
  const json inf(std::numeric_limits<double>::infinity());
  // An infinity prints as inf or -inf. A u8 or boolean reader refuses it by type, while the finite
  // f32 field refuses it by value.
  EXPECT_EQ(message([&] { read::u8(inf); }), "invalid type: floating point `inf`, expected u8");
  EXPECT_EQ(message([&] { read::boolean(-inf.get<double>()); }), "invalid type: floating point `-inf`, expected a boolean");
  EXPECT_EQ(message([&] { read::f32_field(-inf.get<double>(), F32Rule::Finite, "rpm"); }),
            "invalid value: floating point `-inf`, expected a finite f32 in field `rpm`");
  EXPECT_TRUE(std::isinf(read::f32(inf)));
}

TEST(CommandErrors, LabelsAndCodes) {
  using varnel::MotorError;
  using varnel::MotorStatus;
  // Each error is compared as its serialized record, with both message and code.
  auto j = [](const CommandError& e) { return serialize_command_error(e).dump(); };
  // A timeout and a closed connection both give a null code: the label is followed by a fixed
  // suffix, and for a closed connection the suffix quotes the motor error's own text. A rejection
  // carries the motor's status number as the code and adds no suffix.
  EXPECT_EQ(j(command_error_from_motor_error("本体に保存", MotorError::register_timeout(0x9A))),
            R"({"message":"本体に保存できませんでした（モーターから応答がありません）","code":null})");
  EXPECT_EQ(j(command_error_from_motor_error("本体に保存", MotorError::closed())),
            R"({"message":"本体に保存できませんでした（motor connection is closed）","code":null})");
  EXPECT_EQ(j(command_error_from_motor_error("再起動", MotorError::rejected(MotorStatus::from_wire(17), 0, 0, 1))),
            R"({"message":"再起動できませんでした","code":17})");
  EXPECT_EQ(j(command_error_from_motor_error("再起動", MotorError::rejected(MotorStatus::from_wire(42), 0, 0, 1))),
            R"({"message":"再起動できませんでした","code":42})");
}

TEST(Dispatcher, OnlyExactNamesAreCommands) {
  TempDir tmp;
  RecordingShell shell(tmp.path);
  App app(shell);
  // Matching is exact and case-sensitive: a trailing space, an empty name, names of a length no
  // row has (one letter, twenty-two letters) and one-letter misspellings are all unhandled.
  for (const char* name : {"Read_state", "read_state ", "", "readstate", "x", "abcdef", "abcdefghijklmnop",
                           "a_name_of_twenty_three", "program_rum"})
    EXPECT_FALSE(call(app, name).handled) << name;
  EXPECT_TRUE(call(app, "connections").handled);
  // Handled only means a row was found; an empty program still reaches program_run.
  EXPECT_TRUE(call(app, "program_run", {{"program", json::array()}}).handled);
}

TEST(Dispatcher, AnswersWithoutAMotor) {
  TempDir tmp;
  RecordingShell shell(tmp.path);
  App app(shell);
  struct Case {
    const char* cmd;
    const char* args;
    bool ok;
    const char* value;
  };
  // Commands that need a selected motor refuse with the same text, except save_settings, which
  // refuses with a record that has a null code. disconnect with nothing connected answers null. An
  // "all" of null counts as absent. Each argument error names the argument and the command.
  const Case cases[] = {
      {"connections", "{}", true, "[]"},
      {"read_state", "{}", false, "\"未接続です\""},
      {"motor", R"({"actions": []})", false, "\"未接続です\""},
      {"set_interface", R"({"interface": {"ble": true, "linkage": false, "radio": false, "uart": true, "i2c": false, "digitalIo": false, "uart2": false, "button": false}})",
       false, "\"未接続です\""},
      // The rule comes before the selection check.
      {"set_interface", R"({"interface": [false, false, true, false, false, false, false, true]})", false,
       "\"Bluetooth・USB(UART)・I2C のうち少なくとも 1 つは ON にする必要があります\""},
      {"save_settings", "{}", false, R"({"message":"モーターが接続されていません","code":null})"},
      {"select_motor", R"({"id": "COM9"})", false, "\"COM9 は接続されていません\""},
      {"use_motor", R"({"id": "ble:AA"})", false, "\"ble:AA は接続されていません\""},
      {"disconnect", "{}", true, "null"},
      {"disconnect", R"({"motor": "COM3"})", true, "null"},
      {"program_stop", "{}", true, "null"},
      {"program_stop", R"({"all": null})", true, "null"},
      {"program_stop", R"({"all": true})", true, "null"},
      {"program_stop", R"({"all": "yes"})", false,
       "\"invalid args `all` for command `program_stop`: invalid type: string \\\"yes\\\", expected a boolean\""},
      {"connect", "{}", false, "\"invalid args `port` for command `connect`: missing field `port`\""},
      {"connect", R"({"port": 3})", false,
       "\"invalid args `port` for command `connect`: invalid type: integer `3`, expected a string\""},
      {"connect", R"({"port": "/dev/pelmora-none", "select": "no"})", false,
       "\"invalid args `select` for command `connect`: invalid type: string \\\"no\\\", expected a boolean\""},
      {"motor", R"({"actions": [{"type": "enable"}, {"type": "led", "state": "dim", "rgb": [1, 2]}]})", false,
       "\"invalid args `actions` for command `motor`: invalid length 2, expected an array of length 3\""},
      {"motor", R"({"actions": [{"type": "runRpm"}]})", false,
       "\"invalid args `actions` for command `motor`: missing field `rpm`\""},
      {"motor", R"({"actions": [{"type": "led", "state": "blink"}]})", false,
       "\"invalid args `actions` for command `motor`: unknown variant `blink`, expected one of `off`, `solid`, `flash`, `dim`\""},
      {"motor", R"({"actions": [{"deg": 1}]})", false, "\"invalid args `actions` for command `motor`: missing field `type`\""},
      {"motor", R"({"actions": {}})", false,
       "\"invalid args `actions` for command `motor`: invalid type: map, expected a sequence\""},
  };
  for (const auto& c : cases) {
    Answer a = call(app, c.cmd, json::parse(c.args));
    EXPECT_TRUE(a.handled) << c.cmd;
    EXPECT_EQ(a.ok, c.ok) << c.cmd << " " << c.args;
    // Values are compared as dumped JSON text, so the quoting and escapes must match exactly.
    EXPECT_EQ(a.value.dump(), c.value) << c.cmd << " " << c.args;
  }
}

TEST(Dispatcher, ConnectToAMissingPortNamesIt) {
  TempDir tmp;
  RecordingShell shell(tmp.path);
  App app(shell);
  Answer a = call(app, "connect", json{{"port", "/dev/pelmora-none"}});
  ASSERT_FALSE(a.ok);
  // rfind(prefix, 0) == 0 tests that the answer starts with the port name, a fixed phrase and the
  // serial error's prefix; the rest comes from the system.
  EXPECT_EQ(a.value.get<std::string>().rfind("/dev/pelmora-none を開けません: serial port error: ", 0), 0u) << a.value;
  Answer empty = call(app, "connect", json{{"port", ""}});
  ASSERT_FALSE(empty.ok);
  // With an empty port, the message starts directly with the phrase.
  EXPECT_EQ(empty.value.get<std::string>().rfind(" を開けません: ", 0), 0u) << empty.value;
}

TEST(Dispatcher, ABodyThatEndsAbnormallyStillAnswers) {
  TempDir tmp;
  RecordingShell shell(tmp.path);
  App app(shell);
  auto run = [&](Rejection shape) {
    auto p = std::make_shared<std::promise<Answer>>();
    auto f = p->get_future();
    Invocation inv{"x", json::object(), Resolver([p](bool ok, const ojson& v) { p->set_value(Answer{true, ok, v}); })};
    // The body throws without ever answering; as a TaskJob it runs off this thread, and f.get()
    // below blocks until the pool's rejection arrives.
    app.run({"x", [](App&, const Invocation&) { throw std::runtime_error("boom"); }, Answered::TaskJob, shape}, inv);
    return f.get();
  };
  Answer text = run(Rejection::Text);
  EXPECT_FALSE(text.ok);
  // The rejection wraps the exception's what() in a fixed sentence, as plain text or as a record
  // with a null code, as the row's Rejection says.
  EXPECT_EQ(text.value, "the command ended abnormally: boom");
  Answer record = run(Rejection::CommandError);
  EXPECT_EQ(record.value.dump(), R"({"message":"the command ended abnormally: boom","code":null})");
}

TEST(Resolver, AnswersExactlyOnceWhoeverAnswersAndHowOften) {
  // Copies answering from many threads at once, a body answering and then throwing, a late answer
  // from a job after the first: the page gets one answer, the first one given.
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> answers{0};
    std::mutex m;
    std::vector<std::pair<bool, ojson>> got;
    Resolver resolver([&](bool ok, const ojson& v) {
      ++answers;
      std::lock_guard l(m);
      got.emplace_back(ok, v);
    });
    // The callers spin on go so that all eight start answering at about the same moment, racing
    // for the first answer.
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
      callers.emplace_back([copy = resolver, i, &go] {
        while (!go.load()) std::this_thread::yield();
        // Odd-numbered callers resolve and even ones reject, so the parity of the value that got
        // through tells which kind of answer it had to be.
        for (int k = 0; k < 100; ++k) (i % 2 ? copy.resolve(i) : copy.reject(i));
      });
    go.store(true);
    for (auto& t : callers) t.join();
    // This answer comes after every copy has answered, so it must be dropped.
    resolver.resolve("late");
    EXPECT_EQ(answers.load(), 1) << "round " << round;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, got[0].second.get<int>() % 2 == 1) << "the answer's kind and value belong together";
  }

  TempDir tmp;
  RecordingShell shell(tmp.path);
  App app(shell);
  int answers = 0;
  ojson first;
  Invocation inv{"x", json::object(), Resolver([&](bool, const ojson& v) {
                   if (++answers == 1) first = v;
                 })};
  // Inline body that answers and then throws: the throw leads to no second answer, and it does not
  // leave run_command_body, or the test would fail.
  run_command_body(app,
                   {"x",
                    [](App&, const Invocation& i) {
                      i.resolver.resolve("done");
                      throw std::runtime_error("after the answer");
                    },
                    Answered::Inline, Rejection::Text},
                   inv);
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(first, "done");
}

}  // namespace core_core_test
