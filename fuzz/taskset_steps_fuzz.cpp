// Fuzz target: the reader of task-set steps in their JSON form. Any JSON must be read or refused with
// a message; steps that were read must survive writing and reading again, and must turn into frames
// and back without a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/taskset/csv.hpp"
#include "app/taskset/python.hpp"
#include "app/taskset/steps_json.hpp"

namespace {

// The front door refuses input nested deeper than this before parsing it.
bool nested_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > 128) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (nested_too_deep(text)) return 0;
  pelmora::json v = pelmora::json::parse(text, nullptr, false);
  if (v.is_discarded()) return 0;
  std::vector<varnel::Step> steps;
  try {
    steps = pelmora::read_steps(v);
  } catch (const pelmora::ArgError& e) {
    if (std::string_view(e.what()).empty()) std::abort();
    return 0;
  }

  // Written and read again, the steps are the same (non-finite numbers are written as null, which
  // no f32 field takes back).
  const std::string written = pelmora::steps_to_json(steps).dump();
  bool finite = true;
  for (const auto& s : steps) {
    auto j = pelmora::step_to_json(s);
    for (const auto& [key, value] : j.items())
      if (value.is_null() && key != "led") finite = false;
  }
  if (finite && pelmora::steps_to_json(pelmora::read_steps(pelmora::json::parse(written))).dump() != written) std::abort();

  std::vector<varnel::TaskRecord> stored;
  for (const auto& r : varnel::build_taskset_records(steps)) stored.push_back({0, varnel::command::RawFrame{r.frame}});
  for (const auto& s : steps)
    for (auto& c : varnel::step_to_commands(s)) stored.push_back({1, std::move(c)});
  (void)varnel::commands_to_steps(stored);
  (void)pelmora::taskset_csv_text(steps, {});
  (void)pelmora::export_taskset_python("n", "p", steps, 1);
  return 0;
}
