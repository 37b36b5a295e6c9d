#pragma once
// The pool that command bodies run on. It grows on demand: a long job (a scan, a firmware update)
// holds its thread without starving short ones such as read_state, because a job never waits for a
// busy thread while it could have one of its own. Threads with nothing to do sleep until a job comes
// (no timer); a few are kept that way, and any beyond them ends as soon as it finds no job.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace pelmora {

class Pool {
 public:
  // Idle threads kept for the next jobs; the page's steady traffic (read_state every second, an
  // occasional command beside it) rarely needs more at once.
  static constexpr size_t kIdleKept = 2;

  Pool() = default;
  ~Pool();  // runs the jobs still queued, waits for running ones
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  void submit(std::function<void()> job);
  // True once no job is queued or running; false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit);

  // The threads now, and how many of them wait for a job (for tests and diagnostics).
  size_t threads() const;
  size_t idle() const;

 private:
  void worker();
  mutable std::mutex m_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::function<void()>> jobs_;
  // `idle_`: sleeping threads no job has claimed yet; `woken_`: claims not yet taken up. A job claims
  // an idle thread when it is queued, so a burst of jobs never counts one sleeper twice.
  size_t idle_ = 0, woken_ = 0, threads_ = 0;
  bool stopping_ = false;
};

}  // namespace pelmora
