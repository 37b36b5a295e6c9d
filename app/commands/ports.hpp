#pragma once
// Serial port listing: what the system reports of each port, and the record the page gets.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.hpp"
#include "varnel-motor/expected.hpp"

namespace pelmora {

struct PortRecord {
  enum class Kind { Usb, Pci, Bluetooth, Unknown };
  std::string name;
  Kind kind = Kind::Unknown;
  uint16_t vid = 0, pid = 0;
  std::optional<std::string> manufacturer, product, serial;
};

struct PortInfo {
  std::string name;
  bool is_usb = false;
  std::string description;
  bool likely_motor = false;
};

// Motors come with the USB serial chip of vendor 0x0403.
inline constexpr uint16_t kMotorUsbVendor = 0x0403;

PortInfo port_info(const PortRecord& r);
ojson to_json(const PortInfo& p);
// The system's serial ports, in the order it lists them; an error text when it cannot list them.
varnel::Expected<std::vector<PortRecord>, std::string> list_serial_ports();

}  // namespace pelmora
