#pragma once
// Reading a command's arguments by key. A missing or unreadable argument throws `InvalidArgs`, which
// the command layer answers with its text before anything else of the body has run; bodies read all
// their arguments first. Readers of values are in app/core/json.hpp and app/core/variants.hpp.
#include <optional>
#include <string>

#include "app/core/invocation.hpp"
#include "app/core/json.hpp"

namespace pelmora {

struct InvalidArgs {
  std::string text;
};

std::string invalid_args_text(const std::string& key, const std::string& cmd, const std::string& message);

template <class Reader>
auto arg(const Invocation& inv, const char* key, Reader reader) {
  auto fail = [&](const std::string& message) { return InvalidArgs{invalid_args_text(key, inv.cmd, message)}; };
  if (!inv.args.is_object() || !inv.args.contains(key)) throw fail(std::string("missing field `") + key + "`");
  try {
    return reader(inv.args.at(key));
  } catch (const ArgError& e) {
    throw fail(e.what());
  }
}

// Absent or null: none.
template <class Reader>
auto optional_arg(const Invocation& inv, const char* key, Reader reader) -> std::optional<decltype(reader(json()))> {
  if (!inv.args.is_object() || !inv.args.contains(key) || inv.args.at(key).is_null()) return std::nullopt;
  return arg(inv, key, reader);
}

}  // namespace pelmora
