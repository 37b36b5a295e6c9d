// Fuzz target: the notifications of a motor in update mode, as the Secure DFU transfer reads them
// (responses to each request, object states, checksums, result codes). The input is the motor's side
// of one pass: a length byte, then that many bytes of notification, again and again. Whatever it
// says, the pass ends (success or a MotorError with a text) without a crash, never writes beyond the
// package, and never waits: a notification the input does not hold is a wait that timed out.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "varnel-motor/dfu.hpp"

namespace {

class ScriptedMotor final : public varnel::DfuLink {
 public:
  explicit ScriptedMotor(std::span<const uint8_t> script) : script_(script) {}
  varnel::MotorResult<void> write_control(std::span<const uint8_t> bytes) override {
    if (bytes.empty()) std::abort();
    return {};
  }
  varnel::MotorResult<void> write_packet(std::span<const uint8_t> bytes) override {
    written_ += bytes.size();
    return {};
  }
  varnel::MotorResult<std::optional<std::vector<uint8_t>>> wait_notification(varnel::DfuClock::duration) override {
    if (script_.empty()) return std::optional<std::vector<uint8_t>>();
    const size_t n = std::min<size_t>(script_[0], script_.size() - 1);
    std::vector<uint8_t> note(script_.begin() + 1, script_.begin() + 1 + static_cast<std::ptrdiff_t>(n));
    script_ = script_.subspan(1 + n);
    return std::optional<std::vector<uint8_t>>(std::move(note));
  }
  uint64_t written() const { return written_; }

 private:
  std::span<const uint8_t> script_;
  uint64_t written_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const varnel::DfuPackage package = [] {
    varnel::DfuPackage p;
    for (int i = 0; i < 16; ++i) p.init_packet.push_back(static_cast<uint8_t>(i));
    for (int i = 0; i < 300; ++i) p.firmware.push_back(static_cast<uint8_t>(i * 7));
    return p;
  }();
  ScriptedMotor motor(std::span<const uint8_t>(data, size));
  uint64_t highest = 0;
  auto progress = [&](const varnel::DfuProgress& p) {
    if (const auto* s = std::get_if<varnel::DfuSending>(&p)) {
      if (s->total != package.firmware.size() || s->sent > s->total) std::abort();
      highest = std::max(highest, s->sent);
    }
  };
  auto result = varnel::transfer_firmware(motor, package, progress);
  if (!result && result.error().display().empty()) std::abort();
  // Each object is sent at most as often as the motor's answers let it be retried: never a flood.
  if (motor.written() > (size + 1) * (package.init_packet.size() + package.firmware.size())) std::abort();
  return 0;
}
