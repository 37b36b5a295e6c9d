#pragma once
// What every command body on the selected motor starts with: its connection, or the refusal when no
// motor is selected, written once for all of them.
#include <optional>

#include "app/connection/registry.hpp"
#include "app/core/command_table.hpp"
#include "app/core/invocation.hpp"

namespace pelmora {

// The refusal texts, by the shape of the row's rejection: the manual screen's own commands answer in
// text, the others with the command layer's record.
inline constexpr const char* kNotConnectedText = "未接続です";               // Rejection::Text
inline constexpr const char* kNoMotorSelectedText = "モーターが接続されていません";  // Rejection::CommandError

// The selected connection. With none selected, the invocation is answered with the refusal in the
// shape given (a plain text, or {"message", "code": null}) and none is returned: the body ends there.
std::optional<ConnectionHandle> selected_motor_or_refuse(const AppState& state, const Invocation& inv,
                                                         Rejection shape);

}  // namespace pelmora
