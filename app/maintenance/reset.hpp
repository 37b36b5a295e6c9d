#pragma once
// Returning the selected motor's settings to their initial values (settings_reset, optionally on to
// the factory state) and telling it which motor part it now carries (motor_model_set). Bodies of
// command rows; the blocking jobs do all motor traffic.
#include <optional>
#include <string>

#include "app/connection/registry.hpp"
#include "app/core/command_error.hpp"
#include "app/core/invocation.hpp"
#include "varnel-motor/expected.hpp"

namespace pelmora {

class App;

// The 14-byte factory-state frame: FB 00 00 and the firmware's guard sequence (no CRC).
varnel::Bytes factory_state_frame();

// Over USB after a plain reset: whether the motor has Bluetooth on in its reset settings. None after
// a factory reset and over Bluetooth LE.
varnel::Expected<std::optional<bool>, CommandError> settings_reset_blocking(const ConnectionHandle& handle,
                                                                             bool factory);
varnel::Expected<void, CommandError> motor_model_set_blocking(const varnel::Motor& motor, const std::string& code);

void settings_reset_command(App& app, const Invocation& inv);
void motor_model_set_command(App& app, const Invocation& inv);

}  // namespace pelmora
