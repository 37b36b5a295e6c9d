#include "varnel-motor/taskset_storage.hpp"

#include <algorithm>

#include "varnel-motor/clock.hpp"
#include "varnel-motor/requests.hpp"

namespace varnel {

using namespace std::chrono_literals;
namespace timing = storage_timing;

namespace {

using SteadyClock = std::chrono::steady_clock;

bool is_busy_rejection(const MotorError& e) {
  return e.kind == MotorError::Kind::Rejected && e.status.index() == MotorStatus::kBusy;
}

MotorError rejection_of(const event::Ack& ack) { return MotorError::rejected(ack.status, ack.info, ack.id, ack.cmd); }

MotorResult<void> acked(const Motor& motor, const Bytes& frame, FrameKind kind = FrameKind::plain()) {
  auto ack = send_command_acked(motor, frame, kind, timing::kAckSeconds);
  if (!ack) return unexpected(std::move(ack).error());
  return {};
}

// The next acknowledgement queued for the waiter that carries a failure status, without waiting.
std::optional<event::Ack> next_failed_ack(WaiterGuard& waiter) {
  while (auto ev = recv_waiter_reply(waiter))
    if (const auto* ack = std::get_if<event::Ack>(&*ev); ack && !ack->status.is_success()) return *ack;
  return std::nullopt;
}

// What the motor refused while a set was being recorded: the first refusal that is not Busy (the
// motor did not store that record and a retry would not help), else the first Busy (it was too busy
// to take a record; a paced retry may).
std::optional<event::Ack> refusal_during_recording(WaiterGuard& failures) {
  std::optional<event::Ack> busy;
  while (auto ack = next_failed_ack(failures)) {
    if (ack->status.index() != MotorStatus::kBusy) return ack;
    if (!busy) busy = ack;
  }
  return busy;
}

// What a write answers when a stop or a disconnect asked it to end before it was through; none while
// nobody did (or outside a write).
std::optional<MotorError> asked_to_end(const Motor& motor) {
  switch (motor.link()->order.recording_ended()) {
    case RecordingEnd::None: break;
    case RecordingEnd::Stop: return MotorError::message(kRecordingStoppedText);
    case RecordingEnd::Disconnect: return MotorError::message(kRecordingDisconnectedText);
  }
  return std::nullopt;
}

// The longest one frame's write may take on any link: a Bluetooth LE write's limit (a serial port's is
// 1 s).
constexpr std::chrono::milliseconds kLongestFrameWrite{5000};

// How long a whole write may last by the limits of its own waits, for those who wait for its end: two
// attempts, each of at most two slot-information reads, six acknowledged frames (erase, disable, start,
// end, and the end and the erase after a failure) and the records with nine frames of its own written,
// each followed by the attempt's pause; then the erase after a second Busy.
SteadyClock::duration write_limit(size_t records) {
  const auto ack = answer_wait(std::chrono::seconds(timing::kAckSeconds));
  const auto reg = answer_wait(kRegisterWait);
  auto attempt = [&](std::chrono::milliseconds pause) {
    return 2 * reg + 6 * ack + static_cast<int64_t>(records + 9) * (kLongestFrameWrite + pause);
  };
  return attempt(std::chrono::milliseconds::zero()) + attempt(timing::kPacedRecordPause) + kLongestFrameWrite + ack;
}

// Lowers the flag on every way out, also when something throws.
struct LowerOnExit {
  std::atomic<bool>& flag;
  ~LowerOnExit() { flag.store(false); }
};

// One read-back attempt, from a fresh request to the complete list or the attempt's failure. A
// failed acknowledgement is a rejection; every other failure is worth another attempt.
MotorResult<std::vector<TaskRecord>> read_back_attempt(const Motor& motor, uint16_t slot) {
  WaiterGuard data = register_waiter(motor, wait_key::StorageData{});
  WaiterGuard request_acks = register_waiter(motor, wait_key::AckOf{code::kReadBack});
  WaiterGuard companion_acks = register_waiter(motor, wait_key::AckOf{code::kReadBackCompanion});
  if (auto sent = motor.send(encode_slot_frame(code::kReadBack, slot), FrameKind::plain()); !sent)
    return unexpected(std::move(sent).error());

  std::vector<TaskRecord> records;
  uint32_t received = 0;
  std::optional<uint32_t> total;
  uint16_t expected_seq = 0;
  bool gap = false;
  const auto deadline = SteadyClock::now() + answer_wait(timing::kReadBackDeadline);
  const MotorError no_answer = MotorError::register_timeout(code::kReadBack);
  for (;;) {
    if (gap) {
      // Whatever is still coming belongs to the broken attempt: let it pass before asking again.
      const auto silence = answer_wait(timing::kDrainSilence);
      while (wait_response(data, silence)) {
      }
      return unexpected(no_answer);
    }
    if (total && received >= *total) return records;
    for (WaiterGuard* acks : {&request_acks, &companion_acks}) {
      if (auto ev = recv_waiter_reply(*acks))
        if (const auto* ack = std::get_if<event::Ack>(&*ev); ack && !ack->status.is_success())
          return unexpected(rejection_of(*ack));
    }
    const auto now = SteadyClock::now();
    const auto left = std::max<SteadyClock::duration>(deadline - now, SteadyClock::duration::zero());
    auto ev = wait_response(data, std::min<SteadyClock::duration>(left, timing::kReadBackPoll));
    const auto* stored = ev ? std::get_if<event::StorageData>(&*ev) : nullptr;
    if (!stored) {
      if (SteadyClock::now() >= deadline) return unexpected(no_answer);
      continue;
    }
    if (stored->seq != expected_seq) gap = true;
    expected_seq = static_cast<uint16_t>(stored->seq + 1);
    total = stored->word4;
    received += static_cast<uint32_t>(stored->data.size());
    if (auto record = decode_stored_record(stored->data)) records.push_back(std::move(*record));
  }
}

}  // namespace

Bytes encode_slot_frame(uint8_t code, uint16_t slot) { return FrameWriter(code, 0, 2).u16(slot).finish(); }

Bytes encode_name_frame(std::string_view name) {
  return FrameWriter(code::kTasksetName, 0, kTasksetNameBytes).block(taskset_name_bytes(name)).finish();
}

bool reports_a_step(const event::Ack& ack) {
  if (ack.id != 0) return ack.cmd != code::kNotAStepA && ack.cmd != code::kNotAStepB;
  return ack.cmd == code::kPlay || ack.cmd == code::kPlayCompanion;
}

Bytes encode_play_frame(uint16_t slot, uint32_t repeat) {
  return encode_slot_repeat_frame(code::kPlay, slot, repeat);
}

Bytes encode_slot_repeat_frame(uint8_t code, uint16_t slot, uint32_t repeat) {
  return FrameWriter(code, 0, 6).u16(slot).u32(repeat).finish();
}

// The directory's two requests are answered as replies of the registers of their own numbers.
static_assert(code::kUsedSlots == registers::kUsedSlots.number && code::kSlotInfo == registers::kSlotInfo.number);

MotorResult<std::vector<uint8_t>> read_used_slots(const Motor& motor) {
  constexpr uint8_t kReg = registers::kUsedSlots.number;
  auto value = send_and_wait_register(motor, kReg, encode_bare(code::kUsedSlots));
  if (!value) return unexpected(std::move(value).error());
  const auto* raw = std::get_if<reg::Raw>(&*value);
  if (!raw || raw->bytes.size() < 2) return unexpected(MotorError::unexpected_register(kReg));
  const Bytes& b = raw->bytes;
  const size_t count = static_cast<size_t>((b[0] << 8) | b[1]);
  std::vector<uint8_t> used(count, 0);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = 2 + i / 8;
    if (at < b.size()) used[i] = (b[at] >> (i % 8)) & 1;
  }
  return used;
}

MotorResult<reg::SlotInfo> read_taskset_info(const Motor& motor, uint16_t slot) {
  constexpr uint8_t kReg = registers::kSlotInfo.number;
  // Registered first, so that a refusal that comes instead of the reply is not missed.
  WaiterGuard acks = register_waiter(motor, wait_key::AckOf{code::kSlotInfo});
  auto value = send_and_wait_register(motor, kReg, encode_slot_frame(code::kSlotInfo, slot));
  if (auto ev = recv_waiter_reply(acks))
    if (const auto* ack = std::get_if<event::Ack>(&*ev); ack && !ack->status.is_success())
      return unexpected(rejection_of(*ack));
  if (!value) return unexpected(std::move(value).error());
  if (auto* info = std::get_if<reg::SlotInfo>(&*value)) return std::move(*info);
  return unexpected(MotorError::unexpected_register(kReg));
}

MotorResult<std::vector<TaskSetInfo>> list_tasksets(const Motor& motor, uint16_t readable_limit) {
  StorageTurn turn(motor);
  auto used = read_used_slots(motor);
  if (!used) return unexpected(std::move(used).error());
  std::vector<TaskSetInfo> out;
  out.reserve(kTasksetSlots);
  for (uint16_t i = 0; i < kTasksetSlots; ++i) {
    TaskSetInfo entry{i, 0, {}, i < readable_limit};
    if (i < used->size() && (*used)[i]) {
      auto info = read_taskset_info(motor, i);
      if (!info) return unexpected(std::move(info).error());
      entry.size = info->size;
      entry.name = std::move(info->name);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

// After a write that may have left part of a set in the slot: empties it, so that the page neither
// lists nor plays a set that is not the one written. Its own failure changes nothing: the first
// failure is what the caller reports.
void empty_slot_after_failure(const Motor& motor, uint16_t slot) {
  // A link gone before the erase leaves the part to the next link to tell of (Motor::unfinished_slot).
  auto erased = acked(motor, encode_slot_frame(code::kErase, slot));
  if (!erased && (erased.error().kind == MotorError::Kind::Closed || erased.error().kind == MotorError::Kind::Io))
    motor.link()->unemptied_slot = slot;
}

// After a recording went wrong (its start unanswered, a frame not written, or its end not
// acknowledged, most often because the motor cut the stream elsewhere and took the end frame into
// another): the line has been quiet
// for the acknowledgement's wait, so the motor has dropped any partial frame; end the recording again
// and empty the slot, so that the motor neither stays recording nor keeps half a task set. Failures
// here change nothing: the first failure is what the caller reports.
void end_recording_after_failure(const Motor& motor, uint16_t slot) {
  (void)acked(motor, encode_bare(code::kRecordEnd), FrameKind::record_end());
  empty_slot_after_failure(motor, slot);
}

}  // namespace

MotorResult<uint32_t> write_taskset_to_motor(const Motor& motor, uint16_t slot, const std::string& name,
                                             const std::vector<Step>& steps, std::chrono::nanoseconds pause) {
  if (auto ended = asked_to_end(motor)) return unexpected(std::move(*ended));
  auto before = read_taskset_info(motor, slot);
  if (!before) return unexpected(std::move(before).error());
  if (before->size != 0)
    if (auto erased = acked(motor, encode_slot_frame(code::kErase, slot)); !erased) return unexpected(erased.error());
  if (auto disabled = acked(motor, encode_bare(code::kDisable)); !disabled) return unexpected(disabled.error());
  // Asked to end before the recording starts, the slot holds at most what it held, or nothing.
  if (auto ended = asked_to_end(motor)) return unexpected(std::move(*ended));

  // From the name to the end of the attempt every refusal counts, whatever command it answers: a
  // refused name stores the set under another, a refused record leaves a hole in it.
  WaiterGuard failures = register_waiter(motor, wait_key::FailedAck{});
  if (auto named = motor.send(encode_name_frame(name), FrameKind::plain()); !named) return unexpected(named.error());
  if (auto started = acked(motor, encode_slot_frame(code::kRecordStart, slot), FrameKind::record_start(slot)); !started) {
    // Refused, the motor is not recording. Unanswered, it may be: end that recording before anything
    // else the motor hears goes into the slot.
    if (started.error().kind != MotorError::Kind::Rejected) end_recording_after_failure(motor, slot);
    return unexpected(started.error());
  }

  const auto pause_ms = std::chrono::ceil<std::chrono::milliseconds>(pause);
  const std::vector<FrameRecord> records = build_taskset_records(steps);
  uint64_t bytes_sent = 0;
  for (const FrameRecord& record : records) {
    // A stop or a disconnect ended the recording itself (frame_order.hpp); write_taskset empties the slot.
    if (auto ended = asked_to_end(motor)) return unexpected(std::move(*ended));
    if (auto sent = motor.send(record.frame, record.kind); !sent) {
      end_recording_after_failure(motor, slot);
      return unexpected(sent.error());
    }
    bytes_sent += record.frame.size();
    if (pause_ms.count() > 0) pause_for(pause_ms);
  }
  if (auto ended = asked_to_end(motor)) return unexpected(std::move(*ended));
  if (auto ended = acked(motor, encode_bare(code::kRecordEnd), FrameKind::record_end()); !ended) {
    end_recording_after_failure(motor, slot);
    return unexpected(ended.error());
  }
  if (auto refused = refusal_during_recording(failures)) {
    // The motor stored the rest of the set without what it refused. After Busy the paced retry erases
    // the used slot first, and a second Busy has it erased too.
    if (refused->status.index() != MotorStatus::kBusy) empty_slot_after_failure(motor, slot);
    return unexpected(rejection_of(*refused));
  }

  auto after = read_taskset_info(motor, slot);
  if (!after) {
    // What the slot holds cannot be checked: it may be short of a record the motor lost on the line.
    empty_slot_after_failure(motor, slot);
    return unexpected(std::move(after).error());
  }
  // The motor stores the frames as it cut them from the stream: any other size means it lost bytes or
  // cut elsewhere, so what the slot holds is not the task set. Nothing stored (0) is the caller's to report.
  if (after->size != 0 && after->size != bytes_sent) {
    empty_slot_after_failure(motor, slot);
    return unexpected(MotorError::message("モーターが保存したのは " + std::to_string(after->size) + " バイトで、送った " +
                                          std::to_string(bytes_sent) + " バイトと合いません"));
  }
  return after->size;
}

MotorResult<uint32_t> write_taskset(const Motor& motor, std::atomic<bool>& quiet, uint16_t slot,
                                    const std::string& name, const std::vector<Step>& steps) {
  // Taken before `quiet` is raised: the write before this one lowers it when it ends.
  StorageTurn turn(motor);
  quiet.store(true);
  LowerOnExit lower{quiet};
  MotorResult<uint32_t> outcome = 0u;
  {
    // From its first frame to its last only the write's own frames reach the motor; a stop or a
    // disconnect ends the recording (frame_order.hpp), and the write's frames are refused from then on.
    FrameOrder::Recording recording(motor.link()->order,
                                    SteadyClock::now() + write_limit(build_taskset_records(steps).size()));
    outcome = write_taskset_to_motor(motor, slot, name, steps, std::chrono::nanoseconds::zero());
    if (!outcome && is_busy_rejection(outcome.error()) && recording.ended() == RecordingEnd::None) {
      outcome = write_taskset_to_motor(motor, slot, name, steps, timing::kPacedRecordPause);
      // Leaves no half-recorded set behind; the Busy refusal stays the outcome whatever the erase says.
      if (!outcome && is_busy_rejection(outcome.error())) empty_slot_after_failure(motor, slot);
    }
    if (const RecordingEnd why = recording.ended(); why != RecordingEnd::None) {
      outcome = unexpected(MotorError::message(why == RecordingEnd::Stop ? kRecordingStoppedText
                                                                           : kRecordingDisconnectedText));
      // Ended by a stop or a disconnect once the motor had begun to record, the slot may hold part of
      // the set, or all of it: emptied after the stop's frames and before anything the write held back.
      // Ended before that, it holds at most what it held.
      if (recording.began()) {
        recording.clear_up();
        empty_slot_after_failure(motor, slot);
      }
    }
  }
  // The acknowledgements of the last records are still on their way: keep them out of the page.
  pause_for(timing::kQuietTail);
  return outcome;
}

MotorResult<std::vector<TaskRecord>> read_taskset_records(const Motor& motor, uint16_t slot) {
  StorageTurn turn(motor);
  auto info = read_taskset_info(motor, slot);
  if (!info) return unexpected(std::move(info).error());
  if (info->size == 0) return std::vector<TaskRecord>{};
  MotorResult<std::vector<TaskRecord>> attempt = unexpected(MotorError::register_timeout(code::kReadBack));
  for (int i = 0; i < timing::kReadBackAttempts; ++i) {
    attempt = read_back_attempt(motor, slot);
    if (attempt || attempt.error().kind == MotorError::Kind::Rejected) return attempt;
  }
  return attempt;
}

MotorResult<void> erase_slot(const Motor& motor, uint16_t slot) {
  StorageTurn turn(motor);
  return acked(motor, encode_slot_frame(code::kErase, slot));
}

MotorResult<void> play_slot(const Motor& motor, uint16_t slot, uint32_t repeat) {
  StorageTurn turn(motor);
  return acked(motor, encode_play_frame(slot, repeat), FrameKind::motion());
}

}  // namespace varnel
