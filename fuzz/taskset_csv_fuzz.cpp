// Fuzz target: the task-set CSV reader. Any text must read without a crash into a result that can be
// sent as JSON, and what the writer makes of that result must read back to as many steps and
// settings rows, with nothing skipped (except where the file format itself joins an output's state
// and pulse time beyond what fits). A settings row is compared without the commas at its end, which
// the reader drops when it reads the row back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/taskset/csv.hpp"
#include "varnel-motor/text.hpp"

namespace {

std::vector<std::string_view> without_line_end(const std::vector<std::string>& rows) {
  std::vector<std::string_view> out;
  for (std::string_view r : rows) {
    while (!r.empty() && r.back() == ',') r.remove_suffix(1);
    out.push_back(r);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!varnel::is_valid_utf8(text)) return 0;  // the command refuses such files before reading
  pelmora::CsvImport first = pelmora::parse_taskset_csv(text);
  (void)pelmora::csv_import_json(first).dump();

  bool joined_output = false;
  for (const auto& s : first.steps)
    if (const auto* o = std::get_if<varnel::step::Output>(&s)) joined_output |= o->pin1 == 255 && o->state1 % 10 != 0;
  pelmora::CsvImport again = pelmora::parse_taskset_csv(pelmora::taskset_csv_text(first.steps, first.settings_rows));
  if (!joined_output &&
      (again.steps.size() != first.steps.size() || without_line_end(again.settings_rows) != without_line_end(first.settings_rows) || !again.skipped.empty()))
    std::abort();
  return 0;
}
