#pragma once
// The motor state (read_state) and the interface record (`InterfaceDto`, the eight switches of the
// motor's interface register) as the page reads and sends it.
#include "app/core/json.hpp"
#include "varnel-motor/response.hpp"

namespace pelmora {

ojson interface_json(const varnel::reg::Interface& f);
// {"ble": true, ...} or the eight booleans as an array, in register bit order.
varnel::reg::Interface read_interface_dto(const json& v);

}  // namespace pelmora
