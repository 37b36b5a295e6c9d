#pragma once
// The motor's register map: each register's number, name and the shape its reply value is read into.
// The decoder picks a reply's shape here, and requests name the registers they read through the typed
// handles below, so a read cannot expect a shape the map does not give. Data only: nothing here touches
// a link. A register missing from the map answers as raw bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace varnel {

using Bytes = std::vector<uint8_t>;

// The shapes of register values. Multi-byte values are big-endian on the wire; a floating-point
// register's word carries the bits of an f32, which its readers reinterpret.
namespace reg {
struct U32 { uint32_t value; };
struct Status {
  // Flash states of a stored task set the motor plays, or holds paused: only disabling ends either.
  static constexpr uint8_t kSetPlaying = 7, kSetPaused = 8;
  bool enabled, queue_paused, measurement_enabled, bit3, bit7;
  uint8_t flash_state, control_mode;
  bool plays_task_set() const { return flash_state == kSetPlaying || flash_state == kSetPaused; }
};
struct Register37 { uint8_t first, second; uint32_t value; };
struct ArrivalSettings { bool enabled; uint32_t tolerance; uint32_t time_ms; };
// Interface byte flags, bit 0..7: ble, linkage, radio, uart, i2c, digitalIo, uart2, button.
struct Interface {
  // The flags as masks of the byte.
  static constexpr uint8_t kBle = 1u << 0, kLinkage = 1u << 1, kRadio = 1u << 2, kUart = 1u << 3, kI2c = 1u << 4,
                           kDigitalIo = 1u << 5, kUart2 = 1u << 6, kButton = 1u << 7;
  std::array<bool, 8> bits;
  uint8_t byte() const {
    uint8_t b = 0;
    for (int i = 0; i < 8; ++i) b |= bits[i] ? uint8_t(1u << i) : 0;
    return b;
  }
  static Interface from_byte(uint8_t b) {
    Interface f{};
    for (int i = 0; i < 8; ++i) f.bits[i] = (b >> i) & 1;
    return f;
  }
  friend bool operator==(const Interface&, const Interface&) = default;
};
struct Name { std::string text; };
struct DeviceInfo { std::string text, version; float firmware; };
struct SlotInfo { uint16_t slot; uint32_t size; std::string name; };
// The radio register: the key (value bytes 0-3 as text); `role`, value byte 4, a flag byte that the
// radio setting always writes as 01; `level`, value byte 5 capped at 5, which says whether the motor
// sends (1) or receives (2) on the motor-to-motor radio (5 stands for any larger byte).
struct Radio {
  static constexpr uint8_t kRoleFlag = 0x01;          // what the radio setting writes as `role`
  static constexpr uint8_t kSends = 1, kReceives = 2;  // `level`
  std::string key;
  uint8_t role, level;
};
struct Raw { Bytes bytes; };
}  // namespace reg

using RegisterValue = std::variant<reg::U32, reg::Status, reg::Register37, reg::ArrivalSettings, reg::Interface,
                                   reg::Name, reg::DeviceInfo, reg::SlotInfo, reg::Radio, reg::Raw>;

// One entry per alternative of RegisterValue, in the same order.
enum class RegisterShape : uint8_t { U32, Status, Register37, ArrivalSettings, Interface, Name, DeviceInfo, SlotInfo, Radio, Raw };

// The shape that the value type V stands for.
template <class V, size_t I = 0>
constexpr RegisterShape shape_of() {
  static_assert(I < std::variant_size_v<RegisterValue>, "not a register value shape");
  if constexpr (std::is_same_v<V, std::variant_alternative_t<I, RegisterValue>>)
    return static_cast<RegisterShape>(I);
  else
    return shape_of<V, I + 1>();
}
static_assert(shape_of<reg::U32>() == RegisterShape::U32 && shape_of<reg::Raw>() == RegisterShape::Raw &&
              shape_of<reg::Interface>() == RegisterShape::Interface && shape_of<reg::Radio>() == RegisterShape::Radio);

struct RegisterInfo {
  uint8_t number;
  std::string_view name;
  RegisterShape shape;
};

// Every register whose reply has a shape of its own or that the program reads by name. The registers
// named "register 0x.." are known only by their shape.
inline constexpr RegisterInfo kRegisterMap[] = {
    {0x05, "speed curve", RegisterShape::Raw},
    {0x07, "acceleration", RegisterShape::U32},
    {0x08, "deceleration", RegisterShape::U32},
    {0x0E, "maximum torque", RegisterShape::U32},
    {0x18, "register 0x18", RegisterShape::U32},
    {0x19, "register 0x19", RegisterShape::U32},
    {0x1A, "register 0x1A", RegisterShape::U32},
    {0x1B, "speed gain", RegisterShape::U32},
    {0x1C, "register 0x1C", RegisterShape::U32},
    {0x1D, "register 0x1D", RegisterShape::U32},
    {0x1E, "position gain", RegisterShape::U32},
    {0x1F, "position integral gain", RegisterShape::U32},
    {0x20, "register 0x20", RegisterShape::U32},
    {0x21, "integral range", RegisterShape::U32},
    {0x25, "register 0x25", RegisterShape::Register37},
    {0x2A, "wait timeout", RegisterShape::Raw},
    {0x2B, "arrival", RegisterShape::ArrivalSettings},
    {0x2E, "interface", RegisterShape::Interface},
    {0x32, "Bluetooth-loss safety", RegisterShape::Raw},
    {0x33, "register 0x33", RegisterShape::U32},
    {0x46, "device name", RegisterShape::Name},
    {0x47, "device information", RegisterShape::DeviceInfo},
    {0x5B, "origin offset", RegisterShape::U32},
    {0x9A, "status", RegisterShape::Status},
    {0xA6, "slot information", RegisterShape::SlotInfo},
    {0xA7, "used slots", RegisterShape::Raw},
    {0xA8, "automatic start slot", RegisterShape::Raw},
    {0xBC, "automatic start", RegisterShape::Raw},
    {0xBD, "play-button start", RegisterShape::Raw},
    {0xDB, "radio", RegisterShape::Radio},
};

constexpr bool numbers_are_unique(std::span<const RegisterInfo> map) {
  for (size_t i = 0; i < map.size(); ++i)
    for (size_t k = i + 1; k < map.size(); ++k)
      if (map[i].number == map[k].number) return false;
  return true;
}
static_assert(numbers_are_unique(kRegisterMap), "a register is in the map twice");

// The map's entry for a register, or none.
constexpr std::optional<RegisterInfo> find_register(uint8_t number) {
  for (const auto& r : kRegisterMap)
    if (r.number == number) return r;
  return std::nullopt;
}
// The shape a reply of the register is read into: raw bytes for a register outside the map.
constexpr RegisterShape register_shape(uint8_t number) {
  const auto r = find_register(number);
  return r ? r->shape : RegisterShape::Raw;
}

// A register together with the shape its value is read into. The handles of the map are checked
// against it when the program is compiled; one made by hand from a bare number is checked when its
// reply arrives (a reply of another shape is the unexpected-register error).
template <class V>
struct Register {
  uint8_t number;
  constexpr std::string_view name() const {
    const auto r = find_register(number);
    return r ? r->name : std::string_view();
  }
};

namespace registers {

// The handle of a register of the map; a shape other than the map's does not compile.
template <class V>
consteval Register<V> mapped(uint8_t number) {
  const auto r = find_register(number);
  if (!r) throw "the register is not in the map";
  if (r->shape != shape_of<V>()) throw "the map gives this register another shape";
  return Register<V>{number};
}

// Control settings
inline constexpr auto kSpeedCurve = mapped<reg::Raw>(0x05);         // first byte: 1 trapezoid, 10 none
inline constexpr auto kAcceleration = mapped<reg::U32>(0x07);       // f32 rad/s²
inline constexpr auto kDeceleration = mapped<reg::U32>(0x08);       // f32 rad/s²
inline constexpr auto kMaxTorque = mapped<reg::U32>(0x0E);          // f32 N·m
inline constexpr auto kSpeedGain = mapped<reg::U32>(0x1B);          // f32, proportional gain of the speed loop
inline constexpr auto kPositionGain = mapped<reg::U32>(0x1E);       // f32, proportional gain of the position loop
inline constexpr auto kPositionIntegralGain = mapped<reg::U32>(0x1F);  // f32, integral gain of the position loop
inline constexpr auto kIntegralRange = mapped<reg::U32>(0x21);      // f32 rad from the target where the integral acts
// The control loops' f32 registers, each written by a frame of its own number: 0x18 to 0x21 (the
// gains and the integral range above among them).
inline constexpr uint8_t kFirstLoopRegister = 0x18, kLastLoopRegister = 0x21;
inline constexpr auto kWaitTimeout = mapped<reg::Raw>(0x2A);        // first four bytes: u32 ms, 0 = no limit
inline constexpr auto kArrival = mapped<reg::ArrivalSettings>(0x2B);
// Links and safety
inline constexpr auto kInterface = mapped<reg::Interface>(0x2E);
inline constexpr auto kSafety = mapped<reg::Raw>(0x32);             // first byte: kRebootOnBluetoothLoss below
inline constexpr auto kRadio = mapped<reg::Radio>(0xDB);
// The device
inline constexpr auto kDeviceName = mapped<reg::Name>(0x46);
inline constexpr auto kDeviceInfo = mapped<reg::DeviceInfo>(0x47);
inline constexpr auto kOriginOffset = mapped<reg::U32>(0x5B);       // f32 rad
inline constexpr auto kStatus = mapped<reg::Status>(0x9A);
// Task sets
inline constexpr auto kSlotInfo = mapped<reg::SlotInfo>(0xA6);
inline constexpr auto kUsedSlots = mapped<reg::Raw>(0xA7);          // u16 count, then a bitmap of used slots
inline constexpr auto kAutoStartSlot = mapped<reg::Raw>(0xA8);      // u16 slot, u32 repeat count
inline constexpr auto kAutoStart = mapped<reg::Raw>(0xBC);          // first byte: one of auto_start below
inline constexpr auto kPlayButtonStart = mapped<reg::Raw>(0xBD);    // first byte: 1 = start by the play button (old firmware)

}  // namespace registers

// The switch of registers::kSafety's first byte: reboot when Bluetooth drops. Its other bits are the
// motor's own.
inline constexpr uint8_t kRebootOnBluetoothLoss = 0x01;

// The automatic start's codes (the first byte of registers::kAutoStart).
namespace auto_start {
inline constexpr uint8_t kNone = 0, kPowerOn = 1, kPlayButton = 17;
}  // namespace auto_start

}  // namespace varnel
