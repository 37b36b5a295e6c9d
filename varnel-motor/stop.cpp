#include "varnel-motor/stop.hpp"

#include "varnel-motor/clock.hpp"

namespace varnel {

namespace {

// The status as the motor reports it after the stop frame; none when no reply that answers the stop's
// own reads came in time.
std::optional<reg::Status> status_after_stop(const Motor& motor) {
  constexpr uint8_t reg = registers::kStatus.number;
  const Bytes read = encode_register_read(reg);
  WaiterGuard replies = register_replies_from_own_read(motor, reg);
  auto asked = motor.send_read(read, reg, Turn::Overtaking);
  if (!asked) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + answer_wait(kStopStatusWait);
  uint64_t taken = 0;
  while (std::optional<MotorEvent> ev = wait_response_until(replies, deadline)) {
    if (++taken > asked->owed) {
      const auto* r = std::get_if<event::Register>(&*ev);
      const auto* status = r ? std::get_if<reg::Status>(&r->value) : nullptr;
      if (!status) return std::nullopt;
      return *status;
    }
    // Maybe an earlier read's: the motor before the stop. The reply after the next read's is not.
    if (!motor.send_read(read, reg, Turn::Overtaking)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

StopOutcome stop_motor(const Motor& motor, CommandOrder order) {
  // Every frame of the stop goes out the moment the write under way ends, ahead of the frames waiting
  // in order, the status reads and the disable too, and none of those comes between them: or a set that
  // plays would go on behind frames that were sent before the stop.
  StopSequence stop(motor, order);
  (void)motor.send(encode_bare(code::kStop), FrameKind::plain(), Turn::Overtaking);
  const std::optional<reg::Status> status = status_after_stop(motor);
  if (!motor.running()) return StopOutcome::LinkDown;
  if (status && !status->plays_task_set()) return StopOutcome::Stopped;
  (void)motor.send(encode_bare(code::kDisable), FrameKind::plain(), Turn::Overtaking);
  return status ? StopOutcome::SetDisabled : StopOutcome::Unread;
}

}  // namespace varnel
