#include "app/connection/sequences.hpp"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include "app/app.hpp"
#include "app/connection/interface_byte.hpp"
#include "app/connection/registration.hpp"
#include "varnel-motor/clock.hpp"
#include "varnel-motor/requests.hpp"

namespace pelmora {

using namespace varnel;
using namespace std::chrono_literals;

namespace {
using Bits = reg::Interface;  // the interface byte's flags

CommandResult fail(const std::string& label, const MotorError& e) {
  return unexpected(command_error_from_motor_error(label, e));
}
}  // namespace

CommandResult save_to_motor(const Motor& motor, bool interface_changed, uint8_t operator_interface,
                            const std::string& label) {
  auto running = read_register(motor, registers::kInterface);
  if (!running) return fail(label, running.error());
  if (interface_changed) {
    if (auto sent = motor.send(encode_interface_frame(operator_interface), FrameKind::interface()); !sent) return fail(label, sent.error());
  }
  auto saved = save_all_registers(motor);
  if (!saved && !interface_changed) return fail(label, saved.error());
  if (interface_changed) {
    // The motor goes on running with the connection's byte while its flash holds the operator's.
    if (auto sent = motor.send(encode_interface_frame(running->byte()), FrameKind::interface()); !sent) return fail(label, sent.error());
  }
  if (!saved) return fail(label, saved.error());
  return {};
}

CommandResult save_to_motor_blocking(const Motor& motor, bool interface_changed, uint8_t operator_interface) {
  return save_to_motor(motor, interface_changed, operator_interface, "本体に保存");
}

CommandResult wait_for_motor_after_reboot(const Motor& motor, const std::string& label) {
  // A limit of a wait for the motor's answer: a test may shorten it through the wait measure.
  const auto deadline = std::chrono::steady_clock::now() + answer_wait(kMotorBackWait);
  // Any status reply says the motor is back, whichever of these reads it answers: the reads sent while
  // it restarted are never answered, so they are not waited for one after the other as reads in order
  // are, and once it answers they are forgotten.
  WaiterGuard replies = register_waiter(motor, wait_key::RegisterReply{registers::kStatus.number});
  const Bytes read = encode_register_read(registers::kStatus.number);
  for (;;) {
    if (motor.send(read, FrameKind::ping(registers::kStatus.number)) && wait_response(replies, answer_wait(kRegisterWait))) {
      motor.motor_restarted();
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    pause_for(200ms);
  }
  return unexpected(CommandError::plain(label + "できませんでした（再起動したモーターから応答がありません）"));
}

CommandResult restore_session_after_reboot(const ConnectionHandle& handle, reg::Interface setting,
                                           const std::string& label, NameAfterReboot name) {
  if (auto waited = wait_for_motor_after_reboot(*handle.motor, label); !waited) return waited;
  if (name == NameAfterReboot::ReadAgain) {
    // Read as a connect reads it, and taken before the obligation below is recorded: a crash after
    // that finds the operator's byte under the name the motor bears.
    auto read = read_device_name(*handle.motor);
    if (!read) return fail(label, read.error());
    rename_connection(*handle.app, handle, *read);
  }
  const uint8_t s = setting.byte();
  // The motor restarted with `s` from its flash; over USB the connection runs it with Bluetooth off
  // and USB serial on, and records the operator's byte when that differs from its own.
  if (!(s & Bits::kBle) && (s & Bits::kUart))
    set_connection_flags(*handle.app, handle, false, 0);
  else
    set_connection_flags(*handle.app, handle, true, without_never_kept(s));
  const uint8_t own = static_cast<uint8_t>((without_never_kept(s) & ~Bits::kBle) | Bits::kUart);
  if (own != s) {
    if (auto sent = handle.motor->send(encode_interface_frame(own), FrameKind::interface()); !sent) return fail(label, sent.error());
  }
  if (auto sent = handle.motor->send(encode_bare(code::kMeasureStart), FrameKind::plain()); !sent) return fail(label, sent.error());
  return {};
}

CommandResult reboot_and_resume_session(const ConnectionHandle& handle, reg::Interface setting,
                                        const std::string& label, NameAfterReboot name) {
  auto rebooted = send_reboot(*handle.motor);
  if (!rebooted) {
    // Over Bluetooth LE the motor drops the link as it restarts.
    const auto k = rebooted.error().kind;
    const bool tolerated =
        handle.transport_kind == kBle && (k == MotorError::Kind::Io || k == MotorError::Kind::Closed);
    if (!tolerated) return fail(label, rebooted.error());
  }
  set_connection_flags(*handle.app, handle, false, 0);
  if (handle.transport_kind == kBle) return {};
  return restore_session_after_reboot(handle, setting, label, name);
}

CommandResult store_interface_and_reboot(const ConnectionHandle& handle, uint8_t running, uint8_t stored,
                                         const std::string& label, NameAfterReboot name) {
  const Motor& motor = *handle.motor;
  if (running != stored)
    if (auto sent = motor.send(encode_interface_frame(stored), FrameKind::interface()); !sent) return fail(label, sent.error());
  if (auto saved = save_all_registers(motor); !saved) return fail(label, saved.error());
  return reboot_and_resume_session(handle, reg::Interface::from_byte(stored), label, name);
}

void stop_motors(const std::vector<ConnectionHandle>& connections, CommandOrder order) {
  std::vector<std::thread> stoppers;
  for (const auto& c : connections) {
    try {
      stoppers.emplace_back([&c, order] {
        if (stop_motor(*c.motor, order) != StopOutcome::Unread || !c.app) return;
        ojson j = ojson::object();
        j["motor"] = c.id;
        j["level"] = "warn";
        j["text"] = kStopDisabledUnreadText;
        c.app->shell.emit("zt://log", j);
      });
    } catch (const std::system_error&) {
      std::cerr << "fatal: spawn stop thread\n";
      std::abort();
    }
  }
  for (auto& t : stoppers) t.join();
}

}  // namespace pelmora
