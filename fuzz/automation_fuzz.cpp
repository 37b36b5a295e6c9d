// Fuzz target: the reader of the automatic start's argument record. Any JSON must be read or refused
// with a message; a record that was read has a start the encoder knows.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/taskset/automation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The record is small: deeply nested input is refused at the front door before it gets here.
  if (text.size() > 4096) return 0;
  pelmora::json v = pelmora::json::parse(text, nullptr, false);
  if (v.is_discarded() || pelmora::argument_nesting_refusal("automation_set", pelmora::json{{"automation", v}})) return 0;
  try {
    const pelmora::Automation a = pelmora::read_automation(v);
    const auto codes = pelmora::encode_start(a.start, 2.8f);
    if (a.start == pelmora::AutomationStart::Off && codes.sends_slot) std::abort();
  } catch (const pelmora::ArgError& e) {
    if (std::string_view(e.what()).empty()) std::abort();
  }
  return 0;
}
