#pragma once
// The motor's eleven control settings as the settings tab shows them (`MotorSettings`): their JSON
// form in both directions, the unit conversions and rounding between the motor's registers and the
// record, and the reading of all of them from a motor. It reads registers only: writing them belongs
// to the command that tries settings (settings_commands.cpp).
//
// The arithmetic here is exact single- and double-precision IEEE arithmetic, step by step: the page
// compares what it sent with what it reads back, so this file is compiled without contraction into
// fused multiply-adds and never with fast-math (see CMakeLists.txt).
#include <cstdint>
#include <optional>

#include "app/core/json.hpp"
#include "varnel-motor/error.hpp"
#include "varnel-motor/motor.hpp"

namespace pelmora {

struct MotorSettings {
  float position_p = 0;             // "positionP", register 0x1E
  float position_i = 0;             // "positionI", 0x1F
  float pid_range_deg = 0;          // "pidRangeDeg", 0x21 in radians
  float arrival_tolerance_deg = 0;  // "arrivalToleranceDeg", 0x2B tolerance in radians
  uint32_t arrival_time_ms = 0;     // "arrivalTimeMs", 0x2B time
  float speed_p = 0;                // "speedP", 0x1B
  uint8_t curve = 0;                // "curve", 0x05: 1 trapezoid, 10 none
  float acc = 0;                    // "acc", 0x07, rad/s²
  float dec = 0;                    // "dec", 0x08, rad/s²
  float max_torque = 0;             // "maxTorque", 0x0E, N·m
  // "waitTimeoutMs", 0x2A. Read from a motor: none on firmware without the setting. In a request:
  // none leaves the register alone.
  std::optional<uint32_t> wait_timeout_ms;
};

// The record's JSON form: keys in declaration order, decimals in their shortest f32 text (whole
// numbers as 10.0, negative zero as -0.0), non-finite decimals and a missing wait timeout as null.
ojson serialize_motor_settings(const MotorSettings& s);
// Reads the record from an argument value: an object (ten keys required, "waitTimeoutMs" missing or
// null gives none, other keys ignored) or the array of the eleven values in key order. Throws
// ArgError with the message of the first fault. `decimals` is what the decimal fields take: Finite
// for a request whose values are written to the motor's registers.
MotorSettings read_motor_settings(const json& v, F32Rule decimals);
inline MotorSettings read_motor_settings(const json& v) { return read_motor_settings(v, F32Rule::Any); }

// Firmware 2.839 and newer hold the arrival-wait time limit; a firmware number that is not a
// number counts as older.
bool firmware_has_wait_timeout(float firmware_number);

// Reads 0x2B, 0x1E, 0x1F, 0x21, 0x1B, 0x05, 0x07, 0x08, 0x0E and, on firmware with the setting,
// 0x2A, one after the other, and converts them; the first failed read ends it with its error.
varnel::MotorResult<MotorSettings> read_settings_converted(const varnel::Motor& motor, float firmware_number);

}  // namespace pelmora
