// The user's files: how failures are described, and that a save never leaves a broken file in place
// of the previous one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "app/core/files.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace core_files_test {

using namespace pelmora;
namespace fs = std::filesystem;

// A fresh folder that every user may enter (the tests that drop privileges work inside it).
class Folder {
 public:
  Folder() {
    char name[] = "/tmp/pelmora-files-XXXXXX";
    path_ = ::mkdtemp(name);
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }
  // Every name in the folder, so a test sees any temporary file left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  fs::path path_;
};

void put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text read, or the description of why not.
std::string read_text(const fs::path& p) {
  auto r = read_utf8_file(p);
  return r ? *r : r.error();
}

std::string save(const fs::path& p, const std::string& content) {
  auto r = write_file_replacing(p, content);
  return r ? "ok" : r.error();
}

// Runs `body` in a child process (optionally as the unprivileged user "nobody", so folder and file
// permissions apply even when the tests run as root) and returns what it returned.
std::string in_child(const std::function<std::string()>& body, bool as_nobody) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (as_nobody && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
      out = "could not become nobody";
    else
      out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
  return out;
}

TEST(FileErrors, DescribedInEnglishWithTheirNumber) {
  const std::pair<int, const char*> cases[] = {
      {ENOENT, "No such file or directory (os error 2)"},
      {EACCES, "Permission denied (os error 13)"},
      {EISDIR, "Is a directory (os error 21)"},
      {EFBIG, "File too large (os error 27)"},
      {ENOSPC, "No space left on device (os error 28)"},
      {4242, "Unknown error 4242 (os error 4242)"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(file_error_text(err), text);
}

TEST(ReadingFiles, TextOrTheDescriptionOfWhyNot) {
  Folder dir;
  put(dir / "ok.csv", "回転\r\n");
  put(dir / "sjis.csv", "\x82\xA0");
  auto ok = read_utf8_file(dir / "ok.csv");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "回転\r\n");
  EXPECT_EQ(read_utf8_file(dir / "missing.csv").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_utf8_file(dir / "sjis.csv").error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_utf8_file(dir.path()).error(), "Is a directory (os error 21)");
}

TEST(SavingFiles, CreatesAndReplacesLeavingNothingBeside) {
  Folder dir;
  EXPECT_EQ(save(dir / "new.csv", "first"), "ok");
  EXPECT_EQ(get(dir / "new.csv"), "first");
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(fs::status(dir / "new.csv").permissions(), static_cast<fs::perms>(0666 & ~mask));

  // The replacement keeps the permissions the user gave the file.
  fs::permissions(dir / "new.csv", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(save(dir / "new.csv", "second, longer"), "ok");
  EXPECT_EQ(get(dir / "new.csv"), "second, longer");
  EXPECT_EQ(fs::status(dir / "new.csv").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(save(dir / "new.csv", ""), "ok");
  EXPECT_EQ(get(dir / "new.csv"), "");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"new.csv"});
}

TEST(SavingFiles, ALinkStaysALink) {
  Folder dir;
  put(dir / "real.csv", "old");
  fs::create_symlink(dir / "real.csv", dir / "link.csv");
  EXPECT_EQ(save(dir / "link.csv", "new"), "ok");
  EXPECT_TRUE(fs::is_symlink(dir / "link.csv"));
  EXPECT_EQ(get(dir / "real.csv"), "new");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"link.csv", "real.csv"}));

  // A link to a file not there yet creates that file.
  fs::create_symlink(dir / "later.csv", dir / "dangling.csv");
  EXPECT_EQ(save(dir / "dangling.csv", "made"), "ok");
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.csv"));
  EXPECT_EQ(get(dir / "later.csv"), "made");
}

TEST(SavingFiles, FailuresAreDescribed) {
  Folder dir;
  EXPECT_EQ(save(dir / "no-such-folder" / "x.csv", "x"), "No such file or directory (os error 2)");
  fs::create_directory(dir / "folder.csv");
  EXPECT_EQ(save(dir / "folder.csv", "x"), "Is a directory (os error 21)");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"folder.csv"});
}

TEST(SavingFiles, PermissionsAreThoseOfWritingInPlace) {
  Folder dir;
  // A folder that refuses new files, holding one file anybody may write and one nobody may.
  put(dir / "open.csv", "old");
  put(dir / "locked.csv", "locked");
  fs::permissions(dir / "open.csv", static_cast<fs::perms>(0666));
  fs::permissions(dir / "locked.csv", static_cast<fs::perms>(0444));
  const fs::path open = dir / "open.csv", locked = dir / "locked.csv", fresh = dir / "fresh.csv";
  EXPECT_EQ(in_child([&] { return save(open, "written in place") + " | " + save(locked, "x") + " | " + save(fresh, "x"); },
                     true),
            "ok | Permission denied (os error 13) | Permission denied (os error 13)");
  EXPECT_EQ(get(open), "written in place");
  EXPECT_EQ(get(locked), "locked");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"locked.csv", "open.csv"}));
}

TEST(SavingFiles, ASaveThatFailsMidwayKeepsThePreviousFile) {
  Folder dir;
  const std::string previous(3000, 'p');
  put(dir / "kept.csv", previous);
  const fs::path kept = dir / "kept.csv";
  // A file-size limit stops the write after 1000 bytes; the signal it raises is ignored, as a
  // process that handles the failure itself does.
  std::string result = in_child(
      [&] {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {1000, 1000};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
        return save(kept, std::string(5000, 'n'));
      },
      false);
  EXPECT_EQ(result, "File too large (os error 27)");
  EXPECT_EQ(get(kept), previous);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"kept.csv"});
}

// A pipe would hold the command until somebody opened its other end, a device may never end (and
// may act on the bytes it gets): neither is opened, for reading or saving. Run in a child with an
// alarm, so a command that waits ends the test instead of hanging it.
TEST(FilesOfOtherKinds, PipesAndDevicesAreRefusedWithoutWaiting) {
  Folder dir;
  const fs::path fifo = dir / "tasks.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  std::string got = in_child(
      [&] {
        ::alarm(10);
        std::string out;
        out += "pipe read: " + read_text(fifo) + "\n";
        out += "pipe save: " + save(fifo, "x") + "\n";
        // With a writer holding it open, a read would wait for bytes that never come.
        int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        out += "held pipe read: " + read_text(fifo) + "\n";
        ::close(writer);
        out += "zero device read: " + read_text("/dev/zero") + "\n";
        out += "null device save: " + save("/dev/null", "x") + "\n";
        return out;
      },
      false);
  const std::string refused = kNotRegularFileText;
  EXPECT_EQ(got, "pipe read: " + refused + "\npipe save: " + refused + "\nheld pipe read: " + refused +
                     "\nzero device read: " + refused + "\nnull device save: " + refused + "\n");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(dir.names(), std::vector<std::string>{"tasks.csv"});
}

TEST(ReadingFiles, AFileBeyondTheLimitIsRefusedUnread) {
  Folder dir;
  put(dir / "ten.csv", "0123456789");
  auto within = read_regular_file(dir / "ten.csv", 10);
  ASSERT_TRUE(within);
  EXPECT_EQ(*within, "0123456789");
  EXPECT_EQ(read_regular_file(dir / "ten.csv", 9).error().text, "File too large (os error 27)");
  // Sparse: it costs no disk, and is refused before a byte of it is read.
  {
    std::ofstream(dir / "huge.csv");
    fs::resize_file(dir / "huge.csv", kMaxDocumentBytes + 1);
  }
  EXPECT_EQ(read_utf8_file(dir / "huge.csv").error(), "File too large (os error 27)");
}

TEST(SavingFiles, AFileKnownByTwoNamesIsWrittenInPlace) {
  Folder dir;
  put(dir / "tasks.csv", "old");
  fs::create_hard_link(dir / "tasks.csv", dir / "backup-name.csv");
  EXPECT_EQ(save(dir / "tasks.csv", "new, and longer"), "ok");
  EXPECT_EQ(get(dir / "backup-name.csv"), "new, and longer") << "a rename would have left the other name behind";
  EXPECT_EQ(fs::hard_link_count(dir / "tasks.csv"), 2u);
  EXPECT_EQ(save(dir / "backup-name.csv", "short"), "ok");
  EXPECT_EQ(get(dir / "tasks.csv"), "short");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"backup-name.csv", "tasks.csv"}));
}

// Writing in place (a folder that refuses new files, a file with two names) on a disk that fills up
// midway: the previous content stays whole. On a real full tmpfs mounted in a mount namespace of the
// test's own; where the machine allows no mount, a file-size limit stops the write midway instead.
TEST(SavingFiles, WritingInPlaceOnAFullDiskKeepsThePreviousFile) {
  Folder dir;
  const std::string previous = std::string(30000, 'p') + "previous";  // 30,008 bytes
  const std::string longer(61440, 'n');
  std::string got = in_child(
      [&] {
        std::string how = "full tmpfs";
        std::signal(SIGXFSZ, SIG_IGN);
        const bool mounted = ::unshare(CLONE_NEWNS) == 0 &&
                             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                             ::mount("pelmora-test", dir.path().c_str(), "tmpfs", 0, "size=256k,mode=0755") == 0;
        put(dir / "tasks.csv", previous);
        put(dir / "script.py", previous);
        fs::permissions(dir / "tasks.csv", static_cast<fs::perms>(0666));
        fs::permissions(dir / "script.py", static_cast<fs::perms>(0666));
        put(dir / "twice.csv", previous);
        fs::create_hard_link(dir / "twice.csv", dir / "other-name.csv");
        if (mounted) {
          // Full, with 8 KiB left: the first part of a longer write would still fit.
          std::ofstream filler(dir / "filler", std::ios::binary);
          const std::string block(4096, 'f');
          while (filler.write(block.data(), block.size()) && filler.flush()) {
          }
          filler.close();
          fs::resize_file(dir / "filler", fs::file_size(dir / "filler") - 8192);
        } else {
          how = "file-size limit";
          struct rlimit limit {40000, 40000};
          if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("no way to fill the disk");
        }
        std::string out = how + "\n";
        auto attempt = [&](const char* what, const fs::path& p, const std::string& content) {
          const std::string result = save(p, content);
          out += std::string(what) + ": " + result + (get(p) == previous ? ", previous kept\n" : ", changed\n");
        };
        attempt("two names", dir / "twice.csv", longer);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return std::string("could not become nobody");
        attempt("folder refuses new files", dir / "tasks.csv", longer);
        attempt("folder refuses new files, short file", dir / "script.py", std::string(100000, 's'));
        attempt("shorter content", dir / "tasks.csv", "short");
        return out;
      },
      false);
  const bool tmpfs = got.rfind("full tmpfs\n", 0) == 0;
  const std::string failure = tmpfs ? "No space left on device (os error 28)" : "File too large (os error 27)";
  EXPECT_EQ(got, std::string(tmpfs ? "full tmpfs\n" : "file-size limit\n") + "two names: " + failure + ", previous kept\n" +
                     "folder refuses new files: " + failure + ", previous kept\n" +
                     "folder refuses new files, short file: " + failure + ", previous kept\n" +
                     "shorter content: ok, changed\n");
  std::cerr << "written in place on a " << (tmpfs ? "full tmpfs" : "file-size limit (no mount allowed)") << "\n";
}

}  // namespace core_files_test
