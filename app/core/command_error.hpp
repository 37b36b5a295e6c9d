#pragma once
// A labelled motor operation's failure as the page sees it: {"message", "code"}.
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/json.hpp"
#include "varnel-motor/error.hpp"

namespace pelmora {

struct CommandError {
  std::string message;
  std::optional<uint32_t> code;  // the status's wire number when the motor rejected the command

  static CommandError plain(std::string message) { return {std::move(message), std::nullopt}; }
};

// The label's failure: the label followed by "できませんでした", then why when the motor did not say.
CommandError command_error_from_motor_error(const std::string& label, const varnel::MotorError& error);
ojson serialize_command_error(const CommandError& e);

}  // namespace pelmora
