#include "varnel-motor/motor.hpp"

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <shared_mutex>

#include "varnel-motor/clock.hpp"
#include "varnel-motor/cmd.hpp"
#include "varnel-motor/requests.hpp"

namespace varnel {

namespace wait_key {
bool matches(const WaitKey& key, const MotorEvent& event) {
  struct Matcher {
    const MotorEvent& event;
    bool operator()(const AckWithStatus& k) const {
      const auto* ack = std::get_if<event::Ack>(&event);
      return ack && ack->status == k.status;
    }
    bool operator()(const RegisterReply& k) const { return replied_register(event) == k.reg; }
    bool operator()(const AckOf& k) const {
      const auto* ack = std::get_if<event::Ack>(&event);
      return ack && ack->cmd == k.cmd;
    }
    bool operator()(const StorageData&) const { return std::holds_alternative<event::StorageData>(event); }
    bool operator()(const FailedAck&) const {
      const auto* ack = std::get_if<event::Ack>(&event);
      return ack && !ack->status.is_success();
    }
  };
  return std::visit(Matcher{event}, key);
}
}  // namespace wait_key

std::optional<uint8_t> replied_register(const MotorEvent& event) {
  if (const auto* r = std::get_if<event::Register>(&event)) return r->reg;
  if (const auto* a = std::get_if<event::Ack>(&event); a && !a->status.is_success() && is_register_request(a->cmd))
    return a->cmd;
  return std::nullopt;
}

uint64_t WaiterTable::add(std::shared_ptr<Channel<MotorEvent>> reply, WaitKey key, Takes takes) {
  uint64_t seq = next_seq_.fetch_add(1);
  std::lock_guard lock(m_);
  if (closed_) reply->drop_sender();
  Waiter w{std::move(reply), key, seq, takes, std::this_thread::get_id(), false, 0, 0, {}};
  waiters_.push_back(std::move(w));
  count_ = waiters_.size();
  return seq;
}

void WaiterTable::asked(uint8_t reg, const FrameOrder::Asked& read) {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard lock(m_);
  for (auto& w : waiters_) {
    const auto* key = std::get_if<wait_key::RegisterReply>(&w.key);
    if (w.takes == Takes::All || w.asked || w.thread != self || !key || key->reg != reg) continue;
    w.asked = true;
    w.read = read.read;
    w.from_reply = read.replies_before + 1;
    for (auto& [number, event] : w.early)
      if (number >= w.from_reply) w.reply->send(std::move(event));
    w.early.clear();
    break;
  }
}

void WaiterTable::not_asked(uint64_t read) {
  std::lock_guard lock(m_);
  for (auto& w : waiters_)
    if (w.asked && w.read == read) w.asked = false;
}

void WaiterTable::close() {
  std::lock_guard lock(m_);
  closed_ = true;
  for (auto& w : waiters_) w.reply->drop_sender();
}

void WaiterTable::remove(uint64_t seq) {
  std::vector<Waiter> removed;
  std::lock_guard lock(m_);
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->seq == seq) {
      it->reply->drop_sender();
      removed.push_back(std::move(*it));
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
  count_ = waiters_.size();
}

void WaiterTable::dispatch(const MotorEvent& event, const FrameOrder::Reply& reply) {
  std::lock_guard lock(m_);
  for (auto& w : waiters_) {
    if (!wait_key::matches(w.key, event)) continue;
    if (w.takes == Takes::OwnReply && (!w.asked || w.read != reply.read)) continue;
    if (w.takes == Takes::FromOwnRead && !w.asked) {
      w.early.emplace_back(reply.number, event);
      continue;
    }
    if (w.takes == Takes::FromOwnRead && reply.number < w.from_reply) continue;
    w.reply->send(event);
  }
}

size_t WaiterTable::size() {
  std::lock_guard lock(m_);
  return waiters_.size();
}

WaiterGuard::~WaiterGuard() {
  if (link_) link_->waiters.remove(seq_);
  if (reply_) reply_->close_receiver();
}

// The senders' side of the transport: each sender writes its frame on its own thread in its turn
// (LinkState::order). The I/O thread takes the link's answers in; it is not the one to sit in a write
// that the peer is slow to answer, while a request waits for its answer (a stop's status read) or while
// BlueZ holds the write under way. The I/O thread still owns the transport: it clears `transport`
// (holding `owner` whole) before it closes the link, and learns of a failed write through `failed`,
// since ending the link and reporting it is its job.
struct DirectWriter {
  std::chrono::milliseconds write_limit{};  // the transport's: a stop's frame goes out within it or not at all
  std::shared_mutex owner;     // shared by the write under way; whole while the transport is disowned
  Transport* transport = nullptr;  // guarded by `owner`
  std::mutex reason_m;
  std::string reason;  // of the first failed write, guarded by `reason_m`
  std::atomic<bool> failed{false};
};

namespace {

bool passes(IoKind k) { return k == IoKind::TimedOut || k == IoKind::WouldBlock || k == IoKind::Interrupted; }

// How long the I/O thread lets a fast stream accumulate before it reads again, while no answer is
// awaited: a motor reporting at 100 Hz or every millisecond is taken several frames at a time, not one
// wake-up per frame, since on a virtual machine each wake-up costs more than the frames it brings. The
// hold is as long as the samples wait anyway for the event pump's next batch, so the page sees them no
// later; a notice (an acknowledgement, an arrival) that comes during a hold waits at most this long,
// while an answer somebody waits for ends the hold, and writes never wait for it.
// Only a stream that brings more than two frames per hold is held: there one timer wake-up takes in
// frames that would each have woken the thread. A slower stream is read as it comes, one wake-up per
// frame and no timer (a hold would add a wake-up to each). The pace is a running mean of the time per
// frame, so that two frames that come close together by chance do not start a hold.
constexpr std::chrono::microseconds kStreamHold{50000};
constexpr std::chrono::microseconds kHeldStreamGap = kStreamHold / 2;

// Waits out the hold, or less: a queued frame, a sender that wants its answer, shutdown, or the time
// by which the events taken so far are due end it.
void hold_stream(LinkState& link, int wake, std::optional<std::chrono::steady_clock::time_point> due) {
  using namespace std::chrono;
  auto hold = duration_cast<nanoseconds>(kStreamHold);
  if (due) hold = std::clamp(duration_cast<nanoseconds>(*due - steady_clock::now()), nanoseconds{0}, hold);
  link.holding = true;
  if (!link.waiters.awaited() && hold > nanoseconds{0}) {
    pollfd p{wake, POLLIN, 0};
    const timespec until{static_cast<time_t>(hold.count() / 1000000000), static_cast<long>(hold.count() % 1000000000)};
    ::ppoll(&p, 1, &until, nullptr);
  }
  link.holding = false;
}

// Events that the event pump reports as they come (and a waiter may be waiting for) go out at once;
// measurements and data go out lazily, for the pump to take with its next batch.
bool is_notice(const MotorEvent& ev) {
  return std::holds_alternative<event::Ack>(ev) || std::holds_alternative<event::Arrival>(ev);
}
bool matches_no_waiter(const MotorEvent& ev) {
  return std::holds_alternative<event::Measurement>(ev) || std::holds_alternative<event::Imu>(ev);
}

void motor_receive_loop(std::unique_ptr<Transport> transport, std::shared_ptr<Channel<char>> requests,
                        std::shared_ptr<Channel<MotorEvent>> events, std::shared_ptr<LinkState> link,
                        std::shared_ptr<DirectWriter> writer) {
  using Clock = std::chrono::steady_clock;
  std::vector<Frame> frames;
  std::vector<MotorEvent> stream;  // measurements of this read, forwarded together
  // The transport's receive wait also ends when a sender wakes the thread or the link is shut down.
  const int request_queued = requests->wake_fd();
  const bool sleeps = transport->waits_for_input();
  auto disown_transport = [&] {
    std::unique_lock lock(writer->owner);
    writer->transport = nullptr;
  };
  // To the sink if there is one, else into the channel: notices wake its receiver at once, the rest
  // wait for its next batch.
  auto deliver = [&](MotorEvent&& ev, bool notice) {
    std::lock_guard lock(link->sink_mutex);
    if (link->sink)
      link->sink->take(ev);
    else if (notice)
      events->send(std::move(ev));
    else
      events->send_lazily(std::move(ev));
  };
  auto settle_sink = [&] {
    std::lock_guard lock(link->sink_mutex);
    if (link->sink) link->sink_due = link->sink->settle(Clock::now());
  };
  // When the events taken so far are due: the sink's next call, or the channel's next batch.
  auto events_due = [&]() -> std::optional<Clock::time_point> {
    {
      std::lock_guard lock(link->sink_mutex);
      if (link->sink && link->sink_due) return link->sink_due;
    }
    return events->lazy_deadline();
  };
  // Ends the link after a failure: later sends fail at once, then exactly one Closed event.
  auto lose_link = [&](std::string reason) {
    link->running = false;
    requests->close_receiver();
    disown_transport();
    deliver(event::Closed{std::move(reason)}, true);
  };
  // Idle: sleep until input. Input of a fast stream just came: hold, so that it is read in batches.
  // After a hold: take what is there without waiting, and go on taking until nothing is left (a hold
  // can gather more than one read takes; what is left behind would be read ever later), then
  // hold again. A stream that brought nothing during a hold has stopped: sleep until input.
  enum class Next { Wait, Hold, Take, Drain } next = Next::Wait;
  Clock::time_point last_read{};  // of the latest read that took frames in
  Clock::duration per_frame = std::chrono::seconds(1);  // the stream's running mean time per frame
  while (link->running.load()) {
    requests->clear_wake();
    if (char none; requests->try_recv(none) == RecvStatus::Closed) break;  // the handle was shut down
    if (writer->failed.load()) {
      std::string reason;
      {
        std::lock_guard lock(writer->reason_m);
        reason = writer->reason;
      }
      lose_link(std::move(reason));
      break;
    }
    if (sleeps && next == Next::Hold) {
      hold_stream(*link, request_queued, events_due());
      next = Next::Take;
      continue;  // frames queued meanwhile are written first
    }

    frames.clear();
    const Next was = next;
    const bool after_hold = was == Next::Take || was == Next::Drain;
    next = Next::Wait;
    // Measurements already forwarded wait for the event pump's next batch, which the next frame's
    // forwarding announces once it is due; should no frame come by then, the wait ends for it.
    // A sink holding samples for its next batch is called again when it asked to be.
    InputWait wait = after_hold ? InputWait::None : InputWait::UntilInput;
    if (!after_hold) {
      if (auto deadline = events_due()) wait = InputWait::at_most(std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()));
    }
    IoResult received = sleeps ? transport->receive(frames, request_queued, wait)
                               : transport->recv_frames(frames, request_queued);
    if (!received) {
      if (passes(received.error().kind)) continue;
      lose_link(std::move(received.error().message));
      break;
    }
    if (auto raw = transport->last_bytes(); !raw.empty()) {
      std::lock_guard lock(link->capture_mutex);
      if (link->capture) link->capture->insert(link->capture->end(), raw.begin(), raw.end());
    }
    if (frames.empty()) {
      if (was == Next::Drain && per_frame < kHeldStreamGap) next = Next::Hold;
      events->wake_if_due();
      settle_sink();
      continue;
    }
    // Frames taken after a hold came in during it (or since the read before): their arrival times are
    // spread over that time, not all stamped with the moment of this read.
    const Clock::time_point now = Clock::now();
    const Clock::time_point from = after_hold && last_read != Clock::time_point{} ? last_read : now;
    const auto n = static_cast<Clock::rep>(frames.size());
    // The pace is taken over a hold or a wait, not over the moments between the reads that empty a hold.
    if (last_read != Clock::time_point{} && was != Next::Drain) per_frame = (3 * per_frame + (now - last_read) / n) / 4;
    if (after_hold)
      next = Next::Drain;
    else if (per_frame < kHeldStreamGap)
      next = Next::Hold;
    last_read = now;
    Clock::rep i = 0;
    auto forward_stream = [&] {
      for (auto& m : stream) deliver(std::move(m), false);
      stream.clear();
    };
    for (auto& frame : frames) {
      ++i;
      std::optional<MotorEvent> ev = decode_frame(frame);
      if (!ev) continue;
      if (auto* m = std::get_if<event::Measurement>(&*ev)) m->received = from + (now - from) * i / n;
      if (matches_no_waiter(*ev)) {
        stream.push_back(std::move(*ev));
        continue;
      }
      // Everything before this event reaches the channel before a waiter hears of it, as if each event
      // had been forwarded on its own.
      forward_stream();
      FrameOrder::Reply reply;
      if (const auto reg = replied_register(*ev)) reply = link->order.answered(*reg);
      link->waiters.dispatch(*ev, reply);
      const bool notice = is_notice(*ev);
      deliver(std::move(*ev), notice);
    }
    forward_stream();
    settle_sink();
  }
  // The port is closed before the channels say so, so whoever sees the link end can open it again.
  disown_transport();
  transport.reset();
  link->order.link_ended();
  link->waiters.close();
  requests->close_receiver();
  events->drop_sender();
}

}  // namespace

Motor::Started Motor::start(std::unique_ptr<Transport> transport) {
  std::shared_ptr<Motor> m(new Motor());
  m->wake_ = std::make_shared<Channel<char>>();
  m->name_ = transport->name();
  m->link_ = std::make_shared<LinkState>();
  m->writer_ = std::make_shared<DirectWriter>();
  m->writer_->write_limit = transport->write_limit();
  m->writer_->transport = transport.get();
  auto events = std::make_shared<Channel<MotorEvent>>();
  try {
    m->io_ = std::thread([t = std::move(transport), rq = m->wake_, ev = events, link = m->link_,
                          w = m->writer_, name = m->name_]() mutable {
      name_this_thread("zt-io " + name);
      motor_receive_loop(std::move(t), std::move(rq), std::move(ev), std::move(link), std::move(w));
    });
  } catch (const std::system_error&) {
    std::cerr << "fatal: spawn I/O thread\n";
    std::abort();
  }
  return Started{std::move(m), EventReceiver(std::move(events))};
}

void Motor::hand_events_to(Receiver<MotorEvent> events, std::shared_ptr<EventSink> sink) const {
  {
    std::lock_guard lock(link_->sink_mutex);
    MotorEvent ev;
    while (events.try_recv(ev) == RecvStatus::Ok) sink->take(ev);
    link_->sink_due = sink->settle(std::chrono::steady_clock::now());
    link_->sink = std::move(sink);
  }
  wake_->wake();  // the I/O thread's wait is bounded by when the sink wants to be called
}

void Motor::stop_handing_events() const {
  std::lock_guard lock(link_->sink_mutex);
  link_->sink.reset();
  link_->sink_due.reset();
}

Motor::~Motor() {
  link_->running = false;
  wake_->drop_sender();
  std::lock_guard lock(close_m_);
  if (io_.joinable()) io_.join();
}

void Motor::close() const {
  link_->running = false;
  wake_->wake();
  std::lock_guard lock(close_m_);
  if (io_.joinable()) io_.join();
}

namespace {

MotorError stop_not_sent(const std::string& why) {
  return MotorError::message(std::string(kStopNotSentText) + "（" + why + "）");
}

// A write the peer turned away while it still held an earlier one is tried again after a pause, short
// at first: BlueZ tells nobody when it lets go of a write request, and one answered in a moment holds
// the next one up no longer.
constexpr std::chrono::milliseconds kFirstBusyPause{5};
constexpr std::chrono::milliseconds kLongestBusyPause{100};

}  // namespace

MotorResult<void> Motor::write_once(FrameOrder::Place& place, std::span<const uint8_t> frame, FrameKind kind) const {
  IoResult written;
  {
    std::shared_lock owner(writer_->owner);
    if (!writer_->transport || writer_->failed.load() || !link_->running.load())
      return unexpected(MotorError::closed());  // after a failed write, later sends are Closed
    // Its waiter knows the read before its bytes go, so that the reply is known for its own.
    if (kind.is == FrameKind::Is::Read) link_->waiters.asked(static_cast<uint8_t>(kind.of), place.asked());
    written = writer_->transport->write(frame);
    // Known before the turn is given back: the next sender finds the link failed.
    if (!written && written.error().kind != IoKind::Refused && written.error().kind != IoKind::Busy) {
      std::lock_guard lock(writer_->reason_m);
      if (!writer_->failed.load()) writer_->reason = written.error().message;
      writer_->failed = true;
    }
  }
  // The I/O thread ends the link after a failure; while it lets a stream accumulate, the answer to
  // this frame must not wait for the hold to run out.
  if (writer_->failed.load() || link_->holding.load()) wake_->wake();
  if (!written) {
    if (kind.is == FrameKind::Is::Read) link_->waiters.not_asked(place.asked().read);
    return unexpected(MotorError::io(std::move(written).error()));
  }
  // What the motor records is known by what went out, whoever sent it: a recording's end frame is also
  // sent by a stop or a disconnect.
  if (kind.is == FrameKind::Is::RecordStart)
    link_->recording_slot = kind.of;
  else if (kind.is == FrameKind::Is::RecordEnd)
    link_->recording_slot = -1;
  return {};
}

std::optional<Motor::UnfinishedSlot> Motor::unfinished_slot() const {
  if (link_->running.load() && !writer_->failed.load()) return std::nullopt;
  if (const int slot = link_->recording_slot.load(); slot >= 0) return UnfinishedSlot{static_cast<uint16_t>(slot), true};
  if (const int slot = link_->unemptied_slot.load(); slot >= 0) return UnfinishedSlot{static_cast<uint16_t>(slot), false};
  return std::nullopt;
}

std::optional<Motor::UnfinishedSlot> Motor::take_unfinished_slot() const {
  const auto slot = unfinished_slot();
  if (!slot || link_->cut_told.exchange(true)) return std::nullopt;
  return slot;
}

uint64_t Motor::stops_begun() const { return link_->order.stops_begun(); }

void Motor::motor_restarted() const { link_->order.motor_restarted(); }

MotorResult<void> Motor::write_in(FrameOrder::Place& place, std::span<const uint8_t> frame, FrameKind kind, bool stop,
                                  std::chrono::steady_clock::time_point by) const {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> first_try;
  std::chrono::milliseconds pause = kFirstBusyPause;
  for (;;) {
    switch (place.take(by)) {
      case FrameOrder::Refusal::None: break;
      case FrameOrder::Refusal::StoppedBefore: return unexpected(MotorError::message(kStoppedBeforeSentText));
      case FrameOrder::Refusal::RecordingOutlasted: return unexpected(MotorError::message(kRecordingOutlastedText));
      case FrameOrder::Refusal::RecordingEnded:
        return unexpected(MotorError::message(link_->order.recording_ended() == RecordingEnd::Disconnect
                                                  ? kRecordingDisconnectedText
                                                  : kRecordingStoppedText));
      case FrameOrder::Refusal::NotInTime: return unexpected(stop_not_sent(kEarlierWriteGoesOnText));
      case FrameOrder::Refusal::AfterTheLast: return unexpected(MotorError::closed());
    }
    if (!first_try) first_try = Clock::now();
    MotorResult<void> written = write_once(place, frame, kind);
    place.end_turn(written.has_value());
    if (written) return {};
    MotorError err = std::move(written).error();
    if (err.kind != MotorError::Kind::Io) return unexpected(std::move(err));
    if (err.io_kind == IoKind::Busy) {
      // Tried again, keeping the place (a stop's frames go first meanwhile), until the limit.
      const Clock::time_point until = stop ? by : *first_try + writer_->write_limit;
      const Clock::time_point now = Clock::now();
      if (now < until) {
        place.try_again_at(now + std::min<Clock::duration>(pause, until - now));
        pause = std::min(pause * 2, kLongestBusyPause);
        continue;
      }
      err.io_kind = IoKind::Refused;
    }
    if (stop && err.io_kind == IoKind::Refused) return unexpected(stop_not_sent(err.text));
    return unexpected(std::move(err));
  }
}

MotorResult<void> Motor::send_in_place(std::span<const uint8_t> frame, FrameKind kind, Turn turn,
                                       FrameOrder::Asked* asked) const {
  const CommandOrder given = SendingFor::current();
  auto written = [&](FrameOrder::Place& place, bool stop, std::chrono::steady_clock::time_point by) {
    MotorResult<void> r = write_in(place, frame, kind, stop, by);
    if (r && asked) *asked = place.asked();
    return r;
  };
  if (turn == Turn::Overtaking) {
    // A stop's frame is on its way within the write limit from now, or not sent at all: the end of a
    // recording that goes out first counts.
    const auto by = std::chrono::steady_clock::now() + writer_->write_limit;
    StopSequence stop(*this, given, by);
    FrameOrder::Place place = link_->order.enter({true, kind}, given);
    return written(place, true, by);
  }
  FrameOrder::Place place = link_->order.enter({false, kind}, given);
  return written(place, false, {});
}

MotorResult<void> Motor::send(std::span<const uint8_t> frame, FrameKind kind, Turn turn) const {
  return send_in_place(frame, kind, turn, nullptr);
}

MotorResult<FrameOrder::Asked> Motor::send_read(std::span<const uint8_t> frame, uint8_t reg, Turn turn) const {
  FrameOrder::Asked asked;
  if (auto sent = send_in_place(frame, FrameKind::read(reg), turn, &asked); !sent) return unexpected(std::move(sent).error());
  return asked;
}

MotorResult<void> Motor::send_last_of_its_kind(std::span<const uint8_t> frame, FrameKind kind) const {
  FrameOrder::Place place = link_->order.enter({false, kind, true}, SendingFor::current());
  return write_in(place, frame, kind, false, {});
}

bool Motor::end_recording(RecordingEnd why) const {
  std::optional<FrameOrder::Place> end = link_->order.end_recording(why);
  if (!end) return true;
  const auto by = std::chrono::steady_clock::now() + writer_->write_limit;
  return write_in(*end, encode_bare(code::kRecordEnd), FrameKind::record_end(), true, by).has_value();
}

StopSequence::StopSequence(const Motor& motor, CommandOrder order)
    : StopSequence(motor, order, std::chrono::steady_clock::now() + motor.writer_->write_limit) {}

StopSequence::StopSequence(const Motor& motor, CommandOrder order, std::chrono::steady_clock::time_point by)
    : link_(motor.link()), sending_(order) {
  // Whatever goes out before the recording's end the motor would store, not carry out.
  if (std::optional<FrameOrder::Place> end = link_->order.open_stop(order))
    (void)motor.write_in(*end, encode_bare(code::kRecordEnd), FrameKind::record_end(), true, by);
}

StopSequence::~StopSequence() { link_->order.close_stop(); }

namespace {

WaiterGuard add_waiter(const Motor& motor, WaitKey key, WaiterTable::Takes takes) {
  auto reply = std::make_shared<Channel<MotorEvent>>();
  uint64_t seq = motor.link()->waiters.add(reply, key, takes);
  return WaiterGuard(motor.link(), std::move(reply), seq);
}

}  // namespace

WaiterGuard register_own_reply_waiter(const Motor& motor, uint8_t reg) {
  return add_waiter(motor, wait_key::RegisterReply{reg}, WaiterTable::Takes::OwnReply);
}

WaiterGuard register_replies_from_own_read(const Motor& motor, uint8_t reg) {
  return add_waiter(motor, wait_key::RegisterReply{reg}, WaiterTable::Takes::FromOwnRead);
}

WaiterGuard register_waiter(const Motor& motor, WaitKey key) { return add_waiter(motor, key, WaiterTable::Takes::All); }

std::optional<MotorEvent> wait_response_until(WaiterGuard& guard, std::chrono::steady_clock::time_point deadline) {
  MotorEvent ev;
  if (guard.reply().recv_until(ev, deadline) == RecvStatus::Ok) return ev;
  return std::nullopt;
}

std::optional<MotorEvent> wait_response(WaiterGuard& guard, std::chrono::steady_clock::duration timeout) {
  MotorEvent ev;
  if (guard.reply().recv_for(ev, timeout) == RecvStatus::Ok) return ev;
  return std::nullopt;
}

std::optional<MotorEvent> recv_waiter_reply(WaiterGuard& guard) {
  MotorEvent ev;
  if (guard.reply().try_recv(ev) == RecvStatus::Ok) return ev;
  return std::nullopt;
}

void begin_raw_capture(const Motor& motor) {
  std::lock_guard lock(motor.link()->capture_mutex);
  motor.link()->capture.emplace();
}

void end_raw_capture(const Motor& motor) {
  std::lock_guard lock(motor.link()->capture_mutex);
  motor.link()->capture.reset();
}

}  // namespace varnel
