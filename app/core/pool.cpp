/*
 * Runs command jobs on detached threads that are created on demand. submit either claims a
 * sleeping thread by moving one count from idle_ to woken_, or spawns a new thread. A worker
 * drains the queue, then sleeps while fewer than kIdleKept threads are idle, and exits otherwise.
 * The destructor sets stopping_ and waits for threads_ to reach zero.
 */
#include "app/core/pool.hpp"

#include <cstdlib>
#include <iostream>
#include <thread>

#include "varnel-motor/clock.hpp"

namespace pelmora {

Pool::~Pool() {
  std::unique_lock lock(m_);
  stopping_ = true;
  cv_.notify_all();
  // Workers empty the queue before they look at stopping_, so queued jobs still run before this
  // wait ends.
  done_cv_.wait(lock, [&] { return threads_ == 0; });
}

void Pool::submit(std::function<void()> job) {
  std::lock_guard lock(m_);
  jobs_.push_back(std::move(job));
  if (idle_ > 0) {
    --idle_;
    ++woken_;
    cv_.notify_one();
    return;
  }
  ++threads_;
  try {
    // Detached threads reference this pool, which is why the destructor must wait for threads_ to
    // reach zero.
    std::thread([this] { worker(); }).detach();
  } catch (const std::system_error&) {
    std::cerr << "fatal: spawn command thread\n";
    std::abort();
  }
}

size_t Pool::threads() const {
  std::lock_guard lock(m_);
  return threads_;
}

size_t Pool::idle() const {
  std::lock_guard lock(m_);
  return idle_;
}

bool Pool::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  return done_cv_.wait_for(lock, limit, [&] { return jobs_.empty() && woken_ == 0 && idle_ == threads_; });
}

void Pool::worker() {
  varnel::name_this_thread("zt-cmd");
  std::unique_lock lock(m_);
  for (;;) {
    while (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      // The job is released outside the lock, so its captures are destroyed before the worker
      // rejoins the counts.
      job = nullptr;
      lock.lock();
    }
    if (stopping_ || idle_ >= kIdleKept) break;
    ++idle_;
    done_cv_.notify_all();  // for wait_idle
    cv_.wait(lock, [&] { return woken_ > 0 || stopping_; });
    if (woken_ > 0)
      --woken_;  // a job claimed a sleeper and took it off `idle_`
    else
      --idle_;  // the pool is stopping
  }
  --threads_;
  done_cv_.notify_all();
}

}  // namespace pelmora
