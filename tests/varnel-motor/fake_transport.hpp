#pragma once
// An in-memory transport whose incoming frames, write outcomes and read failures a test controls.
#include <poll.h>

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "varnel-motor/fd.hpp"
#include "varnel-motor/frame_order.hpp"
#include "varnel-motor/transport.hpp"

namespace varnel::fakes {

struct FakeLink {
  std::mutex m;
  std::deque<Frame> incoming;
  size_t most_per_take = std::numeric_limits<size_t>::max();  // frames one receive hands over, as a read buffer bounds it
  Bytes raw;                       // raw bytes reported with the next delivered frames
  std::vector<Bytes> written;
  std::optional<IoError> write_error;  // the next write fails with this
  std::deque<IoError> read_errors;     // each receive takes the next of these and fails with it
  bool destroyed = false;
  UniqueFd efd = make_eventfd("a fake link");
  // A write of a frame with this code stalls, as a Bluetooth write the peer never answers does, until
  // `release_stalled()`; `stalled` counts the writes stalling now.
  std::optional<uint8_t> stall_code;
  size_t stalled = 0;
  bool released = false;
  std::condition_variable stall_cv;
  // The transport's write limit, which bounds a stop's wait for its turn.
  std::chrono::milliseconds write_limit{5000};
  // A write of a frame with this code is turned away as BlueZ turns away a write while it holds an
  // earlier one (IoKind::Busy), until the code is cleared; `busy_tries` counts the writes turned away.
  std::optional<uint8_t> busy_code;
  size_t busy_tries = 0;
  // Every write as it was made: the frame, the command the writing thread sent it for, and whether
  // another write was under way at the same time (which the link must never let happen).
  struct Written {
    Bytes frame;
    CommandOrder sent_for;
    std::thread::id thread;
  };
  std::vector<Written> log;
  size_t writing = 0;
  bool overlapped = false;

  void deliver(Frame f) {
    std::lock_guard l(m);
    incoming.push_back(std::move(f));
    poke();
  }
  // Queued, not replaced: every failure is handed out by a receive of its own.
  void fail_read(IoError e) {
    std::lock_guard l(m);
    read_errors.push_back(std::move(e));
    poke();
  }
  std::vector<Bytes> writes() {
    std::lock_guard l(m);
    return written;
  }
  size_t stalling() {
    std::lock_guard l(m);
    return stalled;
  }
  void release_stalled() {
    {
      std::lock_guard l(m);
      released = true;
    }
    stall_cv.notify_all();
  }
  void poke() { signal_eventfd(efd.get()); }

  // What one receive hands over: the next queued failure, else every queued frame, with the raw bytes
  // reported beside them in `last`. A failure leaves the rest pending, and the link poked for it.
  IoResult take(std::vector<Frame>& out, Bytes& last) {
    clear_eventfd(efd.get());
    std::lock_guard l(m);
    last.clear();
    if (!read_errors.empty()) {
      IoError e = std::move(read_errors.front());
      read_errors.pop_front();
      if (!read_errors.empty() || !incoming.empty()) poke();
      return unexpected(std::move(e));
    }
    if (!incoming.empty()) last.swap(raw);
    for (size_t n = 0; !incoming.empty() && n < most_per_take; ++n) {
      out.push_back(std::move(incoming.front()));
      incoming.pop_front();
    }
    if (!incoming.empty()) poke();  // what one read leaves is still there for the next, as on a port
    return {};
  }
  std::vector<Written> written_log() {
    std::lock_guard l(m);
    return log;
  }
  size_t busy_count() {
    std::lock_guard l(m);
    return busy_tries;
  }
  void set_busy(std::optional<uint8_t> code) {
    std::lock_guard l(m);
    busy_code = code;
  }

  // A write: kept, or failed once with the failure a test set.
  IoResult record_write(std::span<const uint8_t> bytes) {
    std::unique_lock l(m);
    if (busy_code && !bytes.empty() && bytes[0] == *busy_code) {
      ++busy_tries;
      return unexpected(IoError{IoKind::Busy, "the peer still holds an earlier write"});
    }
    overlapped |= writing > 0;
    ++writing;
    struct Done {
      size_t& writing;
      ~Done() { --writing; }
    } done{writing};
    if (stall_code && !bytes.empty() && bytes[0] == *stall_code) {
      ++stalled;
      stall_cv.wait(l, [&] { return released; });
      --stalled;
    }
    if (write_error) {
      IoError e = *write_error;
      write_error.reset();
      return unexpected(std::move(e));
    }
    written.emplace_back(bytes.begin(), bytes.end());
    log.push_back(Written{Bytes(bytes.begin(), bytes.end()), SendingFor::current(), std::this_thread::get_id()});
    return {};
  }
};

class FakeTransport final : public Transport {
 public:
  explicit FakeTransport(std::shared_ptr<FakeLink> link) : link_(std::move(link)) {}
  ~FakeTransport() override {
    std::lock_guard l(link_->m);
    link_->destroyed = true;
  }
  IoResult recv_frames(std::vector<Frame>& out, int wake_fd) override {
    pollfd fds[2] = {{link_->efd.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    ::poll(fds, 2, 10);
    return link_->take(out, last_);
  }
  IoResult write(std::span<const uint8_t> bytes) override { return link_->record_write(bytes); }
  std::chrono::milliseconds write_limit() const override { return link_->write_limit; }
  std::string name() const override { return "fake"; }
  std::span<const uint8_t> last_bytes() const override { return last_; }

 private:
  std::shared_ptr<FakeLink> link_;
  Bytes last_;
};

}  // namespace varnel::fakes
