#pragma once
// The host of the back ends the fuzz targets drive: it drops every event and opens nothing, has no
// data folder, so a command run on fuzzed arguments touches nothing outside the process.
#include <filesystem>
#include <optional>
#include <string>

#include "app/core/shell_port.hpp"

namespace fuzzing {

class QuietHost final : public pelmora::ShellPort {
 public:
  void emit(const std::string&, const pelmora::ojson&) override {}
  std::optional<std::filesystem::path> data_dir() const override { return std::nullopt; }
  std::string version() const override { return pelmora::kVersion; }
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
};

}  // namespace fuzzing
