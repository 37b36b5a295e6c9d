#pragma once
// A task set as a Python script for the maker's Python motor library (pyvarnel). Generated text
// only: nothing here runs it. Names, ports and memos that come from the user or a motor are data:
// they never leave their comment line or string literal, and never make a script Python cannot read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "varnel-motor/taskset.hpp"

namespace pelmora {

// The script: header, optional recording preamble for `slot`, one commented block per step, the
// optional epilogue, a note on steps the library cannot express, the closing line. LF line ends.
std::string export_taskset_python(const std::string& name, const std::string& port,
                                  const std::vector<varnel::Step>& steps, std::optional<uint16_t> slot);

}  // namespace pelmora
