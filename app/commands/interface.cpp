#include "app/app.hpp"
#include "app/commands/commands.hpp"
#include "app/commands/motor_state.hpp"
#include "app/connection/registration.hpp"
#include "app/connection/selected_motor.hpp"
#include "app/core/args.hpp"
#include "varnel-motor/requests.hpp"

namespace pelmora {

using namespace varnel;

void set_interface_command(App& app, const Invocation& inv) {
  reg::Interface requested = arg(inv, "interface", read_interface_dto);
  requested.bits[1] = requested.bits[6] = false;  // linkage and uart2 are never switched on here
  if (!requested.bits[0] && !requested.bits[3] && !requested.bits[4])
    return inv.resolver.reject("Bluetooth・USB(UART)・I2C のうち少なくとも 1 つは ON にする必要があります");
  auto handle = selected_motor_or_refuse(app.state, inv, Rejection::Text);
  if (!handle) return;
  reg::Interface to_write = requested;
  if (handle->transport_kind == kBle)
    to_write.bits[0] = true;  // the link in use stays up
  else if (to_write.bits[3])
    to_write.bits[0] = false;  // with Bluetooth on the motor would send its measurements there
  const bool changed = !(to_write == requested);
  set_connection_flags(app, *handle, changed, changed ? requested.byte() : 0);
  if (auto sent = handle->motor->send(encode_interface_frame(to_write.byte())); !sent)
    return inv.resolver.reject(sent.error().display());
  inv.resolver.resolve(nullptr);
}

}  // namespace pelmora
