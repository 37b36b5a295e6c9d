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

Expected<InterfaceSetting, CommandError> flash_interface_setting(const ConnectionHandle& handle,
                                                                  const std::string& label) {
  // Taken before the read: a switch made while it is on its way is newer than what it reads.
  const uint64_t as_of = handle.interface->now().choices;
  auto current = read_register(*handle.motor, registers::kInterface);
  if (!current) return unexpected(command_error_from_motor_error(label, current.error()));
  const OperatorInterface::State now = handle.interface->now();
  if (now.interface_changed) return InterfaceSetting{reg::Interface::from_byte(now.operator_interface), as_of};
  return InterfaceSetting{*current, as_of};
}

CommandResult save_to_motor(const ConnectionHandle& handle, const std::string& label) {
  const Motor& motor = *handle.motor;
  auto running = read_register(motor, registers::kInterface);
  if (!running) return fail(label, running.error());
  bool changed = false;
  MotorResult<void> saved;
  {
    // The operator's byte and the save frame under one turn: a switch comes before both or after both,
    // never between them, so the flash holds the operator's byte, never the connection's.
    OperatorInterface::Turn turn(*handle.interface);
    changed = !turn.released() && turn.state().interface_changed;
    if (changed)
      if (auto sent = motor.send(encode_interface_frame(turn.state().operator_interface), FrameKind::interface()); !sent)
        return fail(label, sent.error());
    saved = motor.send(encode_bare(code::kSaveAll), FrameKind::plain());
  }
  if (saved)
    pause_for(kSavePause);
  else if (!changed)
    return fail(label, saved.error());
  {
    // The motor goes on running with the connection's byte while its flash holds the operator's: the byte
    // the connection runs it with for the operator's choice as it stands now, not as it stood before the
    // save (a switch during the pause has written its own byte after the save frame).
    OperatorInterface::Turn turn(*handle.interface);
    const OperatorInterface::State& now = turn.state();
    if (!turn.released() && now.interface_changed)
      if (auto sent = motor.send(encode_interface_frame(now.running.value_or(running->byte())), FrameKind::interface()); !sent)
        return fail(label, sent.error());
  }
  if (!saved) return fail(label, saved.error());
  return {};
}

CommandResult save_to_motor_blocking(const ConnectionHandle& handle) { return save_to_motor(handle, "本体に保存"); }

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

CommandResult restore_session_after_reboot(const ConnectionHandle& handle, const InterfaceSetting& setting,
                                           const std::string& label, NameAfterReboot name) {
  if (auto waited = wait_for_motor_after_reboot(*handle.motor, label); !waited) {
    OperatorInterface::Turn(*handle.interface).resumed();
    return waited;
  }
  if (name == NameAfterReboot::ReadAgain) {
    // Read as a connect reads it, and taken before the obligation below is recorded: a crash after
    // that finds the operator's byte under the name the motor bears.
    auto read = read_device_name(*handle.motor);
    if (!read) return fail(label, read.error());
    rename_connection(*handle.app, handle, *read);
  }
  // The motor restarted with `flash`. Over USB the connection runs it with Bluetooth off and USB serial
  // on, and records the operator's byte when that differs from its own: the setting's, or the byte of a
  // switch the operator made since the setting was taken (it went to the restarting motor, or before
  // the save, and is the operator's last word all the same).
  const uint8_t flash = setting.flags.byte();
  {
    OperatorInterface::Turn turn(*handle.interface);
    OperatorInterface::State next = turn.state();
    const bool switched = next.choices != setting.as_of && next.chosen();
    if (turn.released()) {
      // Released meanwhile (a disconnect, the exit), while the motor restarted and heard nothing: what
      // the release would have written back is written now, the last interface byte of the link: the
      // operator's switch since the restart began, or the recorded byte.
      const std::optional<uint8_t> back =
          switched ? next.chosen() : (next.interface_changed ? std::optional(next.operator_interface) : std::nullopt);
      const bool wrote_back = next.restarting && back &&
                              handle.motor->send_last_of_its_kind(encode_interface_frame(*back), FrameKind::interface());
      turn.resumed();
      if (wrote_back) turn.release(true);
      return {};
    }
    const uint8_t s = switched ? *next.chosen() : flash;
    const uint8_t own = static_cast<uint8_t>((without_never_kept(s) & ~Bits::kBle) | Bits::kUart);
    next.interface_changed = (s & Bits::kBle) || !(s & Bits::kUart);
    next.operator_interface = next.interface_changed ? without_never_kept(s) : 0;
    next.running = own;
    next.restarting = false;
    turn.set(next);
    if (own != flash || switched)
      if (auto sent = handle.motor->send(encode_interface_frame(own), FrameKind::interface()); !sent) return fail(label, sent.error());
  }
  if (auto sent = handle.motor->send(encode_bare(code::kMeasureStart), FrameKind::plain()); !sent) return fail(label, sent.error());
  return {};
}

CommandResult reboot_and_resume_session(const ConnectionHandle& handle, const InterfaceSetting& setting,
                                        const std::string& label, NameAfterReboot name) {
  {
    OperatorInterface::Turn turn(*handle.interface);
    // A released connection restarts nothing: the motor would come back with its flash's byte in place
    // of the one the release gave back, with nobody left to put the operator's back.
    if (turn.released()) return fail(label, MotorError::closed());
    OperatorInterface::State next = turn.state();
    next.restarting = true;
    turn.set(next);
  }
  auto rebooted = send_reboot(*handle.motor);
  if (!rebooted) {
    // Over Bluetooth LE the motor drops the link as it restarts.
    const auto k = rebooted.error().kind;
    const bool tolerated =
        handle.transport_kind == kBle && (k == MotorError::Kind::Io || k == MotorError::Kind::Closed);
    if (!tolerated) {
      OperatorInterface::Turn(*handle.interface).resumed();
      return fail(label, rebooted.error());
    }
  }
  {
    // The motor restarts with its flash, no longer with a byte of the connection's own. A switch the
    // operator made since the setting was taken stays recorded: it is the operator's setting now.
    OperatorInterface::Turn turn(*handle.interface);
    if (turn.state().choices == setting.as_of) {
      OperatorInterface::State next = turn.state();
      next.interface_changed = false;
      next.operator_interface = 0;
      next.running.reset();
      turn.set(next);
    }
  }
  if (handle.transport_kind == kBle) return {};
  return restore_session_after_reboot(handle, setting, label, name);
}

CommandResult store_interface_and_reboot(const ConnectionHandle& handle,
                                         const std::function<uint8_t(uint8_t operator_byte)>& stored_from,
                                         const std::string& label, NameAfterReboot name) {
  const Motor& motor = *handle.motor;
  const uint64_t as_of = handle.interface->now().choices;
  auto running = read_register(motor, registers::kInterface);
  if (!running) return fail(label, running.error());
  InterfaceSetting setting;
  {
    // The byte to keep, from the operator's byte as it stands, and the save frame under one turn: a switch
    // comes before both (and is what is kept) or after both (and the resume makes it the motor's).
    OperatorInterface::Turn turn(*handle.interface);
    // Released meanwhile: the operator's byte went back to the motor, which this connection no longer changes.
    if (turn.released()) return fail(label, MotorError::closed());
    const uint8_t stored = stored_from(turn.operator_byte(running->byte(), as_of));
    if (running->byte() != stored || turn.state().choices != as_of)
      if (auto sent = motor.send(encode_interface_frame(stored), FrameKind::interface()); !sent) return fail(label, sent.error());
    if (auto saved = motor.send(encode_bare(code::kSaveAll), FrameKind::plain()); !saved) return fail(label, saved.error());
    setting = {reg::Interface::from_byte(stored), turn.state().choices};
  }
  pause_for(kSavePause);
  return reboot_and_resume_session(handle, setting, label, name);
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
