#pragma once
// The application core's own commands (module commands): port listing, help, selection, connecting
// and disconnecting motors, Bluetooth search, motor state, direct actions, interface switches and
// saving. Each body answers its invocation itself; the rows in commands.cpp say how each is started.
#include <string>

#include "app/core/command_table.hpp"

namespace pelmora {

// Adds this module's rows to the table.
void register_core_commands(CommandTable& table);

// Answered at once, on the caller's thread (selection.cpp).
void list_ports_command(App& app, const Invocation& inv);
void open_help_command(App& app, const Invocation& inv);
void select_motor_command(App& app, const Invocation& inv);

// Run on the command pool.
void connect_command(App& app, const Invocation& inv);        // connect.cpp
void connect_ble_command(App& app, const Invocation& inv);    // connect.cpp
void use_motor_command(App& app, const Invocation& inv);      // connect.cpp
void use_motor_dispatched(App& app, Invocation& inv);         // connect.cpp
void disconnect_command(App& app, const Invocation& inv);     // connect.cpp
void disconnect_dispatched(App& app, Invocation& inv);        // connect.cpp
void ble_scan_command(App& app, const Invocation& inv);       // ble_scan.cpp
void ble_scan_stop_command(App& app, const Invocation& inv);  // ble_scan.cpp
void read_state_command(App& app, const Invocation& inv);     // motor_state.cpp
void motor_command(App& app, const Invocation& inv);          // actions.cpp
void set_interface_command(App& app, const Invocation& inv);  // interface.cpp

// "<id> は接続されていません": the refusal of select_motor and use_motor.
std::string not_connected_text(const std::string& id);

}  // namespace pelmora
