#pragma once
// The one queue type of the motor link: an unbounded many-to-one channel. It carries the frames queued
// for a motor's I/O thread, the events from that thread to the event pump, the copies handed to waiting
// requests and the Bluetooth LE notifications to their transport.
//
// Sends never block. A receiver waits with a deadline and tells a timeout from a channel whose senders
// have all gone; a receiver that must also watch a port waits through the channel's wake descriptor.
// Once the receiver has gone, sends fail and queued items are dropped.
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "varnel-motor/fd.hpp"

namespace varnel {

enum class RecvStatus { Ok, Timeout, Closed };

template <class T>
class Channel {
 public:
  // `senders`: the shares of sending it starts with; the channel closes when the last one is dropped.
  // One (the creator's) for a channel with a single producer; none for one whose producers each hold a
  // Sender share.
  explicit Channel(int senders = 1) : senders_(senders) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when the receiver is gone (the item is dropped).
  bool send(T item) {
    int wake;
    {
      std::lock_guard lock(m_);
      if (receiver_gone_) return false;
      q_.push_back(std::move(item));
      wake = wake_.get();
    }
    cv_.notify_one();
    if (wake >= 0) signal_eventfd(wake);
    return true;
  }
  void add_sender() {
    std::lock_guard lock(m_);
    ++senders_;
  }
  // One share of sending ends; after the last the receiver sees the channel closed once it is empty.
  void drop_sender() {
    int wake;
    {
      std::lock_guard lock(m_);
      if (senders_ > 0) --senders_;
      if (senders_ > 0) return;
      wake = wake_.get();
    }
    cv_.notify_all();
    if (wake >= 0) signal_eventfd(wake);
  }
  // The receiver is gone: queued items are dropped (outside the lock) and later sends fail.
  void close_receiver() {
    std::deque<T> dropped;
    std::lock_guard lock(m_);
    receiver_gone_ = true;
    dropped.swap(q_);
  }

  RecvStatus recv_for(T& out, std::chrono::steady_clock::duration timeout) {
    return recv_until(out, std::chrono::steady_clock::now() + timeout);
  }
  RecvStatus recv_until(T& out, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_);
    if (!cv_.wait_until(lock, deadline, [&] { return !q_.empty() || senders_ == 0; })) return RecvStatus::Timeout;
    return take(out);
  }
  // Never waits: Timeout when nothing is queued yet.
  RecvStatus try_recv(T& out) {
    std::lock_guard lock(m_);
    if (q_.empty() && senders_ > 0) return RecvStatus::Timeout;
    return take(out);
  }

  // A descriptor that becomes readable when an item is sent or the last sender leaves, for a receiver
  // that waits with poll() on other descriptors too. Made on first use; clear_wake() makes it unreadable
  // again, and is called before the queue is looked at, so that no send goes unnoticed.
  int wake_fd() {
    std::lock_guard lock(m_);
    if (!wake_) {
      wake_ = make_eventfd("a motor link channel");
      if (!q_.empty() || senders_ == 0) signal_eventfd(wake_.get());
    }
    return wake_.get();
  }
  void clear_wake() { clear_eventfd(wake_fd()); }

  // Waits up to `wait` for an item or the channel's end; returns early when `also` (another descriptor,
  // -1 for none) becomes readable. Take the items with try_recv afterwards.
  void wait_readable(int also, std::chrono::milliseconds wait) {
    const int wake = wake_fd();
    {
      std::lock_guard lock(m_);
      if (!q_.empty() || senders_ == 0) return;
    }
    pollfd fds[2] = {{wake, POLLIN, 0}, {also, POLLIN, 0}};
    ::poll(fds, also >= 0 ? 2 : 1, static_cast<int>(wait.count()));
    clear_eventfd(wake);
  }

 private:
  RecvStatus take(T& out) {
    if (q_.empty()) return RecvStatus::Closed;
    out = std::move(q_.front());
    q_.pop_front();
    return RecvStatus::Ok;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> q_;
  int senders_;
  bool receiver_gone_ = false;
  UniqueFd wake_;
};

// One producer's share of a channel; the channel closes when the last share (and the creator's, if it
// kept one) is gone.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) { ch_->add_sender(); }
  ~Sender() { ch_->drop_sender(); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  // False once the receiver is gone.
  bool send(T item) { return ch_->send(std::move(item)); }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

// The receiving end of a channel; dropping it tells the senders nobody listens any more.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  ~Receiver() { reset(); }
  void reset() {
    if (ch_) ch_->close_receiver();
    ch_.reset();
  }
  explicit operator bool() const { return ch_ != nullptr; }
  RecvStatus recv_for(T& out, std::chrono::steady_clock::duration timeout) { return ch_->recv_for(out, timeout); }
  RecvStatus recv_until(T& out, std::chrono::steady_clock::time_point deadline) { return ch_->recv_until(out, deadline); }
  RecvStatus try_recv(T& out) { return ch_->try_recv(out); }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

}  // namespace varnel
