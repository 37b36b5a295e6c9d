// The back end's front door: command dispatch and the exit sequence.
#include <cstring>
#include <iostream>
#include <thread>

#include "app/app.hpp"
#include "app/args.hpp"
#include "app/command_error.hpp"
#include "app/commands.hpp"
#include "app/program/files.hpp"
#include "app/program/run.hpp"

namespace pelmora {

using namespace std::chrono_literals;

App::App(ShellPort& shell_port, AppOptions opts)
    : shell(shell_port), options(std::move(opts)), pending(shell_port.data_dir()) {}

App::~App() = default;

namespace {

// Prefix of every rejection text built from an exception other than InvalidArgs; e.what() follows
// it.
const char* const kAbnormalEnd = "the command ended abnormally: ";

// Runs the body at once on the dispatching thread. An InvalidArgs rejects with its own text and
// any other std::exception with the prefixed text, always as a plain string and never as a
// command-error record.
void answer_now(App& app, const Invocation& inv, App::CommandBody body) {
  try {
    body(app, inv);
  } catch (const InvalidArgs& e) {
    inv.resolver.reject(e.text);
  } catch (const std::exception& e) {
    inv.resolver.reject(std::string(kAbnormalEnd) + e.what());
  }
}

// Compares only name.size() bytes, so it holds only where candidate has exactly that many
// characters, which each case of the length switch ensures.
bool is(const std::string& name, const char* candidate) { return std::memcmp(name.data(), candidate, name.size()) == 0; }

}  // namespace

// Queues the body on the pool with app captured by reference, so the App must outlive every queued
// job; the invocation, body and shape are copied into the job. Only Reply::CommandError changes
// the answer: it wraps the abnormal-end text in a serialized command error, while InvalidArgs text
// stays plain either way.
void App::start_task(const Invocation& inv, CommandBody body, Reply shape) {
  App& app = *this;
  app.pool.submit([&app, inv, body, shape] {
    try {
      body(app, inv);
    } catch (const InvalidArgs& e) {
      inv.resolver.reject(e.text);
    } catch (const std::exception& e) {
      std::string text = std::string(kAbnormalEnd) + e.what();
      if (shape == Reply::CommandError)
        inv.resolver.reject(serialize_command_error(CommandError::plain(text)));
      else
        inv.resolver.reject(text);
    }
  });
}

// Returns false for any name it does not know and leaves that answer to the caller. Example:
// "connect" has 7 characters, so a single comparison picks it.
bool App::dispatch(Invocation inv) {
  const std::string& n = inv.cmd;
  // By length first, then by name: at most a handful of comparisons per command.
  switch (n.size()) {
    case 5:
      if (is(n, "motor")) return start_task(inv, motor_command), true;
      break;
    case 7:
      if (is(n, "connect")) return start_task(inv, connect_command), true;
      break;
    case 8:
      if (is(n, "ble_scan")) return start_task(inv, ble_scan_command), true;
      break;
    case 9:
      if (is(n, "open_help")) return answer_now(*this, inv, open_help_command), true;
      if (is(n, "use_motor")) return start_task(inv, use_motor_command), true;
      break;
    case 10:
      if (is(n, "list_ports")) return answer_now(*this, inv, list_ports_command), true;
      if (is(n, "disconnect")) return start_task(inv, disconnect_command), true;
      if (is(n, "read_state")) return start_task(inv, read_state_command), true;
      break;
    case 11:
      if (is(n, "connect_ble")) return start_task(inv, connect_ble_command), true;
      if (is(n, "connections")) return answer_now(*this, inv, connections_command), true;
      if (is(n, "program_run")) return answer_now(*this, inv, program_run_command), true;
      break;
    case 12:
      if (is(n, "select_motor")) return answer_now(*this, inv, select_motor_command), true;
      if (is(n, "program_stop")) return answer_now(*this, inv, program_stop_command), true;
      break;
    case 13:
      if (is(n, "ble_scan_stop")) return start_task(inv, ble_scan_stop_command), true;
      if (is(n, "set_interface")) return start_task(inv, set_interface_command), true;
      if (is(n, "save_settings")) return start_task(inv, save_settings_command, Reply::CommandError), true;
      break;
    case 17:
      if (is(n, "program_file_read")) return start_task(inv, program_file_read_command), true;
      break;
    case 18:
      if (is(n, "program_file_write")) return start_task(inv, program_file_write_command), true;
      break;
    default:
      break;
  }
  return false;
}

// The order matters: stop the run so it releases its motors, take every connection out of the
// shared map, send stop to all motors in parallel, and only then destroy the connections.
void App::on_exit_event() {
  program_stop(std::nullopt, program, state);
  // The runner sees the flag within about 20 ms unless a send is blocked. Waiting for it (at most
  // 1 s) lets it stop its motors, emit "stopped" and release its motor handles before the
  // connections are dropped.
  program.wait_for_runner(std::chrono::seconds(1));
  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(state.mutex);
    state.selected.reset();
    // The connections are moved out under the lock, and stopping and destroying them happen after
    // it is released, so motor traffic never holds state.mutex.
    for (auto& [id, c] : state.connection_map) connections.push_back(std::move(c));
    state.connection_map.clear();
  }
  std::this_thread::sleep_for(40ms);
  {
    std::vector<std::thread> stoppers;
    for (auto& c : connections) {
      try {
        // Each thread holds its own copy of the motor pointer. All of them are joined before any
        // connection is destroyed, so every stop is sent while its link still exists.
        stoppers.emplace_back([m = c->motor] { stop_motor(*m); });
      } catch (const std::system_error&) {
        // If a stop thread cannot be started, the whole process is aborted.
        std::cerr << "fatal: spawn stop thread\n";
        std::abort();
      }
    }
    for (auto& t : stoppers) t.join();
  }
  // In id order: each drop writes back a changed interface byte, then stops its pump.
  for (auto& c : connections) c.reset();
}

}  // namespace pelmora
