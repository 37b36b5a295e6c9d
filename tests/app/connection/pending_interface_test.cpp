// The pending-interface file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "app/app.hpp"
#include "app/connection/pending_interface.hpp"
#include "harness.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace connection_pending_interface_test {

using namespace pelmora;
using namespace pelmora::testing;
using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The folder's lock file held as another Pelmora holds it around its own change: through an open
// file description of its own, which flock sets against every other one, in this process or not.
struct LockHeldElsewhere {
  int fd = -1;
  explicit LockHeldElsewhere(const std::filesystem::path& dir)
      : fd(::open((dir / PendingInterfaces::kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) release();
  }
  ~LockHeldElsewhere() { release(); }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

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
  EXPECT_FALSE(file.update("bad\tname", 0x01));
  EXPECT_FALSE(file.update("bad\nname", 0x01));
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

// A motor renamed (its name carries its LED colour) takes its line to the new name in one rewrite: a
// reader of the file, whenever it looks, finds the line under exactly one of the two names and the
// other motor's line as it was.
TEST(PendingInterfaceFile, ALineMovesToANewNameInOneRewrite) {
  TempDir tmp;
  PendingInterfaces file(tmp.path);
  const auto path = tmp.path / PendingInterfaces::kFileName;
  ASSERT_TRUE(file.update("Other#F00", 0x0A));
  ASSERT_TRUE(file.update("VarnelMotor#54C", 0x09));
  std::atomic<bool> done = false;
  std::atomic<int> looks = 0;
  auto reader = std::async(std::launch::async, [&] {
    std::string wrong;
    while (!done && wrong.empty()) {
      const PendingMap map = parse_pending_interfaces(read_file(path));
      const auto other = map.find("Other#F00");
      if (other == map.end() || other->second != 0x0A ||
          map.count("VarnelMotor#54C") + map.count("VarnelMotor#5D8") != 1)
        wrong = format_pending_interfaces(map);
      ++looks;
    }
    return wrong;
  });
  for (int i = 0; i < 200; ++i) {
    const bool forth = i % 2 == 0;
    const std::string from = forth ? "VarnelMotor#54C" : "VarnelMotor#5D8", to = forth ? "VarnelMotor#5D8" : "VarnelMotor#54C";
    ASSERT_TRUE(file.update({{from, std::nullopt}, {to, 0x09}}));
  }
  ASSERT_TRUE(eventually([&] { return looks > 0; }));
  done = true;
  EXPECT_EQ(reader.get(), "") << "the file as a reader found it";
  EXPECT_EQ(read_file(path), "Other#F00\t0A\nVarnelMotor#54C\t09\n");
  // A change that names a line the file cannot hold is refused whole.
  EXPECT_FALSE(file.update({{"VarnelMotor#54C", std::nullopt}, {"bad\tname", 0x09}}));
  EXPECT_EQ(read_file(path), "Other#F00\t0A\nVarnelMotor#54C\t09\n");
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

// Whether a thread of this process still waits in flock() for a change that gave up on the lock: it
// takes the lock for a moment when the holder lets go, and ends.
bool a_late_waiter_lives() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "zt-pending-lock") return true;
  }
  return false;
}

// A second Pelmora on the same folder, stopped (Ctrl+Z) while it holds the lock: an update gives up
// after its bound instead of waiting for it, says why, and writes nothing, so the entry the other
// program wrote stays.
TEST(PendingInterfaceFile, AnUpdateGivesUpOnALockHeldElsewhereAndWritesNothing) {
  TempDir tmp;
  const auto path = tmp.path / PendingInterfaces::kFileName;
  std::ofstream(path, std::ios::binary) << "Other\t05\n";
  LockHeldElsewhere other(tmp.path);
  ASSERT_GE(other.fd, 0);
  PendingInterfaces file(tmp.path);
  for (std::optional<uint8_t> byte : {std::optional<uint8_t>(0x09), std::optional<uint8_t>()}) {
    const std::string name = byte ? "Motor-A" : "Other";
    auto update = std::async(std::launch::async, [&] { return file.update(name, byte); });
    const bool answered = update.wait_for(30s) == std::future_status::ready;
    if (!answered) other.release();  // so that an update that waits for the holder can end
    ASSERT_TRUE(answered) << "the update waited for the lock's holder";
    auto result = update.get();
    ASSERT_FALSE(result) << name;
    EXPECT_NE(result.error().text.find(PendingInterfaces::kLockFileName), std::string::npos) << result.error().text;
    EXPECT_EQ(read_file(path), "Other\t05\n") << "nothing is written without the lock";
  }
  other.release();
  ASSERT_TRUE(eventually([] { return !a_late_waiter_lives(); }, 30s));
  EXPECT_TRUE(file.update("Motor-A", 0x09));
  EXPECT_EQ(read_file(path), "Motor-A\t09\nOther\t05\n");
}

// A holder that kept the lock past one bound has stopped: the updates after it (the other motors'
// releases of one exit, a connect's second change) try the lock once instead of each waiting the bound
// again, until one has it; after that an update waits again.
TEST(PendingInterfaceFile, AfterAWaitRanOutUpdatesTryOnceUntilTheLockIsHadAgain) {
  TempDir tmp;
  constexpr auto kWait = 2s;
  PendingInterfaces file(tmp.path, kWait);
  using Clock = std::chrono::steady_clock;
  auto timed = [&](const std::string& name) {
    const auto start = Clock::now();
    const bool done = static_cast<bool>(file.update(name, 0x01));
    return std::pair{done, Clock::now() - start};
  };
  {
    LockHeldElsewhere other(tmp.path);
    ASSERT_GE(other.fd, 0);
    auto [done, took] = timed("Motor-A");
    EXPECT_FALSE(done);
    EXPECT_GE(took, kWait) << "gave up before its bound";
    const auto start = Clock::now();
    for (const char* name : {"Motor-B", "Motor-C", "Motor-D"}) EXPECT_FALSE(timed(name).first) << name;
    // Waiting again would take at least three bounds.
    EXPECT_LT(Clock::now() - start, 2 * kWait) << "each update waited the bound again";
  }
  ASSERT_TRUE(eventually([] { return !a_late_waiter_lives(); }, 30s));
  EXPECT_TRUE(timed("Motor-A").first);
  LockHeldElsewhere again(tmp.path);
  auto [done, took] = timed("Motor-B");
  EXPECT_FALSE(done);
  EXPECT_GE(took, kWait) << "an update after the lock was had again waits its bound";
  EXPECT_EQ(PendingInterfaces(tmp.path).load(), (PendingMap{{"Motor-A", 0x01}}));
}

// The names that saves of the file give their temporary files, as the folder saw them made: what a
// save killed midway (kill -9, a power cut) leaves behind.
std::vector<std::string> temporary_names_of_saves(int saves) {
  TempDir tmp;
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, tmp.path.c_str(), IN_CREATE) < 0) return {};
  PendingInterfaces file(tmp.path);
  for (int i = 0; i < saves; ++i) file.update("Motor-A", static_cast<uint8_t>(i + 1));
  std::vector<std::string> names;
  alignas(inotify_event) char buf[16384];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
    for (char* at = buf; at < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(at);
      const std::string name = e->len ? e->name : "";
      if (name != PendingInterfaces::kFileName && name != PendingInterfaces::kLockFileName) names.push_back(name);
      at += sizeof(inotify_event) + e->len;
    }
  ::close(watch);
  return names;
}

void put_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Names beside the file that are not the temporary file of one of its saves: each stays.
const char* const kNotLeftovers[] = {
    "pending-interface.txt.lock",
    ".pending-interface.txt.0123456789abcdef.tmp",    // lower-case digits: no save of ours
    ".pending-interface.txt.0123456789ABCDE.tmp",     // one digit short
    ".pending-interface.txt.0123456789ABCDEF0.tmp",   // one digit over
    ".pending-interface.txt.0123456789ABCDEG.tmp",
    ".pending-interface.txt..tmp",
    "pending-interface.txt.0123456789ABCDEF.tmp",     // not hidden
    ".pending-interface.txt.0123456789ABCDEF.tmp.bak",
    ".pending-interface.txt.0123456789ABCDEF.TMP",
    ".pending-interface.txt.0123456789ABCDEF",
    ".pending-interface.txt.0123456789ABCDEF.tmp~",
    "x.pending-interface.txt.0123456789ABCDEF.tmp",
    ".pending-interface.txt.lock.0123456789ABCDEF.tmp",
    ".notes.txt.0123456789ABCDEF.tmp",                // another file's save
    "localstorage",
};

// A save killed midway leaves its temporary file in the data folder; the next start removes every
// such file, holding the lock, and nothing else: not a name that merely looks alike, not a folder or a
// link of such a name, not the file itself.
TEST(PendingInterfaceFile, TheStartRemovesWhatKilledSavesLeftAndNothingElse) {
  const std::vector<std::string> leftovers = temporary_names_of_saves(3);
  ASSERT_EQ(leftovers.size(), 3u) << "the saves' temporary files were not seen";
  TempDir tmp;
  const auto path = tmp.path / PendingInterfaces::kFileName;
  put_file(path, "Motor-A\t09\n");
  for (const auto& name : leftovers) put_file(tmp.path / name, "Motor-A\t0");
  for (const char* name : kNotLeftovers) put_file(tmp.path / name, "kept");
  // A folder and a link of a leftover's name: no file a save made.
  std::filesystem::create_directory(tmp.path / ".pending-interface.txt.00112233445566FF.tmp");
  put_file(tmp.path / ".pending-interface.txt.00112233445566FF.tmp" / "inside", "kept");
  put_file(tmp.path / "target", "kept");
  std::filesystem::create_symlink(tmp.path / "target", tmp.path / ".pending-interface.txt.FFEEDDCCBBAA9988.tmp");
  RecordingShell shell(tmp.path);
  App app(shell);
  for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(tmp.path / name)) << name;
  for (const char* name : kNotLeftovers) EXPECT_EQ(read_file(tmp.path / name), "kept") << name;
  EXPECT_EQ(read_file(tmp.path / ".pending-interface.txt.00112233445566FF.tmp" / "inside"), "kept");
  EXPECT_TRUE(std::filesystem::is_symlink(tmp.path / ".pending-interface.txt.FFEEDDCCBBAA9988.tmp"));
  EXPECT_EQ(read_file(tmp.path / "target"), "kept");
  EXPECT_EQ(read_file(path), "Motor-A\t09\n");
}

// Another Pelmora holds the lock while its own save's temporary file exists: a start then removes
// nothing (and does not wait for it); a later start with the lock free does.
TEST(PendingInterfaceFile, AStartLeavesTheLeftoversWhileTheLockIsHeldElsewhere) {
  const std::vector<std::string> leftovers = temporary_names_of_saves(1);
  ASSERT_EQ(leftovers.size(), 1u) << "the save's temporary file was not seen";
  TempDir tmp;
  const auto leftover = tmp.path / leftovers[0];
  put_file(leftover, "Motor-A\t0");
  RecordingShell shell(tmp.path);
  {
    LockHeldElsewhere other(tmp.path);
    ASSERT_GE(other.fd, 0);
    App app(shell);
    EXPECT_TRUE(std::filesystem::exists(leftover)) << "removed while another program held the lock";
  }
  App app(shell);
  EXPECT_FALSE(std::filesystem::exists(leftover));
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
