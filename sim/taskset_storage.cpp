/*
 * Simulates the motor's stored task-set slots: recording frames into an erased slot, answering
 * used-slot and slot-info reads, reading a slot back and playing it, with test knobs that make
 * each step fail. handle() takes one command frame under the lock; while a recording is open,
 * every frame except register reads and RecordEnd becomes a record and is acknowledged instead of
 * acted on. Replies are appended as StorageOutput values; status_of supplies an injected refusal
 * per code, and a held code's outputs are parked by hold_back() until set_held(code, false) hands
 * them back. Every public method takes the lock.
 */
#include "sim/taskset_storage.hpp"

#include <algorithm>

#include "varnel-motor/cmd.hpp"
#include "varnel-motor/registers.hpp"

namespace varnel::sim {
namespace {

// Status words sent in acknowledgements; only kSuccess lets a record be kept.
constexpr uint32_t kSuccess = 0, kDataNotFound = 3, kInvalidParam = 6, kInvalidFlashState = 8;

// A set played endlessly, or very often, is followed this many times; the motor then stays busy.
constexpr uint32_t kPlayedPasses = 20;

// Big-endian: 0x1234 appends 0x12 then 0x34.
void put_u16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put_u32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
// The caller ensures at + 1 is inside b.
uint16_t u16_at(const Bytes& b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
uint32_t u32_at(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// The payload is 11 bytes: id (2), command (1), status (4), info (4).
Frame ack_frame(uint16_t id, uint8_t cmd, uint32_t status, uint32_t info) {
  Bytes payload;
  put_u16(payload, id);
  payload.push_back(cmd);
  put_u32(payload, status);
  put_u32(payload, info);
  return incoming_frame(frame_type::kAck, payload);
}

// An output due at once that carries only a frame.
StorageOutput send_now(Frame f) { return StorageOutput{Clock::duration::zero(), std::move(f), std::nullopt}; }

}  // namespace

// The size in bytes of all stored frames, not their count; 0 is how an erased slot is recognised
// elsewhere.
uint32_t TasksetStorage::Slot::size() const {
  uint32_t n = 0;
  for (const auto& f : frames) n += static_cast<uint32_t>(f.size());
  return n;
}

// Counts the whole frame: the 20-byte name frame holds the code, a 2-byte id, 15 name bytes and
// two trailing bytes.
int TasksetStorage::frame_length(uint8_t code) {
  switch (code) {
    case code::kRecordEnd: case code::kUsedSlots: return 5;
    case registers::kAutoStart.number: case registers::kPlayButtonStart.number: return 6;  // one byte each
    case code::kRecordStart: case code::kReadBack: case code::kErase: case code::kSlotInfo: return 7;
    case code::kPlay: case registers::kAutoStartSlot.number: return 11;  // slot and repeat count
    case code::kTasksetName: return 20;
    default: return 0;
  }
}

bool TasksetStorage::handle(const Bytes& f, const AckStatusOf& status_of, std::vector<StorageOutput>& out) {
  std::lock_guard lock(m_);
  const uint8_t code = f[0];
  const uint16_t id = u16_at(f, 1);
  // A record whose number equals lost_record_ is neither kept nor acknowledged.
  if (recording_into_ && code != code::kRegisterRead && code != code::kRecordEnd) {
    ++record_;
    if (lost_record_ == record_) return true;
    uint32_t status = kSuccess;
    // Keyed by attempt and record: set_record_status(1, 3, s) fails the third record of the first
    // recording begun after that call.
    if (auto it = record_status_.find({attempt_, record_}); it != record_status_.end()) status = it->second;
    if (status == kSuccess) recorded_.push_back(f);
    out.push_back(send_now(ack_frame(id, code, status, 0)));
    return true;
  }
  // Named copies rather than a structured binding: clang before 16 cannot capture one in a lambda.
  const auto acknowledgement = status_of(code);
  // status_of gives (status, info) for this code; a non-zero status makes the command refused.
  const uint32_t status = acknowledgement.first, info = acknowledgement.second;
  // Sends the injected status and info and tells the caller to stop; returns false when nothing is
  // injected.
  auto refused = [&] {
    if (status == kSuccess) return false;
    out.push_back(send_now(ack_frame(id, code, status, info)));
    return true;
  };
  // Returns true so a case can end with return answered(...).
  auto answered = [&](uint32_t st) {
    out.push_back(send_now(ack_frame(id, code, st, 0)));
    return true;
  };
  // Frames shorter than 7 bytes carry no slot field, so slot is 0 for them.
  const bool has_slot = f.size() >= 7;
  const uint16_t slot = has_slot ? u16_at(f, 3) : 0;
  switch (code) {
    case code::kUsedSlots:
      if (!refused()) used_slots_reply(out);
      return true;
    case code::kSlotInfo:
      if (refused()) return true;
      // Checked before slots_ is indexed.
      if (slot >= kSlots) return answered(kInvalidParam);
      slot_info_reply(slot, out);
      return true;
    case code::kErase:
      if (refused()) return true;
      if (slot >= kSlots) return answered(kInvalidParam);
      // An empty Slot has size 0, so RecordStart will accept it again.
      slots_[slot] = Slot{};
      return answered(kSuccess);
    case code::kTasksetName:
      // Not answered when taken; a motor set to refuse it says so and keeps the name it had.
      if (!refused()) pending_name_.assign(f.begin() + 3, f.end() - 2);
      return true;
    case code::kRecordStart:
      if (refused()) return true;
      if (slot >= kSlots) return answered(kInvalidParam);
      // Flash is written only into an erased slot.
      if (slots_[slot].size() != 0) return answered(kInvalidFlashState);
      recording_into_ = slot;
      recorded_.clear();
      // attempt_ counts recordings since set_record_status reset it; record_ restarts so the first
      // record is number 1.
      ++attempt_;
      record_ = 0;
      return answered(kSuccess);
    case code::kRecordEnd:
      if (!recording_into_) return false;  // nothing to end: the motor answers it as any frame
      if (!refused()) {
        // With this knob the slot keeps the pending name but no frames, so it reads as erased.
        if (recording_lost_) recorded_.clear();
        slots_[*recording_into_] = Slot{pending_name_, std::move(recorded_)};
        // A refused RecordEnd still closes the recording, sending the refusal and dropping what
        // was recorded.
        answered(kSuccess);
      }
      recording_into_.reset();
      recorded_.clear();
      return true;
    case code::kReadBack:
      if (refused()) return true;
      if (slot >= kSlots) return answered(kInvalidParam);
      read_back(slot, out);
      return true;
    case code::kPlay:
      if (refused()) return true;
      if (slot >= kSlots) return answered(kInvalidParam);
      // The repeat count is the big-endian u32 in frame bytes 5 to 8.
      play(slot, u32_at(f, 5), out);
      return true;
    default:
      return false;
  }
}

// The value is the slot count, then a bitmap with slot i at bit i % 8 of byte i / 8: with 10
// slots, slot 9 is bit 1 of the second bitmap byte.
void TasksetStorage::used_slots_reply(std::vector<StorageOutput>& out) {
  Bytes value;
  put_u16(value, kSlots);
  value.resize(2 + (kSlots + 7) / 8, 0);
  for (uint16_t i = 0; i < kSlots; ++i)
    if (slots_[i].size() != 0) value[2 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  // Two zero bytes and the register number come before the value, which register_cut_ may shorten.
  Bytes payload{0x00, 0x00, registers::kUsedSlots.number};
  value = cut_register(registers::kUsedSlots.number, std::move(value));
  payload.insert(payload.end(), value.begin(), value.end());
  out.push_back(send_now(incoming_frame(frame_type::kRegister, payload)));
}

void TasksetStorage::slot_info_reply(uint16_t slot, std::vector<StorageOutput>& out) {
  const Slot& s = slots_[slot];
  Bytes value;
  // Slot number, size and a 15-byte name; an empty slot answers 15 zero bytes whatever name it
  // holds.
  put_u16(value, slot);
  put_u32(value, s.size());
  Bytes name = s.size() != 0 ? s.name : Bytes(15, 0);
  value.insert(value.end(), name.begin(), name.end());
  Bytes payload{0x00, 0x00, registers::kSlotInfo.number};
  value = cut_register(registers::kSlotInfo.number, std::move(value));
  payload.insert(payload.end(), value.begin(), value.end());
  out.push_back(send_now(incoming_frame(frame_type::kRegister, payload)));
}

void TasksetStorage::read_back(uint16_t slot, std::vector<StorageOutput>& out) {
  const Slot& s = slots_[slot];
  if (s.frames.empty()) {
    // These acknowledgements carry id 0, not the request's id.
    out.push_back(send_now(ack_frame(0, code::kReadBack, kDataNotFound, 0)));
    return;
  }
  out.push_back(send_now(ack_frame(0, code::kReadBack, kSuccess, 0)));
  const uint32_t total = total_zero_ ? 0 : s.size();
  for (size_t i = 0; i < s.frames.size(); ++i) {
    const auto seq = static_cast<uint16_t>(i);
    // Only the skipped frame is missing; the others keep their sequence numbers, so the gap shows.
    if (skipped_seq_ == seq) continue;
    const Bytes& stored = s.frames[i];
    // data_cut_ caps the bytes per frame and the length byte reports that count: a cut of 4 on a
    // 10-byte frame sends 4.
    const size_t n = std::min(stored.size(), data_cut_.value_or(stored.size()));
    Bytes payload;
    put_u16(payload, slot);
    put_u32(payload, total);
    put_u16(payload, seq);
    payload.push_back(static_cast<uint8_t>(n));
    payload.insert(payload.end(), stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(n));
    out.push_back(send_now(incoming_frame(frame_type::kStorageData, payload)));
  }
}

void TasksetStorage::play(uint16_t slot, uint32_t repeat, std::vector<StorageOutput>& out) {
  const Slot& s = slots_[slot];
  if (s.frames.empty()) {
    out.push_back(send_now(ack_frame(0, code::kPlay, kDataNotFound, 0)));
    return;
  }
  out.push_back(send_now(ack_frame(0, code::kPlay, kSuccess, 0)));
  out.push_back(StorageOutput{Clock::duration::zero(), std::nullopt, uint8_t{7}});
  PlayedSet set;
  // Repeat 0 gives 20 passes, repeat 3 three passes that report their end, repeat 50 twenty passes
  // that do not.
  const uint32_t passes = repeat == 0 ? kPlayedPasses : std::min(repeat, kPlayedPasses);
  for (uint32_t pass = 0; pass < passes; ++pass) set.frames.insert(set.frames.end(), s.frames.begin(), s.frames.end());
  // Played endlessly or very often, the set is still running as far as anyone can tell.
  set.reports_end = repeat != 0 && repeat <= kPlayedPasses;
  out.push_back(StorageOutput{Clock::duration::zero(), std::nullopt, std::nullopt, std::move(set)});
}

Bytes TasksetStorage::cut_register(uint8_t reg, Bytes value) {
  // A cut only shortens: a value already shorter is sent whole.
  if (auto it = register_cut_.find(reg); it != register_cut_.end() && it->second < value.size())
    value.resize(it->second);
  return value;
}

void TasksetStorage::set_slot(uint16_t index, Bytes name, std::vector<Bytes> frames) {
  std::lock_guard lock(m_);
  // The name is padded or truncated to 15 bytes; at() throws std::out_of_range for an index beyond
  // the slots.
  name.resize(15, 0);
  slots_.at(index) = Slot{std::move(name), std::move(frames)};
}
TasksetStorage::Slot TasksetStorage::slot(uint16_t index) {
  std::lock_guard lock(m_);
  return slots_.at(index);
}
bool TasksetStorage::records(uint8_t code) {
  std::lock_guard lock(m_);
  // Matches the recording branch of handle(), which does not consult silenced_, except that
  // silenced codes are left out here.
  return recording_into_ && code != code::kRegisterRead && code != code::kRecordEnd && !silenced_.count(code);
}
bool TasksetStorage::recording() {
  std::lock_guard lock(m_);
  return recording_into_.has_value();
}
void TasksetStorage::set_record_status(unsigned attempt, unsigned record, uint32_t status) {
  std::lock_guard lock(m_);
  if (status == kSuccess)
    record_status_.erase({attempt, record});
  else
    record_status_[{attempt, record}] = status;
  // Attempts count again from 1 at the next RecordStart.
  attempt_ = 0;
}
void TasksetStorage::set_silenced(uint8_t code, bool on) {
  std::lock_guard lock(m_);
  if (on)
    silenced_.insert(code);
  else
    silenced_.erase(code);
}
bool TasksetStorage::silenced(uint8_t code) {
  std::lock_guard lock(m_);
  return silenced_.count(code) != 0;
}
void TasksetStorage::set_skipped_sequence(std::optional<uint16_t> seq) {
  std::lock_guard lock(m_);
  skipped_seq_ = seq;
}
void TasksetStorage::set_total_zero(bool on) {
  std::lock_guard lock(m_);
  total_zero_ = on;
}
void TasksetStorage::set_data_cut(std::optional<size_t> bytes) {
  std::lock_guard lock(m_);
  data_cut_ = bytes;
}
void TasksetStorage::set_record_lost(std::optional<unsigned> record) {
  std::lock_guard l(m_);
  lost_record_ = record;
}
void TasksetStorage::set_recording_lost(bool on) {
  std::lock_guard lock(m_);
  recording_lost_ = on;
}
void TasksetStorage::set_register_cut(uint8_t reg, std::optional<size_t> bytes) {
  std::lock_guard lock(m_);
  if (bytes)
    register_cut_[reg] = *bytes;
  else
    register_cut_.erase(reg);
}

std::vector<StorageOutput> TasksetStorage::set_held(uint8_t code, bool on) {
  std::lock_guard lock(m_);
  if (on) {
    // operator[] creates an empty list for the code and keeps any outputs already held.
    held_[code];
    return {};
  }
  auto it = held_.find(code);
  if (it == held_.end()) return {};
  // Turning the hold off returns the held outputs in arrival order for the caller to send.
  std::vector<StorageOutput> kept = std::move(it->second);
  held_.erase(it);
  return kept;
}
bool TasksetStorage::hold_back(uint8_t code, std::vector<StorageOutput>& outputs) {
  std::lock_guard lock(m_);
  auto it = held_.find(code);
  if (it == held_.end()) return false;
  // Moved into the held list and cleared, so the caller sends nothing now.
  for (auto& o : outputs) it->second.push_back(std::move(o));
  outputs.clear();
  return true;
}

}  // namespace varnel::sim
