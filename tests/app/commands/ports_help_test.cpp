// Port listing and the help command.
#include <gtest/gtest.h>

#include "app/commands/ports.hpp"
#include "harness.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace commands_ports_help_test {

using namespace pelmora;
using namespace pelmora::testing;

// Each record goes through port_info and then to_json, and is compared as a dumped string, so key
// order and spacing must match. Manufacturer and product are joined by a space, or left empty when
// both are absent. Only the two records with 0x0403 in the third field are likely motors, whatever
// the fourth field holds. Non-USB kinds get a fixed description and are never likely motors.
TEST(PortListing, RecordsBecomePortInfo) {
  using K = PortRecord::Kind;
  struct Case {
    PortRecord in;
    const char* json;
  };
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

TEST(Help, OpensTheUsageArticleOrSaysWhereItIs) {
  TempDir tmp;
  RecordingShell shell(tmp.path);
  // The second AppOptions field is the address that open_help hands to the shell.
  App app(shell, AppOptions{{}, "https://example.invalid/usage"});
  EXPECT_TRUE(call(app, "open_help").ok);
  EXPECT_EQ(shell.opened, std::vector<std::string>{"https://example.invalid/usage"});
  // Once open_error is set, the recording shell's opens fail, and the answer then quotes the
  // system's reason and the address to open by hand.
  shell.open_error = "No such file or directory";
  Answer a = call(app, "open_help");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "ブラウザーを開けませんでした（No such file or directory）。https://example.invalid/usage を開いてください");
}

TEST(ListPorts, ExtraPortsAreListedAsLikelyMotors) {
  TempDir tmp;
  RecordingShell shell(tmp.path);
  // The first AppOptions field lists extra port paths.
  App app(shell, AppOptions{{"/dev/pts/77"}});
  Answer a = call(app, "list_ports");
  ASSERT_TRUE(a.ok);
  // This guards back() below against an empty list, since the extra port is expected last.
  ASSERT_FALSE(a.value.empty());
  EXPECT_EQ(a.value.back().dump(), R"({"name":"/dev/pts/77","isUsb":true,"description":"Simulated motor","likelyMotor":true})");
}

}  // namespace commands_ports_help_test
