#pragma once
// pelmora-headless's output: lines leave through one writer thread, so emitting an event never waits on
// a slow reader, and events are written around their payload's own text. Header-only, so that the
// benchmarks time the driver's own output path.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "app/core/json.hpp"

namespace pelmora::headless {

class LineWriter {
 public:
  explicit LineWriter(std::FILE* out = stdout) : out_(out), thread_([this] { run(); }) {}
  ~LineWriter() { finish(); }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues the line. The writer thread is woken only when it sleeps: lines that come while it is
  // awake, or already told to wake, are taken with the batch it is about to write, so a run of events
  // (a block program's progress) costs no hand-off between threads per line.
  void write(std::string line) {
    bool wake;
    {
      std::lock_guard l(m_);
      q_.push_back(std::move(line));
      wake = !awake_;
      awake_ = true;
    }
    if (wake) cv_.notify_one();
  }
  void finish() {
    {
      std::lock_guard l(m_);
      if (done_) return;
      done_ = true;
      awake_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  void run() {
    std::unique_lock l(m_);
    for (;;) {
      while (q_.empty() && !done_) {
        awake_ = false;
        cv_.wait(l);
      }
      if (q_.empty() && done_) break;
      std::deque<std::string> batch;
      batch.swap(q_);
      l.unlock();
      for (auto& s : batch) {
        s += '\n';
        std::fwrite(s.data(), 1, s.size(), out_);
      }
      std::fflush(out_);
      l.lock();
    }
  }
  std::FILE* out_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool awake_ = true;  // the writer thread runs, or has been told to: a new line needs no wake-up
  bool done_ = false;
  std::thread thread_;
};

// {"event":name,"payload":payload}, written around the payload's own text instead of copying the
// payload into a new document: a measurement batch is the bulk of the output.
inline std::string event_line(const std::string& name, const ojson& payload) {
  std::string line = "{\"event\":";
  line += ojson(name).dump(-1, ' ', false, ojson::error_handler_t::replace);
  line += ",\"payload\":";
  line += payload.dump(-1, ' ', false, ojson::error_handler_t::replace);
  line += '}';
  return line;
}

}  // namespace pelmora::headless
