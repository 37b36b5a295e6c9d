// Fuzz target: the motor-model line, which the motor sends outside the frame format after the model
// query and which is searched for in the link's raw capture. Any bytes give nothing yet, a code or an
// invalid line; a code is 1 to 31 bytes of printable ASCII without the blank; and once the first line
// is complete, nothing that arrives after it changes what it gave.
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "app/maintenance/motor_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmora;
  const varnel::Bytes bytes(data, data + size);
  const CaptureFinding found = examine_capture(bytes);
  if (const auto* code = std::get_if<std::string>(&found)) {
    if (code->empty() || code->size() > 31) std::abort();
    for (unsigned char c : *code)
      if (c < 0x21 || c > 0x7E) std::abort();
    // A code the frame can carry makes a frame of 19 bytes.
    if (auto frame = motor_model_frame(*code); frame && frame->size() != 19) std::abort();
  }
  if (!std::holds_alternative<capture::NothingYet>(found)) {
    varnel::Bytes later = bytes;
    const std::string more = "MOTOR_MODEL: R3511\r\n";
    later.insert(later.end(), more.begin(), more.end());
    if (examine_capture(later) != found) std::abort();
  }
  return 0;
}
