#pragma once
// pelmora-headless's output: a line that the output takes at once is written by the thread that emits
// it; others leave through one writer thread, so emitting an event never waits on a slow reader. Events
// are written around their payload's own text. Header-only, so that the benchmarks time the driver's own
// output path.
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>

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
  explicit LineWriter(std::FILE* out = stdout) : out_(out), output_(kind_of(out)), thread_([this] { run(); }) {}
  ~LineWriter() { finish(); }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes the line at once when nothing is queued before it and the output takes it without waiting
  // (a file; a pipe or socket with room for it): a stream's events then cost no hand-off between
  // threads. Otherwise queues it. The writer thread is woken only when it sleeps: lines that come while
  // it is awake, or already told to wake, are taken with the batch it is about to write, so a run of
  // events (a block program's progress) costs no hand-off per line either.
  void write(std::string line) {
    bool wake;
    {
      std::lock_guard l(m_);
      if (q_.empty() && !writing_ && !done_ && takes_at_once(line.size() + 1)) {
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), out_);
        std::fflush(out_);
        return;
      }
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
      writing_ = true;  // lines written meanwhile would overtake the batch
      l.unlock();
      for (auto& s : batch) {
        s += '\n';
        std::fwrite(s.data(), 1, s.size(), out_);
      }
      std::fflush(out_);
      l.lock();
      writing_ = false;
    }
  }
  enum class Output { File, Stream, Other };
  static Output kind_of(std::FILE* out) {
    struct stat st {};
    if (::fstat(::fileno(out), &st) != 0) return Output::Other;
    if (S_ISREG(st.st_mode)) return Output::File;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return Output::Stream;
    return Output::Other;  // a terminal may hold a write up for as long as it likes
  }
  // Whether writing `size` bytes now cannot wait for a reader. A pipe that reports room has a free
  // buffer, which takes a write of up to PIPE_BUF bytes whole; a socket that does has at least three
  // quarters of its send buffer free.
  bool takes_at_once(size_t size) const {
    if (output_ == Output::File) return true;
    if (output_ != Output::Stream || size > PIPE_BUF) return false;
    pollfd p{::fileno(out_), POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && p.revents == POLLOUT;
  }
  std::FILE* out_;
  const Output output_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool awake_ = true;  // the writer thread runs, or has been told to: a new line needs no wake-up
  bool writing_ = false;  // the writer thread writes a batch it has taken from the queue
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
