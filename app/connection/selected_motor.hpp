#pragma once
// The motor a command works on: the connection selected when the dispatcher took the command, bound
// to it then (in the order the commands come), and the refusal when none was selected, written once
// for every command on the selected motor. A body never looks the selection up for itself: by the time
// it runs on the pool, a switch given after its command may have selected another motor.
#include <optional>

#include "app/connection/registry.hpp"
#include "app/core/command_table.hpp"
#include "app/core/invocation.hpp"

namespace pelmora {

// The refusal texts, by the shape of the row's rejection: the manual screen's own commands answer in
// text, the others with the command layer's record.
inline constexpr const char* kNotConnectedText = "未接続です";               // Rejection::Text
inline constexpr const char* kNoMotorSelectedText = "モーターが接続されていません";  // Rejection::CommandError

// What the dispatcher bound to a command: the selected connection for a command that works on it, or
// the connection a disconnect closes (referred to only: its link must close when it is released).
struct BoundMotor {
  std::optional<ConnectionHandle> handle;
  std::optional<ConnectionRef> closing;
};

// Binds the connection selected now to the invocation (the dispatcher does, for Target::SelectedMotor).
void bind_selected_motor(const AppState& state, Invocation& inv);

// The connection the command was given for. With none selected when it was given, the invocation is
// answered with the refusal in the shape given (a plain text, or {"message", "code": null}) and none
// is returned: the body ends there.
std::optional<ConnectionHandle> selected_motor_or_refuse(const Invocation& inv, Rejection shape);

}  // namespace pelmora
