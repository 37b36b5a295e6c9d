#include "varnel-motor/motor.hpp"

#include <cstdlib>
#include <iostream>

#include "varnel-motor/clock.hpp"

namespace varnel {

namespace wait_key {
bool matches(const WaitKey& key, const MotorEvent& event) {
  struct Matcher {
    const MotorEvent& event;
    bool operator()(const AckWithStatus& k) const {
      const auto* ack = std::get_if<event::Ack>(&event);
      return ack && ack->status == k.status;
    }
    bool operator()(const RegisterReply& k) const {
      const auto* r = std::get_if<event::Register>(&event);
      return r && r->reg == k.reg;
    }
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

uint64_t WaiterTable::add(std::shared_ptr<Channel<MotorEvent>> reply, WaitKey key) {
  uint64_t seq = next_seq_.fetch_add(1);
  std::lock_guard lock(m_);
  waiters_.push_back(Waiter{std::move(reply), key, seq});
  return seq;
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
}

void WaiterTable::dispatch(const MotorEvent& event) {
  std::lock_guard lock(m_);
  for (auto& w : waiters_)
    if (wait_key::matches(w.key, event)) w.reply->send(event);
}

size_t WaiterTable::size() {
  std::lock_guard lock(m_);
  return waiters_.size();
}

WaiterGuard::~WaiterGuard() {
  if (link_) link_->waiters.remove(seq_);
  if (reply_) reply_->close_receiver();
}

namespace {

bool passes(IoKind k) { return k == IoKind::TimedOut || k == IoKind::WouldBlock || k == IoKind::Interrupted; }

void motor_receive_loop(std::unique_ptr<Transport> transport, std::shared_ptr<Channel<WriteRequest>> requests,
                        std::shared_ptr<Channel<MotorEvent>> events, std::shared_ptr<LinkState> link) {
  std::vector<Frame> frames;
  // The transport's receive wait also ends when a frame is queued, so that it is written at once.
  const int request_queued = requests->wake_fd();
  // Ends the link after a failure: later sends fail at once, then exactly one Closed event.
  auto lose_link = [&](std::string reason) {
    link->running = false;
    requests->close_receiver();
    events->send(event::Closed{std::move(reason)});
  };
  while (link->running.load()) {
    requests->clear_wake();
    bool finished = false;
    for (;;) {
      WriteRequest req;
      RecvStatus got = requests->try_recv(req);
      if (got == RecvStatus::Closed) finished = true;  // the handle was shut down
      if (got != RecvStatus::Ok) break;
      IoResult result = transport->write(req.frame);
      if (result) {
        req.reply.set_value({});
        continue;
      }
      IoError err = result.error();
      req.reply.set_value(std::move(result));
      // A frame the transport refused without writing anything is only the sender's failure.
      if (err.kind == IoKind::Refused) continue;
      lose_link(std::move(err.message));
      finished = true;
      break;
    }
    if (finished) break;

    frames.clear();
    IoResult received = transport->recv_frames(frames, request_queued);
    if (!received) {
      if (passes(received.error().kind)) continue;
      lose_link(std::move(received.error().message));
      break;
    }
    if (auto raw = transport->last_bytes(); !raw.empty()) {
      std::lock_guard lock(link->capture_mutex);
      if (link->capture) link->capture->insert(link->capture->end(), raw.begin(), raw.end());
    }
    for (auto& frame : frames) {
      std::optional<MotorEvent> ev = decode_frame(frame);
      if (!ev) continue;
      link->waiters.dispatch(*ev);
      events->send(std::move(*ev));
    }
  }
  // The port is closed before the channels say so, so whoever sees the link end can open it again.
  transport.reset();
  requests->close_receiver();
  events->drop_sender();
}

}  // namespace

Motor::Started Motor::start(std::unique_ptr<Transport> transport) {
  std::shared_ptr<Motor> m(new Motor());
  m->requests_ = std::make_shared<Channel<WriteRequest>>();
  m->name_ = transport->name();
  m->link_ = std::make_shared<LinkState>();
  auto events = std::make_shared<Channel<MotorEvent>>();
  try {
    m->io_ = std::thread([t = std::move(transport), rq = m->requests_, ev = events, link = m->link_,
                          name = m->name_]() mutable {
      name_this_thread("zt-io " + name);
      motor_receive_loop(std::move(t), std::move(rq), std::move(ev), std::move(link));
    });
  } catch (const std::system_error&) {
    std::cerr << "fatal: spawn I/O thread\n";
    std::abort();
  }
  return Started{std::move(m), EventReceiver(std::move(events))};
}

Motor::~Motor() {
  link_->running = false;
  requests_->drop_sender();
  if (io_.joinable()) io_.join();
}

MotorResult<void> Motor::send(std::span<const uint8_t> frame) const {
  WriteRequest req{Bytes(frame.begin(), frame.end()), {}};
  auto reply = req.reply.get_future();
  if (!requests_->send(std::move(req))) return unexpected(MotorError::closed());
  try {
    IoResult r = reply.get();
    if (!r) return unexpected(MotorError::io(std::move(r).error()));
    return {};
  } catch (const std::future_error&) {
    return unexpected(MotorError::closed());  // the thread ended before writing it
  }
}

WaiterGuard register_waiter(const Motor& motor, WaitKey key) {
  auto reply = std::make_shared<Channel<MotorEvent>>();
  uint64_t seq = motor.link()->waiters.add(reply, key);
  return WaiterGuard(motor.link(), std::move(reply), seq);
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
