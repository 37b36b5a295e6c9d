/*
 * Turns task sets into files and back for three commands: each reads its arguments, runs its job
 * and answers the invocation, rejecting with a serialized command error. Exports build the whole
 * text first and write it over the target file. The import reads the file as UTF-8 and parses it
 * as a task-set CSV.
 */
#include "app/taskset/commands.hpp"

#include "app/core/args.hpp"
#include "app/core/files.hpp"
#include "app/taskset/python.hpp"
#include "app/taskset/steps_json.hpp"

namespace pelmora {

using varnel::Step;
using varnel::unexpected;

namespace {

// The description is the file layer's own text, placed inside the message's brackets.
CommandError open_failed(const std::string& description) {
  return CommandError::plain("ファイルを開けませんでした（" + description + "）");
}

CommandError save_failed(const std::string& description) {
  return CommandError::plain("ファイルに保存できませんでした（" + description + "）。ほかのアプリで開いていないか確認してください");
}

// Used only when lines were skipped and none gave a step, which marks a file of another kind
// rather than an empty one.
const char* const kNoReadableTasks = "Pelmora のタスクの CSV ではないようです（読み込めるタスクがありません）";

varnel::Expected<void, CommandError> save(const std::string& path, const std::string& text) {
  if (auto written = write_file_replacing(path, text); !written) return unexpected(save_failed(written.error()));
  return {};
}

// Every element must be text; the first that is not aborts the read with the reader's error.
std::vector<std::string> read_texts(const json& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(read::string(e));
  return out;
}

uint16_t read_slot(const json& v) { return read::integer<uint16_t>(v, "u16"); }

// The answer value is built before the result is checked; on failure it is dropped and the error
// goes out instead.
template <class T>
void answer(const Invocation& inv, const varnel::Expected<T, CommandError>& result, const ojson& value) {
  if (!result) return inv.resolver.reject(serialize_command_error(result.error()));
  inv.resolver.resolve(value);
}

}  // namespace

varnel::Expected<void, CommandError> taskset_export_csv_task(const std::string& path, const std::vector<Step>& steps,
                                                             const std::vector<std::string>& settings_rows) {
  return save(path, taskset_csv_text(steps, settings_rows));
}

varnel::Expected<CsvImport, CommandError> taskset_import_csv_task(const std::string& path) {
  auto text = read_utf8_file(path);
  if (!text) return unexpected(open_failed(text.error()));
  CsvImport result = parse_taskset_csv(*text);
  // A file with no step and no skipped line, such as one holding only the header or only settings
  // rows, is a successful empty import.
  if (result.steps.empty() && !result.skipped.empty()) return unexpected(CommandError::plain(kNoReadableTasks));
  return result;
}

varnel::Expected<void, CommandError> taskset_export_python_task(const std::string& path, const std::vector<Step>& steps,
                                                                const std::string& name, const std::string& port,
                                                                std::optional<uint16_t> slot) {
  return save(path, export_taskset_python(name, port, steps, slot));
}

void taskset_import_csv_command(App&, const Invocation& inv) {
  std::string path = arg(inv, "path", read::string);
  auto result = taskset_import_csv_task(path);
  if (!result) return inv.resolver.reject(serialize_command_error(result.error()));
  inv.resolver.resolve(csv_import_json(*result));
}

void taskset_export_csv_command(App&, const Invocation& inv) {
  std::string path = arg(inv, "path", read::string);
  std::vector<Step> steps = arg(inv, "steps", read_steps);
  std::vector<std::string> rows = arg(inv, "settingsRows", read_texts);
  answer(inv, taskset_export_csv_task(path, steps, rows), nullptr);
}

void taskset_export_python_command(App&, const Invocation& inv) {
  std::string path = arg(inv, "path", read::string);
  // The script drives a motor when it runs: a number it cannot send is refused here, not there.
  std::vector<Step> steps = arg(inv, "steps", read_motor_steps);
  std::string name = arg(inv, "name", read::string);
  std::string port = arg(inv, "port", read::string);
  // The slot comes from the key "record"; when that key is absent the exporter is given no slot.
  std::optional<uint16_t> slot = optional_arg(inv, "record", read_slot);
  answer(inv, taskset_export_python_task(path, steps, name, port, slot), nullptr);
}

}  // namespace pelmora
