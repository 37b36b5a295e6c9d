#pragma once
// What one block-program run shares between its runner, the interpreter and the arrival waits: the
// stop control, the run's context (motors, together batch, pending move targets, clock), the
// outcome of a statement list and the "zt://program" progress event. Everything here but the stop
// flag belongs to the run's own thread; nothing here takes a registry lock or talks to a motor.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/connection/registration.hpp"
#include "app/core/shell_port.hpp"
#include "varnel-motor/cmd.hpp"

namespace pelmora {

// The stop control of one run. Raised once by program_stop (from any thread), never lowered; a new
// run gets a new one.
struct RunControl {
  std::atomic<bool> stop{false};
};

// Where a run reads the time and how it sleeps. Real time in the product; tests run whole programs
// in virtual time through it.
struct RunClock {
  using time_point = std::chrono::steady_clock::time_point;
  std::function<time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
  static RunClock real();
};

// One frame collected inside a together body, kept in the order the statements made them.
struct BatchedFrame {
  std::string motor;  // the program's motor name
  varnel::Bytes frame;
  varnel::FrameKind kind;
  std::string id;     // block id of the statement that made it
};

// What a move leaves for a later arrival wait, one per motor; a later move replaces it.
struct PendingTarget {
  std::string id;  // block id of the move
  RunClock::time_point deadline;
  float target;  // degrees
  float start;   // the position when the move ran
};

// A failed run: the Japanese message for the user and the block the failure is reported against.
struct ProgramError {
  std::string message;
  std::string block;
};

struct Completed {};
struct Stopped {};
using RunOutcome = std::variant<Completed, Stopped, ProgramError>;

// The payload of "zt://program".
struct ProgramEvent {
  std::string state;  // "block", "warn", "done", "stopped" or "error"
  std::optional<std::string> block;
  std::optional<std::string> message;
};

struct RunContext {
  ShellPort* shell = nullptr;  // where progress events go
  // Present only while the body of an outermost together is being collected.
  std::optional<std::vector<BatchedFrame>> batch;
  RunClock::time_point base_time;  // the origin of sample times (the registry's start)
  // One entry per distinct motor name of the program; never changed during the run.
  std::map<std::string, ConnectionHandle> motors;
  std::shared_ptr<RunControl> control;
  std::map<std::string, PendingTarget> pending;
  RunClock clock;
  // The block id of the statement last started: an abnormal end is reported against it.
  std::optional<std::string> current_block;

  bool stop_requested() const { return control->stop.load(); }
};

// {"state", "block", "message"} in that order, absent values as null.
ojson program_event_json(const ProgramEvent& e);
// Emits "zt://program"; the shell never fails the caller.
void emit_program_event(ShellPort& shell, const ProgramEvent& e);

// How messages name a motor: from its last "#" on ("#54C"), or the whole name when it has none.
std::string display_name(const std::string& motor_name);

}  // namespace pelmora
