// The register map against the protocol's own list of reply shapes, and the decoder against the map.
#include <gtest/gtest.h>

#include "varnel-motor/response.hpp"

// The file's own namespace: the test targets compile their files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace varnel_motor_registers_test {

using namespace varnel;

// The reply shapes as the motor's protocol gives them, written out independently of the map.
RegisterShape protocol_shape(uint8_t n) {
  if (n == 0x07 || n == 0x08 || n == 0x0E || (n >= 0x18 && n <= 0x21) || n == 0x33 || n == 0x5B)
    return RegisterShape::U32;
  switch (n) {
    case 0x9A: return RegisterShape::Status;
    case 0x25: return RegisterShape::Register37;
    case 0x2B: return RegisterShape::ArrivalSettings;
    case 0x2E: return RegisterShape::Interface;
    case 0x46: return RegisterShape::Name;
    case 0x47: return RegisterShape::DeviceInfo;
    case 0xA6: return RegisterShape::SlotInfo;
    case 0xDB: return RegisterShape::Radio;
    default: return RegisterShape::Raw;
  }
}

TEST(RegisterMap, EveryRegisterNumberHasTheProtocolsShape) {
  for (int n = 0; n < 256; ++n) {
    const auto number = static_cast<uint8_t>(n);
    EXPECT_EQ(register_shape(number), protocol_shape(number)) << "register " << n;
    // A reply long enough for any shape decodes into the map's shape.
    Bytes frame(5 + 20, 0x01);
    frame[0] = static_cast<uint8_t>(frame.size());
    frame[1] = 0x40;
    frame[4] = number;
    auto ev = decode_frame(Frame{frame, 0});
    ASSERT_TRUE(ev) << "register " << n;
    EXPECT_EQ(std::get<event::Register>(*ev).value.index(), static_cast<size_t>(protocol_shape(number)))
        << "register " << n;
  }
}

}  // namespace varnel_motor_registers_test
