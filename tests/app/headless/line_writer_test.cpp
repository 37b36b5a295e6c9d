// pelmora-headless's output: every line reaches the output, whole and in the order of each writer,
// without waiting for a later line to push it out, however the lines race the writer thread falling
// asleep.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/headless/line_writer.hpp"

namespace {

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

}  // namespace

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
