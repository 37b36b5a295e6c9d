/*
 * Moves one motor's tuning settings between three forms: a JSON object written by
 * serialize_motor_settings, a JSON object or array read by read_motor_settings, and the motor's
 * own registers read by read_settings_converted. The eleven fields keep the one order of kFields
 * in all three. waitTimeoutMs is read from a motor only when its firmware number passes
 * firmware_has_wait_timeout, and is null otherwise. Reading from a motor returns the first failed
 * register read's error and builds no settings.
 */
#include "app/settings/motor_settings.hpp"

#include <bit>
#include <vector>

#include "varnel-motor/requests.hpp"
#include "varnel-motor/units.hpp"

namespace pelmora {

using namespace varnel;

namespace {

// Compared with >= below, so 2.839 and above have the wait-timeout register and 2.838 does not.
constexpr float kWaitTimeoutFirmware = 2.839f;

// Declaration order, which is also the order of the keys written and of the array form.
const std::vector<Field> kFields = {
    {"positionP"}, {"positionI"}, {"pidRangeDeg"}, {"arrivalToleranceDeg"}, {"arrivalTimeMs"}, {"speedP"},
    {"curve"},     {"acc"},       {"dec"},         {"maxTorque"},           {"waitTimeoutMs", true},
};

// The one u32 reader for arrivalTimeMs and waitTimeoutMs, naming "u32" in its errors.
uint32_t read_u32(const json& v) { return read::integer<uint32_t>(v, "u32"); }

}  // namespace

ojson serialize_motor_settings(const MotorSettings& s) {
  ojson j = ojson::object();
  j["positionP"] = json_f32(s.position_p);
  j["positionI"] = json_f32(s.position_i);
  j["pidRangeDeg"] = json_f32(s.pid_range_deg);
  j["arrivalToleranceDeg"] = json_f32(s.arrival_tolerance_deg);
  j["arrivalTimeMs"] = s.arrival_time_ms;
  j["speedP"] = json_f32(s.speed_p);
  j["curve"] = s.curve;
  j["acc"] = json_f32(s.acc);
  j["dec"] = json_f32(s.dec);
  j["maxTorque"] = json_f32(s.max_torque);
  // A nullopt is written as JSON null, so the key is always present.
  j["waitTimeoutMs"] = s.wait_timeout_ms ? ojson(*s.wait_timeout_ms) : ojson(nullptr);
  return j;
}

MotorSettings read_motor_settings(const json& v, F32Rule decimals) {
  MotorSettings s;
  // In the array form the last value is required too, as a number or null.
  read_record(v, "struct MotorSettings", kFields, [&](size_t i, const json& x) {
    // Each decimal field follows `decimals` and gives its own key name in the error.
    auto decimal = [&] { return read::f32_field(x, decimals, kFields[i].name); };
    switch (i) {
      case 0: s.position_p = decimal(); break;
      case 1: s.position_i = decimal(); break;
      case 2: s.pid_range_deg = decimal(); break;
      case 3: s.arrival_tolerance_deg = decimal(); break;
      case 4: s.arrival_time_ms = read_u32(x); break;
      case 5: s.speed_p = decimal(); break;
      case 6: s.curve = read::u8(x); break;
      case 7: s.acc = decimal(); break;
      case 8: s.dec = decimal(); break;
      case 9: s.max_torque = decimal(); break;
      // Null gives nullopt and any other value must be a u32; an absent key in the object form
      // also leaves it empty, since the field is optional.
      case 10: s.wait_timeout_ms = x.is_null() ? std::nullopt : std::optional(read_u32(x)); break;
    }
  });
  return s;
}

bool firmware_has_wait_timeout(float firmware_number) { return firmware_number >= kWaitTimeoutFirmware; }

MotorResult<MotorSettings> read_settings_converted(const Motor& motor, float firmware_number) {
  // Read first; a failure here returns before any other register is asked.
  auto arrival = read_register(motor, registers::kArrival);
  if (!arrival) return unexpected(arrival.error());
  // The word registers, in the order the motor is asked.
  const Register<reg::U32> words[] = {registers::kPositionGain, registers::kPositionIntegralGain,
                                      registers::kIntegralRange, registers::kSpeedGain};
  // The indexes match `words`: 0 position gain, 1 integral gain, 2 integral range, 3 speed gain.
  float word_values[4] = {};
  for (size_t i = 0; i < 4; ++i) {
    auto w = read_register_f32(motor, words[i]);
    if (!w) return unexpected(w.error());
    word_values[i] = *w;
  }
  auto curve = read_register_byte(motor, registers::kSpeedCurve);
  if (!curve) return unexpected(curve.error());
  const Register<reg::U32> motion[] = {registers::kAcceleration, registers::kDeceleration, registers::kMaxTorque};
  float motion_values[3] = {};
  for (size_t i = 0; i < 3; ++i) {
    auto w = read_register_f32(motor, motion[i]);
    if (!w) return unexpected(w.error());
    motion_values[i] = *w;
  }
  std::optional<uint32_t> wait_timeout;
  // Older firmware is never asked, so wait_timeout stays nullopt and is written as null.
  if (firmware_has_wait_timeout(firmware_number)) {
    auto t = read_wait_timeout_register(motor);
    if (!t) return unexpected(t.error());
    wait_timeout = *t;
  }

  MotorSettings s;
  // Gains and motion values are rounded to four decimals; the integral range and tolerance are
  // converted from radians to degrees.
  s.position_p = round_to_4_decimals(word_values[0]);
  s.position_i = round_to_4_decimals(word_values[1]);
  s.pid_range_deg = rad_to_deg_rounded(word_values[2]);
  // The tolerance arrives as raw bits; bit_cast reads them as a float before the degree
  // conversion.
  s.arrival_tolerance_deg = rad_to_deg_rounded(std::bit_cast<float>(arrival->tolerance));
  s.arrival_time_ms = arrival->time_ms;
  s.speed_p = round_to_4_decimals(word_values[3]);
  s.curve = *curve;
  s.acc = round_to_4_decimals(motion_values[0]);
  s.dec = round_to_4_decimals(motion_values[1]);
  s.max_torque = round_to_4_decimals(motion_values[2]);
  s.wait_timeout_ms = wait_timeout;
  return s;
}

}  // namespace pelmora
