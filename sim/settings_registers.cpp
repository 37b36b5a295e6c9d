/*
 * Pure helpers for the simulated settings registers: whole-frame lengths of their writes, the
 * values a fresh motor holds, and how a RegisterQuirk changes a written or read value, using
 * big-endian f32 helpers for clamping.
 */
#include "sim/settings_registers.hpp"

#include <algorithm>
#include <bit>

#include "varnel-motor/registers.hpp"

namespace varnel::sim {

namespace {

// Big-endian: b[at] is the most significant byte, and the 32 bits are reinterpreted as a float;
// the caller ensures four bytes exist.
float f32_at(const Bytes& b, size_t at) {
  return std::bit_cast<float>((uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
                              b[at + 3]);
}

void put_f32_at(Bytes& b, size_t at, float v) {
  const uint32_t u = std::bit_cast<uint32_t>(v);
  // i = 0 stores bits 31..24, i = 3 bits 7..0.
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(u >> (24 - 8 * i));
}

}  // namespace

int settings_write_length(uint8_t code) {
  switch (code) {
    case registers::kSpeedCurve.number: return 6;
    case registers::kSafety.number: return 6;
    case registers::kRadio.number: return 11;
    default: return 0;
  }
}

void seed_settings_registers(std::map<uint8_t, Bytes>& registers) {
  using namespace registers;
  const std::pair<uint8_t, Bytes> fresh[] = {
      {kSpeedCurve.number, {0x01}},                       // trapezoid
      {kSpeedGain.number, {0x41, 0x60, 0x00, 0x00}},      // 14
      {kPositionGain.number, {0x41, 0x20, 0x00, 0x00}},   // 10
      {kPositionIntegralGain.number, {0x41, 0x20, 0x00, 0x00}},  // 10
      {kIntegralRange.number, {0x3D, 0x0E, 0xFA, 0x35}},  // 2° in radians
      {kSafety.number, {kRebootOnBluetoothLoss}},
      {kRadio.number, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},  // no key, no role
  };
  // try_emplace leaves registers that already hold a value untouched.
  for (const auto& [reg, value] : fresh) registers.try_emplace(reg, value);
}

Bytes apply_write_quirk(const RegisterQuirk& q, const Bytes& old, Bytes written) {
  if (q.ignore) {
    // The range end is cut to the written length: ignore {2, 10} on a 6-byte write restores bytes
    // 2 to 5 only.
    const size_t to = std::min(q.ignore->second, written.size());
    for (size_t i = q.ignore->first; i < to; ++i) written[i] = i < old.size() ? old[i] : 0;
  }
  // A write too short to hold the f32 at clamp_at is left unclamped.
  if ((q.clamp_min || q.clamp_max) && written.size() >= q.clamp_at + 4) {
    float v = f32_at(written, q.clamp_at);
    if (q.clamp_min && v < *q.clamp_min) v = *q.clamp_min;
    if (q.clamp_max && v > *q.clamp_max) v = *q.clamp_max;
    put_f32_at(written, q.clamp_at, v);
  }
  for (size_t i = 0; i < std::min(q.or_bits.size(), written.size()); ++i) written[i] |= q.or_bits[i];
  return written;
}

Bytes apply_read_quirk(const RegisterQuirk& q, Bytes value) {
  // A forced reply is cut by reply_bytes too, since the cut comes after it.
  if (q.reply) value = *q.reply;
  if (q.reply_bytes && value.size() > *q.reply_bytes) value.resize(*q.reply_bytes);
  return value;
}

}  // namespace varnel::sim
