// The registry's lock against the disk: the commands answered on the window's thread never wait for
// a rewrite of the pending-interface file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "sim_bench.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace connection_registry_test {

using namespace pelmora;
using namespace pelmora::testing;
using namespace std::chrono_literals;
using varnel::sim::PtyMotor;

// Whether a thread of this process is inside flock(): the rewrite stalled on the file's lock.
bool a_thread_waits_for_the_lock() {
  const std::string prefix = std::to_string(SYS_flock) + " ";
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "syscall");
    std::string line;
    if (std::getline(in, line) && line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(Registry, ListingAndSelectingNeverWaitOnThePendingFile) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  ASSERT_TRUE(b.connect(sim).ok);
  // The rewrite takes the file's lock first; another holder of it (a second window, its rewrite on a
  // disk that does not answer) holds the writer in flock() until it lets go. The file itself cannot
  // be written either: a folder stands in its place.
  const auto lock_file = b.tmp.path / PendingInterfaces::kLockFileName;
  const int holder = ::open(lock_file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  ASSERT_TRUE(std::filesystem::create_directory(b.tmp.path / PendingInterfaces::kFileName));
  // Bluetooth and USB serial on over USB: the connection keeps Bluetooth off and records the operator's byte.
  auto change = std::async(std::launch::async, [&] {
    return call(b.app, "set_interface", json{{"interface", json::parse("[true,false,false,true,false,false,false,false]")}});
  });
  ASSERT_TRUE(eventually(a_thread_waits_for_the_lock, 10s)) << "the rewrite did not reach the file";

  auto window = std::async(std::launch::async, [&] {
    Answer list = call(b.app, "connections");
    Answer select = call(b.app, "select_motor", json{{"id", sim.path()}});
    return std::make_pair(list, select);
  });
  const bool answered = window.wait_for(5s) == std::future_status::ready;

  // Let the writer go whatever happened, so nothing is left hanging.
  ::close(holder);
  ASSERT_EQ(change.wait_for(10s), std::future_status::ready);

  ASSERT_TRUE(answered) << "connections or select_motor waited for the file";
  auto [list, select] = window.get();
  EXPECT_EQ(list.value.size(), 1u);
  EXPECT_TRUE(select.ok);
  EXPECT_TRUE(change.get().ok) << "a file that cannot be written does not fail the command";
}

}  // namespace connection_registry_test
