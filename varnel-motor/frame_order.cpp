#include "varnel-motor/frame_order.hpp"

#include <algorithm>

#include "varnel-motor/clock.hpp"
#include "varnel-motor/ending.hpp"

namespace varnel {

namespace {
thread_local CommandOrder sending_for = 0;
}  // namespace

SendingFor::SendingFor(CommandOrder order) : outer_(std::exchange(sending_for, order)) {}
SendingFor::~SendingFor() { sending_for = outer_; }
CommandOrder SendingFor::current() { return sending_for; }

FrameOrder::Place FrameOrder::enter(const Outgoing& frame, CommandOrder given) {
  std::lock_guard lock(m_);
  Entry e;
  e.frame = frame;
  e.given = given;
  e.thread = std::this_thread::get_id();
  e.seq = next_seq_++;
  // A record of the set being written is stored by the motor, not carried out.
  e.motion = frame.kind.is == FrameKind::Is::Motion && !(recorder_ && *recorder_ == e.thread);
  e.kept = e.motion && given != 0 && given < kept_before_;
  e.during_recording = recorder_ && ended_ == RecordingEnd::None && e.thread != *recorder_;
  if (!frame.next) return Place(this, line_.insert(line_.end(), std::move(e)));
  // After the stops' frames that came first, ahead of every frame in order.
  auto after = std::find_if(line_.begin(), line_.end(), [](const Entry& x) { return !x.frame.next; });
  return Place(this, line_.insert(after, std::move(e)));
}

FrameOrder::Place::~Place() {
  if (!order_) return;
  {
    std::lock_guard lock(order_->m_);
    if (entry_->trying) {
      order_->writing_ = false;
      order_->take_back(*entry_);
    }
    order_->line_.erase(entry_);
  }
  order_->changed_.notify_all();
}

// Under m_: whether a recording under way holds this frame back: a frame in order of anyone but its
// recorder that reached the link after the recording began. Once a stop has ended a recording the motor
// had begun, until the recorder has emptied the slot, but for the release's write-back (the link's last
// interface byte): the exit and a reconnect write it right after their stop, and the write empties the
// slot in the time they give what still runs.
bool FrameOrder::held_by_recording(const Entry& e) const {
  if (e.frame.next || !recorder_ || e.thread == *recorder_ || e.seq < recording_from_) return false;
  if (ended_ == RecordingEnd::None) return true;
  return ended_ == RecordingEnd::Stop && recording_began_ && !e.frame.last_of_kind;
}

void FrameOrder::forget_lost(Reads& reads, Clock::time_point now) {
  while (!reads.waiting.empty() && reads.waiting.front().written &&
         now >= *reads.waiting.front().written + reads.waiting.front().lost_after) {
    reads.owed.push_back(reads.waiting.front());
    reads.waiting.pop_front();
  }
  const auto latest = answer_wait(kLatestReply);
  std::erase_if(reads.owed, [&](const Read& r) { return r.written && now >= *r.written + latest; });
}

// Under m_: whether a read in order waits in its place for the earlier reads of its register.
bool FrameOrder::read_held(const Entry& e) {
  if (e.frame.next || e.frame.kind.is != FrameKind::Is::Read || link_ended_) return false;
  auto it = reads_.find(static_cast<uint8_t>(e.frame.kind.of));
  if (it == reads_.end()) return false;
  forget_lost(it->second, Clock::now());
  return !it->second.waiting.empty();
}

// Under m_: whether it is this frame's turn once no write is on the wire: the first stop's frame; else,
// with no stop's frame waiting and no stop sequence open, the first frame in order that nothing holds
// back (a frame kept back or held by a recording gives the frames behind it their turn; a read held for
// the earlier reads of its register, or a frame pausing between tries, gives it nobody).
bool FrameOrder::first_eligible(const Entry& e, Clock::time_point now) {
  if (writing_) return false;
  for (Entry& x : line_) {
    if (x.frame.next) return &x == &e && now >= x.not_before;
    if (!stop_holders_.empty()) return false;
    if (x.kept || held_by_recording(x)) continue;
    if (now < x.not_before || read_held(x)) return false;
    return &x == &e;
  }
  return false;
}

std::optional<FrameOrder::Clock::time_point> FrameOrder::next_change(Clock::time_point now) {
  std::optional<Clock::time_point> next;
  auto sooner = [&](Clock::time_point t) {
    if (t > now && (!next || t < *next)) next = t;
  };
  for (const Entry& x : line_)
    if (x.not_before > now) sooner(x.not_before);
  for (const auto& [reg, reads] : reads_)
    for (const Read& r : reads.waiting)
      if (r.written) sooner(*r.written + r.lost_after);
  return next;
}

// Under m_: a read takes its turn. A ping waits in no line: its sender takes any reply.
void FrameOrder::ask(Entry& e) {
  if (!e.frame.kind.reads()) return;
  Reads& reads = reads_[static_cast<uint8_t>(e.frame.kind.of)];
  forget_lost(reads, Clock::now());
  e.asked = Asked{next_read_++, reads.replies, reads.waiting.size() + reads.owed.size()};
  Read r{e.asked.read, std::nullopt, answer_wait(kReplyLost)};
  if (e.frame.kind.is == FrameKind::Is::Read)
    reads.waiting.push_back(r);
  else
    reads.owed.push_back(r);
}

// Under m_: a read not written after all.
void FrameOrder::take_back(Entry& e) {
  if (e.asked.read == 0) return;
  Reads& reads = reads_[static_cast<uint8_t>(e.frame.kind.of)];
  auto mine = [&](const Read& r) { return r.id == e.asked.read; };
  std::erase_if(reads.waiting, mine);
  std::erase_if(reads.owed, mine);
  e.asked = Asked{};
}

FrameOrder::Refusal FrameOrder::Place::take(Clock::time_point by) {
  FrameOrder& o = *order_;
  Entry& e = *entry_;
  std::unique_lock lock(o.m_);
  for (;;) {
    if (e.kept) return Refusal::StoppedBefore;
    if (!e.frame.next && o.recorder_ && *o.recorder_ == e.thread && o.ended_ != RecordingEnd::None && !o.clearing_)
      return Refusal::RecordingEnded;
    const Clock::time_point now = Clock::now();
    if (o.first_eligible(e, now)) break;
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
    // What changes with the time alone (a read taken for lost, a pause ending) is looked at again then.
    std::optional<Clock::time_point> wake = o.next_change(now);
    if (until && (!wake || *until < *wake)) wake = until;
    if (!wake) {
      o.changed_.wait(lock);
    } else if (o.changed_.wait_until(lock, *wake) == std::cv_status::timeout && until && Clock::now() >= *until) {
      // Decided on the state as it is now: the turn may have come with the time.
      if (e.kept || o.first_eligible(e, Clock::now())) continue;
      if (late == Refusal::RecordingOutlasted && !o.held_by_recording(e)) continue;
      return late;
    }
  }
  const auto kind = static_cast<size_t>(e.frame.kind.is);
  if (o.ended_kinds_.test(kind)) return Refusal::AfterTheLast;
  if (e.frame.last_of_kind) o.ended_kinds_.set(kind);
  o.writing_ = true;
  e.trying = true;
  o.ask(e);
  if (o.turns_) o.turns_->push_back({e.seq, e.frame.next, e.during_recording});
  if (e.frame.kind.is == FrameKind::Is::RecordStart && o.recorder_ && *o.recorder_ == e.thread) {
    o.motor_records_ = true;
    o.recording_began_ = true;
  }
  if (e.frame.kind.is == FrameKind::Is::RecordEnd) o.motor_records_ = false;
  return Refusal::None;
}

void FrameOrder::Place::end_turn(bool written) {
  {
    std::lock_guard lock(order_->m_);
    order_->writing_ = false;
    entry_->trying = false;
    if (!written) {
      order_->take_back(*entry_);
    } else if (entry_->asked.read != 0) {
      // Its reply can take as long as a reply takes from now on: a write the peer held for a while does
      // not count against it. A reply that came before the write ended has answered it already.
      Reads& reads = order_->reads_[static_cast<uint8_t>(entry_->frame.kind.of)];
      const auto now = Clock::now();
      for (auto* line : {&reads.waiting, &reads.owed})
        for (Read& r : *line)
          if (r.id == entry_->asked.read) r.written = now;
    }
  }
  order_->changed_.notify_all();
}

void FrameOrder::Place::try_again_at(Clock::time_point at) {
  std::lock_guard lock(order_->m_);
  entry_->not_before = at;
}

FrameOrder::Reply FrameOrder::answered(uint8_t reg) {
  Reply out;
  {
    std::lock_guard lock(m_);
    Reads& reads = reads_[reg];
    forget_lost(reads, Clock::now());
    out.number = ++reads.replies;
    if (!reads.waiting.empty()) {
      out.read = reads.waiting.front().id;
      reads.waiting.pop_front();
    } else if (!reads.owed.empty()) {
      reads.owed.pop_front();
    }
  }
  changed_.notify_all();
  return out;
}

void FrameOrder::motor_restarted() {
  {
    std::lock_guard lock(m_);
    for (auto& [reg, reads] : reads_) {
      reads.waiting.clear();
      reads.owed.clear();
    }
  }
  changed_.notify_all();
}

void FrameOrder::link_ended() {
  {
    std::lock_guard lock(m_);
    link_ended_ = true;
  }
  changed_.notify_all();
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
      if (!x.frame.next && !x.trying && x.motion && (x.given == 0 || x.given < given)) x.kept = true;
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
  Entry e;
  e.frame = Outgoing{true, FrameKind::record_end()};
  e.thread = std::this_thread::get_id();
  e.seq = next_seq_++;
  return Place(this, line_.insert(line_.begin(), std::move(e)));
}

FrameOrder::Recording::Recording(FrameOrder& order, Clock::time_point limit) : order_(order) {
  std::unique_lock lock(order_.m_);
  // Writers take turns on the motor's storage anyway; this only keeps a second one from taking over.
  order_.changed_.wait(lock, [&] { return !order_.recorder_; });
  order_.recorder_ = std::this_thread::get_id();
  order_.recording_limit_ = limit;
  order_.recording_from_ = order_.next_seq_;
  order_.motor_records_ = false;
  order_.recording_began_ = false;
  order_.clearing_ = false;
  order_.ended_ = program_ending() ? RecordingEnd::Stop : RecordingEnd::None;
}

FrameOrder::Recording::~Recording() {
  {
    std::lock_guard lock(order_.m_);
    order_.recorder_.reset();
    order_.motor_records_ = false;
    order_.clearing_ = false;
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

void FrameOrder::Recording::clear_up() {
  std::lock_guard lock(order_.m_);
  order_.clearing_ = order_.ended_ != RecordingEnd::None;
}

RecordingEnd FrameOrder::recording_ended() const {
  std::lock_guard lock(m_);
  return recorder_ ? ended_ : RecordingEnd::None;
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

void FrameOrder::note_turns(std::vector<TurnTaken>* log) {
  std::lock_guard lock(m_);
  turns_ = log;
}

size_t FrameOrder::held_by_recording() const {
  std::lock_guard lock(m_);
  return static_cast<size_t>(
      std::count_if(line_.begin(), line_.end(), [&](const Entry& x) { return held_by_recording(x); }));
}

}  // namespace varnel
