#include "app/app.hpp"
#include "app/commands/commands.hpp"
#include "app/commands/motor_state.hpp"
#include "app/connection/registration.hpp"
#include "app/connection/selected_motor.hpp"
#include "app/core/args.hpp"
#include "varnel-motor/clock.hpp"
#include "varnel-motor/requests.hpp"

namespace pelmora {

using namespace varnel;

namespace {

// Waits until the motor reports `byte` in its interface register, for at most one register read's
// time. A register reply does not say which read it answers, and every read waiting for a register
// takes a copy of each reply of it; so a reply to a read sent before the write (a state read under
// way) could still be on its way, and reach a state read started after the write, showing the
// switches as they were. The motor answers in order: once a reply shows the written byte, every
// reply to an earlier request has come in, and whatever a later read receives is the motor as it is
// since the write. A motor that shows another byte, or none, is not waited for any longer.
void wait_until_motor_shows_interface(const Motor& motor, uint8_t byte) {
  const uint8_t reg = registers::kInterface.number;
  WaiterGuard guard = register_waiter(motor, wait_key::RegisterReply{reg});
  if (!motor.send(encode_register_read(reg))) return;
  const auto deadline = std::chrono::steady_clock::now() + answer_wait(kRegisterWait);
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::optional<MotorEvent> ev = wait_response(guard, left);
    if (!ev) return;
    const auto* reply = std::get_if<event::Register>(&*ev);
    const auto* flags = reply ? std::get_if<reg::Interface>(&reply->value) : nullptr;
    if (flags && flags->byte() == byte) return;
  }
}

}  // namespace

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
  wait_until_motor_shows_interface(*handle->motor, to_write.byte());
  inv.resolver.resolve(nullptr);
}

}  // namespace pelmora
