#pragma once
// The two frames that carry the firmware's guard bytes, as the tests expect them: built from the
// guard values this build was configured with (PELMORA_FACTORY_GUARD, PELMORA_MODEL_GUARD), so the
// tests hold for the real bytes as well as for the placeholder zeros.
#include <string>
#include <string_view>

#include "app/maintenance/guards.hpp"
#include "varnel-motor/cmd.hpp"
#include "varnel-motor/text.hpp"

namespace pelmora::testing {

// FB 00 00, then the 11 guard bytes where a CRC would stand.
inline std::string expected_factory_frame() {
  varnel::Bytes f{0xFB, 0x00, 0x00};
  f.insert(f.end(), kFactoryGuard.begin(), kFactoryGuard.end());
  return varnel::hex_string(f);
}

// FC 00 00, the code zero-filled to 10 bytes, the 4 guard bytes, CRC-16/KERMIT low byte first.
inline std::string expected_model_frame(std::string_view code) {
  varnel::Bytes f{0xFC, 0x00, 0x00};
  f.insert(f.end(), code.begin(), code.end());
  f.resize(13, 0x00);
  f.insert(f.end(), kModelGuard.begin(), kModelGuard.end());
  const uint16_t crc = varnel::crc16_kermit(f);
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return varnel::hex_string(f);
}

}  // namespace pelmora::testing
