/*
 * Stops block-program runs and motors. program_stop raises the run's stop flag and, when asked,
 * sends stop_motor to every connected motor, each from its own thread.
 */
#include "app/program.hpp"

#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include "app/connection.hpp"
#include "varnel-motor/requests.hpp"

namespace pelmora {

using namespace varnel;

void stop_motor(const Motor& motor) {
  (void)motor.send(encode_bare(code::kStop));
  auto status = read_register(motor, registers::kStatus);
  // Disable follows only in flash states 7 and 8; a failed status read skips it.
  if (status && (status->flash_state == 7 || status->flash_state == 8)) (void)motor.send(encode_bare(code::kDisable));
}

void program_stop(std::optional<bool> all, ProgramState& program, AppState& state) {
  {
    std::lock_guard lock(program.mutex);
    if (program.stop) program.stop->store(true);
  }
  // Only an explicit true stops the motors; nullopt and false stop the run alone.
  if (all != true) return;
  std::vector<std::shared_ptr<Motor>> motors;
  {
    std::lock_guard lock(state.mutex);
    // The shared pointers are copied, so each detached thread keeps its motor alive after the lock
    // is released.
    for (const auto& [id, c] : state.connection_map) motors.push_back(c->motor);
  }
  for (auto& m : motors) {
    try {
      std::thread([m = std::move(m)] { stop_motor(*m); }).detach();
    } catch (const std::system_error&) {
      std::cerr << "fatal: spawn stop thread\n";
      std::abort();
    }
  }
}

}  // namespace pelmora
