#pragma once
// The bodies of the application core's commands. Each answers its invocation itself.
#include "app/invocation.hpp"

namespace pelmora {

class App;

// Answered at once, on the caller's thread.
void list_ports_command(App& app, const Invocation& inv);
void open_help_command(App& app, const Invocation& inv);
void select_motor_command(App& app, const Invocation& inv);
void connections_command(App& app, const Invocation& inv);
void program_stop_command(App& app, const Invocation& inv);

// Run on the command pool.
void connect_command(App& app, const Invocation& inv);
void use_motor_command(App& app, const Invocation& inv);
void disconnect_command(App& app, const Invocation& inv);
void read_state_command(App& app, const Invocation& inv);
void motor_command(App& app, const Invocation& inv);
void set_interface_command(App& app, const Invocation& inv);
void save_settings_command(App& app, const Invocation& inv);
void ble_scan_command(App& app, const Invocation& inv);
void ble_scan_stop_command(App& app, const Invocation& inv);
void connect_ble_command(App& app, const Invocation& inv);

// The safety-mode refusal of an enable.
extern const char* const kSafetyModeText;

}  // namespace pelmora
