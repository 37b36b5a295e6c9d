/*
 * Maps the motor's wire status numbers to and from positions in one fixed table of 27 named
 * statuses. A number missing from the table becomes Other and keeps the raw number, so to_wire
 * gives it back unchanged.
 */
#include "varnel-motor/status.hpp"

#include <array>

namespace varnel {
namespace {

struct Entry {
  const char* name;
  uint32_t wire;
};
// A status's index is its position here, so the class constants must follow this order (Busy is
// 14, SuccessArrival 26). Wire numbers have gaps: 11, 12 and 14 are absent.
constexpr std::array<Entry, 27> kStatuses{{
    {"Success", 0},         {"Internal", 1},         {"NoMem", 2},           {"DataNotFound", 3},
    {"NotSupported", 4},    {"InvalidCommand", 5},   {"InvalidParam", 6},    {"StorageFull", 7},
    {"InvalidFlashState", 8}, {"InvalidLength", 9},  {"InvalidChecksum", 10}, {"Timeout", 13},
    {"Forbidden", 15},      {"InvalidAddr", 16},     {"Busy", 17},           {"Resource", 18},
    {"WaitAborted", 19},    {"MotorDisabled", 20},   {"DeviceDriver", 60},   {"DeviceFlash", 61},
    {"DeviceLed", 62},      {"DeviceImu", 63},       {"InvalidFlashData", 64}, {"NrfDevice", 70},
    {"WdtEvent", 80},       {"OverHeat", 81},        {"SuccessArrival", 100},
}};

}  // namespace

// This is a linear search: wire 17 gives index 14 (Busy), and wire 11 gives Other carrying 11.
MotorStatus MotorStatus::from_wire(uint32_t wire) {
  for (size_t i = 0; i < kStatuses.size(); ++i)
    if (kStatuses[i].wire == wire) return MotorStatus(static_cast<uint8_t>(i), 0);
  return MotorStatus(kOther, wire);
}

MotorStatus MotorStatus::from_index(uint8_t index, uint32_t other_code) {
  if (index >= kOther) return MotorStatus(kOther, other_code);
  return MotorStatus(index, 0);
}

uint32_t MotorStatus::to_wire() const { return index_ == kOther ? other_code_ : kStatuses[index_].wire; }

const char* MotorStatus::name() const { return index_ == kOther ? "Other" : kStatuses[index_].name; }

std::string MotorStatus::debug_text() const {
  if (index_ == kOther) return "Other(" + std::to_string(other_code_) + ")";
  return name();
}

}  // namespace varnel
