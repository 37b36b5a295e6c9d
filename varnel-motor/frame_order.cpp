#include "varnel-motor/frame_order.hpp"

#include <algorithm>

#include "varnel-motor/cmd.hpp"

namespace varnel {

namespace {
thread_local CommandOrder sending_for = 0;
}  // namespace

SendingFor::SendingFor(CommandOrder order) : outer_(std::exchange(sending_for, order)) {}
SendingFor::~SendingFor() { sending_for = outer_; }
CommandOrder SendingFor::current() { return sending_for; }

FrameOrder::Place FrameOrder::enter(const Outgoing& frame, CommandOrder given) {
  std::lock_guard lock(m_);
  Entry e{frame, given, std::this_thread::get_id()};
  // A record of the set being written is stored by the motor, not carried out.
  if (recorder_ && *recorder_ == e.thread) e.frame.motion = false;
  e.kept = e.frame.motion && given != 0 && given < kept_before_;
  if (!frame.next) return Place(this, line_.insert(line_.end(), std::move(e)));
  // After the stops' frames that came first, ahead of every frame in order.
  auto after = std::find_if(line_.begin(), line_.end(), [](const Entry& x) { return !x.frame.next; });
  return Place(this, line_.insert(after, std::move(e)));
}

FrameOrder::Place::~Place() {
  if (!order_) return;
  {
    std::lock_guard lock(order_->m_);
    if (entry_->trying) order_->writing_ = false;
    order_->line_.erase(entry_);
  }
  order_->changed_.notify_all();
}

// Under m_: whether a recording under way holds this frame back (a frame of anyone but its recorder).
bool FrameOrder::held_by_recording(const Entry& e) const {
  return !e.frame.next && recorder_ && ended_ == RecordingEnd::None && e.thread != *recorder_;
}

// Under m_: whether it is this frame's turn once no write is on the wire: the first stop's frame; else,
// with no stop's frame waiting and no stop sequence open, the first frame in order that nothing holds
// back (a frame kept back or held by a recording gives the frames behind it their turn).
bool FrameOrder::first_eligible(const Entry& e) const {
  if (writing_) return false;
  for (const Entry& x : line_) {
    if (x.frame.next) return &x == &e;
    if (!stop_holders_.empty()) return false;
    if (x.kept || held_by_recording(x)) continue;
    return &x == &e;
  }
  return false;
}

FrameOrder::Refusal FrameOrder::Place::take(Clock::time_point by) {
  FrameOrder& o = *order_;
  Entry& e = *entry_;
  std::unique_lock lock(o.m_);
  for (;;) {
    if (e.kept) return Refusal::StoppedBefore;
    if (!e.frame.next && o.recorder_ && *o.recorder_ == e.thread && o.ended_ != RecordingEnd::None)
      return Refusal::RecordingEnded;
    if (o.first_eligible(e)) break;
    // A stop's frame waits until its bound; a frame in order has none of its own, but a recording
    // holds it back no longer than its recorder said.
    std::optional<Clock::time_point> until;
    Refusal late = Refusal::NotInTime;
    if (e.frame.next) {
      until = by;
    } else if (o.held_by_recording(e)) {
      until = o.recording_limit_;
      late = Refusal::RecordingOutlasted;
    }
    if (!until) {
      o.changed_.wait(lock);
    } else if (o.changed_.wait_until(lock, *until) == std::cv_status::timeout && Clock::now() >= *until) {
      // Decided on the state as it is now: the turn may have come with the time.
      if (e.kept || o.first_eligible(e)) continue;
      if (late == Refusal::RecordingOutlasted && !o.held_by_recording(e)) continue;
      return late;
    }
  }
  if (o.ended_kinds_.test(e.frame.code)) return Refusal::AfterTheLast;
  if (e.frame.last_of_kind) o.ended_kinds_.set(e.frame.code);
  o.writing_ = true;
  e.trying = true;
  if (e.frame.code == code::kRecordStart && o.recorder_ && *o.recorder_ == e.thread) {
    o.motor_records_ = true;
    o.recording_began_ = true;
  }
  if (e.frame.code == code::kRecordEnd) o.motor_records_ = false;
  return Refusal::None;
}

void FrameOrder::Place::end_turn() {
  {
    std::lock_guard lock(order_->m_);
    order_->writing_ = false;
    entry_->trying = false;
  }
  order_->changed_.notify_all();
}

std::optional<FrameOrder::Place> FrameOrder::open_stop(CommandOrder given) {
  std::optional<Place> end = [&] {
    std::lock_guard lock(m_);
    const std::thread::id self = std::this_thread::get_id();
    const bool within = std::find(stop_holders_.begin(), stop_holders_.end(), self) != stop_holders_.end();
    stop_holders_.push_back(self);
    if (within) return std::optional<Place>{};
    ++stops_begun_;
    kept_before_ = std::max(kept_before_, given);
    // What waits to set the motor moving was given before the stop, unless its command came after the
    // stop's: it would set going again what the user stopped. One on the wire has gone already.
    for (Entry& x : line_)
      if (!x.frame.next && !x.trying && x.frame.motion && (x.given == 0 || x.given < given)) x.kept = true;
    return end_recording_locked(RecordingEnd::Stop);
  }();
  changed_.notify_all();
  return end;
}

void FrameOrder::close_stop() {
  {
    std::lock_guard lock(m_);
    stop_holders_.erase(std::find(stop_holders_.begin(), stop_holders_.end(), std::this_thread::get_id()));
  }
  changed_.notify_all();
}

std::optional<FrameOrder::Place> FrameOrder::end_recording(RecordingEnd why) {
  std::optional<Place> end = [&] {
    std::lock_guard lock(m_);
    return end_recording_locked(why);
  }();
  changed_.notify_all();
  return end;
}

// Under m_. The end frame's place goes ahead of every frame, the stops' included: whatever goes out
// before it the motor would store, not carry out.
std::optional<FrameOrder::Place> FrameOrder::end_recording_locked(RecordingEnd why) {
  if (!recorder_ || ended_ != RecordingEnd::None) return std::nullopt;
  ended_ = why;
  if (!motor_records_) return std::nullopt;
  Entry e{Outgoing{true, false, code::kRecordEnd}, 0, std::this_thread::get_id()};
  return Place(this, line_.insert(line_.begin(), std::move(e)));
}

FrameOrder::Recording::Recording(FrameOrder& order, Clock::time_point limit) : order_(order) {
  std::unique_lock lock(order_.m_);
  // Writers take turns on the motor's storage anyway; this only keeps a second one from taking over.
  order_.changed_.wait(lock, [&] { return !order_.recorder_; });
  order_.recorder_ = std::this_thread::get_id();
  order_.recording_limit_ = limit;
  order_.motor_records_ = false;
  order_.recording_began_ = false;
  order_.ended_ = order_.closing_ ? RecordingEnd::Stop : RecordingEnd::None;
}

FrameOrder::Recording::~Recording() {
  {
    std::lock_guard lock(order_.m_);
    order_.recorder_.reset();
    order_.motor_records_ = false;
    order_.ended_ = RecordingEnd::None;
  }
  order_.changed_.notify_all();
}

RecordingEnd FrameOrder::Recording::ended() const {
  std::lock_guard lock(order_.m_);
  return order_.ended_;
}

bool FrameOrder::Recording::began() const {
  std::lock_guard lock(order_.m_);
  return order_.recording_began_;
}

RecordingEnd FrameOrder::recording_ended() const {
  std::lock_guard lock(m_);
  return recorder_ ? ended_ : RecordingEnd::None;
}

void FrameOrder::close() {
  std::lock_guard lock(m_);
  closing_ = true;
}

uint64_t FrameOrder::stops_begun() const {
  std::lock_guard lock(m_);
  return stops_begun_;
}

size_t FrameOrder::waiting_next() const {
  std::lock_guard lock(m_);
  return static_cast<size_t>(std::count_if(line_.begin(), line_.end(), [](const Entry& x) { return x.frame.next && !x.trying; }));
}

size_t FrameOrder::waiting_in_order() const {
  std::lock_guard lock(m_);
  return static_cast<size_t>(std::count_if(line_.begin(), line_.end(), [](const Entry& x) { return !x.frame.next && !x.trying; }));
}

size_t FrameOrder::held_by_recording() const {
  std::lock_guard lock(m_);
  return static_cast<size_t>(
      std::count_if(line_.begin(), line_.end(), [&](const Entry& x) { return held_by_recording(x); }));
}

}  // namespace varnel
