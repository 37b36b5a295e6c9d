// Fuzz target: a whole request line through the headless driver's front door, on to the command's
// argument readers and back as a reply. Any line gets at most one reply (none only for a blank line
// or the exit request), and every reply is one JSON object carrying the request's id (null when it
// had none or was refused) and either "ok" or "err".
//
// Only commands whose bodies act on nothing outside the process when no motor is connected are run
// (synchronously, so the reply is there when dispatch returns): the back end here has no motor, no
// data folder and a host that opens nothing. Commands that open ports, files or the radio with what
// their arguments name are answered as unknown.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/core/request_line.hpp"
#include "fuzz/quiet_host.hpp"
#include "fuzz/require.hpp"

namespace {

using namespace pelmora;
using fuzzing::QuietHost;
using fuzzing::require;

constexpr std::string_view kRunnable[] = {
    "motor",      "use_motor",     "disconnect",    "read_state",   "select_motor", "set_interface",
    "save_settings", "connections", "program_stop", "open_help",    "taskset_erase",
};

bool run_if_safe(App& app, Invocation inv) {
  const CommandRow* row = app.commands.find(inv.cmd);
  if (!row || std::find(std::begin(kRunnable), std::end(kRunnable), row->name) == std::end(kRunnable)) return false;
  run_command_body(app, *row, inv);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QuietHost host;
  static App app(host);
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (line.find('\n') != std::string_view::npos) return 0;  // the driver reads one line at a time

  std::vector<std::string> replies;
  const bool go_on = serve_request_line(
      line, [&replies](std::string reply) { replies.push_back(std::move(reply)); },
      [](Invocation inv) { return run_if_safe(app, std::move(inv)); });

  const RequestLine request = read_request_line(line);
  const bool answered = request.kind == RequestLine::Kind::Refused || request.kind == RequestLine::Kind::Command;
  require(go_on == (request.kind != RequestLine::Kind::Exit));
  require(replies.size() == (answered ? 1u : 0u));
  for (const auto& reply : replies) {
    const json r = json::parse(reply, nullptr, false);
    require(r.is_object() && r.size() == 2 && r.contains("id") && (r.contains("ok") || r.contains("err")));
    require(r["id"] == json::parse(request.id_text));
    require(r["id"].is_null() || r["id"].is_number() || r["id"].is_string());
    // A command's reply carries the id as the request gave it.
    if (request.kind == RequestLine::Kind::Command) {
      const json sent = parse_request_json(line);
      require(r["id"] == (sent.contains("id") ? sent["id"] : json(nullptr)));
    }
  }
  return 0;
}
