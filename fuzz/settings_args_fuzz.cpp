// Fuzz target: the readers of the settings commands' argument records (the control settings, the
// Bluetooth-loss safety switch, the radio setting). Any JSON must be read or refused with a message;
// what was read must be written and read again unchanged, and must turn into frames without a crash.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/settings/motor_settings.hpp"
#include "app/settings/radio.hpp"
#include "app/settings/safety.hpp"
#include "app/settings/settings_commands.hpp"

namespace {

template <class Reader>
bool refused(Reader read, const pelmora::json& v) {
  try {
    read(v);
    return false;
  } catch (const pelmora::ArgError& e) {
    if (std::string_view(e.what()).empty()) std::abort();
    return true;
  }
}

bool finite(const pelmora::MotorSettings& s) {
  for (float f : {s.position_p, s.position_i, s.pid_range_deg, s.arrival_tolerance_deg, s.speed_p, s.acc, s.dec,
                  s.max_torque})
    if (!std::isfinite(f)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  pelmora::json v = pelmora::json::parse(text, nullptr, false);
  if (v.is_discarded() || pelmora::argument_nesting_refusal("fuzz", v)) return 0;

  // The reader of a request refuses what does not fit a finite f32, or reads as the plain reader does.
  auto request = [](const pelmora::json& x) { return pelmora::read_motor_settings(x, pelmora::F32Rule::Finite); };
  if (!refused(request, v) && !finite(request(v))) std::abort();
  if (!refused([](const pelmora::json& x) { return pelmora::read_motor_settings(x); }, v)) {
    const auto s = pelmora::read_motor_settings(v);
    const std::string written = pelmora::serialize_motor_settings(s).dump();
    // Non-finite decimals are written as null, which no decimal field takes back.
    if (finite(s) &&
        pelmora::serialize_motor_settings(pelmora::read_motor_settings(pelmora::json::parse(written))).dump() != written)
      std::abort();
    (void)pelmora::settings_request_refusal(s);
    if (pelmora::settings_frames(s, true).size() != 9) std::abort();
    (void)pelmora::items_not_taken(s, s, true);
  }
  if (!refused(pelmora::read_safety_dto, v)) {
    const std::string written = pelmora::serialize_safety_settings(pelmora::read_safety_dto(v)).dump();
    if (pelmora::serialize_safety_settings(pelmora::read_safety_dto(pelmora::json::parse(written))).dump() != written)
      std::abort();
  }
  if (!refused(pelmora::read_radio_dto, v)) {
    const auto r = pelmora::read_radio_dto(v);
    const std::string written = pelmora::serialize_radio(r).dump();
    if (pelmora::serialize_radio(pelmora::read_radio_dto(pelmora::json::parse(written))).dump() != written) std::abort();
    for (uint8_t transport : {uint8_t{0}, uint8_t{1}})
      if (!pelmora::radio_request_refusal(r, transport) && r.use == pelmora::RadioUse::MotorRadio && transport == 0 &&
          pelmora::radio_frame(r.key, r.role).size() != 11)
        std::abort();
  }
  return 0;
}
