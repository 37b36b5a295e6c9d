#pragma once
// pelmora-headless's output: a line that the output takes at once is written by the thread that emits
// it; others leave through one writer thread, so emitting an event never waits on a slow reader. Events
// are written around their payload's own text. Header-only, so that the benchmarks time the driver's own
// output path.
//
// A reader that stops reading: the lines wait here for it, but measurement events ("zt://measure",
// written with write_measurement) only while the waiting lines hold less than kBacklogBytes of memory;
// beyond that they are dropped. Every other line is always kept: answers (a client that waits for one
// gets it; what they hold grows only with the requests the client sends), "ctl" lines and every other
// event (logs, steps, error reports, disconnections, scan results, update and program progress, which
// come at the pace of what the user started, not of a stream). Where measurement events went missing,
// one line of the driver's own counts them, in their place among the other lines, as soon as a line
// follows them or the reader has caught up:
//   {"ctl":"dropped","name":"zt://measure","count":<events dropped>,"samples":<samples they held>}
// so each such line counts what was dropped since the previous one (a "ctl" line, not an event: a
// reader that forwards events never takes it for one). It must never drop any other line, and never let
// a line overtake another of the thread that wrote it. Only the end gives lines up: finish with a bound
// leaves what a reader that stopped has not taken by then, so that the process can end without it.
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "app/core/json.hpp"
#include "app/core/shell_port.hpp"

namespace pelmora::headless {

class LineWriter {
 public:
  // The memory of waiting lines beyond which measurement events are dropped: about five seconds of four
  // motors streaming at 1 kHz, far more than a reader that reads ever leaves waiting.
  static constexpr size_t kBacklogBytes = size_t{2} << 20;

  explicit LineWriter(std::FILE* out = stdout) : out_(out), output_(kind_of(out)), thread_([this] { run(); }) {}
  ~LineWriter() { finish(); }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes the line at once when nothing is queued before it and the output takes it without waiting
  // (a file; a pipe or socket with room for it): a stream's events then cost no hand-off between
  // threads. Otherwise queues it. The writer thread is woken only when it sleeps: lines that come while
  // it is awake, or already told to wake, are taken with the batch it is about to write, so a run of
  // events (a block program's progress) costs no hand-off per line either. Never drops the line.
  void write(std::string line) { put(std::move(line), nullptr); }
  // A measurement event holding `samples` samples: as write, but dropped while kBacklogBytes or more
  // wait for the reader.
  void write_measurement(std::string line, size_t samples) { put(std::move(line), &samples); }

  // Ends the output: the writer thread writes every line that waits and ends; a line that comes later
  // is not written.
  void finish() {
    end_writing();
    if (thread_.joinable()) thread_.join();
  }
  // The same, but gives the lines that wait at most `bound` to reach a reader that may have stopped
  // reading. False when they have not: the writer thread still waits in a write to the output, and
  // nothing can take it out of there, so the process must end without destroying this writer
  // (std::_Exit), and what was not written is lost.
  bool finish(std::chrono::milliseconds bound) {
    end_writing();
    {
      std::unique_lock l(m_);
      if (!ended_cv_.wait_for(l, bound, [this] { return ended_; })) return false;
    }
    if (thread_.joinable()) thread_.join();
    return true;
  }

 private:
  void put(std::string line, const size_t* measurement_samples) {
    bool wake;
    {
      std::lock_guard l(m_);
      if (measurement_samples && waiting_bytes_ >= kBacklogBytes) {
        ++dropped_events_;
        dropped_samples_ += *measurement_samples;
        return;
      }
      // The count goes where the dropped lines would have been: before this line.
      if (dropped_events_ > 0) queue_dropped_count();
      if (q_.empty() && !writing_ && !done_ && takes_at_once(line.size() + 1)) {
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), out_);
        std::fflush(out_);
        return;
      }
      waiting_bytes_ += line.capacity();
      q_.push_back(std::move(line));
      wake = !awake_;
      awake_ = true;
    }
    if (wake) cv_.notify_one();
  }
  // Queues the line that counts the measurement events dropped since the last one (m_ held).
  void queue_dropped_count() {
    std::string line = "{\"ctl\":\"dropped\",\"name\":\"" + std::string(kMeasureEvent) +
                       "\",\"count\":" + std::to_string(dropped_events_) +
                       ",\"samples\":" + std::to_string(dropped_samples_) + "}";
    dropped_events_ = 0;
    dropped_samples_ = 0;
    waiting_bytes_ += line.capacity();
    q_.push_back(std::move(line));
  }

  void end_writing() {
    {
      std::lock_guard l(m_);
      if (done_) return;
      done_ = true;
      awake_ = true;
    }
    cv_.notify_one();
  }

  void run() {
    std::unique_lock l(m_);
    for (;;) {
      // The reader has caught up with lines that were dropped and nothing followed them: say so now.
      if (q_.empty() && dropped_events_ > 0) queue_dropped_count();
      while (q_.empty() && !done_) {
        awake_ = false;
        cv_.wait(l);
      }
      if (q_.empty() && done_) {
        ended_ = true;
        ended_cv_.notify_all();
        return;
      }
      std::deque<std::string> batch;
      batch.swap(q_);
      writing_ = true;  // lines written meanwhile would overtake the batch
      l.unlock();
      size_t held = 0;
      for (const auto& s : batch) {
        // The line break apart: appended, it could make a full line grow into a new allocation.
        std::fwrite(s.data(), 1, s.size(), out_);
        std::fputc('\n', out_);
        held += s.capacity();
      }
      std::fflush(out_);
      // Held until written: a reader that stops reading keeps the whole batch here.
      batch.clear();
      l.lock();
      writing_ = false;
      waiting_bytes_ -= held;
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
  // Memory the strings of the lines queued or being written by the writer thread hold.
  size_t waiting_bytes_ = 0;
  // Measurement events dropped since the last line that counted them, and their samples.
  size_t dropped_events_ = 0;
  size_t dropped_samples_ = 0;
  bool awake_ = true;  // the writer thread runs, or has been told to: a new line needs no wake-up
  bool writing_ = false;  // the writer thread writes a batch it has taken from the queue
  bool done_ = false;
  bool ended_ = false;  // the writer thread has written every line and ends
  std::condition_variable ended_cv_;
  std::thread thread_;
};

// {"event":name,"payload":payload}, written around the payload's own text instead of copying the
// payload into a new document: a measurement batch is the bulk of the output.
inline std::string event_line(const std::string& name, const ojson& payload) {
  const std::string payload_text = payload.dump(-1, ' ', false, ojson::error_handler_t::replace);
  std::string line;
  // One allocation of about the line's size: a line that waits for a slow reader holds little more
  // than its text.
  line.reserve(payload_text.size() + name.size() + 32);
  line = "{\"event\":";
  line += ojson(name).dump(-1, ' ', false, ojson::error_handler_t::replace);
  line += ",\"payload\":";
  line += payload_text;
  line += '}';
  return line;
}

}  // namespace pelmora::headless
