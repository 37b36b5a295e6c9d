// pelmora-headless: the back end driven by JSON lines instead of a window.
//   stdin:  {"id": <number|string>, "cmd": "<name>", "args": <JSON, default {}>}  one per line
//           {"ctl": "exit"} (or the end of input) runs the exit sequence and prints {"ctl":"exited"};
//           output the reader has not taken 3 s after the exit sequence is given up ("exited"
//           included), commands still running get 2 s more, and the process ends with status 0.
//           SIGINT, SIGTERM and SIGHUP (unless it was started ignoring it, as under nohup) end the
//           input there and then (lines not yet read are not served); a later one changes nothing
//           an id that is no number or string, or args nested too deep, is refused (app/core/request_line.hpp)
//   stdout: {"id":…,"ok":<result>} | {"id":…,"err":<text or {"message","code"}>} |
//           {"event":"<name>","payload":<JSON>} | {"ctl":"exited"} |
//           {"ctl":"dropped","name":"zt://measure","count":N,"samples":M}: measurement events dropped
//           for a reader that fell far behind (app/headless/line_writer.hpp); nothing else is dropped
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "app/app.hpp"
#include "app/core/request_line.hpp"
#include "app/headless/line_writer.hpp"
#include "app/limits.hpp"
#include "app/program/program.hpp"

namespace {

using pelmora::ojson;
using pelmora::headless::LineWriter;

class HeadlessShell final : public pelmora::ShellPort {
 public:
  HeadlessShell(LineWriter& out, std::optional<std::filesystem::path> dir) : out_(out), dir_(std::move(dir)) {}
  void emit(const std::string& name, const ojson& payload) override {
    if (name == pelmora::kMeasureEvent) {
      auto samples = payload.find("samples");
      out_.write_measurement(pelmora::headless::event_line(name, payload),
                             samples != payload.end() && samples->is_array() ? samples->size() : 0);
      return;
    }
    out_.write(pelmora::headless::event_line(name, payload));
  }
  std::optional<std::filesystem::path> data_dir() const override { return dir_; }
  std::string version() const override { return pelmora::kVersion; }
  std::optional<std::string> open_url(const std::string& url) override { return pelmora::open_url_with_desktop(url); }

 private:
  LineWriter& out_;
  std::optional<std::filesystem::path> dir_;
};

// How long the commands still running after {"ctl":"exited"} may take before the process ends
// without them.
constexpr std::chrono::milliseconds kExitGrace{2000};
// How long the output that waits for the reader may take after the exit sequence before the process
// ends without it: a reader that reads takes it at once, one that has stopped (busy elsewhere,
// stopped with Ctrl+Z, gone without closing its end) must not hold the end up.
constexpr std::chrono::milliseconds kOutputGrace{3000};

// The write end of the pipe that tells the reading loop a signal has ended the input.
int g_signalled = -1;

// Async-signal-safe: only writes one byte (a full pipe already holds the news).
void on_ending_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(g_signalled, &byte, 1);
  errno = saved;
}

// The request lines of standard input, as std::getline reads them (a last line without a line end
// included), until the input ends or one of the ending signals comes. The signal only marks a pipe,
// which the wait for input watches too: the input ends even while no line comes, without any thread
// being interrupted in what it does.
class RequestLines {
 public:
  RequestLines() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
      std::cerr << "fatal: signal pipe\n";
      std::abort();
    }
    signalled_ = ends[0];
    g_signalled = ends[1];
    struct sigaction action {};
    action.sa_handler = on_ending_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // a read or write the signal lands in, on any thread, goes on
    for (int sig : pelmora::ending_signals()) sigaction(sig, &action, nullptr);
  }
  RequestLines(const RequestLines&) = delete;
  RequestLines& operator=(const RequestLines&) = delete;

  // False once the input has ended or a signal has come; the signals stay caught, so a later one
  // cannot end the process in the middle of its exit sequence.
  bool next(std::string& line) {
    for (;;) {
      if (const size_t end = buffer_.find('\n', scanned_); end != std::string::npos) {
        line.assign(buffer_, 0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        return true;
      }
      scanned_ = buffer_.size();
      if (ended_) {
        if (buffer_.empty()) return false;
        line.swap(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return true;
      }
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signalled_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno != EINTR) ended_ = true;
        continue;
      }
      if (fds[1].revents) return false;
      char chunk[65536];
      const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
      if (n > 0)
        buffer_.append(chunk, static_cast<size_t>(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        ended_ = true;
    }
  }

 private:
  int signalled_ = -1;
  std::string buffer_;
  size_t scanned_ = 0;  // where the search for the next line end goes on
  bool ended_ = false;
};

int usage() {
  std::cerr << "usage: pelmora-headless [--data-dir DIR] [--extra-port PATH]...\n"
               "       pelmora-headless --limits   (the back end's waits and limits, in seconds, as JSON)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<std::filesystem::path> data_dir = pelmora::default_data_dir();
  pelmora::AppOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data-dir" && i + 1 < argc)
      data_dir = std::filesystem::path(argv[++i]);
    else if (a == "--extra-port" && i + 1 < argc)
      options.extra_ports.emplace_back(argv[++i]);
    else if (a == "--limits" && argc == 2) {
      std::cout << pelmora::limits_json().dump() << '\n';
      return 0;
    } else
      return usage();
  }

  RequestLines input;  // first: from here on a signal ends the input, no longer the process
  LineWriter out;
  HeadlessShell shell(out, data_dir);
  pelmora::App app(shell, options);

  std::string line;
  auto write = [&out](std::string reply) { out.write(std::move(reply)); };
  auto dispatch = [&app](pelmora::Invocation inv) { return app.dispatch(std::move(inv)); };
  while (input.next(line))
    if (!pelmora::serve_request_line(line, write, dispatch)) break;

  app.on_exit_event();
  ojson exited = ojson::object();
  exited["ctl"] = "exited";
  out.write(exited.dump());
  // The motors are stopped and their links closed: only output is left, and a reader that has stopped
  // reading must not hold up the end. The status is that of any other end.
  if (!out.finish(kOutputGrace)) std::_Exit(0);
  // The exit sequence has stopped what can be stopped: scans and searches end at their next sweep, a
  // firmware transfer at its next step, and no file command waits on a pipe. What may still run (a
  // motor command waiting out its time-out, a connect waiting on BlueZ) gets kExitGrace; then the
  // process ends without it: every connection is closed already, and its answer would go nowhere.
  if (!app.pool.wait_idle(kExitGrace) || !app.program->wait_for_runner(std::chrono::milliseconds(0))) std::_Exit(0);
  // A normal end: destroying the App releases everything in order, so the sanitizer build accounts
  // for every allocation.
  return 0;
}
