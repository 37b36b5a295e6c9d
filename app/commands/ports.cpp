/*
 * Lists the system's serial ports through libserialport into PortRecords, then shapes each one
 * into the PortInfo the page shows. USB ports get a description built from manufacturer and
 * product, and a likely-motor flag from the vendor id. Other kinds get a fixed label.
 */
#include "app/commands/ports.hpp"

#include <libserialport.h>

namespace pelmora {

PortInfo port_info(const PortRecord& r) {
  PortInfo p;
  p.name = r.name;
  switch (r.kind) {
    case PortRecord::Kind::Usb: {
      p.is_usb = true;
      if (r.manufacturer) p.description = *r.manufacturer;
      // The space goes in only when a manufacturer was given and the description is not empty:
      // manufacturer "M" with product "P" gives "M P", and product "P" alone gives "P".
      if (r.product) p.description += (p.description.empty() || !r.manufacturer ? "" : " ") + *r.product;
      p.likely_motor = r.vid == kMotorUsbVendor;
      break;
    }
    case PortRecord::Kind::Pci: p.description = "PciPort"; break;
    case PortRecord::Kind::Bluetooth: p.description = "BluetoothPort"; break;
    case PortRecord::Kind::Unknown: p.description = "Unknown"; break;
  }
  return p;
}

ojson to_json(const PortInfo& p) {
  ojson j = ojson::object();
  j["name"] = p.name;
  j["isUsb"] = p.is_usb;
  j["description"] = p.description;
  j["likelyMotor"] = p.likely_motor;
  return j;
}

varnel::Expected<std::vector<PortRecord>, std::string> list_serial_ports() {
  sp_port** ports = nullptr;
  sp_return r = sp_list_ports(&ports);
  // On failure the text is libserialport's own message, or a fixed text when it returns none.
  if (r != SP_OK) {
    char* msg = sp_last_error_message();
    std::string text = msg ? msg : "the serial ports cannot be listed";
    sp_free_error_message(msg);
    return varnel::unexpected(text);
  }
  std::vector<PortRecord> out;
  // The list ends at a null pointer.
  for (sp_port** p = ports; *p; ++p) {
    PortRecord rec;
    const char* name = sp_get_port_name(*p);
    rec.name = name ? name : "";
    switch (sp_get_port_transport(*p)) {
      case SP_TRANSPORT_USB: {
        rec.kind = PortRecord::Kind::Usb;
        int vid = 0, pid = 0;
        // vid and pid stay 0 when they cannot be read, so such a port is not marked as a likely
        // motor.
        if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
          rec.vid = static_cast<uint16_t>(vid);
          rec.pid = static_cast<uint16_t>(pid);
        }
        if (const char* m = sp_get_port_usb_manufacturer(*p)) rec.manufacturer = m;
        if (const char* pr = sp_get_port_usb_product(*p)) rec.product = pr;
        if (const char* s = sp_get_port_usb_serial(*p)) rec.serial = s;
        break;
      }
      case SP_TRANSPORT_BLUETOOTH: rec.kind = PortRecord::Kind::Bluetooth; break;
      default: rec.kind = PortRecord::Kind::Unknown; break;
    }
    out.push_back(std::move(rec));
  }
  // Every string was copied into its record above, so freeing the list leaves out intact.
  sp_free_port_list(ports);
  return out;
}

}  // namespace pelmora
