#pragma once
// Task-set CSV files: the writer, and the tolerant reader that also takes files of the earlier edition
// of the program (alternative task names, hand edits, motor-settings rows kept as they are).
// Pure text in and out; the commands read and write the files.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/json.hpp"
#include "varnel-motor/taskset.hpp"

namespace pelmora {

// What a CSV file gives: its steps, its settings rows (each line without trailing commas) and the
// lines the reader could not use, each with its 1-based number over all lines of the file.
struct CsvImport {
  std::vector<varnel::Step> steps;
  std::vector<std::string> settings_rows;
  std::vector<std::pair<uint64_t, std::string>> skipped;
};

// Every CR and every LF replaced by one blank each; nothing else changes. Keeps text that goes into
// a one-line place (a CSV row, a script comment) on its line.
std::string replace_line_breaks(std::string_view text);

// The whole file: byte-order mark, header, settings rows as received, one row per step; every line
// ends in CR LF.
std::string taskset_csv_text(const std::vector<varnel::Step>& steps, const std::vector<std::string>& settings_rows);

// Reads the text of a file (valid UTF-8). Never fails: a line it cannot read goes to `skipped`.
CsvImport parse_taskset_csv(std::string_view text);

// {"steps", "settingsRows", "skipped"} as the page receives them.
ojson csv_import_json(const CsvImport& result);

}  // namespace pelmora
