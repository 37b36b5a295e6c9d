// Fuzz target: the argument readers of the commands that the request-line target does not run, each
// through its own body. The first byte picks the command, the rest is its argument record. Every
// invocation is answered before its body returns (argument errors included), with a value that can
// be sent.
//
// Nothing outside the process is touched: the back end has no motor, no data folder and a host that
// opens nothing; a "path" or "port" that is text is pointed into a folder that does not exist (so a
// file or port command reads all its arguments and then fails to open), and the system bus is an
// address where nothing listens (so a Bluetooth command fails at once).
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/app.hpp"
#include "app/core/request_line.hpp"
#include "fuzz/quiet_host.hpp"

namespace {

using namespace pelmora;
using fuzzing::QuietHost;

// Every command with argument keys that request_line_fuzz leaves out.
constexpr std::string_view kCommands[] = {
    "taskset_read",  "taskset_play",     "taskset_test",       "taskset_write",      "automation_set",
    "radio_set",     "safety_set",       "settings_apply",     "own_color_set",      "settings_reset",
    "motor_model_set", "taskset_import_csv", "taskset_export_csv", "taskset_export_python", "program_file_read",
    "program_file_write", "firmware_check", "firmware_update",  "connect",            "connect_ble",
    "program_run",
};

constexpr const char* kNowhere = "/nonexistent-pelmora-fuzz/x";

App& back_end() {
  static QuietHost host;
  static App* app = [] {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent-pelmora-fuzz/bus", 1);
    return new App(host);
  }();
  return *app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  App& app = back_end();
  const std::string_view cmd = kCommands[data[0] % std::size(kCommands)];
  // Read as the headless driver reads a request line, numbers beyond a double included.
  json args = parse_request_json(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  // The front doors refuse these before any command sees them.
  if (args.is_discarded() || argument_nesting_refusal(std::string(cmd), args)) return 0;
  if (args.is_object())
    for (const char* key : {"path", "port"})
      if (auto it = args.find(key); it != args.end() && it->is_string()) *it = kNowhere;

  auto answers = std::make_shared<std::atomic<int>>(0);
  auto last = std::make_shared<ojson>();
  Invocation inv{std::string(cmd), std::move(args), Resolver([answers, last](bool, const ojson& v) {
                   ++*answers;
                   *last = v;
                 })};
  const CommandRow* row = app.commands.find(cmd);
  if (!row) std::abort();
  run_command_body(app, *row, inv);
  if (answers->load() != 1) std::abort();
  (void)last->dump(-1, ' ', false, ojson::error_handler_t::replace);
  return 0;
}
