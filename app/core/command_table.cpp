#include "app/core/command_table.hpp"

#include <cstdlib>
#include <iostream>

#include "app/core/args.hpp"
#include "app/core/command_error.hpp"
#include "varnel-motor/motor.hpp"

namespace pelmora {

namespace {

[[noreturn]] void bad_row(std::string_view name, const char* why) {
  std::cerr << "fatal: command table: `" << name << "` " << why << "\n";
  std::abort();
}

}  // namespace

void CommandTable::add(const CommandRow& row) {
  if (row.name.size() < kShortestName || row.name.size() > kLongestName) bad_row(row.name, "has no valid length");
  if (!row.body) bad_row(row.name, "has no body");
  if (find(row.name)) bad_row(row.name, "is added twice");
  by_length_[row.name.size()].push_back(row);
}

const CommandRow* CommandTable::find(std::string_view name) const {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  for (const auto& row : by_length_[name.size()])
    if (row.name == name) return &row;
  return nullptr;
}

std::vector<CommandRow> CommandTable::rows() const {
  std::vector<CommandRow> out;
  for (const auto& group : by_length_) out.insert(out.end(), group.begin(), group.end());
  return out;
}

void run_command_body(App& app, const CommandRow& row, const Invocation& inv) {
  // The resolver answers once: when the body already answered before it threw, these are ignored.
  auto abnormal = [&](const std::string& what) {
    std::string text = "the command ended abnormally: " + what;
    if (row.rejection == Rejection::CommandError)
      inv.resolver.reject(serialize_command_error(CommandError::plain(text)));
    else
      inv.resolver.reject(text);
  };
  // Every frame the body sends is sent for this command, in its place in the order of commands.
  varnel::SendingFor sending(inv.sequence);
  try {
    row.body(app, inv);
  } catch (const InvalidArgs& e) {
    inv.resolver.reject(e.text);
  } catch (const std::exception& e) {
    abnormal(e.what());
  } catch (...) {
    abnormal("unknown error");
  }
}

}  // namespace pelmora
