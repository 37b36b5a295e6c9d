/*
 * Turns a motor failure into the page's error record and writes it as {message, code}, with code
 * null unless the motor rejected the command.
 */
#include "app/core/command_error.hpp"

namespace pelmora {

CommandError command_error_from_motor_error(const std::string& label, const varnel::MotorError& error) {
  using Kind = varnel::MotorError::Kind;
  const std::string failed = label + "できませんでした";
  if (error.kind == Kind::RegisterTimeout) return CommandError::plain(failed + "（モーターから応答がありません）");
  // Only a rejection keeps the motor's status as the wire code, and its message then gives no
  // reason.
  if (error.kind == Kind::Rejected) return CommandError{failed, error.status.to_wire()};
  return CommandError::plain(failed + "（" + error.display() + "）");
}

ojson serialize_command_error(const CommandError& e) {
  ojson j = ojson::object();
  j["message"] = e.message;
  j["code"] = e.code ? ojson(*e.code) : ojson(nullptr);
  return j;
}

}  // namespace pelmora
