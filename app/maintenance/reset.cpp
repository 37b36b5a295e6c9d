#include "app/maintenance/reset.hpp"

#include <chrono>

#include "app/app.hpp"
#include "app/connection/registration.hpp"
#include "app/connection/selected_motor.hpp"
#include "app/connection/sequences.hpp"
#include "app/core/args.hpp"
#include "app/maintenance/guards.hpp"
#include "app/maintenance/maintenance.hpp"
#include "app/maintenance/motor_model.hpp"
#include "varnel-motor/clock.hpp"
#include "varnel-motor/requests.hpp"

namespace pelmora {

using namespace varnel;
using namespace std::chrono_literals;

namespace {

const std::string kResetLabel = "全設定のリセット";
const std::string kFactoryLabel = "工場出荷状態に戻す";
const std::string kModelLabel = "モーター部の変更";
const char* const kPickListedModel = "モーターの型番を一覧から選んでください";
const char* const kNotOverBle =
    "Bluetooth で接続中はできません（再起動で接続が切れ、機種によっては Bluetooth が OFF になってつながらなくなります）。"
    "USB で接続して行ってください";
const char* const kModelUnfit = "型番が正しくありません";

// The motor needs this long after the reset frame before it takes the save.
constexpr auto kAfterReset = 1s;

}  // namespace

Bytes factory_state_frame() { return encode_factory_state_frame(kFactoryGuard); }

Expected<std::optional<bool>, CommandError> settings_reset_blocking(const ConnectionHandle& handle, bool factory) {
  const std::string& label = factory ? kFactoryLabel : kResetLabel;
  auto fail = [&](const MotorError& e) { return unexpected(command_error_from_motor_error(label, e)); };
  const Motor& motor = *handle.motor;
  if (auto sent = motor.send(encode_bare(code::kResetSettings), FrameKind::plain()); !sent) return fail(sent.error());
  pause_for(kAfterReset);
  // The reset settings hold no interface of this connection's: nothing is to be written back later.
  set_connection_flags(handle, false, 0);
  if (auto saved = save_all_registers(motor); !saved) return fail(saved.error());
  if (factory) {
    if (auto sent = send_command_then_pause(motor, factory_state_frame()); !sent) return fail(sent.error());
    return std::optional<bool>();
  }
  if (auto rebooted = send_reboot(motor); !rebooted) {
    // A reboot ends a Bluetooth LE link, possibly before the write is confirmed.
    const auto k = rebooted.error().kind;
    const bool link_gone = k == MotorError::Kind::Io || k == MotorError::Kind::Closed;
    if (handle.transport_kind != kBle || !link_gone) return fail(rebooted.error());
  }
  if (handle.transport_kind == kBle) return std::optional<bool>();
  if (auto back = wait_for_motor_after_reboot(motor, label); !back) return unexpected(back.error());
  const uint64_t as_of = handle.interface->now().choices;
  auto flags = read_register(motor, registers::kInterface);
  if (!flags) return fail(flags.error());
  if (auto restored = restore_session_after_reboot(handle, {*flags, as_of}, label); !restored)
    return unexpected(restored.error());
  // Bluetooth as the reset left it, before this connection switched it for its own use.
  return std::optional<bool>(flags->bits[0]);
}

Expected<void, CommandError> motor_model_set_blocking(const Motor& motor, const std::string& code) {
  auto frame = motor_model_frame(code);
  if (!frame) return unexpected(CommandError::plain(kModelUnfit));
  // The motor takes the new part on its own (it turns once to tune itself): nothing follows.
  if (auto sent = motor.send(*frame, FrameKind::plain()); !sent) return unexpected(command_error_from_motor_error(kModelLabel, sent.error()));
  return {};
}

void settings_reset_command(App&, const Invocation& inv) {
  const bool factory = arg(inv, "factory", read::boolean);
  auto handle = selected_motor_or_refuse(inv, Rejection::CommandError);
  if (!handle) return;
  auto bluetooth_on = settings_reset_blocking(*handle, factory);
  if (!bluetooth_on) return inv.resolver.reject(serialize_command_error(bluetooth_on.error()));
  inv.resolver.resolve(*bluetooth_on ? ojson(**bluetooth_on) : ojson(nullptr));
}

void motor_model_set_command(App&, const Invocation& inv) {
  const std::string model = arg(inv, "model", read::string);
  if (!is_listed_model(model)) return inv.resolver.reject(serialize_command_error(CommandError::plain(kPickListedModel)));
  auto handle = selected_motor_or_refuse(inv, Rejection::CommandError);
  if (!handle) return;
  if (handle->transport_kind == kBle) return inv.resolver.reject(serialize_command_error(CommandError::plain(kNotOverBle)));
  answer_done(inv, motor_model_set_blocking(*handle->motor, model));
}

}  // namespace pelmora
