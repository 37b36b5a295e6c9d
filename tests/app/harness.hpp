#pragma once
// A back end with a recording host, and synchronous command calls for tests.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "eventually.hpp"

namespace pelmora::testing {

struct Event {
  std::string name;
  ojson payload;
};

class RecordingShell final : public ShellPort {
 public:
  explicit RecordingShell(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}
  void emit(const std::string& name, const ojson& payload) override {
    {
      std::lock_guard l(m_);
      events_.push_back({name, payload});
    }
    cv_.notify_all();
  }
  std::optional<std::filesystem::path> data_dir() const override { return dir_; }
  std::string version() const override { return kVersion; }
  std::optional<std::string> open_url(const std::string& url) override {
    opened.push_back(url);
    return open_error;
  }
  std::vector<Event> events(const std::string& name = "") {
    std::lock_guard l(m_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (name.empty() || e.name == name) out.push_back(e);
    return out;
  }
  // Waits until `count` events of that name arrived; false on timeout.
  bool wait_for(const std::string& name, size_t count, std::chrono::milliseconds timeout) {
    return wait_until(
        [&](const std::vector<Event>& events) {
          size_t n = 0;
          for (const auto& e : events) n += e.name == name;
          return n >= count;
        },
        timeout);
  }
  // Waits until `done` holds for the events so far; false on timeout.
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& done, std::chrono::milliseconds timeout) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, timeout, [&] { return done(events_); });
  }
  void clear() {
    std::lock_guard l(m_);
    events_.clear();
  }
  std::vector<std::string> opened;
  std::optional<std::string> open_error;

 private:
  std::optional<std::filesystem::path> dir_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

struct Answer {
  bool handled = true;
  bool ok = false;
  ojson value;
};

// Gives a command as the page does, without waiting: its answer comes in the future (at once, as not
// handled, for a name that is no command).
inline std::future<Answer> give(App& app, const std::string& cmd, json args = json::object()) {
  auto p = std::make_shared<std::promise<Answer>>();
  auto f = p->get_future();
  Invocation inv{cmd, std::move(args), Resolver([p](bool ok, const ojson& v) { p->set_value(Answer{true, ok, v}); })};
  if (!app.dispatch(std::move(inv))) p->set_value(Answer{false, false, nullptr});
  return f;
}

// Invokes a command and waits for its answer.
inline Answer call(App& app, const std::string& cmd, json args = json::object(),
                   std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  auto f = give(app, cmd, std::move(args));
  if (f.wait_for(timeout) != std::future_status::ready) return Answer{true, false, "test: no answer in time"};
  return f.get();
}

// A fresh temporary folder, removed afterwards.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/pelmora-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace pelmora::testing
