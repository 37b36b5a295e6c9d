// The simulated motor's side of the maintenance commands: members of MotorBrain kept apart from its
// core (frames, registers, motion), so other behaviour can grow beside it without touching this.
#include "sim/maintenance_behaviour.hpp"

#include <algorithm>
#include <utility>

#include "sim/motor_brain.hpp"
#include "varnel-motor/registers.hpp"

namespace varnel::sim {

namespace {
constexpr size_t kModelField = 10;  // the motor's own reading of the model frame, apart from the link's

// The name's colour digits for an LED colour: each byte to the nearest digit d, shown as d × 17.
std::string name_with_color(std::string name, uint8_t r, uint8_t g, uint8_t b) {
  static const char* const kDigits = "0123456789ABCDEF";
  const size_t hash = name.rfind('#');
  name = hash == std::string::npos ? name + "#" : name.substr(0, hash + 1);
  for (uint8_t byte : {r, g, b}) name += kDigits[(byte + 8) / 17];
  return name;
}
}  // namespace

int maintenance_frame_length(uint8_t code) {
  switch (code) {
    case code::kResetSettings: return 5;
    case code::kOwnColor: return 8;
    case code::kFactoryState: return 14;
    case code::kMotorModel: return 19;
    default: return 0;
  }
}

bool frame_has_crc(uint8_t code) { return code != code::kFactoryState; }

bool MotorBrain::handle_maintenance(const Bytes& f, Clock::time_point now) {
  const uint8_t code = f[0];
  const uint16_t id = static_cast<uint16_t>((f[1] << 8) | f[2]);
  switch (code) {
    case code::kModelQuery:
      answer_model_query(now);
      return true;
    case code::kOwnColor: {
      const Bytes& name = registers_[registers::kDeviceName.number];
      std::string renamed = name_with_color(std::string(name.begin(), name.end()), f[3], f[4], f[5]);
      registers_[registers::kDeviceName.number] = Bytes(renamed.begin(), renamed.end());
      ack(id, code, now);
      return true;
    }
    case code::kResetSettings:
      // Every setting as the motor was made; the device's identity stays.
      for (const auto& [reg, value] : maint_.defaults)
        if (reg != registers::kDeviceName.number && reg != registers::kDeviceInfo.number) registers_[reg] = value;
      if (maint_.reset_interface) registers_[registers::kInterface.number] = *maint_.reset_interface;
      ack(id, code, now);
      return true;
    case code::kFactoryState:
      return true;  // recorded; the self-tuning that follows is not simulated
    case code::kMotorModel: {
      std::string model(f.begin() + 3, f.begin() + 3 + kModelField);
      model.erase(std::find(model.begin(), model.end(), '\0'), model.end());
      maint_.model_line.codes = {model};
      maint_.queries = 0;
      return true;
    }
    case code::kReboot:
      start_reboot(now);
      return true;
    default:
      return false;
  }
}

void MotorBrain::answer_model_query(Clock::time_point now) {
  const ModelLine& m = maint_.model_line;
  const size_t n = maint_.queries++;
  if (m.interface_after) registers_[registers::kInterface.number] = Bytes{*m.interface_after};
  if (m.codes.empty()) return;
  const auto& code = m.codes[std::min(n, m.codes.size() - 1)];
  if (!code) return;
  std::string text = "MOTOR_MODEL: " + *code + m.line_end;
  if (m.second) text += "MOTOR_MODEL: " + *m.second + m.line_end;
  reply_text(std::move(text), now + m.delay);
}

void MotorBrain::start_reboot(Clock::time_point now) {
  rebooting_until_ = now + maint_.reboot_time;
  clear_queue();  // a rebooting motor forgets the tasks it had yet to do
  if (maint_.on_reboot) maint_.on_reboot();
}

void MotorBrain::back_from_reboot(Clock::time_point now) {
  // The motor's report of a reboot by itself: a notice, status 70, the top info bit.
  if (!std::exchange(maint_.notice_after_reboot, false)) return;
  Bytes payload{0x00, 0x00, code::kNotice, 0x00, 0x00, 0x00, 70, 0x80, 0x00, 0x00, 0x00};
  reply(incoming_frame(frame_type::kAck, payload), now);
}

void MotorBrain::set_model_line(ModelLine line) {
  std::lock_guard l(m_);
  maint_.model_line = std::move(line);
  maint_.queries = 0;
}
void MotorBrain::set_reboot_time(std::chrono::milliseconds d) { std::lock_guard l(m_); maint_.reboot_time = d; }
void MotorBrain::reboot_by_itself(bool notice) {
  {
    std::lock_guard l(m_);
    start_reboot(Clock::now());
    maint_.notice_after_reboot = notice;
  }
  if (sink_.wake) sink_.wake();
}
void MotorBrain::set_flash_register(uint8_t reg, Bytes value) { std::lock_guard l(m_); flash_[reg] = std::move(value); }
void MotorBrain::set_reset_interface(uint8_t value) {
  std::lock_guard l(m_);
  maint_.reset_interface = Bytes{value};
}
void MotorBrain::on_reboot(std::function<void()> fn) { std::lock_guard l(m_); maint_.on_reboot = std::move(fn); }

}  // namespace varnel::sim
