#pragma once
// The stop's sequence as the back end sends it, for the link tests that hold a write while it runs.
#include "varnel-motor/motor.hpp"
#include "varnel-motor/requests.hpp"

namespace varnel::fakes {

// Stop, status read, and the disable while a set plays, each taking the link's next turn, for the
// command `order` (by default the one the calling thread sends for).
inline MotorResult<void> stop_sequence(const Motor& motor, CommandOrder order = SendingFor::current()) {
  StopSequence stop(motor, order);
  if (auto sent = motor.send(encode_bare(code::kStop), Turn::Overtaking); !sent) return sent;
  auto status = read_register(motor, registers::kStatus, Turn::Overtaking);
  if (!status && motor.running()) status = read_register(motor, registers::kStatus, Turn::Overtaking);
  if (!status) return unexpected(std::move(status).error());
  if (status->plays_task_set()) return motor.send(encode_bare(code::kDisable), Turn::Overtaking);
  return {};
}

}  // namespace varnel::fakes
