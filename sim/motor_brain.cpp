/*
 * Runs the simulated motor's core under one mutex, which every public method takes and the private
 * helpers expect held. receive appends bytes, and cut_frames splits them by code length, or by
 * where a CRC fits for unknown codes. Each frame is logged, and a good one goes to handle, which
 * routes it to task-set storage, register reads, maintenance, the step queue or carry_out. Replies
 * are not sent at once: they wait in the time-ordered out_ queue. tick drains that queue, emits
 * measurements, finishes reboots, runs due steps and returns when it next needs a call.
 */
#include "sim/motor_brain.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "sim/settings_registers.hpp"
#include "varnel-motor/cmd.hpp"
#include "varnel-motor/registers.hpp"
#include "varnel-motor/text.hpp"

namespace varnel::sim {
namespace {

// Whole-frame lengths of the command codes the brain knows; other codes are cut where a CRC fits.
// The lengths are the motor's own reading of the stream, written here apart from the link's encoder
// (and from its command_frame_length), so that a frame the link builds too long or too short shows
// as a stream cut in the wrong place.
int frame_length(uint8_t code) {
  switch (code) {
    case code::kEnableAction: case code::kDisableAction: case code::kRunForward: case code::kRunReverse:
    case code::kStop: case code::kFree: case code::kSaveAll: case code::kReboot: case code::kMeasureStart:
    case code::kMeasureStop: case code::kModelQuery: case code::kEnable: case code::kDisable: case code::kUsedSlots:
      return 5;
    case code::kRegisterRead: case code::kInterface:
      return 6;
    case code::kSetSpeed: case code::kRun: case code::kMoveToPos: case code::kMoveToPosWait: case code::kMoveByDist:
    case code::kMoveByDistWait: case code::kLed: case code::kSetAcc: case code::kSetDec: case code::kSetMaxTorque:
    case code::kPresetPosition: case code::kWaitQueue: case registers::kWaitTimeout.number:
    case registers::kOriginOffset.number:
      return 9;
    case code::kStartPlaybackMotion: return 12;
    case code::kRadioReceive: return 13;
    case registers::kArrival.number: return 14;
    case code::kWaitQueueUntilInput: case code::kDigitalOutput: return 17;
    case code::kRadioSend: return 18;
    default:
      // The fallbacks are checked in order: loop registers, settings writes, task-set storage,
      // then maintenance. A 0 from all of them marks an unknown code, which cut_frames cuts by a
      // CRC search.
      if (code >= registers::kFirstLoopRegister && code <= registers::kLastLoopRegister) return 9;
      if (int n = settings_write_length(code)) return n;
      if (int n = TasksetStorage::frame_length(code)) return n;
      return maintenance_frame_length(code);
  }
}

// Registers a frame with the same code writes (its argument bytes become the value).
bool is_register_write(uint8_t code) {
  using namespace registers;
  // Such a write is stored without any acknowledgement, unless it comes as a played step (see
  // carry_out).
  return code == kAcceleration.number || code == kDeceleration.number || code == kMaxTorque.number ||
         (code >= kFirstLoopRegister && code <= kLastLoopRegister) || code == kWaitTimeout.number ||
         code == kArrival.number || code == kInterface.number || code == kOriginOffset.number ||
         settings_write_length(code) != 0;
}

// Registers written by frames the motor acknowledges (the automatic start); a refused write is not kept.
bool is_acked_register_write(uint8_t code) {
  using namespace registers;
  return code == kAutoStartSlot.number || code == kAutoStart.number || code == kPlayButtonStart.number;
}

// The longest span searched for a CRC fit. Once this many bytes are held without one, the first
// byte is dropped as garbage.
constexpr size_t kMaxUnknownFrame = 64;
// How far behind its schedule the measurement stream may fall before the schedule starts afresh.
constexpr std::chrono::seconds kMeasureCatchUpLimit{1};

void put_u32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
uint32_t u32_at(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
// Big-endian IEEE float, so 41 20 00 00 reads as 10.0.
float f32_at(const Bytes& b, size_t at) {
  return std::bit_cast<float>((uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
                              b[at + 3]);
}
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

Bytes hex_bytes(std::string_view text) {
  auto bytes = varnel::parse_hex(text);
  if (!bytes) throw std::invalid_argument("not hexadecimal bytes: " + std::string(text));
  return std::move(*bytes);
}

// The seeded registers are copied into flash_ and the maintenance defaults, so a reboot or a reset
// brings them back. last_motion_ starts at birth, so the first advance measures from construction.
MotorBrain::MotorBrain(Sink sink) : sink_(std::move(sink)), born_(Clock::now()) {
  using namespace varnel::registers;
  registers_[kDeviceName.number] = text_bytes("VarnelMotor#54C");
  registers_[kDeviceInfo.number] = text_bytes("VarnelMotor,VM-1,HW:1.0,FW:2.85");
  registers_[kInterface.number] = {0x09};
  registers_[kOriginOffset.number] = {0, 0, 0, 0};
  registers_[kAcceleration.number] = {0x41, 0x20, 0, 0};  // 10 rad/s²
  registers_[kDeceleration.number] = {0x41, 0x20, 0, 0};
  registers_[kMaxTorque.number] = {0x3F, 0x80, 0, 0};     // 1 N·m
  registers_[kWaitTimeout.number] = {0, 0, 0x27, 0x10};
  registers_[kArrival.number] = {1, 0x3C, 0x23, 0xD7, 0x0A, 0, 0, 0, 100};
  seed_settings_registers(registers_);
  registers_[kAutoStartSlot.number] = {0, 0, 0, 0, 0, 1};  // slot 0 once; no automatic start
  registers_[kAutoStart.number] = {0};
  registers_[kPlayButtonStart.number] = {0};
  flash_ = registers_;
  maint_.defaults = registers_;
  last_motion_ = born_;
}

// The shaft is advanced to `now` before the bytes are cut, so a command acts on the current
// position. late_ is kept for the log entries of this read.
void MotorBrain::receive(std::span<const uint8_t> bytes, Clock::time_point now, Clock::duration late) {
  std::lock_guard lock(m_);
  advance(now);
  late_ = late;
  inbox_.insert(inbox_.end(), bytes.begin(), bytes.end());
  last_input_ = now;
  cut_frames(now);
}

void MotorBrain::cut_frames(Clock::time_point now) {
  while (!inbox_.empty()) {
    int len = frame_length(inbox_[0]);
    if (len > 0) {
      // A known code waits here until its whole frame has come in.
      if (inbox_.size() < static_cast<size_t>(len)) return;
      Bytes frame(inbox_.begin(), inbox_.begin() + len);
      inbox_.erase(inbox_.begin(), inbox_.begin() + len);
      // The CRC covers all but the last two bytes and is stored low byte first in them.
      uint16_t crc = crc16_kermit(std::span(frame).first(frame.size() - 2));
      // A frame without a CRC is accepted whatever its last bytes are.
      bool ok = !frame_has_crc(frame[0]) || (frame[len - 2] | (frame[len - 1] << 8)) == crc;
      log(frame, ok, now, ok && !rebooting_until_ && storage_.records(frame[0]));
      if (ok) {
        // Replies queued while this frame is handled take its log number (just assigned by log) as
        // the frame they answer.
        handling_ = received_count_;
        handle(frame, now);
        handling_.reset();
      }
      // A known frame with a bad CRC is dropped whole, not resynchronised byte by byte.
      continue;
    }
    // Unknown code: the frame ends where a CRC of everything before it fits.
    size_t found = 0;
    // The shortest fit wins. For example, if the CRC of the first 5 bytes matches bytes 5 and 6,
    // the frame is 7 bytes long, even if a longer fit exists.
    for (size_t l = 5; l <= std::min(inbox_.size(), kMaxUnknownFrame); ++l) {
      uint16_t crc = crc16_kermit(std::span(inbox_).first(l - 2));
      if ((inbox_[l - 2] | (inbox_[l - 1] << 8)) == crc) {
        found = l;
        break;
      }
    }
    if (found) {
      Bytes frame(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(found));
      inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(found));
      log(frame, true, now, !rebooting_until_ && storage_.records(frame[0]));
      handling_ = received_count_;
      handle(frame, now);
      handling_.reset();
      continue;
    }
    // With fewer than 64 bytes held, more may still close a frame. Otherwise the first byte is
    // logged as rejected and the search restarts one byte on.
    if (inbox_.size() < kMaxUnknownFrame) return;  // wait for more (tick drops it when input stops)
    log(Bytes{inbox_[0]}, false, now);
    inbox_.erase(inbox_.begin());
  }
}

void MotorBrain::log(Bytes frame, bool crc_ok, Clock::time_point now, bool recorded) {
  // Numbers start at 1, because received_count_ is incremented before use. The callback runs
  // before the entry is stored, still under the lock.
  Received r{std::chrono::duration<double>(now - born_).count(), now, std::move(frame), crc_ok, ++received_count_, late_,
             recorded};
  if (on_received_) on_received_(r);
  log_.push_back(std::move(r));
}

void MotorBrain::reply(Frame f, Clock::time_point now) {
  if (silent_) return;
  // seq_ breaks ties between replies due at the same time, so they go out in the order they were
  // made.
  out_.push(Scheduled{now + reply_delay_, seq_++, std::move(f), {}, std::nullopt, handling_});
}

void MotorBrain::reply_text(std::string text, Clock::time_point now) {
  if (silent_) return;
  out_.push(Scheduled{now + reply_delay_, seq_++, std::nullopt, std::move(text)});
}

void MotorBrain::reply_register(uint8_t reg, Clock::time_point now) {
  // The checks run in order: unanswered, then a pending lost read (which uses up one count), then
  // an unknown register.
  if (unanswered_.count(reg)) return;
  if (auto lost = reads_to_lose_.find(reg); lost != reads_to_lose_.end() && lost->second > 0) {
    --lost->second;
    return;
  }
  // The status register is computed from the motor's state unless a test has fixed its bytes.
  constexpr uint8_t kStatus = registers::kStatus.number;
  const bool computed = reg == kStatus && !registers_.count(kStatus);
  if (!computed && !registers_.count(reg)) return;  // an unknown register is not answered
  // The payload is two zero bytes, the register number, then the value.
  Bytes payload{0x00, 0x00, reg};
  Bytes value = computed ? status_bytes() : registers_[reg];
  // The quirk changes only the bytes sent; the stored value stays as it was.
  if (auto q = quirks_.find(reg); q != quirks_.end()) value = apply_read_quirk(q->second, std::move(value));
  payload.insert(payload.end(), value.begin(), value.end());
  reply(incoming_frame(frame_type::kRegister, payload), now);
}

// Status and info are 0 unless set_ack_status set them for this code. The payload is the id
// (big-endian), the code, then status and info as big-endian u32s.
void MotorBrain::ack(uint16_t id, uint8_t cmd, Clock::time_point now) {
  uint32_t status = 0, info = 0;
  if (auto it = ack_status_.find(cmd); it != ack_status_.end()) std::tie(status, info) = it->second;
  Bytes payload{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), cmd};
  put_u32(payload, status);
  put_u32(payload, info);
  reply(incoming_frame(frame_type::kAck, payload), now);
}

Bytes MotorBrain::status_bytes() const {
  // Bit 0 shows the motor is enabled and bit 2 that measurements are running. The second byte is
  // the flash state, and the rest is fixed.
  uint8_t flags = (motion_.enabled() ? 0x01 : 0) | (next_measure_ ? 0x04 : 0);
  return Bytes{flags, flash_state_, 0x02, 0, 0, 0, 0, 0};
}

void MotorBrain::handle(const Bytes& f, Clock::time_point now) {
  // Frames that come during a reboot are still logged by cut_frames, but they have no effect.
  if (rebooting_until_) return;  // a rebooting motor hears nothing
  const uint8_t code = f[0];
  const uint16_t id = static_cast<uint16_t>((f[1] << 8) | f[2]);
  if (storage_.silenced(code)) return;
  // Register reads never go to task-set storage, so they are answered even while a set is recorded
  // or played.
  if (code != code::kRegisterRead) {
    std::vector<StorageOutput> outputs;
    auto status_of = [this](uint8_t c) {
      auto it = ack_status_.find(c);
      return it == ack_status_.end() ? std::pair<uint32_t, uint32_t>{0, 0} : it->second;
    };
    // A true result means the storage took the frame, and its outputs stand in for every other
    // handling.
    if (storage_.handle(f, status_of, outputs)) {
      // With a hold set by hold_storage_answers, the outputs stay in the storage until the hold is
      // lifted.
      if (storage_.hold_back(code, outputs)) return;
      for (auto& o : outputs) {
        // A silent motor sends no storage frames, but its state changes still happen.
        if (o.frame && silent_) continue;
        // What the motor does (a set starts playing, its flash state changes) it does as promptly as it
        // carries out a stop: only its answers lag behind by the reply delay. A frame handled right
        // after this one (a stop, a disable) finds the set playing, as on a motor.
        if (!o.frame && o.after == Clock::duration::zero()) {
          act_on(o, now);
          continue;
        }
        // Frames lag by the reply delay on top of their own offset. State changes with an offset
        // lag by that offset only.
        const Clock::duration lag = o.frame ? Clock::duration(reply_delay_) : Clock::duration::zero();
        out_.push(Scheduled{now + lag + o.after, seq_++, std::move(o.frame), {}, o.flash_state, handling_,
                            std::move(o.played)});
      }
      return;
    }
  }
  if (code == code::kRegisterRead) return reply_register(f[3], now);
  if (handle_maintenance(f, now)) return;
  if (id != 0) {
    // A step of a test run waits its turn behind the steps before it.
    if (queue_.empty()) queue_ready_ = std::max(queue_ready_, now);
    queue_.push_back(QueuedStep{f, false});
    return run_queue(now);
  }
  // A frame with id 0 bypasses the queue, even while steps are waiting in it.
  carry_out(f, now, false);
}

void MotorBrain::carry_out(const Bytes& f, Clock::time_point now, bool played) {
  const uint8_t code = f[0];
  const uint16_t id = static_cast<uint16_t>((f[1] << 8) | f[2]);
  // A played step is acknowledged as carried out, with success, whatever it is.
  auto done = [&] {
    if (!played) return ack(id, code, now);
    Bytes payload{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), code};
    put_u32(payload, 0);
    put_u32(payload, 0);
    reply(incoming_frame(frame_type::kAck, payload), now);
  };
  if (is_acked_register_write(code)) {
    auto refused = ack_status_.find(code);
    // The value is stored only when no status is set for this code, or its status is 0. For
    // example, after set_ack_status(code, 1) the write is refused but still acknowledged with
    // status 1.
    if (refused == ack_status_.end() || refused->second.first == 0) registers_[code] = Bytes(f.begin() + 3, f.end() - 2);
    return ack(id, code, now);
  }
  // The quirk sees the stored value and the written one. A plain register write is acknowledged
  // only as a played step.
  if (is_register_write(code)) {
    Bytes value(f.begin() + 3, f.end() - 2);
    if (auto q = quirks_.find(code); q != quirks_.end())
      value = apply_write_quirk(q->second, registers_[code], std::move(value));
    registers_[code] = std::move(value);
    if (played) done();
    return;
  }
  switch (code) {
    // Frames the motor does not acknowledge (unless it plays them as steps).
    case code::kMeasureStart:
      // A second start does not restart the schedule of a stream already running.
      if (!next_measure_) next_measure_ = now;
      if (played) done();
      return;
    case code::kMeasureStop:
      next_measure_.reset();
      if (played) done();
      return;
    case code::kSaveAll:
      // Flash is what a reboot restores (see tick).
      flash_ = registers_;
      if (played) done();
      return;
    case code::kEnable:
    case code::kEnableAction:  // the enable of a task-set step
      // In safety mode the enable is still acknowledged, but the motor stays disabled.
      if (!safety_mode_) motion_.enable();
      break;
    case code::kDisable:
      // Not allowed to act any more: the rest of the tasks goes, a played set ends.
      motion_.disable();
      clear_queue();
      flash_state_ = 0;
      break;
    case code::kDisableAction:  // the disable of a task-set step
    case code::kFree: motion_.disable(); break;
    case code::kStop: motion_.stop(); break;
    case code::kSetSpeed: motion_.set_speed(f32_at(f, 3)); break;
    case code::kPresetPosition: motion_.set_origin(f32_at(f, 3)); break;
    case code::kRunForward: motion_.run(1); break;
    case code::kRunReverse: motion_.run(-1); break;
    case code::kRun: motion_.run_at(f32_at(f, 3)); break;
    case code::kMoveToPos: case code::kMoveToPosWait: motion_.move_to(f32_at(f, 3)); break;
    case code::kMoveByDist: case code::kMoveByDistWait: motion_.move_by(f32_at(f, 3)); break;
    default: break;
  }
  // Kept so that advance() can name this move in its arrival report.
  if (code == code::kMoveToPos || code == code::kMoveToPosWait || code == code::kMoveByDist ||
      code == code::kMoveByDistWait) {
    move_id_ = id;
    move_cmd_ = code;
  }
  // Codes the switch does not name, such as kEnable above, also reach this point and are
  // acknowledged.
  done();
}

void MotorBrain::act_on(StorageOutput& o, Clock::time_point now) {
  if (o.played)
    start_played_set(std::move(*o.played), now);
  else if (o.flash_state)
    flash_state_ = *o.flash_state;
}

void MotorBrain::start_played_set(PlayedSet set, Clock::time_point now) {
  // A set played while another runs takes its place.
  clear_queue();
  for (auto& f : set.frames) queue_.push_back(QueuedStep{std::move(f), true});
  // An empty frame marks the end of the set, which run_queue reports when it reaches it.
  if (set.reports_end) queue_.push_back(QueuedStep{{}, true});
  // The first step of a set comes one step gap after the start.
  queue_ready_ = now + TasksetStorage::kStepGap;
  run_queue(now);
}

void MotorBrain::run_queue(Clock::time_point now) {
  if (rebooting_until_) return;
  while (!queue_.empty()) {
    // A stop, disable, stall or stuck shaft ends the wait too, because any of them stops
    // in_motion.
    if (queue_awaits_arrival_) {
      if (motion_.in_motion()) return;
      // Arrived (or the move was ended another way): the next step may follow now.
      queue_awaits_arrival_ = false;
      queue_ready_ = std::max(queue_ready_, now);
    }
    if (queue_ready_ > now) return;
    // Steps are carried out at the time they were due, even when the brain is ticked later.
    const Clock::time_point at = queue_ready_;
    QueuedStep step = std::move(queue_.front());
    queue_.pop_front();
    // The end report acknowledges kPlay with id 0, status 0 and info 1, and clears the flash
    // state.
    if (step.frame.empty()) {
      Bytes payload{0x00, 0x00, code::kPlay};
      put_u32(payload, 0);
      put_u32(payload, 1);
      reply(incoming_frame(frame_type::kAck, payload), now);
      flash_state_ = 0;
      continue;
    }
    const uint8_t code = step.frame[0];
    carry_out(step.frame, now, step.played);
    // A non-played step that neither waits nor moves leaves queue_ready_ unchanged, so the next
    // step runs in this same loop.
    if (code == code::kWaitQueue && step.frame.size() >= 9)
      queue_ready_ = at + std::chrono::milliseconds(u32_at(step.frame, 3));
    else if ((code == code::kMoveToPosWait || code == code::kMoveByDistWait) && motion_.in_motion())
      queue_awaits_arrival_ = true;
    else if (step.played)
      queue_ready_ = at + TasksetStorage::kStepGap;
  }
}

void MotorBrain::clear_queue() {
  queue_.clear();
  queue_awaits_arrival_ = false;
}

void MotorBrain::advance(Clock::time_point now) {
  // dt is the time since the last call to advance, from a tick or a receive.
  double dt = std::chrono::duration<double>(now - last_motion_).count();
  last_motion_ = now;
  // Only an arrival produces a report.
  if (!motion_.advance(dt)) return;
  // The arrival report: an acknowledgement of the move with status SuccessArrival and the position.
  Bytes payload{static_cast<uint8_t>(move_id_ >> 8), static_cast<uint8_t>(move_id_), move_cmd_};
  put_u32(payload, 100);
  put_u32(payload, std::bit_cast<uint32_t>(motion_.position()));
  reply(incoming_frame(frame_type::kAck, payload), now);
}

std::optional<Clock::time_point> MotorBrain::tick(Clock::time_point now) {
  std::lock_guard lock(m_);
  advance(now);
  run_queue(now);
  // Finishing a reboot restores the registers from flash and leaves the motor disabled, with no
  // measurements and an empty queue.
  if (rebooting_until_ && now >= *rebooting_until_) {
    rebooting_until_.reset();
    registers_ = flash_;
    next_measure_.reset();
    motion_.disable();
    clear_queue();
    flash_state_ = 0;
    back_from_reboot(now);
  }
  // A partial frame of an unknown code that no CRC closes is garbage once the line is quiet.
  if (!inbox_.empty() && now - last_input_ > std::chrono::milliseconds(50)) {
    log(inbox_, false, now);
    inbox_.clear();
  }
  // Measurements go straight to the sink, bypassing out_, the reply delay and any reply hold.
  // Example: with a 10 ms period due at t=0, a tick at t=50 sends six frames and the next is due
  // at 60. After a 2 s stall, one frame goes and the next is due one period after now.
  while (next_measure_ && *next_measure_ <= now && !rebooting_until_) {
    Bytes payload;
    const float vel = motion_.velocity();
    put_u32(payload, std::bit_cast<uint32_t>(motion_.position()));
    put_u32(payload, std::bit_cast<uint32_t>(vel));
    put_u32(payload, std::bit_cast<uint32_t>(vel * 0.01f));
    if (!silent_ && !measurements_frozen_) sink_.frame(incoming_frame(frame_type::kMeasurement, payload));
    *next_measure_ += measure_period_;
    // Reports missed while the simulator was held up go out now, as a motor's queued ones would: the
    // rate stays honest on a loaded machine. Only after a long stop does the schedule start afresh.
    if (now - *next_measure_ > kMeasureCatchUpLimit) *next_measure_ = now + measure_period_;
  }
  // Entries leave in time order, with seq breaking ties. Held reply frames keep the number of the
  // frame they answer.
  while (!out_.empty() && out_.top().at <= now) {
    Scheduled s = out_.top();
    out_.pop();
    if (s.played)
      start_played_set(std::move(*s.played), now);
    else if (s.flash_state)
      flash_state_ = *s.flash_state;
    else if (s.frame && holding_replies_)
      held_.push_back(HeldReply{std::move(*s.frame), s.answers});
    else if (s.frame)
      sink_.frame(*s.frame);
    else
      sink_.text(s.text);
  }
  // The next tick time is the earliest of the pending events. A moving shaft asks for a tick every
  // 5 ms, and a leftover inbox asks for one just after its 50 ms quiet limit.
  std::optional<Clock::time_point> next;
  auto consider = [&](Clock::time_point t) { if (!next || t < *next) next = t; };
  if (!out_.empty()) consider(out_.top().at);
  if (next_measure_) consider(*next_measure_);
  if (rebooting_until_) consider(*rebooting_until_);
  if (motion_.in_motion()) consider(now + std::chrono::milliseconds(5));
  // No separate time is needed while awaiting an arrival, because the motion's 5 ms ticks cover
  // it.
  if (!queue_.empty() && !queue_awaits_arrival_ && !rebooting_until_) consider(std::max(queue_ready_, now));
  if (!inbox_.empty()) consider(last_input_ + std::chrono::milliseconds(51));
  return next;
}

void MotorBrain::set_silent(bool silent) { std::lock_guard l(m_); silent_ = silent; }
void MotorBrain::set_reply_delay(std::chrono::milliseconds d) { std::lock_guard l(m_); reply_delay_ = d; }
void MotorBrain::set_measure_period(std::chrono::milliseconds d) {
  std::lock_guard l(m_);
  // The period is at least 1 ms, so the measurement loop in tick always moves forward.
  measure_period_ = std::max(d, std::chrono::milliseconds(1));
}
void MotorBrain::set_ack_status(uint8_t cmd, uint32_t status, uint32_t info) {
  std::lock_guard l(m_);
  ack_status_[cmd] = {status, info};
}
void MotorBrain::clear_ack_status(uint8_t cmd) { std::lock_guard l(m_); ack_status_.erase(cmd); }
void MotorBrain::send_ack(uint16_t id, uint8_t cmd, uint32_t status, uint32_t info) {
  Bytes payload{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), cmd};
  put_u32(payload, status);
  put_u32(payload, info);
  send_frame(incoming_frame(frame_type::kAck, payload));
}
// The frame is due at once and does not pass through reply(), so it goes out even when silent,
// with no answered frame. wake prompts a tick to emit it.
void MotorBrain::send_frame(const Frame& frame) {
  {
    std::lock_guard l(m_);
    out_.push(Scheduled{Clock::now(), seq_++, frame, {}});
  }
  if (sink_.wake) sink_.wake();
}
void MotorBrain::set_register(uint8_t reg, Bytes value) {
  std::lock_guard l(m_);
  // Written to both copies, so the value survives a reboot.
  registers_[reg] = value;
  flash_[reg] = std::move(value);
}
Bytes MotorBrain::register_value(uint8_t reg) {
  std::lock_guard l(m_);
  if (reg == registers::kStatus.number && !registers_.count(reg)) return status_bytes();
  auto it = registers_.find(reg);
  return it == registers_.end() ? Bytes{} : it->second;
}
Bytes MotorBrain::flash_value(uint8_t reg) {
  std::lock_guard l(m_);
  auto it = flash_.find(reg);
  return it == flash_.end() ? Bytes{} : it->second;
}
void MotorBrain::hold_storage_answers(uint8_t code, bool on) {
  // The storage is called outside the brain's lock. Kept outputs are all rescheduled from now plus
  // the reply delay, state changes included.
  auto kept = storage_.set_held(code, on);
  if (kept.empty()) return;
  {
    std::lock_guard l(m_);
    const auto now = Clock::now();
    for (auto& o : kept) {
      if (o.frame && silent_) continue;
      out_.push(Scheduled{now + reply_delay_ + o.after, seq_++, std::move(o.frame), {}, o.flash_state,
                          std::nullopt, std::move(o.played)});
    }
  }
  if (sink_.wake) sink_.wake();
}

void MotorBrain::hold_replies(bool on) {
  {
    std::lock_guard l(m_);
    holding_replies_ = on;
    if (on) return;
    // Held frames go out in the order they were held, before this returns.
    for (auto& h : held_) sink_.frame(h.frame);
    held_.clear();
  }
  if (sink_.wake) sink_.wake();
}

void MotorBrain::release_replies(size_t count) {
  {
    std::lock_guard l(m_);
    // count is clamped to the number held, so asking for too many sends everything held.
    count = std::min(count, held_.size());
    for (size_t i = 0; i < count; ++i) sink_.frame(held_[i].frame);
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count));
  }
  if (sink_.wake) sink_.wake();
}

std::vector<HeldReply> MotorBrain::held_replies() {
  std::lock_guard l(m_);
  return held_;
}

void MotorBrain::set_flash_state(uint8_t state) { std::lock_guard l(m_); flash_state_ = state; }
void MotorBrain::set_unanswered(uint8_t reg, bool unanswered) {
  std::lock_guard l(m_);
  if (unanswered)
    unanswered_.insert(reg);
  else
    unanswered_.erase(reg);
}
void MotorBrain::lose_reads(uint8_t reg, unsigned count) {
  std::lock_guard l(m_);
  reads_to_lose_[reg] = count;
}
void MotorBrain::set_safety_mode(bool on) { std::lock_guard l(m_); safety_mode_ = on; }
void MotorBrain::set_stuck(bool on) { std::lock_guard l(m_); motion_.set_stuck(on); }
void MotorBrain::set_stall_at(std::optional<float> rad) { std::lock_guard l(m_); motion_.set_stall_at(rad); }
void MotorBrain::set_overshoot(float rad) { std::lock_guard l(m_); motion_.set_overshoot(rad); }
void MotorBrain::set_measurements_frozen(bool on) { std::lock_guard l(m_); measurements_frozen_ = on; }
float MotorBrain::position() { std::lock_guard l(m_); return motion_.position(); }
bool MotorBrain::plays() {
  std::lock_guard l(m_);
  // The end-of-set marker counts too, so this stays true until the end is reported.
  return std::any_of(queue_.begin(), queue_.end(), [](const QueuedStep& s) { return s.played; });
}
float MotorBrain::velocity() { std::lock_guard l(m_); return motion_.velocity(); }
void MotorBrain::set_register_quirk(uint8_t reg, RegisterQuirk quirk) {
  std::lock_guard l(m_);
  // An empty quirk removes the entry rather than storing a no-op.
  if (quirk == RegisterQuirk{})
    quirks_.erase(reg);
  else
    quirks_[reg] = std::move(quirk);
}
std::vector<Received> MotorBrain::received() { std::lock_guard l(m_); return log_; }
void MotorBrain::clear_received() { std::lock_guard l(m_); log_.clear(); }
void MotorBrain::on_received(std::function<void(const Received&)> fn) {
  std::lock_guard l(m_);
  on_received_ = std::move(fn);
}

}  // namespace varnel::sim
