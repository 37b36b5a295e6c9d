// The pending-interface file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "app/connection/pending_interface.hpp"
#include "harness.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace connection_pending_interface_test {

using namespace pelmora;
using namespace pelmora::testing;

TEST(PendingInterfaceFile, ReadsWhatItCanAndSkipsTheRest) {
  const std::pair<const char*, std::optional<uint8_t>> values[] = {
      {"09", 0x09}, {"9", 0x09},  {"+1F", 0x1F}, {"0009", 0x09}, {" 0a ", 0x0A}, {"FF", 0xFF}, {"0x09", std::nullopt},
      {"-1", std::nullopt}, {"100", std::nullopt}, {"G1", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
  };
  for (const auto& [text, v] : values) EXPECT_EQ(parse_pending_value(text), v) << text;
  auto map = parse_pending_interfaces("Motor-A\t09\r\nno tab here\nMotor B \t0x1\nMotor B \t0C\nlast\t01");
  EXPECT_EQ(map, (PendingMap{{"Motor-A", 0x09}, {"Motor B ", 0x0C}, {"last", 0x01}}));
  EXPECT_EQ(format_pending_interfaces(map), "Motor B \t0C\nMotor-A\t09\nlast\t01\n");
}

TEST(PendingInterfaceFile, UpdatesRewriteOnlyOnChangeAndCreateTheFolder) {
  TempDir tmp;
  auto dir = tmp.path / "nested" / "data";
  PendingInterfaces file(dir);
  auto path = dir / "pending-interface.txt";
  file.update("Motor-B", std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(path)) << "removing an absent name writes nothing";
  file.update("Motor-B", 0x09);
  file.update("Motor-A", 0x0A);
  auto read = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(), "Motor-A\t0A\nMotor-B\t09\n");
  // Dated an hour back: a rewrite would show as a new time, however coarse the file system's clock.
  const auto before = std::filesystem::last_write_time(path) - std::chrono::hours(1);
  std::filesystem::last_write_time(path, before);
  file.update("Motor-A", 0x0A);
  EXPECT_EQ(std::filesystem::last_write_time(path), before) << "the same byte again writes nothing";
  file.update("Motor-A", std::nullopt);
  file.update("Motor-B", std::nullopt);
  EXPECT_EQ(read(), "");
  EXPECT_TRUE(std::filesystem::exists(path));
  file.update("bad\tname", 0x01);
  file.update("bad\nname", 0x01);
  EXPECT_EQ(read(), "") << "a name that could not be read back is not written";
  EXPECT_FALSE(std::filesystem::exists(dir / "pending-interface.txt.tmp"));
}

TEST(PendingInterfaceFile, ConcurrentUpdatesLoseNoLine) {
  TempDir tmp;
  PendingInterfaces file(tmp.path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&file, t] {
      for (int i = 0; i < 20; ++i) file.update("Motor-" + std::to_string(t), static_cast<uint8_t>(i));
    });
  for (auto& t : threads) t.join();
  auto map = file.load();
  ASSERT_EQ(map.size(), 8u);
  for (const auto& [name, byte] : map) EXPECT_EQ(byte, 19) << name;
}

// Two windows on one data folder: separate processes, each with its own PendingInterfaces, rewriting
// the file at once. Every process's last byte is kept, and no temporary file is left behind.
TEST(PendingInterfaceFile, ProcessesSharingTheFolderKeepEveryEntry) {
  TempDir tmp;
  constexpr int kProcesses = 6, kUpdates = 300;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      PendingInterfaces file(tmp.path);
      for (int i = 0; i < kUpdates; ++i) file.update("Motor-" + std::to_string(p), static_cast<uint8_t>(p + i));
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  PendingMap expected;
  for (int p = 0; p < kProcesses; ++p) expected["Motor-" + std::to_string(p)] = static_cast<uint8_t>(p + kUpdates - 1);
  EXPECT_EQ(PendingInterfaces(tmp.path).load(), expected);
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"pending-interface.txt", "pending-interface.txt.lock"}));
}

TEST(PendingInterfaceFile, UnreadableFileCountsAsEmpty) {
  TempDir tmp;
  {
    std::ofstream(tmp.path / "pending-interface.txt", std::ios::binary) << "Motor\t09\n\xFF\xFE";
  }
  EXPECT_TRUE(PendingInterfaces(tmp.path).load().empty());
  EXPECT_TRUE(PendingInterfaces(std::nullopt).load().empty());
}

}  // namespace connection_pending_interface_test
