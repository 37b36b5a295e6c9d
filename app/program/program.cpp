#include "app/program/program.hpp"

#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include "app/connection/registry.hpp"
#include "app/core/app.hpp"
#include "app/core/args.hpp"
#include "app/program/files.hpp"
#include "varnel-motor/requests.hpp"

namespace pelmora {

using namespace varnel;

void stop_motor(const Motor& motor) {
  (void)motor.send(encode_bare(code::kStop));
  auto status = read_register(motor, registers::kStatus);
  if (status && (status->flash_state == 7 || status->flash_state == 8)) (void)motor.send(encode_bare(code::kDisable));
}

void program_stop(std::optional<bool> all, ProgramState& program, AppState& state) {
  {
    std::lock_guard lock(program.mutex);
    if (program.stop) program.stop->store(true);
  }
  if (all != true) return;
  for (auto& m : state.motors()) {
    try {
      std::thread([m = std::move(m)] { stop_motor(*m); }).detach();
    } catch (const std::system_error&) {
      std::cerr << "fatal: spawn stop thread\n";
      std::abort();
    }
  }
}

void program_stop_command(App& app, const Invocation& inv) {
  std::optional<bool> all = optional_arg(inv, "all", read::boolean);
  program_stop(all, app.program, app.state);
  inv.resolver.resolve(nullptr);
}

void register_program_commands(CommandTable& table) {
  table.add({"program_stop", program_stop_command, Answered::Inline, Rejection::Text});
  table.add({"program_file_read", program_file_read_command, Answered::Task, Rejection::Text});
  table.add({"program_file_write", program_file_write_command, Answered::Task, Rejection::Text});
}

}  // namespace pelmora
