// The block-program reader on any argument record: parsed as the hosts parse it, refused when nested
// too deep exactly as they refuse it, then read as the argument "program" (or read whole when the
// record has no such key). A reading error is an answer; a crash, a hang, a leak or a tree that does
// not equal its own copy is a fault.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/core/json.hpp"
#include "app/core/request_line.hpp"
#include "app/program/statements.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmora;
  json args = parse_request_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (args.is_discarded() || argument_nesting_refusal("program_run", args)) return 0;
  const json& program = args.is_object() && args.contains("program") ? args["program"] : args;
  try {
    std::vector<Stmt> statements = read_program(program);
    std::vector<Stmt> copy = statements;
    if (!(copy == statements)) std::abort();
  } catch (const ArgError&) {
  }
  return 0;
}
