#pragma once
// Acknowledgement status: held as its index in the status list plus, for Other, the raw number.
#include <cstdint>
#include <string>

namespace varnel {

class MotorStatus {
 public:
  static constexpr uint8_t kSuccess = 0;
  static constexpr uint8_t kBusy = 14;
  static constexpr uint8_t kSuccessArrival = 26;
  static constexpr uint8_t kOther = 27;

  static MotorStatus from_wire(uint32_t wire);
  static MotorStatus from_index(uint8_t index, uint32_t other_code = 0);

  uint8_t index() const { return index_; }
  // The number the motor sent (Other: its own code).
  uint32_t to_wire() const;
  // Name of the status; for Other the carried code is not included.
  const char* name() const;
  // Name, and for Other "Other(42)".
  std::string debug_text() const;
  bool is_success() const { return index_ == kSuccess || index_ == kSuccessArrival; }

  friend bool operator==(const MotorStatus&, const MotorStatus&) = default;

 private:
  MotorStatus(uint8_t index, uint32_t code) : index_(index), other_code_(code) {}
  uint8_t index_;
  uint32_t other_code_;  // meaningful only for Other
};

}  // namespace varnel
