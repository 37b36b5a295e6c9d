/*
 * Supplies the real steady clock and its sleep, builds the progress event's JSON with absent
 * fields as null, emits it while swallowing any std::exception, and shortens motor names for
 * messages.
 */
#include "app/program/context.hpp"

#include <thread>

namespace pelmora {

RunClock RunClock::real() {
  return RunClock{[] { return std::chrono::steady_clock::now(); },
                  [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};
}

ojson program_event_json(const ProgramEvent& e) {
  ojson j = ojson::object();
  j["state"] = e.state;
  j["block"] = e.block ? ojson(*e.block) : ojson(nullptr);
  j["message"] = e.message ? ojson(*e.message) : ojson(nullptr);
  return j;
}

void emit_program_event(ShellPort& shell, const ProgramEvent& e) {
  // A progress event that cannot be delivered changes nothing about the run.
  try {
    shell.emit("zt://program", program_event_json(e));
  } catch (const std::exception&) {
  }
}

std::string display_name(const std::string& motor_name) {
  // The last "#" wins and is kept: "a#b#54C" gives "#54C".
  size_t hash = motor_name.rfind('#');
  return hash == std::string::npos ? motor_name : motor_name.substr(hash);
}

}  // namespace pelmora
