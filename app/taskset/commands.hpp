#pragma once
// The task-set commands that work on files only and need no motor: CSV export and import, and the
// Python script export. Each body reads its arguments and answers its invocation itself; every
// failure after the arguments is a command-error record with no code.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/command_error.hpp"
#include "app/core/invocation.hpp"
#include "app/taskset/csv.hpp"
#include "varnel-motor/expected.hpp"
#include "varnel-motor/taskset.hpp"

namespace pelmora {

class App;

// The jobs themselves, without the command layer.
varnel::Expected<void, CommandError> taskset_export_csv_task(const std::string& path,
                                                             const std::vector<varnel::Step>& steps,
                                                             const std::vector<std::string>& settings_rows);
varnel::Expected<CsvImport, CommandError> taskset_import_csv_task(const std::string& path);
varnel::Expected<void, CommandError> taskset_export_python_task(const std::string& path,
                                                                const std::vector<varnel::Step>& steps,
                                                                const std::string& name, const std::string& port,
                                                                std::optional<uint16_t> slot);

// Run on the command pool.
void taskset_import_csv_command(App& app, const Invocation& inv);
void taskset_export_csv_command(App& app, const Invocation& inv);
void taskset_export_python_command(App& app, const Invocation& inv);

}  // namespace pelmora
