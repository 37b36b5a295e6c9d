// pelmora-headless: the back end driven by JSON lines instead of a window.
//   stdin:  {"id": <number|string>, "cmd": "<name>", "args": <JSON, default {}>}  one per line
//           {"ctl": "exit"} (or the end of input) runs the exit sequence; the process ends at most
//           2 s after it has printed {"ctl":"exited"}
//           an id that is no number or string, or args nested too deep, is refused (app/core/request_line.hpp)
//   stdout: {"id":…,"ok":<result>} | {"id":…,"err":<text or {"message","code"}>} |
//           {"event":"<name>","payload":<JSON>} | {"ctl":"exited"} |
//           {"ctl":"dropped","name":"zt://measure","count":N,"samples":M}: measurement events dropped
//           for a reader that fell far behind (app/headless/line_writer.hpp); nothing else is dropped
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "app/app.hpp"
#include "app/core/request_line.hpp"
#include "app/headless/line_writer.hpp"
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

int usage() {
  std::cerr << "usage: pelmora-headless [--data-dir DIR] [--extra-port PATH]...\n";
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
    else
      return usage();
  }

  LineWriter out;
  HeadlessShell shell(out, data_dir);
  pelmora::App app(shell, options);

  std::string line;
  auto write = [&out](std::string reply) { out.write(std::move(reply)); };
  auto dispatch = [&app](pelmora::Invocation inv) { return app.dispatch(std::move(inv)); };
  while (std::getline(std::cin, line))
    if (!pelmora::serve_request_line(line, write, dispatch)) break;

  app.on_exit_event();
  ojson exited = ojson::object();
  exited["ctl"] = "exited";
  out.write(exited.dump());
  out.finish();
  // The exit sequence has stopped what can be stopped: scans and searches end at their next sweep, a
  // firmware transfer at its next step, and no file command waits on a pipe. What may still run (a
  // motor command waiting out its time-out, a connect waiting on BlueZ) gets kExitGrace; then the
  // process ends without it: every connection is closed already, and its answer would go nowhere.
  if (!app.pool.wait_idle(kExitGrace) || !app.program->wait_for_runner(std::chrono::milliseconds(0))) std::_Exit(0);
  // A normal end: destroying the App releases everything in order, so the sanitizer build accounts
  // for every allocation.
  return 0;
}
