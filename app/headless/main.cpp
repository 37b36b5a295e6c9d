// pelmora-headless: the back end driven by JSON lines instead of a window.
//   stdin:  {"id": <number|string>, "cmd": "<name>", "args": <JSON, default {}>}  one per line
//           {"ctl": "exit"} (or the end of input) runs the exit sequence
//   stdout: {"id":…,"ok":<result>} | {"id":…,"err":<text or {"message","code"}>} |
//           {"event":"<name>","payload":<JSON>} | {"ctl":"exited"}
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/core/app.hpp"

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
    line += ojson(name).dump();
    line += ",\"payload\":";
    line += payload.dump();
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

ojson reply(const ojson& id, const char* key, const ojson& value) {
  ojson j = ojson::object();
  j["id"] = id;
  j[key] = value;
  return j;
}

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
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    pelmora::json request = pelmora::json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      out.write(reply(nullptr, "err", "invalid request: not a JSON object").dump());
      continue;
    }
    if (request.contains("ctl")) {
      if (request["ctl"] == "exit") break;
      out.write(reply(nullptr, "err", "invalid request: unknown ctl").dump());
      continue;
    }
    ojson id = request.contains("id") ? ojson::parse(request["id"].dump()) : ojson(nullptr);
    auto cmd = request.find("cmd");
    if (cmd == request.end() || !cmd->is_string()) {
      out.write(reply(id, "err", "invalid request: \"cmd\" must be a string").dump());
      continue;
    }
    if (auto given = request.find("args"); given != request.end())
      if (auto refusal = pelmora::argument_nesting_refusal(cmd->get<std::string>(), *given)) {
        out.write(reply(id, "err", *refusal).dump());
        continue;
      }
    pelmora::json args = request.value("args", pelmora::json::object());
    std::string name = cmd->get<std::string>();
    pelmora::Invocation inv{name, std::move(args), pelmora::Resolver([&out, id](bool ok, const ojson& value) {
                              out.write(reply(id, ok ? "ok" : "err", value).dump());
                            })};
    if (!app.dispatch(std::move(inv))) out.write(reply(id, "err", "unknown command: " + name).dump());
  }

  app.on_exit_event();
  ojson exited = ojson::object();
  exited["ctl"] = "exited";
  out.write(exited.dump());
  out.finish();
  // Commands may still be running on the pool; the connections are closed, so leave at once.
  std::_Exit(0);
}
