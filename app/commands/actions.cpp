/*
 * Reads the page's list of motor actions into Action records through a table of tags and fields,
 * turns each record into a frame with its frame kind and turn, and sends them to the selected
 * motor. Stop and Disable go out overtaking and every other action in order; RunRpm, MoveTo and
 * MoveBy are marked as motion frames. After an enable on firmware with a safety mode, the status
 * is read back. The motor's count of stops begun, taken before sending, tells a safety-mode
 * refusal apart from one a stop may have caused.
 */
#include "app/commands/actions.hpp"

#include <thread>

#include "app/app.hpp"
#include "app/commands/commands.hpp"
#include "app/connection/selected_motor.hpp"
#include "app/core/args.hpp"
#include "app/core/variants.hpp"
#include "varnel-motor/requests.hpp"
#include "varnel-motor/units.hpp"

namespace pelmora {

using namespace varnel;
using namespace std::chrono_literals;

const char* const kSafetyModeText =
    "モーターを有効にできません（安全モード）\n"
    "         内部のエラーで続けて 3 回自動的に再起動したため、モーターを動かせない状態になっています（LED はエラーの表示）。"
    "         電源を入れ直してください。繰り返す場合は、直前にしていた操作を控えて開発元に連絡してください。";
// Answered instead of the safety-mode text when a stop began during the enable check, since the
// disabled status may then be the stop's doing.
const char* const kStoppedDuringCheckText = "停止が先に届いたため、モーターを有効にできたか確かめられませんでした";

namespace {

// A speed or an angle goes straight into the motor's frame, where an infinity would be an endless
// speed or position; the refusal names the field, as every record's does.
void read_rpm(Action& a, size_t, const json& x) { a.value = read::f32_field(x, F32Rule::Finite, "rpm"); }
void read_deg(Action& a, size_t, const json& x) { a.value = read::f32_field(x, F32Rule::Finite, "deg"); }

// Field 0 is the state name, read as its index into states (dim gives 3). Field 1 is the optional
// rgb: null counts as absent, and an array must hold exactly three u8 values.
void read_led_field(Action& a, size_t field, const json& x) {
  static const char* const states[] = {"off", "solid", "flash", "dim"};
  if (field == 0) {
    a.led_state = static_cast<uint8_t>(read::unit_variant(x, states));
    return;
  }
  if (x.is_null()) return;
  if (!x.is_array()) invalid_type(x, "an array of length 3");
  if (x.size() != 3) throw ArgError("invalid length " + std::to_string(x.size()) + ", expected an array of length 3");
  a.rgb = std::array<uint8_t, 3>{read::u8(x[0]), read::u8(x[1]), read::u8(x[2])};
}

// Each action once: its name, its kind, its fields.
const TaggedReader<Action> read_action_variant("Action", {
    {"enable", {Action::Enable}},
    {"disable", {Action::Disable}},
    {"stop", {Action::Stop}},
    {"free", {Action::Free}},
    {"runRpm", {Action::RunRpm}, {{"rpm"}}, read_rpm},
    {"speedRpm", {Action::SpeedRpm}, {{"rpm"}}, read_rpm},
    {"moveTo", {Action::MoveTo}, {{"deg"}}, read_deg},
    {"moveBy", {Action::MoveBy}, {{"deg"}}, read_deg},
    {"presetPosition", {Action::PresetPosition}, {{"deg"}}, read_deg},
    {"led", {Action::Led}, {{"state"}, {"rgb", true}}, read_led_field},
});

}  // namespace

// Dispatches on the type tag through the table above; an unknown tag is refused by the reader.
Action read_action(const json& v) { return read_action_variant(v); }

std::vector<Action> read_actions(const json& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<Action> out;
  for (const auto& e : v) out.push_back(read_action(e));
  return out;
}

Bytes action_frame(const Action& a, const std::string& device_name) {
  switch (a.kind) {
    case Action::Enable: return encode_bare(code::kEnable);
    case Action::Disable: return encode_bare(code::kDisable);
    case Action::Stop: return encode_command(command::StopMotor{});
    case Action::Free: return encode_command(command::FreeMotor{});
    case Action::RunRpm: return encode_f32_frame(code::kRun, rpm_to_rad_per_sec(a.value));
    case Action::SpeedRpm: return encode_command(command::SetSpeed{rpm_to_rad_per_sec(a.value)});
    case Action::MoveTo: return encode_command(command::MoveToPos{deg_to_rad(a.value)});
    case Action::MoveBy: return encode_command(command::MoveByDist{deg_to_rad(a.value)});
    case Action::PresetPosition: return encode_command(command::PresetPosition{deg_to_rad(a.value)});
    case Action::Led: {
      auto rgb = a.rgb ? a.rgb : parse_name_color(device_name);
      if (!rgb) rgb = std::array<uint8_t, 3>{255, 255, 255};
      return encode_led_frame(a.led_state, (*rgb)[0], (*rgb)[1], (*rgb)[2], 0);
    }
  }
  return {};
}

// Only RunRpm, MoveTo and MoveBy count as motion; SpeedRpm and PresetPosition go out as plain
// frames.
FrameKind action_kind(const Action& a) {
  const bool moves = a.kind == Action::RunRpm || a.kind == Action::MoveTo || a.kind == Action::MoveBy;
  return moves ? FrameKind::motion() : FrameKind::plain();
}

// Stop and Disable are sent with Turn::Overtaking, and every other action with Turn::InOrder.
Turn action_turn(const Action& a) {
  return a.kind == Action::Stop || a.kind == Action::Disable ? Turn::Overtaking : Turn::InOrder;
}

namespace {

// The enable check only means something on firmware that has a safety mode.
constexpr float kSafetyModeFirmware = 2.839f;

// Sends each frame with its kind and turn and returns at the first failure. The check runs only
// for an enable on firmware at or above kSafetyModeFirmware; NaN fails that test and skips it.
Expected<void, std::string> motor_actions_task(const std::vector<Action>& actions, const std::string& device_name,
                                               const Motor& motor, float firmware_number) {
  bool has_enable = false;
  for (const auto& a : actions) has_enable |= a.kind == Action::Enable;
  // A stop that begins after this point (this command's own or another's) may disable the motor before
  // the status is read: the status then says nothing of the enable.
  const uint64_t stops_before = motor.stops_begun();
  for (const auto& a : actions) {
    if (auto sent = motor.send(action_frame(a, device_name), action_kind(a), action_turn(a)); !sent)
      return unexpected(sent.error().display());
  }
  if (!has_enable || !(firmware_number >= kSafetyModeFirmware)) return {};
  // The status is read only after kEnableSettle has passed.
  std::this_thread::sleep_for(kEnableSettle);
  auto status = read_register(motor, registers::kStatus);
  if (!status) return unexpected(status.error().display());
  if (!status->enabled && !status->queue_paused) {
    // If the count moved, for example from 4 before to 5 now, a stop may explain the disabled
    // status, so the safety-mode text is not given.
    if (motor.stops_begun() != stops_before) return unexpected(std::string(kStoppedDuringCheckText));
    return unexpected(std::string(kSafetyModeText));
  }
  return {};
}

}  // namespace

void motor_command(App&, const Invocation& inv) {
  std::vector<Action> actions = arg(inv, "actions", read_actions);
  // selected_motor_or_refuse answers the refusal itself as plain text, so a null handle only needs
  // a return here.
  auto handle = selected_motor_or_refuse(inv, Rejection::Text);
  if (!handle) return;
  auto done = motor_actions_task(actions, handle->name, *handle->motor, handle->firmware_number);
  if (!done) return inv.resolver.reject(done.error());
  inv.resolver.resolve(nullptr);
}

}  // namespace pelmora
