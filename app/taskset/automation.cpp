/*
 * Sets and reads the motor's automatic start and turns its digital inputs on, for three commands
 * that answer their invocation themselves. Setting decodes an Automation and refuses an
 * out-of-range slot before choosing a motor. Then, under a StorageTurn, it writes the start
 * registers as the firmware needs them, stores the operator byte and reboots. Reading names the
 * start from its two registers and decodes the slot register. Every failure is rejected as a
 * serialized command error.
 */
#include "app/taskset/automation.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "app/connection/interface_byte.hpp"
#include "app/connection/selected_motor.hpp"
#include "app/connection/sequences.hpp"
#include "app/core/args.hpp"
#include "app/core/variants.hpp"
#include "app/taskset/slots.hpp"
#include "varnel-motor/requests.hpp"
#include "varnel-motor/taskset_storage.hpp"

namespace pelmora {

using namespace varnel;

namespace {

// Labels handed to command_error_from_motor_error, one per command, so each rejection names the
// operation that failed.
constexpr const char* kSetLabel = "本番を設定";
constexpr const char* kAutomationReadLabel = "本番の設定を読み込み";
constexpr const char* kDigitalInputLabel = "デジタル入力を有効に";

// Indexed by read::unit_variant, whose result is cast straight to AutomationStart, so this order
// must stay that of the enum: Off 0, PowerOn 1, PlayButton 2.
constexpr const char* kStartNames[] = {"off", "powerOn", "playButton"};

// The firmware from which the play button is a start code of its own (2.77).
constexpr float kPlayButtonCodeFrom = 2.77f;
// Acknowledgements of the automatic-start frames are awaited this long.
constexpr uint64_t kStartAckSeconds = 1;

using Bits = reg::Interface;  // the interface byte's flags

// Accepts the bare name, e.g. "powerOn", or a map of exactly one name key to null, e.g.
// {"powerOn": null}. The key is checked before its value, so {"powerOn": 1} is a type error, while
// {} or a two-key map is a length error.
AutomationStart read_start(const json& v) {
  if (v.is_string()) return static_cast<AutomationStart>(read::unit_variant(v, kStartNames));
  if (!v.is_object()) invalid_type(v, "string or map");
  if (v.size() != 1) throw ArgError("invalid value: map, expected map with a single key");
  const auto only = v.begin();
  const auto start = static_cast<AutomationStart>(read::unit_variant(json(only.key()), kStartNames));
  if (!only.value().is_null()) invalid_type(only.value(), "unit variant");
  return start;
}

void refuse_automation(const Invocation& inv, const CommandError& e) { inv.resolver.reject(serialize_command_error(e)); }

// Frames of the automatic start's one-byte registers: the register written with its new value.
Bytes start_register_frame(uint8_t reg, uint8_t value) { return encode_register_write(reg, std::span(&value, 1)); }

// The firmware is read first because it chooses the play-button encoding; then the frames go out
// one by one, each awaiting its acknowledgement. The first failure returns at once, so later
// frames, the save and the reboot are not sent, and frames already acknowledged stay written.
CommandResult automation_set_job(const ConnectionHandle& handle, const Automation& automation) {
  const Motor& motor = *handle.motor;
  auto fail = [](const MotorError& e) -> CommandResult { return unexpected(command_error_from_motor_error(kSetLabel, e)); };
  auto info = read_register(motor, registers::kDeviceInfo);
  if (!info) return fail(info.error());
  const StartEncoding codes = encode_start(automation.start, info->firmware);
  // Off sends no slot frame, so the motor keeps whatever slot and repeat count it had.
  if (codes.sends_slot)
    if (auto acked = send_command_acked(motor, encode_slot_repeat_frame(registers::kAutoStartSlot.number, automation.index,
                                                                        automation.repeat),
                                        FrameKind::plain(), kStartAckSeconds);
        !acked)
      return fail(acked.error());
  if (auto acked = send_command_acked(motor, start_register_frame(registers::kAutoStart.number, codes.start_code),
                                      FrameKind::plain(), kStartAckSeconds);
      !acked)
    return fail(acked.error());
  // The flag is always written, 0 unless old firmware needs it, so a flag of 1 left by an earlier
  // play-button setting is cleared.
  if (auto acked = send_command_acked(motor, start_register_frame(registers::kPlayButtonStart.number, codes.play_button_flag),
                                      FrameKind::plain(), kStartAckSeconds);
      !acked)
    return fail(acked.error());
  // The identity transform stores the operator byte unchanged; the call is made for the save and
  // the reboot that follow the store.
  return store_interface_and_reboot(handle, [](uint8_t operator_byte) { return operator_byte; }, kSetLabel);
}

CommandResult enable_digital_input_job(const ConnectionHandle& handle) {
  // Digital inputs on, I2C off (the two share the motor's pins).
  return store_interface_and_reboot(
      handle, [](uint8_t operator_byte) { return static_cast<uint8_t>((operator_byte & ~Bits::kI2c) | Bits::kDigitalIo); },
      kDigitalInputLabel);
}

// Inverts encode_start. Code kNone with flag 1 is the play button of firmware before 2.77, so both
// encodings read back as playButton; any other code, including one not listed here, reads as off.
const char* start_name(uint8_t code, uint8_t play_button_flag) {
  if (code == auto_start::kPowerOn) return "powerOn";
  if (code == auto_start::kPlayButton) return "playButton";
  if (code == auto_start::kNone && play_button_flag == 1) return "playButton";
  return "off";
}

}  // namespace

Automation read_automation(const json& v) {
  Automation a{};
  auto field = [&](size_t i, const json& x) {
    if (i == 0) a.start = read_start(x);
    if (i == 1) a.index = read::integer<uint16_t>(x, "u16");
    if (i == 2) a.repeat = read::integer<uint32_t>(x, "u32");
  };
  if (v.is_array()) {
    // Element by element, then the length: an unreadable element is reported before a wrong count.
    const size_t n = v.size();
    // For ["bad", 1] the start's error is thrown before the length error; with four elements only
    // the first three are read, then the length is refused.
    for (size_t i = 0; i < std::min<size_t>(n, 3); ++i) field(i, v[i]);
    if (n < 3) throw ArgError("invalid length " + std::to_string(n) + ", expected struct Automation with 3 elements");
    if (n > 3) throw ArgError("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    return a;
  }
  read_record(v, "struct Automation", {{"start"}, {"index"}, {"repeat"}}, field);
  return a;
}

StartEncoding encode_start(AutomationStart start, float firmware_number) {
  switch (start) {
    case AutomationStart::Off: return {false, auto_start::kNone, 0};
    case AutomationStart::PowerOn: return {true, auto_start::kPowerOn, 0};
    case AutomationStart::PlayButton:
      // Not-a-number counts as old firmware: the comparison is false.
      if (firmware_number >= kPlayButtonCodeFrom) return {true, auto_start::kPlayButton, 0};
      return {true, auto_start::kNone, 1};
  }
  return {false, auto_start::kNone, 0};
}

void automation_set_command(App&, const Invocation& inv) {
  const Automation automation = arg(inv, "automation", read_automation);
  // Checked before any motor is chosen, so an out-of-range slot is refused without touching a
  // connection.
  if (auto refused = slot_range_refusal(automation.index)) return refuse_automation(inv, *refused);
  auto handle = selected_motor_or_refuse(inv, Rejection::CommandError);
  if (!handle) return;
  // Its frames, the save and the reboot must not land in a set being recorded.
  StorageTurn turn(*handle->motor);
  if (auto done = automation_set_job(*handle, automation); !done) return refuse_automation(inv, done.error());
  inv.resolver.resolve(nullptr);
}

void automation_read_command(App&, const Invocation& inv) {
  auto selected = selected_motor_or_refuse(inv, Rejection::CommandError);
  if (!selected) return;
  const Motor& motor = *selected->motor;
  // The start registers may be missing on a motor; only the slot register is required.
  std::optional<uint8_t> code, flag;
  // The flag is read only when the code was. The start is reported only when both were read and is
  // null otherwise, so a motor lacking either register still answers with its slot.
  if (auto c = read_register_byte(motor, registers::kAutoStart)) {
    code = *c;
    if (auto f = read_register_byte(motor, registers::kPlayButtonStart)) flag = *f;
  }
  auto slot = read_register(motor, registers::kAutoStartSlot);
  if (!slot) return refuse_automation(inv, command_error_from_motor_error(kAutomationReadLabel, slot.error()));
  const Bytes& b = slot->bytes;
  // Index and repeat take six bytes; a shorter answer is refused as an unexpected register rather
  // than read past its end.
  if (b.size() < 6)
    return refuse_automation(inv, command_error_from_motor_error(kAutomationReadLabel,
                                                      MotorError::unexpected_register(registers::kAutoStartSlot.number)));
  ojson result = ojson::object();
  // Both are big-endian: bytes 00 05 00 00 00 0A give index 5 and repeat 10.
  result["index"] = static_cast<uint16_t>((b[0] << 8) | b[1]);
  result["repeat"] = (uint32_t{b[2]} << 24) | (uint32_t{b[3]} << 16) | (uint32_t{b[4]} << 8) | b[5];
  result["start"] = code && flag ? ojson(start_name(*code, *flag)) : ojson(nullptr);
  inv.resolver.resolve(result);
}

void enable_digital_input_command(App&, const Invocation& inv) {
  auto handle = selected_motor_or_refuse(inv, Rejection::CommandError);
  if (!handle) return;
  // The interface frame, the save and the reboot must not land in a set being recorded.
  StorageTurn turn(*handle->motor);
  if (auto done = enable_digital_input_job(*handle); !done) return refuse_automation(inv, done.error());
  inv.resolver.resolve(nullptr);
}

}  // namespace pelmora
