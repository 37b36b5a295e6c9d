/*
 * Checks the motor status code table and each error kind's display text, case by case from tables:
 * a status read from its wire number must give that number back, and each error's display text
 * must match exactly.
 */
#include <gtest/gtest.h>

#include "varnel-motor/error.hpp"

// The file's own namespace: the test targets compile their files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace varnel_motor_error_test {

using namespace varnel;

TEST(MotorStatus, WireNumbersAndNames) {
  struct Case {
    uint32_t wire;
    uint8_t index;
    const char* debug;
  };
  // Wire numbers with no name of their own (11, 59, 101) all share index 27 and show as Other(n),
  // yet to_wire still gives their own number back.
  const Case cases[] = {
      {0, 0, "Success"},   {10, 10, "InvalidChecksum"}, {11, 27, "Other(11)"}, {13, 11, "Timeout"},
      {17, 14, "Busy"},    {20, 17, "MotorDisabled"},   {59, 27, "Other(59)"}, {70, 23, "NrfDevice"},
      {81, 25, "OverHeat"}, {100, 26, "SuccessArrival"}, {101, 27, "Other(101)"},
  };
  for (const auto& c : cases) {
    auto s = MotorStatus::from_wire(c.wire);
    // Streaming the wire number names the failing row, since one loop runs every case.
    EXPECT_EQ(s.index(), c.index) << c.wire;
    EXPECT_EQ(s.to_wire(), c.wire);
    EXPECT_EQ(s.debug_text(), c.debug);
  }
  EXPECT_EQ(MotorStatus::from_index(26).to_wire(), 100u);
}

TEST(MotorError, DisplayTexts) {
  IoError io{IoKind::TimedOut, "write timed out (CTS not asserted)"};
  // Register numbers print as 0x with two uppercase hex digits, so 0x05 keeps its zero; message
  // and dfu texts show with no prefix.
  const std::pair<MotorError, const char*> cases[] = {
      {MotorError::io(io), "I/O error: write timed out (CTS not asserted)"},
      {MotorError::serial("no such port"), "serial port error: no such port"},
      {MotorError::register_timeout(0x9A), "timeout waiting for register 0x9A"},
      {MotorError::register_timeout(0x05), "timeout waiting for register 0x05"},
      {MotorError::unexpected_register(0xBE), "unexpected register value for 0xBE"},
      {MotorError::closed(), "motor connection is closed"},
      {MotorError::rejected(MotorStatus::from_wire(42), 7, 0, 0x81), "motor rejected command 0x81: Other(42) (info 7)"},
      {MotorError::rejected(MotorStatus::from_wire(17), 0, 0, 0xA3), "motor rejected command 0xA3: Busy (info 0)"},
      {MotorError::message("Bluetooth のアダプターが見つかりません"), "Bluetooth のアダプターが見つかりません"},
      {MotorError::dfu("package broken"), "package broken"},
      {MotorError::invalid_argument("empty command"), "invalid argument: empty command"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(err.display(), text);
}

}  // namespace varnel_motor_error_test
