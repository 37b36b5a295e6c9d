/*
 * Builds the text an InvalidArgs carries, naming both the argument key and the command.
 */
#include "app/core/args.hpp"

namespace pelmora {

std::string invalid_args_text(const std::string& key, const std::string& cmd, const std::string& message) {
  return "invalid args `" + key + "` for command `" + cmd + "`: " + message;
}

}  // namespace pelmora
