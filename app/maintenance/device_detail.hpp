#pragma once
// What the maintenance tab shows about the selected motor (device_detail) and the change of the
// motor's own LED colour (own_color_set). The details are read from the motor every time: nothing
// is kept. Bodies of command rows; the blocking jobs do all motor traffic.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/command_error.hpp"
#include "app/core/invocation.hpp"
#include "app/connection/registry.hpp"
#include "varnel-motor/expected.hpp"

namespace pelmora {

class App;

struct DeviceDetail {
  std::string name, info, product, firmware;
  std::optional<std::string> color;        // "#RRGGBB" from the name's "#RGB"
  std::optional<std::string> motor_model;  // as the motor reported it; never asked over Bluetooth LE
};
// The record in the page's key order, the model table included.
ojson device_detail_json(const DeviceDetail& d);

// The product: the rest of the first comma-separated field of the information text that begins
// with "1:", unchanged; empty when there is none.
std::string product_of_info(const std::string& info);

varnel::Expected<DeviceDetail, CommandError> device_detail_blocking(const ConnectionHandle& handle);
varnel::Expected<void, CommandError> own_color_set_blocking(const ConnectionHandle& handle,
                                                            std::array<uint8_t, 3> rgb);

// "rgb": exactly three integers 0 to 255, read as the JSON reader of a fixed array reads them.
std::array<uint8_t, 3> read_rgb(const json& v);

void device_detail_command(App& app, const Invocation& inv);
void own_color_set_command(App& app, const Invocation& inv);

}  // namespace pelmora
