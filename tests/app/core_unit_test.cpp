// Pieces of the application core that need no motor.
#include <gtest/gtest.h>

#include <fstream>

#include "app/args.hpp"
#include "app/command_error.hpp"
#include "app/pending_interface.hpp"
#include "app/ports.hpp"
#include "harness.hpp"

using namespace pelmora;
using namespace pelmora::testing;

// Finite values print in their shortest form, e.g. 2.85f as "2.85". NaN and infinity come out as
// JSON null rather than a number, since JSON has no literal for either.
TEST(JsonNumbers, F32IsWrittenInItsShortestForm) {
  const std::pair<float, const char*> cases[] = {
      {2.85f, "2.85"}, {2.82f, "2.82"}, {10.0f, "10.0"}, {-0.1f, "-0.1"}, {90.0f, "90.0"}, {1e-7f, "1e-07"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(json_f32(v).dump(), text);
  EXPECT_TRUE(json_f32(std::numeric_limits<float>::quiet_NaN()).is_null());
  EXPECT_TRUE(json_f32(std::numeric_limits<float>::infinity()).is_null());
}

TEST(ArgumentReaders, MessagesNameWhatWasWrong) {
  // message turns an ArgError into its what() text and returns "no error" when fn returns
  // normally. Any other exception type escapes the lambda and fails the test.
  auto message = [](auto fn) {
    try {
      fn();
    } catch (const ArgError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([] { read::string(json(5)); }), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(message([] { read::boolean(json("yes")); }), "invalid type: string \"yes\", expected a boolean");
  // 256 and -1 are integers outside 0..255, so u8 reports an invalid value. 1.0 is rejected as the
  // wrong type even though its value would fit.
  EXPECT_EQ(message([] { read::u8(json(256)); }), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(message([] { read::u8(json(-1)); }), "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(message([] { read::u8(json(1.0)); }), "invalid type: floating point `1.0`, expected u8");
  EXPECT_EQ(message([] { read::f32(json::array()); }), "invalid type: sequence, expected f32");
  // An integer JSON value is accepted where an f32 is expected, becoming 3.0f.
  EXPECT_EQ(read::f32(json(3)), 3.0f);

  // Unreadable values are reported first, in key order; then the first missing field.
  std::vector<Field> fields = {{"b"}, {"a"}, {"c"}};
  // rec parses the text and reads it as the record "struct R" with fields b, a, c, each read
  // through read::boolean. It returns whatever message that produces.
  auto rec = [&](const char* text) {
    return message([&] { read_record(json::parse(text), "struct R", fields, [](size_t, const json& v) { read::boolean(v); }); });
  };
  // Both b (1) and a (2) are unreadable, but key a sorts first, so the message names the integer
  // 2.
  EXPECT_EQ(rec(R"({"b": 1, "a": 2})"), "invalid type: integer `2`, expected a boolean");
  // With b present, a comes first among the missing fields in the order b, a, c, so a is named and
  // c is not.
  EXPECT_EQ(rec(R"({"b": true})"), "missing field `a`");
  // An array is matched by position, so its length must equal the field count. Here 2 elements
  // against 3 fields is refused; the three-element array below passes.
  EXPECT_EQ(rec(R"([true, false])"), "invalid length 2, expected struct R with 3 elements");
  EXPECT_EQ(rec(R"("x")"), "invalid type: string \"x\", expected struct R");
  // A key that matches no field, like "extra", is ignored rather than reported.
  EXPECT_EQ(rec(R"({"a": true, "b": true, "c": false, "extra": 1})"), "no error");
  EXPECT_EQ(rec(R"([true, false, true])"), "no error");
}

TEST(CommandErrors, LabelsAndCodes) {
  using varnel::MotorError;
  using varnel::MotorStatus;
  // j serializes a CommandError to compact JSON, giving the message text and a code that is either
  // a number or null.
  auto j = [](const CommandError& e) { return serialize_command_error(e).dump(); };
  // A timeout or closed connection gives a null code and puts the reason in parentheses after the
  // label. A rejection gives the motor's status number as the code and a message without a reason.
  EXPECT_EQ(j(command_error_from_motor_error("本体に保存", MotorError::register_timeout(0x9A))),
            R"({"message":"本体に保存できませんでした（モーターから応答がありません）","code":null})");
  EXPECT_EQ(j(command_error_from_motor_error("本体に保存", MotorError::closed())),
            R"({"message":"本体に保存できませんでした（motor connection is closed）","code":null})");
  EXPECT_EQ(j(command_error_from_motor_error("再起動", MotorError::rejected(MotorStatus::from_wire(17), 0, 0, 1))),
            R"({"message":"再起動できませんでした","code":17})");
  EXPECT_EQ(j(command_error_from_motor_error("再起動", MotorError::rejected(MotorStatus::from_wire(42), 0, 0, 1))),
            R"({"message":"再起動できませんでした","code":42})");
}

TEST(PortListing, RecordsBecomePortInfo) {
  using K = PortRecord::Kind;
  struct Case {
    PortRecord in;
    const char* json;
  };
  // Description joins the fourth and fifth values with a space and is empty when both are absent.
  // Non-USB kinds use the kind's name instead. Only the two records whose third value is 0x0403
  // come out as likelyMotor.
  const Case cases[] = {
      {{"/dev/ttyUSB0", K::Usb, 0x0403, 0x6015, "FTDI", "FT230X Basic UART", "X"},
       R"({"name":"/dev/ttyUSB0","isUsb":true,"description":"FTDI FT230X Basic UART","likelyMotor":true})"},
      {{"/dev/ttyACM0", K::Usb, 0x2341, 0x0043, std::nullopt, "Uno", std::nullopt},
       R"({"name":"/dev/ttyACM0","isUsb":true,"description":"Uno","likelyMotor":false})"},
      {{"/dev/ttyACM1", K::Usb, 0x0403, 1, std::nullopt, std::nullopt, std::nullopt},
       R"({"name":"/dev/ttyACM1","isUsb":true,"description":"","likelyMotor":true})"},
      {{"/dev/rfcomm0", K::Bluetooth, 0, 0, {}, {}, {}}, R"({"name":"/dev/rfcomm0","isUsb":false,"description":"BluetoothPort","likelyMotor":false})"},
      {{"/dev/ttyS4", K::Pci, 0, 0, {}, {}, {}}, R"({"name":"/dev/ttyS4","isUsb":false,"description":"PciPort","likelyMotor":false})"},
      {{"/dev/ttyS0", K::Unknown, 0, 0, {}, {}, {}}, R"({"name":"/dev/ttyS0","isUsb":false,"description":"Unknown","likelyMotor":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(port_info(c.in)).dump(), c.json);
}

TEST(PendingInterfaceFile, ReadsWhatItCanAndSkipsTheRest) {
  // Up to two hex digits after optional surrounding spaces and a plus sign are accepted, and
  // leading zeros are allowed. "100" is refused because 0x100 is 256, beyond a byte; a 0x prefix,
  // a minus sign or no digits are refused too.
  const std::pair<const char*, std::optional<uint8_t>> values[] = {
      {"09", 0x09}, {"9", 0x09},  {"+1F", 0x1F}, {"0009", 0x09}, {" 0a ", 0x0A}, {"FF", 0xFF}, {"0x09", std::nullopt},
      {"-1", std::nullopt}, {"100", std::nullopt}, {"G1", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
  };
  for (const auto& [text, v] : values) EXPECT_EQ(parse_pending_value(text), v) << text;
  // Lines are split at a tab, and \r\n endings are accepted. "no tab here" and "Motor B \t0x1" are
  // skipped, so the later "Motor B \t0C" is the one kept, with its trailing space still part of
  // the name.
  auto map = parse_pending_interfaces("Motor-A\t09\r\nno tab here\nMotor B \t0x1\nMotor B \t0C\nlast\t01");
  EXPECT_EQ(map, (PendingMap{{"Motor-A", 0x09}, {"Motor B ", 0x0C}, {"last", 0x01}}));
  // Output is in byte order of the names: a space (0x20) sorts before '-' (0x2D), and uppercase
  // sorts before lowercase. Each value is written as two uppercase hex digits.
  EXPECT_EQ(format_pending_interfaces(map), "Motor B \t0C\nMotor-A\t09\nlast\t01\n");
}

TEST(PendingInterfaceFile, UpdatesRewriteOnlyOnChangeAndCreateTheFolder) {
  TempDir tmp;
  auto dir = tmp.path / "nested" / "data";
  // The nested/data folder does not exist yet; the first update that writes must create it.
  PendingInterfaces file(dir);
  auto path = dir / "pending-interface.txt";
  file.update("Motor-B", std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(path)) << "removing an absent name writes nothing";
  file.update("Motor-B", 0x09);
  file.update("Motor-A", 0x0A);
  auto read = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(), "Motor-A\t0A\nMotor-B\t09\n");
  auto before = std::filesystem::last_write_time(path);
  // The pause lets a rewrite show a later modification time even on filesystems whose timestamps
  // are coarse.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  file.update("Motor-A", 0x0A);
  EXPECT_EQ(std::filesystem::last_write_time(path), before) << "the same byte again writes nothing";
  file.update("Motor-A", std::nullopt);
  file.update("Motor-B", std::nullopt);
  // Removing the last names leaves the file in place, empty, rather than deleting it.
  EXPECT_EQ(read(), "");
  EXPECT_TRUE(std::filesystem::exists(path));
  file.update("bad\tname", 0x01);
  file.update("bad\nname", 0x01);
  EXPECT_EQ(read(), "") << "a name that could not be read back is not written";
  // The check confirms that no temporary file is left beside the real one after the writes.
  EXPECT_FALSE(std::filesystem::exists(dir / "pending-interface.txt.tmp"));
}

TEST(PendingInterfaceFile, ConcurrentUpdatesLoseNoLine) {
  TempDir tmp;
  PendingInterfaces file(tmp.path);
  std::vector<std::thread> threads;
  // Eight threads each write their own name 20 times, ending at 19. All eight names surviving
  // shows that each update's read-and-rewrite never overwrote another thread's line.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&file, t] {
      for (int i = 0; i < 20; ++i) file.update("Motor-" + std::to_string(t), static_cast<uint8_t>(i));
    });
  for (auto& t : threads) t.join();
  auto map = file.load();
  ASSERT_EQ(map.size(), 8u);
  for (const auto& [name, byte] : map) EXPECT_EQ(byte, 19) << name;
}

TEST(PendingInterfaceFile, UnreadableFileCountsAsEmpty) {
  TempDir tmp;
  {
    // A valid line followed by bytes that are not UTF-8 makes the whole file count as empty, not
    // just the bad part.
    std::ofstream(tmp.path / "pending-interface.txt", std::ios::binary) << "Motor\t09\n\xFF\xFE";
  }
  EXPECT_TRUE(PendingInterfaces(tmp.path).load().empty());
  // With no folder at all, load also yields an empty map.
  EXPECT_TRUE(PendingInterfaces(std::nullopt).load().empty());
}

TEST(Dispatcher, OnlyExactNamesAreCommands) {
  TempDir tmp;
  RecordingShell shell(tmp.path);
  App app(shell);
  // Names that differ by case, a trailing space or a typo are not handled. Handled only means the
  // name was recognised, not that the command succeeded.
  for (const char* name : {"Read_state", "read_state ", "", "readstate", "x", "abcdef", "abcdefghijklmnop",
                           "a_name_of_twenty_three", "program_rum"})
    EXPECT_FALSE(call(app, name).handled) << name;
  EXPECT_TRUE(call(app, "connections").handled);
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
  // Most failures answer with a plain string, but save_settings answers with a CommandError
  // record. Argument errors give the argument and command names, then the reader's own message.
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
    // Every command here counts as handled, even when its answer is a failure.
    Answer a = call(app, c.cmd, json::parse(c.args));
    EXPECT_TRUE(a.handled) << c.cmd;
    EXPECT_EQ(a.ok, c.ok) << c.cmd << " " << c.args;
    EXPECT_EQ(a.value.dump(), c.value) << c.cmd << " " << c.args;
  }
}

TEST(Dispatcher, ConnectToAMissingPortNamesIt) {
  TempDir tmp;
  RecordingShell shell(tmp.path);
  App app(shell);
  Answer a = call(app, "connect", json{{"port", "/dev/pelmora-none"}});
  ASSERT_FALSE(a.ok);
  // rfind with position 0 tests for a prefix, because the serial error text after it varies by
  // system.
  EXPECT_EQ(a.value.get<std::string>().rfind("/dev/pelmora-none を開けません: serial port error: ", 0), 0u) << a.value;
  Answer empty = call(app, "connect", json{{"port", ""}});
  ASSERT_FALSE(empty.ok);
  // With an empty port the name contributes nothing, so the message starts directly with " を開けません:
  // ".
  EXPECT_EQ(empty.value.get<std::string>().rfind(" を開けません: ", 0), 0u) << empty.value;
}

TEST(Help, OpensTheUsageArticleOrSaysWhereItIs) {
  TempDir tmp;
  RecordingShell shell(tmp.path);
  // RecordingShell records each address it is asked to open and fails with open_error once that is
  // set. The failure message then carries both that error and the address to open by hand.
  App app(shell, AppOptions{{}, "https://example.invalid/usage"});
  EXPECT_TRUE(call(app, "open_help").ok);
  EXPECT_EQ(shell.opened, std::vector<std::string>{"https://example.invalid/usage"});
  shell.open_error = "No such file or directory";
  Answer a = call(app, "open_help");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "ブラウザーを開けませんでした（No such file or directory）。https://example.invalid/usage を開いてください");
}

TEST(ListPorts, ExtraPortsAreListedAsLikelyMotors) {
  TempDir tmp;
  RecordingShell shell(tmp.path);
  // A port given in AppOptions is listed after the system's ports, which is why only the last
  // entry is checked.
  App app(shell, AppOptions{{"/dev/pts/77"}});
  Answer a = call(app, "list_ports");
  ASSERT_TRUE(a.ok);
  ASSERT_FALSE(a.value.empty());
  EXPECT_EQ(a.value.back().dump(), R"({"name":"/dev/pts/77","isUsb":true,"description":"Simulated motor","likelyMotor":true})");
}

TEST(Dispatcher, ABodyThatEndsAbnormallyStillAnswers) {
  TempDir tmp;
  RecordingShell shell(tmp.path);
  App app(shell);
  // run starts a task whose body throws and waits on the promise that the Resolver fulfils. If the
  // exception escaped without an answer, f.get() would block for good.
  auto run = [&](App::Reply shape) {
    auto p = std::make_shared<std::promise<Answer>>();
    auto f = p->get_future();
    Invocation inv{"x", json::object(), Resolver([p](bool ok, const ojson& v) { p->set_value(Answer{true, ok, v}); })};
    app.start_task(inv, [](App&, const Invocation&) { throw std::runtime_error("boom"); }, shape);
    return f.get();
  };
  Answer text = run(App::Reply::Text);
  EXPECT_FALSE(text.ok);
  EXPECT_EQ(text.value, "the command ended abnormally: boom");
  // The Reply shape decides whether the exception's text is sent as plain text or wrapped in a
  // CommandError record with a null code.
  Answer record = run(App::Reply::CommandError);
  EXPECT_EQ(record.value.dump(), R"({"message":"the command ended abnormally: boom","code":null})");
}
