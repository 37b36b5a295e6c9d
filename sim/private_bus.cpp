/*
 * Runs a dbus-daemon of its own in a fresh temporary directory, with a config whose default policy
 * allows any send, eavesdropping and owning any name, and learns its address from the first line
 * the daemon prints on a pipe. Each failure after the directory exists calls stop() before
 * throwing, and the destructor runs stop() too.
 */
#include "sim/private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace varnel::sim {

PrivateBus::PrivateBus() {
  // mkdtemp rewrites the trailing Xs in place, so the name must live in a writable array.
  char dir[] = "/tmp/pelmora-bus-XXXXXX";
  if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp for a private bus");
  dir_ = dir;
  const std::string config = dir_ + "/bus.conf";
  {
    // The stream closes at the end of this block, so the file is complete before the daemon reads
    // it.
    std::ofstream f(config);
    f << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:dir="
      << dir_
      << "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
  }
  int pipe_fds[2];
  // Both ends are close-on-exec; the dup2 onto descriptor 1 gives the daemon a copy that survives
  // exec, so it holds only that end.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe for a private bus");
  out_.reset(pipe_fds[0]);
  UniqueFd daemon_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, daemon_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);  // it complains about fd limits
  std::string config_arg = "--config-file=" + config;
  char* argv[] = {const_cast<char*>("dbus-daemon"), config_arg.data(), const_cast<char*>("--nofork"),
                  const_cast<char*>("--nopidfile"), const_cast<char*>("--print-address"), nullptr};
  // The daemon must hear our SIGTERM whatever signals the calling thread blocks or handles.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, stop_signals;
  sigemptyset(&none);
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &stop_signals);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = ::posix_spawnp(&pid_, "dbus-daemon", &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  daemon_end.reset();  // the daemon has its own copy: our reads end when it exits
  if (rc != 0) {
    // Cleared first so stop() neither signals nor waits for a process that was never started.
    pid_ = -1;
    stop();
    throw std::runtime_error("cannot start dbus-daemon (is it installed?)");
  }
  std::string line;
  // Each poll waits at most 5 s; a timeout, an error or end of file (the daemon exited) ends the
  // loop with no newline.
  while (line.find('\n') == std::string::npos) {
    pollfd p{out_.get(), POLLIN, 0};
    char buf[256];
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::read(out_.get(), buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  if (line.find('\n') == std::string::npos) {
    stop();
    throw std::runtime_error("dbus-daemon did not print its address");
  }
  // Only the first line is kept; any bytes read after its newline are dropped.
  address_ = line.substr(0, line.find('\n'));
}

PrivateBus::~PrivateBus() { stop(); }

// Each step clears what it released, so a second call does nothing.
void PrivateBus::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  out_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

}  // namespace varnel::sim
