/*
 * One atomic flag says whether the program is ending; any thread may set or read it.
 */
#include "varnel-motor/ending.hpp"

#include <atomic>

namespace varnel {

namespace {
std::atomic<bool> program_is_ending{false};
}  // namespace

void set_program_ending(bool ending) { program_is_ending.store(ending); }
bool program_ending() { return program_is_ending.load(); }

}  // namespace varnel
