// pelmora-headless's output: every line reaches the output, whole and in the order of each writer,
// without waiting for a later line to push it out, however the lines race the writer thread falling
// asleep.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/headless/line_writer.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace headless_line_writer_test {

using namespace std::chrono_literals;

// A file the writer writes through its own stream and the test reads by name.
struct Output {
  std::string path = (std::filesystem::temp_directory_path() / ("pelmora-line-writer-" + std::to_string(::getpid()))).string();
  std::FILE* file = std::fopen(path.c_str(), "w");
  ~Output() {
    if (file) std::fclose(file);
    std::filesystem::remove(path);
  }
  std::string text() const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Waits until the file holds `count` lines, or the deadline passes.
  bool lines_arrive(size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      const std::string t = text();
      if (static_cast<size_t>(std::count(t.begin(), t.end(), '\n')) >= count) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
};

TEST(LineWriter, EachLineArrivesWithoutALaterOneToPushItOut) {
  Output file;
  ASSERT_TRUE(file.file);
  pelmora::headless::LineWriter out(file.file);
  // A line at a time, each awaited: a wake-up lost while the writer falls asleep leaves one behind.
  for (size_t i = 1; i <= 300; ++i) {
    out.write("line " + std::to_string(i));
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 7)));
    ASSERT_TRUE(file.lines_arrive(i)) << "line " << i << " never arrived";
  }
  out.finish();
}

TEST(LineWriter, LinesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
  Output file;
  ASSERT_TRUE(file.file);
  constexpr int kThreads = 4, kEach = 2000;
  {
    pelmora::headless::LineWriter out(file.file);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) out.write(std::to_string(t) + " " + std::to_string(i));
      });
    for (auto& w : writers) w.join();
  }  // finish(): everything written
  const std::string text = file.text();
  int next[kThreads] = {};
  size_t at = 0, lines = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(at, end - at);
    const int t = std::stoi(line.substr(0, line.find(' ')));
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(std::stoi(line.substr(line.find(' ') + 1)), next[t]++) << line;
    at = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, size_t{kThreads * kEach});
}

// A pipe whose reader the test controls: the writer's end is a stream, read here into `text`.
struct Pipe {
  int fds[2] = {-1, -1};
  std::FILE* file = nullptr;
  Pipe() {
    if (::pipe(fds) == 0) file = ::fdopen(fds[1], "w");
  }
  ~Pipe() {
    if (file) std::fclose(file);
    if (fds[0] >= 0) ::close(fds[0]);
  }
  // Reads until the writer's end closes; a `pause` after every `every` reads makes a reader that now
  // keeps up, now lets the pipe fill.
  std::string read_all(int every, std::chrono::microseconds pause) const {
    std::string text;
    char buf[4096];
    for (int reads = 1;; ++reads) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) return text;
      text.append(buf, static_cast<size_t>(n));
      if (reads % every == 0) std::this_thread::sleep_for(pause);
    }
  }
};

// Every line of `text` starts "<thread> <number>", in order and whole, for each of `threads` writers of `each`.
void expect_each_threads_order(const std::string& text, int threads, int each) {
  std::vector<int> next(static_cast<size_t>(threads), 0);
  size_t at = 0, lines = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(at, end - at);
    const int t = std::stoi(line.substr(0, line.find(' ')));
    ASSERT_GE(t, 0);
    ASSERT_LT(t, threads);
    ASSERT_EQ(std::stoi(line.substr(line.find(' ') + 1)), next[static_cast<size_t>(t)]++) << line;
    at = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<size_t>(threads * each));
}

TEST(LineWriter, AReaderThatDoesNotReadNeverHoldsUpTheWriters) {
  Pipe pipe;
  ASSERT_TRUE(pipe.file);
  const std::string filler(200, 'x');
  constexpr int kLines = 2000;  // far more than a pipe holds
  {
    pelmora::headless::LineWriter out(pipe.file);
    std::promise<void> all_written;
    std::future<void> written = all_written.get_future();
    std::thread writer([&] {
      for (int i = 0; i < kLines; ++i) out.write("0 " + std::to_string(i) + " " + filler);
      all_written.set_value();
    });
    EXPECT_EQ(written.wait_for(30s), std::future_status::ready) << "a write waited for the pipe's reader";
    std::string text;
    std::thread reader([&] { text = pipe.read_all(1, 0us); });
    writer.join();
    out.finish();
    std::fclose(pipe.file);
    pipe.file = nullptr;
    reader.join();
    expect_each_threads_order(text, 1, kLines);
  }
}

// The end of a driver whose reader has stopped reading: finishing with a bound gives the lines up once
// the bound has passed instead of waiting for the reader; for a reader that reads, every line is there.
TEST(LineWriter, FinishingWithABoundGivesUpOnAReaderThatStoppedReading) {
  Pipe pipe;
  ASSERT_TRUE(pipe.file);
  const std::string filler(200, 'x');
  constexpr int kLines = 2000;  // far more than a pipe holds
  pelmora::headless::LineWriter out(pipe.file);
  for (int i = 0; i < kLines; ++i) out.write("0 " + std::to_string(i) + " " + filler);
  EXPECT_FALSE(out.finish(100ms)) << "a pipe nobody reads took every line";
  // The reader reads again: the writer thread, still in its write, writes the rest and ends.
  std::string text;
  std::thread reader([&] { text = pipe.read_all(1, 0us); });
  EXPECT_TRUE(out.finish(30s));
  std::fclose(pipe.file);
  pipe.file = nullptr;
  reader.join();
  expect_each_threads_order(text, 1, kLines);
}

TEST(LineWriter, LinesToASlowReaderArriveWholeAndInEachThreadsOrder) {
  // Some lines are written at once, others wait for the writer thread while the pipe is full: none
  // may overtake another of its thread, a line written at once none of a batch being written.
  Pipe pipe;
  ASSERT_TRUE(pipe.file);
  constexpr int kThreads = 4, kEach = 10000;
  std::string text;
  std::thread reader([&] { text = pipe.read_all(8, 1ms); });
  {
    pelmora::headless::LineWriter out(pipe.file);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) out.write(std::to_string(t) + " " + std::to_string(i) + std::string(40, ' '));
      });
    for (auto& w : writers) w.join();
  }
  std::fclose(pipe.file);
  pipe.file = nullptr;
  reader.join();
  expect_each_threads_order(text, kThreads, kEach);
}

// A reader that stops reading while measurement events stream, with answers among them: the driver
// keeps no more than its bound of measurement text for it; when it reads again, every other line is
// there in order, and the count lines account for every measurement event and sample that is not.
TEST(LineWriter, AReaderThatStopsReadingLosesMeasurementsBeyondTheBoundAndNothingElse) {
  using pelmora::headless::LineWriter;
  Pipe pipe;
  ASSERT_TRUE(pipe.file);
  const std::string filler(1000, 'x');
  constexpr size_t kMeasurements = 3 * LineWriter::kBacklogBytes / 1000, kSamplesEach = 7;
  std::string text;
  {
    LineWriter out(pipe.file);
    for (size_t i = 0; i < kMeasurements; ++i) {
      if (i % 100 == 0) out.write("answer " + std::to_string(i / 100));
      out.write_measurement("measure " + std::to_string(i) + " " + filler, kSamplesEach);
    }
    out.write("answer last");
    std::thread reader([&] { text = pipe.read_all(1, 0us); });
    out.finish();
    std::fclose(pipe.file);
    pipe.file = nullptr;
    reader.join();
  }
  std::vector<std::string> answers, counts;
  size_t measured = 0, next_measure = 0, dropped = 0, dropped_samples = 0, kept_before_first_count = 0;
  bool counted = false;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("answer ", 0) == 0) {
      answers.push_back(line.substr(7));
    } else if (line.rfind("measure ", 0) == 0) {
      const size_t i = std::stoul(line.substr(8));
      ASSERT_GE(i, next_measure) << "measurements out of order";
      next_measure = i + 1;
      ++measured;
      if (!counted) kept_before_first_count += line.size() + 1;
    } else {
      const auto j = pelmora::json::parse(line);
      ASSERT_EQ(j.value("ctl", ""), "dropped") << line;
      EXPECT_EQ(j.value("name", ""), "zt://measure");
      EXPECT_GT(j.value("count", size_t{0}), 0u) << line;
      dropped += j.value("count", size_t{0});
      dropped_samples += j.value("samples", size_t{0});
      counted = true;
    }
  }
  std::vector<std::string> expected;
  for (size_t i = 0; i < kMeasurements; i += 100) expected.push_back(std::to_string(i / 100));
  expected.push_back("last");
  EXPECT_EQ(answers, expected);
  EXPECT_TRUE(counted) << "nothing was dropped";
  EXPECT_EQ(measured + dropped, kMeasurements);
  EXPECT_EQ(dropped_samples, dropped * kSamplesEach);
  // What waited for the reader: the bound, and the pipe's own buffer before it.
  EXPECT_LE(kept_before_first_count, LineWriter::kBacklogBytes + (1u << 20));
}

}  // namespace headless_line_writer_test
