#pragma once
// The one queue type of the motor link: an unbounded many-to-one channel. It carries the frames queued
// for a motor's I/O thread, the events from that thread to the event pump, the copies handed to waiting
// requests and the Bluetooth LE notifications to their transport.
//
// Sends never block. A receiver waits with a deadline and tells a timeout from a channel whose senders
// have all gone; a receiver that must also watch a port waits through the channel's wake descriptor.
// Once the receiver has gone, sends fail and queued items are dropped.
//
// Streams: an item sent lazily does not wake a receiver that takes its items in batches before its batch
// is due (recv_batch with a deadline, recv_batch_due), so a stream of measurements costs that receiver one
// wake-up per batch, not one per item; every other wait is woken by it as by any send. A receiver that
// holds nothing of its own waits for its next batch without a timer (recv_batch_due): the lazy send that
// finds the batch due wakes it, so a steady stream carries the receiver's wake-up; a sender of lazy items
// that waits itself bounds its wait by lazy_deadline() and calls wake_if_due() after it, so that a stream
// that stops still delivers what it sent.
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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
    {
      std::lock_guard lock(m_);
      if (receiver_gone_) return false;
      q_.push_back(std::move(item));
      urgent_ = true;
      signal_wake();
    }
    cv_.notify_one();
    return true;
  }
  // Queues the item without waking a receiver whose batch wait is not yet due: it takes the item with the
  // others when its batch falls due or something urgent arrives. Any other wait is woken.
  bool send_lazily(T item) {
    bool notify;
    {
      std::lock_guard lock(m_);
      if (receiver_gone_) return false;
      q_.push_back(std::move(item));
      notify = !batch_waiting_ || due_now();
      signal_wake();
    }
    if (notify) cv_.notify_one();
    return true;
  }
  // How late past its due time a batch may be taken: a steady stream's next item, which wakes the
  // receiver anyway, is awaited this long before a timer does it.
  static constexpr std::chrono::milliseconds kDueGrace{10};

  // When items sent lazily wait for a receiver asleep in recv_batch_due, the latest time a sender that
  // waits itself must call wake_if_due(): the batch's due time plus kDueGrace. None otherwise (a receiver
  // that is not waiting sees what is queued when it comes back).
  std::optional<std::chrono::steady_clock::time_point> lazy_deadline() {
    std::lock_guard lock(m_);
    if (q_.empty() || !batch_waiting_ || !batch_due_) return std::nullopt;
    return *batch_due_ + kDueGrace;
  }
  // Wakes a batch wait whose batch has fallen due while items wait for it.
  void wake_if_due() {
    bool notify;
    {
      std::lock_guard lock(m_);
      notify = batch_waiting_ && !q_.empty() && due_now();
    }
    if (notify) cv_.notify_one();
  }
  void add_sender() {
    std::lock_guard lock(m_);
    ++senders_;
  }
  // One share of sending ends; after the last the receiver sees the channel closed once it is empty.
  void drop_sender() {
    {
      std::lock_guard lock(m_);
      if (senders_ > 0) --senders_;
      if (senders_ > 0) return;
      signal_wake();
    }
    cv_.notify_all();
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

  // Moves every queued item to the end of `out`, in order, after waiting: without a deadline, until
  // anything is queued; with one, until an item is sent (not lazily), the deadline passes or interrupt()
  // is called. Either wait also ends when the last sender leaves. Ok when items were taken, Closed when
  // none were and the senders are gone, Timeout otherwise.
  RecvStatus recv_batch(std::vector<T>& out, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(m_);
    if (deadline) {
      batch_waiting_ = true;
      batch_due_ = deadline;
      cv_.wait_until(lock, *deadline, [&] { return urgent_ || interrupted_ || senders_ == 0; });
      batch_waiting_ = false;
    } else {
      cv_.wait(lock, [&] { return !q_.empty() || interrupted_ || senders_ == 0; });
    }
    return take_all(out);
  }
  // Like recv_batch with a deadline, but without a timer: lazily sent items are taken once `due` has
  // come, as the lazy send (or wake_if_due) that finds it come says; an item sent otherwise, interrupt()
  // and the end of the senders end the wait at once. For a receiver that holds nothing waiting of its
  // own: with nothing queued it sleeps until something is. Items already queued when it starts were
  // sent while it was busy, with no due time for their sender to keep: a timer at due + kDueGrace takes
  // them if nothing else does.
  RecvStatus recv_batch_due(std::vector<T>& out, std::chrono::steady_clock::time_point due) {
    std::unique_lock lock(m_);
    batch_waiting_ = true;
    batch_due_ = due;
    auto ready = [&] {
      return urgent_ || interrupted_ || senders_ == 0 || (!q_.empty() && std::chrono::steady_clock::now() >= due);
    };
    if (q_.empty())
      cv_.wait(lock, ready);
    else
      (void)cv_.wait_until(lock, due + kDueGrace, ready);
    batch_waiting_ = false;
    return take_all(out);
  }
  // Ends the receiver's current (or next) recv_batch wait early, as if its deadline had passed: how a
  // receiver that sleeps until the next item is told to look at something else (a stop flag).
  void interrupt() {
    {
      std::lock_guard lock(m_);
      interrupted_ = true;
    }
    cv_.notify_all();
  }

  // A descriptor that becomes readable when an item is sent or the last sender leaves, for a receiver
  // that waits with poll() on other descriptors too. Made on first use; clear_wake() makes it unreadable
  // again, and is called before the queue is looked at, so that no send goes unnoticed. The descriptor
  // is written and read only under the lock and only when its state changes, so a receiver that passes
  // once per item pays no system call for it while nothing was sent.
  int wake_fd() {
    std::lock_guard lock(m_);
    return make_wake();
  }
  void clear_wake() {
    std::lock_guard lock(m_);
    make_wake();
    if (!wake_signaled_) return;
    clear_eventfd(wake_.get());
    wake_signaled_ = false;
  }
  // Makes the descriptor readable as a send does, without an item: its receiver looks again.
  void wake() {
    std::lock_guard lock(m_);
    make_wake();
    signal_wake();
  }

  // Waits up to `wait` (a negative one has no limit) for an item or the channel's end; returns early when
  // `also` (another descriptor, -1 for none) becomes readable. Take the items with try_recv afterwards.
  void wait_readable(int also, std::chrono::milliseconds wait) {
    const int wake = wake_fd();
    {
      std::lock_guard lock(m_);
      if (!q_.empty() || senders_ == 0) return;
    }
    pollfd fds[2] = {{wake, POLLIN, 0}, {also, POLLIN, 0}};
    ::poll(fds, also >= 0 ? 2 : 1, static_cast<int>(wait.count()));
    clear_wake();
  }

 private:
  int make_wake() {
    if (!wake_) {
      wake_ = make_eventfd("a motor link channel");
      if (!q_.empty() || senders_ == 0) signal_wake();
    }
    return wake_.get();
  }
  void signal_wake() {
    if (!wake_ || wake_signaled_) return;
    signal_eventfd(wake_.get());
    wake_signaled_ = true;
  }
  // Whether the waiting batch receiver's batch has fallen due, under the lock. It is told once: the
  // due time is then forgotten until its next wait sets a new one.
  bool due_now() {
    if (!batch_waiting_ || !batch_due_ || std::chrono::steady_clock::now() < *batch_due_) return false;
    batch_due_.reset();
    return true;
  }
  RecvStatus take_all(std::vector<T>& out) {
    urgent_ = false;
    interrupted_ = false;
    if (q_.empty()) return senders_ == 0 ? RecvStatus::Closed : RecvStatus::Timeout;
    for (auto& item : q_) out.push_back(std::move(item));
    q_.clear();
    return RecvStatus::Ok;
  }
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
  bool urgent_ = false;         // an item was sent (not lazily) since the last recv_batch
  bool interrupted_ = false;    // interrupt() since the last recv_batch
  bool batch_waiting_ = false;  // the receiver waits in recv_batch with a deadline or in recv_batch_due
  // When the waiting batch receiver's batch falls due; forgotten once it has been told.
  std::optional<std::chrono::steady_clock::time_point> batch_due_;
  UniqueFd wake_;
  bool wake_signaled_ = false;  // wake_ is readable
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
  RecvStatus recv_batch(std::vector<T>& out, std::optional<std::chrono::steady_clock::time_point> deadline) {
    return ch_->recv_batch(out, deadline);
  }
  RecvStatus recv_batch_due(std::vector<T>& out, std::chrono::steady_clock::time_point due) {
    return ch_->recv_batch_due(out, due);
  }
  // What ends this receiver's recv_batch wait from another thread (Channel::interrupt); it keeps the
  // channel, not the receiver, alive.
  std::function<void()> interrupter() const {
    return [ch = ch_] { ch->interrupt(); };
  }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

}  // namespace varnel
