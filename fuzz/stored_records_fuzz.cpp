// Fuzz target: the decoder of task-set records a motor sends back from a slot. The input is a run of
// stored frames, each behind a length byte, as the read-back's notifications carry them. Every frame
// must decode or be skipped without reading past its data; a decoded record, encoded again and decoded
// once more, must give the same frame; the records must group into steps without a crash.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "varnel-motor/taskset.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> rest(data, size);
  std::vector<varnel::TaskRecord> records;
  while (!rest.empty()) {
    const size_t n = std::min<size_t>(rest[0], rest.size() - 1);
    // A copy of exactly the frame's size, so the sanitizers see any read past its end.
    const varnel::Bytes stored(rest.begin() + 1, rest.begin() + 1 + static_cast<std::ptrdiff_t>(n));
    rest = rest.subspan(1 + n);
    auto record = varnel::decode_stored_record(stored);
    if (!record) {
      if (stored.size() >= 3) std::abort();
      continue;
    }
    const varnel::Bytes once = varnel::encode_command(record->command, record->id);
    auto again = varnel::decode_stored_record(once);
    if (!again || again->id != record->id || varnel::encode_command(again->command, again->id) != once) std::abort();
    records.push_back(std::move(*record));
  }
  (void)varnel::commands_to_steps(records);
  return 0;
}
