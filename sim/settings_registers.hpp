#pragma once
// The simulated motor's settings registers: which frames write them (the motor never acknowledges a
// register write), their values on a fresh motor, and the per-register quirks with which a test
// makes the motor misbehave the way a real one can: a write it ignores in whole or in part, clamps
// or adds bits to, and a read answered with forced or too few bytes. Data and pure functions only:
// the brain owns the registers, their flash copies and the lock (motor_brain.hpp).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "varnel-motor/response.hpp"

namespace varnel::sim {

// The whole-frame length of a write to a settings register that the brain does not cut itself
// (0x05 speed curve, 0x32 safety byte, 0xDB radio); 0 for any other code.
int settings_write_length(uint8_t code);

// Puts the values of a fresh motor into every settings register that has none yet.
void seed_settings_registers(std::map<uint8_t, Bytes>& registers);

struct RegisterQuirk {
  // Writes: value bytes [ignore_from, ignore_to) keep what the register held (the whole value when
  // the range covers it; a shorter old value is padded with zeros).
  std::optional<std::pair<size_t, size_t>> ignore;
  // Writes: the f32 at value byte `clamp_at` is held within [clamp_min, clamp_max] (each optional).
  std::optional<float> clamp_min, clamp_max;
  size_t clamp_at = 0;
  // Writes: these bytes are ORed into the value, from its first byte on.
  Bytes or_bits;
  // Reads: answered with these value bytes, whatever the register holds (a NaN, say).
  std::optional<Bytes> reply;
  // Reads: only the first this many value bytes are answered.
  std::optional<size_t> reply_bytes;

  bool operator==(const RegisterQuirk&) const = default;
};

// What a write leaves in a register that held `old`.
Bytes apply_write_quirk(const RegisterQuirk& quirk, const Bytes& old, Bytes written);
// The value bytes a read answers for a register holding `value`.
Bytes apply_read_quirk(const RegisterQuirk& quirk, Bytes value);

}  // namespace varnel::sim
