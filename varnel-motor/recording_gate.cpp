#include "varnel-motor/recording_gate.hpp"

namespace varnel {

std::optional<RecordingGate::Pass> RecordingGate::enter(RecordingEnd ending, bool motion, bool& stopped) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lock(m_);
  if (writer_ && *writer_ != self) {
    ++waiting_;
    const uint64_t ended_before = ended_by_ask_;
    // A recording that begins while this sender waits for the one before is in its way as well: a stop
    // asks each of them to end.
    while (writer_ && *writer_ != self) {
      if (ending != RecordingEnd::None && asked_ == RecordingEnd::None) asked_ = ending;
      if (changed_.wait_until(lock, limit_) == std::cv_status::timeout && writer_ && *writer_ != self &&
          Clock::now() >= limit_) {
        --waiting_;
        return std::nullopt;
      }
    }
    --waiting_;
    if (motion && ended_by_ask_ != ended_before) {
      stopped = true;
      return std::nullopt;
    }
  }
  if (writer_) return Pass(nullptr);  // the writer's own frame
  ++on_their_way_;
  return Pass(this);
}

void RecordingGate::begin(Clock::time_point limit) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lock(m_);
  changed_.wait(lock, [&] { return !writer_; });  // writers take turns anyway (StorageTurn)
  writer_ = self;
  limit_ = limit;
  asked_ = RecordingEnd::None;
  changed_.wait(lock, [&] { return on_their_way_ == 0; });
}

void RecordingGate::finish() {
  std::lock_guard lock(m_);
  if (asked_ != RecordingEnd::None) ++ended_by_ask_;
  writer_.reset();
  asked_ = RecordingEnd::None;
  changed_.notify_all();
}

RecordingEnd RecordingGate::end_asked() const {
  std::lock_guard lock(m_);
  return writer_ ? asked_ : RecordingEnd::None;
}

size_t RecordingGate::waiting() const {
  std::lock_guard lock(m_);
  return waiting_;
}

void RecordingGate::written() {
  std::lock_guard lock(m_);
  if (--on_their_way_ == 0) changed_.notify_all();
}

}  // namespace varnel
