// The registry's lock against the disk: the commands answered on the window's thread never wait for
// a rewrite of the pending-interface file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "sim_bench.hpp"

using namespace pelmora;
using namespace pelmora::testing;
using namespace std::chrono_literals;
using varnel::sim::PtyMotor;

namespace {

// Whether a thread of this process is inside openat(): the rewrite stalled on the FIFO.
bool a_thread_waits_in_open() {
  const std::string prefix = std::to_string(SYS_openat) + " ";
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "syscall");
    std::string line;
    if (std::getline(in, line) && line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace

TEST(Registry, ListingAndSelectingNeverWaitOnThePendingFile) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  ASSERT_TRUE(b.connect(sim).ok);
  // The rewrite writes a temporary file first; a FIFO in its place holds the writer in open() until
  // a reader comes: a disk that does not answer.
  const auto fifo = b.tmp.path / "pending-interface.txt.tmp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Bluetooth and USB serial on over USB: the connection keeps Bluetooth off and records the operator's byte.
  auto change = std::async(std::launch::async, [&] {
    return call(b.app, "set_interface", json{{"interface", json::parse("[true,false,false,true,false,false,false,false]")}});
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!a_thread_waits_in_open() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(a_thread_waits_in_open()) << "the rewrite did not reach the file";

  auto window = std::async(std::launch::async, [&] {
    Answer list = call(b.app, "connections");
    Answer select = call(b.app, "select_motor", json{{"id", sim.path()}});
    return std::make_pair(list, select);
  });
  const bool answered = window.wait_for(5s) == std::future_status::ready;

  // Let the writer go whatever happened, so nothing is left hanging.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(change.wait_for(10s), std::future_status::ready);
  ::close(reader);

  ASSERT_TRUE(answered) << "connections or select_motor waited for the file";
  auto [list, select] = window.get();
  EXPECT_EQ(list.value.size(), 1u);
  EXPECT_TRUE(select.ok);
  EXPECT_TRUE(change.get().ok) << "a file that cannot be written does not fail the command";
}
