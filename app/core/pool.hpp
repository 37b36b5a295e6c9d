#pragma once
// The pool that command bodies run on. It grows on demand: a long job (a scan, a firmware update)
// holds its thread without starving short ones such as read_state. Idle threads retire after a while.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace pelmora {

class Pool {
 public:
  Pool() = default;
  ~Pool();  // waits for running jobs
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  void submit(std::function<void()> job);
  // True once no job is queued or running; false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  void worker();
  std::mutex m_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0, threads_ = 0;
  bool stopping_ = false;
};

}  // namespace pelmora
