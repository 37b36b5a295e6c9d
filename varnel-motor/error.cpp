#include "varnel-motor/error.hpp"

#include <cstdio>

namespace varnel {
namespace {
std::string hex2(uint8_t v) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02X", v);
  return buf;
}
}  // namespace

std::string MotorError::display() const {
  switch (kind) {
    case Kind::Io: return "I/O error: " + text;
    case Kind::Serial: return "serial port error: " + text;
    case Kind::RegisterTimeout: return "timeout waiting for register 0x" + hex2(code);
    case Kind::UnexpectedRegister: return "unexpected register value for 0x" + hex2(code);
    case Kind::Closed: return "motor connection is closed";
    case Kind::Rejected:
      return "motor rejected command 0x" + hex2(cmd) + ": " + status.debug_text() + " (info " +
             std::to_string(info) + ")";
    case Kind::Message:
    case Kind::Dfu: return text;
    case Kind::InvalidArgument: return "invalid argument: " + text;
  }
  return text;
}

}  // namespace varnel
