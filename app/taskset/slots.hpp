#pragma once
// The task-set commands that work on the selected motor's slots: list, read back, write, erase,
// play, and the test run of steps that are not stored. Each body reads its arguments, makes its
// checks before any motor traffic (failures there are command-error records with no code), then runs
// its motor work in one go and answers with the result or the command error built from its fixed
// label. They keep nothing between calls and never hold the registry lock across motor traffic.
#include <cstdint>
#include <optional>

#include "app/core/command_error.hpp"
#include "app/core/invocation.hpp"

namespace pelmora {

class App;

// How many slots, from 0, this program reads back from a motor with this firmware number: all 50
// from 2.80B on, the first 20 before (and when the number is not a number).
uint16_t readable_slot_limit(float firmware_number);
// "保存先の番号は 0〜49 です" for a slot number of 50 or more.
std::optional<CommandError> slot_range_refusal(uint32_t index);
uint16_t read_slot_number(const json& v);

void taskset_list_command(App& app, const Invocation& inv);
void taskset_read_command(App& app, const Invocation& inv);
void taskset_play_command(App& app, const Invocation& inv);
void taskset_test_command(App& app, const Invocation& inv);
void taskset_write_command(App& app, const Invocation& inv);
void taskset_erase_command(App& app, const Invocation& inv);

}  // namespace pelmora
