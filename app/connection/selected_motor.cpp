#include "app/connection/selected_motor.hpp"

#include "app/core/command_error.hpp"

namespace pelmora {

std::optional<ConnectionHandle> selected_motor_or_refuse(const AppState& state, const Invocation& inv,
                                                         Rejection shape) {
  auto handle = state.selected_motor_handle();
  if (handle) return handle;
  if (shape == Rejection::Text)
    inv.resolver.reject(kNotConnectedText);
  else
    inv.resolver.reject(serialize_command_error(CommandError::plain(kNoMotorSelectedText)));
  return std::nullopt;
}

}  // namespace pelmora
