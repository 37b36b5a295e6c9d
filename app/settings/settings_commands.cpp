#include "app/settings/settings_commands.hpp"

#include <chrono>
#include <cmath>

#include "app/app.hpp"
#include "app/connection/selected_motor.hpp"
#include "app/connection/sequences.hpp"
#include "app/core/args.hpp"
#include "varnel-motor/clock.hpp"
#include "varnel-motor/requests.hpp"
#include "varnel-motor/units.hpp"

namespace pelmora {

using namespace varnel;

namespace {

constexpr float kOriginSaveFirmware = 2.819f;
// The motor applies a register write a moment after it reads the frame.
constexpr std::chrono::milliseconds kSettleBeforeReadBack{50};

Bytes f32_write(const Register<reg::U32>& r, float v) { return encode_f32_frame(r.number, v); }

// A decimal took when the read-back lies within max(|requested| × 0.0001, 0.001) of the request, all
// in single precision; a NaN on either side never took.
bool decimal_took(float requested, float read_back) {
  const float tolerance = std::max(std::fabs(requested) * 0.0001f, 0.001f);
  return tolerance >= std::fabs(requested - read_back);
}

template <class T>
varnel::Expected<T, CommandError> fail(const char* label, const MotorError& e) {
  return unexpected(command_error_from_motor_error(label, e));
}

void reject(const Invocation& inv, const CommandError& e) { inv.resolver.reject(serialize_command_error(e)); }

}  // namespace

std::optional<CommandError> settings_request_refusal(const MotorSettings& r) {
  for (float v : {r.position_p, r.position_i, r.pid_range_deg, r.arrival_tolerance_deg, r.speed_p, r.acc, r.dec,
                  r.max_torque})
    if (!std::isfinite(v) || v < 0) return CommandError::plain("0 以上の数値を入力してください");
  if (r.curve != 1 && r.curve != 10) return CommandError::plain("速度カーブの値が正しくありません");
  return std::nullopt;
}

Bytes wait_timeout_frame(uint32_t ms) { return FrameWriter(registers::kWaitTimeout.number, 0, 4).u32(ms).finish(); }

std::vector<Bytes> settings_frames(const MotorSettings& r, bool arrival_enabled) {
  const uint8_t curve[] = {r.curve};
  return {
      f32_write(registers::kPositionGain, r.position_p),
      f32_write(registers::kPositionIntegralGain, r.position_i),
      f32_write(registers::kIntegralRange, deg_to_rad(r.pid_range_deg)),
      // The arrival register: its enable flag as read, the tolerance, the time.
      FrameWriter(registers::kArrival.number, 0, 9)
          .u8(arrival_enabled ? 1 : 0)
          .f32(deg_to_rad(r.arrival_tolerance_deg))
          .u32(r.arrival_time_ms)
          .finish(),
      f32_write(registers::kSpeedGain, r.speed_p),
      encode_register_write(registers::kSpeedCurve.number, curve),
      f32_write(registers::kAcceleration, r.acc),
      f32_write(registers::kDeceleration, r.dec),
      f32_write(registers::kMaxTorque, r.max_torque),
  };
}

std::vector<std::string> items_not_taken(const MotorSettings& req, const MotorSettings& rb, bool wait_timeout_written) {
  std::vector<std::string> labels;
  const std::pair<const char*, bool> items[] = {
      {"位置 P", decimal_took(req.position_p, rb.position_p)},
      {"位置 I", decimal_took(req.position_i, rb.position_i)},
      {"PID 制御の有効範囲", decimal_took(req.pid_range_deg, rb.pid_range_deg)},
      {"到達判定の誤差", decimal_took(req.arrival_tolerance_deg, rb.arrival_tolerance_deg)},
      {"速度 P", decimal_took(req.speed_p, rb.speed_p)},
      {"加速度", decimal_took(req.acc, rb.acc)},
      {"減速度", decimal_took(req.dec, rb.dec)},
      {"最大トルク", decimal_took(req.max_torque, rb.max_torque)},
      {"到達判定の時間", req.arrival_time_ms == rb.arrival_time_ms},
      {"速度カーブ", req.curve == rb.curve},
      {"到着待ちの時間切れ", !wait_timeout_written || (rb.wait_timeout_ms && rb.wait_timeout_ms == req.wait_timeout_ms)},
  };
  for (const auto& [label, took] : items)
    if (!took) labels.emplace_back(label);
  return labels;
}

varnel::Expected<MotorSettings, CommandError> settings_read_blocking(const Motor& motor, float firmware_number) {
  auto s = read_settings_converted(motor, firmware_number);
  if (!s) return fail<MotorSettings>(kSettingsReadLabel, s.error());
  return *s;
}

varnel::Expected<MotorSettings, CommandError> settings_apply_blocking(const MotorSettings& requested,
                                                                      const Motor& motor, float firmware_number) {
  const bool write_wait_timeout = requested.wait_timeout_ms && firmware_has_wait_timeout(firmware_number);
  if (write_wait_timeout) {
    if (auto sent = motor.send(wait_timeout_frame(*requested.wait_timeout_ms), FrameKind::plain()); !sent)
      return fail<MotorSettings>(kSettingsApplyLabel, sent.error());
  }
  auto arrival = read_register(motor, registers::kArrival);
  if (!arrival) return fail<MotorSettings>(kSettingsApplyLabel, arrival.error());
  // Every frame is built before the first goes out, so a fault in building cannot leave half a try.
  const std::vector<Bytes> frames = settings_frames(requested, arrival->enabled);
  for (const Bytes& frame : frames)
    if (auto sent = motor.send(frame, FrameKind::plain()); !sent) return fail<MotorSettings>(kSettingsApplyLabel, sent.error());
  pause_for(kSettleBeforeReadBack);
  auto read_back = read_settings_converted(motor, firmware_number);
  if (!read_back) return fail<MotorSettings>(kSettingsApplyLabel, read_back.error());
  const auto labels = items_not_taken(requested, *read_back, write_wait_timeout);
  if (labels.empty()) return *read_back;
  std::string joined;
  for (const auto& l : labels) joined += (joined.empty() ? "" : "・") + l;
  return unexpected(CommandError::plain("反映されなかった項目があります: " + joined +
                                        "（モーターが受け付ける範囲を超えている可能性があります）"));
}

varnel::Expected<void, CommandError> position_offset_save_blocking(const ConnectionHandle& handle) {
  auto info = read_register(*handle.motor, registers::kDeviceInfo);
  if (!info) return unexpected(command_error_from_motor_error(kOriginSaveLabel, info.error()));
  // Only firmware from 2.82 on keeps the origin in flash. A firmware number that is not a number
  // does not stop the save.
  if (info->firmware < kOriginSaveFirmware)
    return unexpected(CommandError::plain("原点の保存にはファームウェア 2.82 以降が必要です"));
  return save_to_motor(handle, kOriginSaveLabel);
}

void settings_read_command(App&, const Invocation& inv) {
  auto handle = selected_motor_or_refuse(inv, Rejection::CommandError);
  if (!handle) return;
  auto s = settings_read_blocking(*handle->motor, handle->firmware_number);
  if (!s) return reject(inv, s.error());
  inv.resolver.resolve(serialize_motor_settings(*s));
}

void settings_apply_command(App&, const Invocation& inv) {
  // A decimal beyond the f32 range is refused by the reader, naming the field, before the checks of
  // the values: it is no number the motor can hold, not a negative one.
  const MotorSettings requested =
      arg(inv, "settings", [](const json& v) { return read_motor_settings(v, F32Rule::Finite); });
  // The request is judged before the selection: a bad value is the user's to mend either way.
  if (auto refusal = settings_request_refusal(requested)) return reject(inv, *refusal);
  auto handle = selected_motor_or_refuse(inv, Rejection::CommandError);
  if (!handle) return;
  auto s = settings_apply_blocking(requested, *handle->motor, handle->firmware_number);
  if (!s) return reject(inv, s.error());
  inv.resolver.resolve(serialize_motor_settings(*s));
}

void position_offset_save_command(App&, const Invocation& inv) {
  auto handle = selected_motor_or_refuse(inv, Rejection::CommandError);
  if (!handle) return;
  auto saved = position_offset_save_blocking(*handle);
  if (!saved) return reject(inv, saved.error());
  inv.resolver.resolve(nullptr);
}

}  // namespace pelmora
