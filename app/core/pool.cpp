#include "app/core/pool.hpp"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "varnel-motor/clock.hpp"

namespace pelmora {

Pool::~Pool() {
  std::unique_lock lock(m_);
  stopping_ = true;
  cv_.notify_all();
  done_cv_.wait(lock, [&] { return threads_ == 0; });
}

void Pool::submit(std::function<void()> job) {
  std::lock_guard lock(m_);
  jobs_.push_back(std::move(job));
  if (idle_ > 0) {
    cv_.notify_one();
    return;
  }
  ++threads_;
  try {
    std::thread([this] { worker(); }).detach();
  } catch (const std::system_error&) {
    std::cerr << "fatal: spawn command thread\n";
    std::abort();
  }
}

bool Pool::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  return done_cv_.wait_for(lock, limit, [&] { return jobs_.empty() && idle_ == threads_; });
}

void Pool::worker() {
  varnel::name_this_thread("zt-cmd");
  std::unique_lock lock(m_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    done_cv_.notify_all();  // for wait_idle
    bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woke) break;  // idle too long
  }
  --threads_;
  done_cv_.notify_all();
}

}  // namespace pelmora
