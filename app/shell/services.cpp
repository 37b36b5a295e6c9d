#include "app/shell/services.hpp"

#include "app/core/args.hpp"

namespace pelmora::shell {
namespace {

// The record itself must be a map (or left out, which the window reads as an empty one).
void require_record(const Invocation& inv) {
  if (inv.args.is_object()) return;
  try {
    invalid_type(inv.args, "a map");
  } catch (const ArgError& e) {
    throw InvalidArgs{"invalid args for command `" + inv.cmd + "`: " + e.what()};
  }
}

// A key that is given is read, whatever it holds; one left out gives `fallback`.
template <class Reader, class T>
T given_or(const Invocation& inv, const char* key, Reader reader, T fallback) {
  if (!inv.args.contains(key)) return fallback;
  return arg(inv, key, reader);
}

std::vector<std::string> texts(const json& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(read::string(e));
  return out;
}

}  // namespace

FileDialogRequest read_file_dialog_request(const Invocation& inv) {
  require_record(inv);
  FileDialogRequest r;
  r.title = given_or(inv, "title", read::string, std::string());
  r.filter_name = given_or(inv, "filterName", read::string, std::string());
  r.extensions = given_or(inv, "extensions", texts, std::vector<std::string>());
  r.default_name = given_or(inv, "defaultName", read::string, std::string());
  return r;
}

MessageRequest read_message_request(const Invocation& inv) {
  require_record(inv);
  MessageRequest r;
  r.title = given_or(inv, "title", read::string, std::string());
  r.message = given_or(inv, "message", read::string, std::string());
  r.kind = given_or(inv, "kind", read::string, std::string("info"));
  r.buttons = given_or(inv, "buttons", texts, std::vector<std::string>());
  return r;
}

}  // namespace pelmora::shell
