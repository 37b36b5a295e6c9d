#pragma once
// Which interface byte (the motor's register 0x2E) is the operator's own. A connection may run the
// motor with a byte of its own (over USB it switches Bluetooth off so that the measurements come over
// USB) and keeps the operator's byte beside it; whatever goes back to the motor's flash, or is
// recorded as the operator's, is the operator's byte, never the connection's. The program never
// leaves the motor-to-motor link or the second UART on in such a byte. Pure: no motor traffic; the
// sequences that store the byte are in sequences.hpp.
#include <cstdint>
#include <optional>

#include "varnel-motor/registers.hpp"

namespace pelmora {

// The flags of an interface byte the program never leaves on in a byte it stores or records.
inline constexpr uint8_t kNeverKeptFlags = varnel::reg::Interface::kLinkage | varnel::reg::Interface::kUart2;

// `byte` with the motor-to-motor link and the second UART off, every other flag as it is.
constexpr uint8_t without_never_kept(uint8_t byte) { return static_cast<uint8_t>(byte & ~kNeverKeptFlags); }

// The operator's own interface byte: the one recorded for the connection while it runs the motor with
// a byte of its own (none when it does not), else the byte the motor runs (its register as read).
constexpr uint8_t operator_interface_byte(std::optional<uint8_t> recorded, uint8_t running) {
  return without_never_kept(recorded.value_or(running));
}

}  // namespace pelmora
