#pragma once
// Unbounded many-to-one channel. Sends never block; a receiver can wait with a deadline and tells a
// timeout from a channel whose senders are all gone.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace varnel {

enum class RecvStatus { Ok, Timeout, Closed };

template <class T>
class Channel {
 public:
  // False when the receiver is gone (the item is dropped).
  bool send(T item) {
    {
      std::lock_guard lock(m_);
      if (receiver_gone_) return false;
      q_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }
  RecvStatus recv_for(T& out, std::chrono::steady_clock::duration timeout) {
    return recv_until(out, std::chrono::steady_clock::now() + timeout);
  }
  RecvStatus recv_until(T& out, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_);
    if (!cv_.wait_until(lock, deadline, [&] { return !q_.empty() || senders_gone_; }))
      return RecvStatus::Timeout;
    if (q_.empty()) return RecvStatus::Closed;
    out = std::move(q_.front());
    q_.pop_front();
    return RecvStatus::Ok;
  }
  RecvStatus try_recv(T& out) {
    std::lock_guard lock(m_);
    if (q_.empty()) return senders_gone_ ? RecvStatus::Closed : RecvStatus::Timeout;
    out = std::move(q_.front());
    q_.pop_front();
    return RecvStatus::Ok;
  }
  void close_senders() {
    {
      std::lock_guard lock(m_);
      senders_gone_ = true;
    }
    cv_.notify_all();
  }
  void close_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(m_);
      receiver_gone_ = true;
      dropped.swap(q_);
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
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
