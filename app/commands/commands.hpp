#pragma once
// The application core's own commands (module commands): port listing, help, selection, connecting
// and disconnecting motors, Bluetooth search, motor state, direct actions, interface switches and
// saving. Each body answers its invocation itself; the rows in commands.cpp say how each is started.
#include <chrono>
#include <string>

#include "app/core/command_table.hpp"

namespace pelmora {

// How long a connect waits for this process to let go of the port, or of the Bluetooth device. A
// connection that was just closed (by a disconnect, or by this connect) keeps its link, and so the
// port or the device, open while a command that was running on it finishes: a state read takes at
// most three register reads. A connect still at work on it holds it too: the later one is refused.
inline constexpr std::chrono::milliseconds kPortReleaseWait{5000};
// A motor may report a fault or a restart of its own as its port opens, and sends nothing that says it
// has done so: this pause lets those reports come in ahead of the first request (the name read), so
// that the registration finds them queued and turns them into the connection's notices.
inline constexpr std::chrono::milliseconds kSettleAfterOpen{300};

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
