#pragma once
// Opening and closing a connection's session with its motor: registration (identity, the interface
// switch the connection needs, measurement stream, event pump, entry in the registry), the change of
// its restore obligation, and its release. What touches the motor at release happens in the named
// functions below, called in the order the exit sequence and the disconnect need, never in a
// destructor.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/connection/registry.hpp"
#include "app/core/json.hpp"
#include "varnel-motor/expected.hpp"
#include "varnel-motor/motor.hpp"

namespace pelmora {

struct Notice {
  uint16_t id;
  uint8_t cmd;
  uint32_t code;
  uint32_t info;
};

// The result of connect, connect_ble and use_motor.
struct ConnectedMotor {
  std::string id, port, name, firmware;
  float firmware_number = 0;
  std::optional<std::array<uint8_t, 3>> color;
  uint8_t transport = kUsb;
  bool ble_disabled_for_usb = false, ble_enabled_for_ble = false;
  std::vector<Notice> notices;
};
ojson to_json(const ConnectedMotor& m);
std::optional<std::string> color_text(const std::string& device_name);

// Reads the motor's identity, arranges its interface for this connection, starts its measurement
// stream and its event pump, and registers it. An error text on failure (nothing is registered).
varnel::Expected<ConnectedMotor, std::string> register_connection(App& app, varnel::Motor::Started started,
                                                                    const std::string& id, const std::string& port,
                                                                    uint8_t transport_kind, bool select);

// Changes the connection's restore obligation (its record, OperatorInterface) and keeps the pending
// file in step; nothing once the connection is released.
void set_connection_flags(const ConnectionHandle& handle, bool interface_changed, uint8_t operator_interface);

// Gives the connection the device name its motor reports now (the name carries the LED colour, which a
// colour change brings back from the reboot as a new name), and moves the pending-interface line it
// keeps to that name in the same rewrite that removes the old one.
void rename_connection(App& app, const ConnectionHandle& handle, const std::string& name);

// Releases a connection taken out of the registry (none: nothing to do): writes the operator's
// interface byte back when this connection changed it, as its record stands then, then stops and joins
// its event pump. Dropping the last reference to the motor afterwards closes the link.
void release_connection(std::unique_ptr<Connection> connection);
// Stops the motor of a connection taken out of the registry, then releases it: a connect that replaces
// a connection of the same motor, so that nothing the old connection set moving goes on unknown to the
// new one. No motion goes out over the old link after that stop, whenever its command was given.
void stop_and_release_connection(App& app, std::unique_ptr<Connection> connection);
// When a link of connection `id` is gone while its motor recorded a task set, or before a failed write
// could empty its slot (Motor::unfinished_slot), the next connection under that id ends the recording
// first and tells the user; told once per link, by whoever sees it first: the write that failed, or
// whoever takes the connection out.
void pass_on_cut_recording(App& app, const std::string& id, const varnel::Motor& link);
// The two steps of a release, in this order. After the first, the connection's record takes no change
// and no step writes an interface byte of this connection any more.
void restore_operator_interface(Connection& connection);
void stop_event_pump(Connection& connection);

}  // namespace pelmora
