// pelmora-headless: the back end driven by JSON lines instead of a window.
//   stdin:  {"id": <number|string>, "cmd": "<name>", "args": <JSON, default {}>}  one per line
//           {"ctl": "exit"} (or the end of input) runs the exit sequence
//           an id that is no number or string, or args nested too deep, is refused (app/core/request_line.hpp)
//   stdout: {"id":…,"ok":<result>} | {"id":…,"err":<text or {"message","code"}>} |
//           {"event":"<name>","payload":<JSON>} | {"ctl":"exited"}
#include <condition_variable>
#include <csignal>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/core/request_line.hpp"

namespace {

using pelmora::ojson;

// Lines leave through one writer thread, so emitting an event never waits on a slow reader.
class LineWriter {
 public:
  LineWriter() : thread_([this] { run(); }) {}
  ~LineWriter() { finish(); }
  void write(std::string line) {
    {
      std::lock_guard l(m_);
      q_.push_back(std::move(line));
    }
    cv_.notify_one();
  }
  void finish() {
    {
      std::lock_guard l(m_);
      if (done_) return;
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  void run() {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [&] { return !q_.empty() || done_; });
      if (q_.empty() && done_) break;
      std::deque<std::string> batch;
      batch.swap(q_);
      l.unlock();
      for (auto& s : batch) {
        s += '\n';
        std::fwrite(s.data(), 1, s.size(), stdout);
      }
      std::fflush(stdout);
      l.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool done_ = false;
  std::thread thread_;
};

class HeadlessShell final : public pelmora::ShellPort {
 public:
  HeadlessShell(LineWriter& out, std::optional<std::filesystem::path> dir) : out_(out), dir_(std::move(dir)) {}
  // {"event":name,"payload":payload}, written around the payload's own text instead of copying the
  // payload into a new document: a measurement batch is the bulk of the output.
  void emit(const std::string& name, const ojson& payload) override {
    std::string line = "{\"event\":";
    line += ojson(name).dump(-1, ' ', false, ojson::error_handler_t::replace);
    line += ",\"payload\":";
    line += payload.dump(-1, ' ', false, ojson::error_handler_t::replace);
    line += '}';
    out_.write(std::move(line));
  }
  std::optional<std::filesystem::path> data_dir() const override { return dir_; }
  std::string version() const override { return pelmora::kVersion; }
  std::optional<std::string> open_url(const std::string& url) override { return pelmora::open_url_with_desktop(url); }

 private:
  LineWriter& out_;
  std::optional<std::filesystem::path> dir_;
};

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
  // A normal end: destroying the App waits for commands still running on its pool (their late answers
  // go nowhere) and releases everything in order, so the sanitizer build accounts for every allocation.
  return 0;
}
