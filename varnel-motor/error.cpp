/*
 * Builds the display text of a motor error from its kind, using only the fields that kind fills.
 */
#include "varnel-motor/error.hpp"

#include "varnel-motor/text.hpp"

namespace varnel {
std::string MotorError::display() const {
  switch (kind) {
    case Kind::Io: return "I/O error: " + text;
    case Kind::Serial: return "serial port error: " + text;
    case Kind::RegisterTimeout: return "timeout waiting for register 0x" + hex_byte(code);
    case Kind::UnexpectedRegister: return "unexpected register value for 0x" + hex_byte(code);
    case Kind::Closed: return "motor connection is closed";
    case Kind::Rejected:
      return "motor rejected command 0x" + hex_byte(cmd) + ": " + status.debug_text() + " (info " +
             std::to_string(info) + ")";
    case Kind::Message:
    case Kind::Dfu: return text;
    case Kind::InvalidArgument: return "invalid argument: " + text;
  }
  // Every case above returns, so this runs only for a kind outside the enumerators; the stored
  // text is then shown.
  return text;
}

}  // namespace varnel
