// The back end's front door: the command table, dispatch and the exit sequence.
#include "app/core/app.hpp"

#include <iostream>
#include <limits>
#include <thread>

#include "app/commands/commands.hpp"
#include "app/connection/connection.hpp"
#include "app/connection/registration.hpp"
#include "app/firmware/firmware.hpp"
#include "app/firmware/update.hpp"
#include "app/maintenance/maintenance.hpp"
#include "app/settings/settings.hpp"
#include "app/taskset/taskset.hpp"
#include "varnel-motor/ble.hpp"

namespace pelmora {

using namespace std::chrono_literals;

App::App(ShellPort& shell_port, AppOptions opts)
    : shell(shell_port), options(std::move(opts)), pending(shell_port.data_dir()) {
  // This order, with each module's rows in table order, is the dispatch table's order.
  register_core_commands(commands);
  register_connection_commands(commands);
  register_taskset_commands(commands);
  register_settings_commands(commands);
  register_maintenance_commands(commands);
  register_firmware_commands(commands);
  register_program_commands(commands);
  // Open for business, also after an earlier back end of this process ended (tests build several).
  varnel::set_ble_ending(false);
  set_firmware_ending(false);
}

App::~App() = default;

bool App::dispatch(Invocation inv) {
  const CommandRow* row = commands.find(inv.cmd);
  if (!row) return false;
  inv.sequence = ++dispatched_;
  run(*row, std::move(inv));
  return true;
}

void App::run(const CommandRow& row, Invocation inv) {
  if (row.dispatched) row.dispatched(*this, inv);
  switch (row.answered) {
    case Answered::Inline:
    case Answered::Handler:
      run_command_body(*this, row, inv);
      return;
    case Answered::Task:
    case Answered::TaskJob:
      pool.submit([this, row, inv = std::move(inv)] { run_command_body(*this, row, inv); });
      return;
  }
}

void App::on_exit_event() {
  // What would otherwise hold the end: scans and searches end at their next sweep, a firmware
  // transfer at its next step.
  varnel::set_ble_ending(true);
  set_firmware_ending(true);
  program_stop(std::nullopt, program, state, std::numeric_limits<uint64_t>::max());
  // The runner sees the flag within about 20 ms unless a send is blocked. Waiting for it (at most
  // 1 s) lets it stop its motors, emit "stopped" and release its motor handles before the
  // connections are dropped.
  program.wait_for_runner(std::chrono::seconds(1));
  std::vector<std::unique_ptr<Connection>> connections = state.take_all();
  std::this_thread::sleep_for(40ms);
  {
    std::vector<std::thread> stoppers;
    for (auto& c : connections) {
      try {
        stoppers.emplace_back([m = c->motor] { stop_motor(*m); });
      } catch (const std::system_error&) {
        std::cerr << "fatal: spawn stop thread\n";
        std::abort();
      }
    }
    for (auto& t : stoppers) t.join();
  }
  // In id order, after every motor has stopped: each release writes back a changed interface byte,
  // then stops its pump; the last reference to its motor closes the link.
  for (auto& c : connections) release_connection(*this, std::move(c));
}

}  // namespace pelmora
