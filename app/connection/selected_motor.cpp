/*
 * Binds the selection when a command is dispatched and reads it back in the body, refusing in the
 * shape the caller gives when nothing was selected.
 */
#include "app/connection/selected_motor.hpp"

#include "app/core/command_error.hpp"

namespace pelmora {

void bind_selected_motor(const AppState& state, Invocation& inv) {
  inv.motor = std::make_shared<const BoundMotor>(BoundMotor{state.selected_motor_handle(), std::nullopt});
}

std::optional<ConnectionHandle> selected_motor_or_refuse(const Invocation& inv, Rejection shape) {
  // Both the binding and its handle are needed: an invocation never bound, or bound while nothing
  // was selected, is refused.
  if (inv.motor && inv.motor->handle) return inv.motor->handle;
  if (shape == Rejection::Text)
    inv.resolver.reject(kNotConnectedText);
  else
    inv.resolver.reject(serialize_command_error(CommandError::plain(kNoMotorSelectedText)));
  return std::nullopt;
}

}  // namespace pelmora
