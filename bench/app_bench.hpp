#pragma once
// What the benchmarks of whole commands share: a host that drops every event, and a call that goes
// through the same front door as the page's requests: a request line of JSON text read and checked
// (app/core/request_line.hpp), the command dispatched, and its answer written as a reply line. What a
// figure times is what the user waits for, argument reading and reply writing included.
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/core/request_line.hpp"
#include "app/core/version.hpp"

namespace pelmora::bench {

class QuietShell final : public ShellPort {
 public:
  void emit(const std::string&, const ojson&) override {}
  std::optional<std::filesystem::path> data_dir() const override { return std::nullopt; }
  std::string version() const override { return kVersion; }
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
};

// {"id":1,"cmd":<cmd>,"args":<args>} as the page's bridge sends it.
inline std::string request_line(const char* cmd, const json& args) {
  json line = json::object();
  line["id"] = 1;
  line["cmd"] = cmd;
  line["args"] = args;
  return line.dump();
}

// Serves one request line and waits for its reply line, {"id":1,"ok":…} or {"id":1,"err":…}.
inline std::string serve(App& app, const std::string& line) {
  auto p = std::make_shared<std::promise<std::string>>();
  auto f = p->get_future();
  serve_request_line(
      line, [p](std::string reply) { p->set_value(std::move(reply)); },
      [&app](Invocation inv) { return app.dispatch(std::move(inv)); });
  return f.get();
}

// The command's answer, or {"error": rejection}: the reply line served, then read back (for the
// benchmarks' checks; time the served line alone where the reading back would weigh).
inline ojson call(App& app, const char* cmd, const json& args) {
  ojson reply = ojson::parse(serve(app, request_line(cmd, args)));
  if (reply.contains("ok")) return reply["ok"];
  return ojson{{"error", reply["err"]}};
}

}  // namespace pelmora::bench
