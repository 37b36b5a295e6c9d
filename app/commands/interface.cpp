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
  auto handle = selected_motor_or_refuse(inv, Rejection::Text);
  if (!handle) return;
  reg::Interface to_write = requested;
  if (handle->transport_kind == kBle)
    to_write.bits[0] = true;  // the link in use stays up
  else if (to_write.bits[3])
    to_write.bits[0] = false;  // with Bluetooth on the motor would send its measurements there
  const bool changed = !(to_write == requested);
  {
    // Recorded and written in one turn of the connection's record: a save's write-back, a reboot's resume
    // and the release read the record as this switch leaves it, and write after its frame.
    OperatorInterface::Turn turn(*handle->interface);
    // The connection is released (a disconnect, the exit): what it switched would never be written back.
    if (turn.released())
      return inv.resolver.reject(app.state.closed() ? std::string(App::kExitedText) : MotorError::closed().display());
    const OperatorInterface::State before = turn.state();
    OperatorInterface::State next = before;
    next.interface_changed = changed;
    next.operator_interface = changed ? requested.byte() : 0;
    next.running = to_write.byte();
    ++next.choices;
    // The pending line goes first, so that a crash after the frame still finds the operator's byte.
    turn.set(next);
    if (auto sent = handle->motor->send(encode_interface_frame(to_write.byte()), FrameKind::interface()); !sent) {
      // A switch that never reached the motor is no setting of the operator's: nobody else has had the
      // record since, so it goes back to what it was.
      turn.set(before);
      return inv.resolver.reject(sent.error().display());
    }
  }
  // Answered once the motor has handled the write (it answers in order), so that the page's next state
  // read shows the switches as they are now.
  (void)read_register(*handle->motor, registers::kInterface);
  inv.resolver.resolve(nullptr);
}

}  // namespace pelmora
