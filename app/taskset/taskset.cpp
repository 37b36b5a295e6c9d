#include "app/taskset/taskset.hpp"

#include "app/taskset/commands.hpp"

namespace pelmora {

void register_taskset_commands(CommandTable& table) {
  table.add({"taskset_import_csv", taskset_import_csv_command, Answered::TaskJob, Rejection::CommandError});
  table.add({"taskset_export_csv", taskset_export_csv_command, Answered::TaskJob, Rejection::CommandError});
  table.add({"taskset_export_python", taskset_export_python_command, Answered::TaskJob, Rejection::CommandError});
}

}  // namespace pelmora
