// What a scan shows of a device: which ones are motors, their names, ids and the list's JSON.
#include <gtest/gtest.h>

#include "varnel-motor/ble.hpp"

// The file's own namespace: the test targets compile their files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace varnel_motor_ble_names_test {

using namespace varnel;

const Uuid kOther = Uuid::of("0000180f-0000-1000-8000-00805f9b34fb");

TEST(MotorAdvertisement, ServiceOrNamePrefixButNotUpdateMode) {
  struct Case {
    std::optional<std::string> name;
    bool with_service;
    bool motor;
  };
  const Case cases[] = {
      {"ZT-7 DFU", true, true},    // the service counts whatever the name
      {std::nullopt, true, true},  //
      {"Phone", true, true},       //
      {"ZT-", false, true},        // exactly the prefix
      {"ZT", false, false},        // shorter than the prefix
      {"ZT-7 DF", false, true},    // agrees with the update-mode prefix only as far as it goes
      {"ZT-7 DFU", false, false},  // update mode
      {"ZT-7 DFU2", false, false},
      {"ZT-Motor#54C", false, true},
      {"zt-motor", false, false},  // bytes compare as they are
      {std::nullopt, false, false},
      {"Pixel 7", false, false},
  };
  for (const auto& c : cases) {
    std::vector<Uuid> services{kOther};
    if (c.with_service) services.push_back(motor_uuid::kService);
    EXPECT_EQ(is_motor_advertisement(c.name, services), c.motor)
        << (c.name ? *c.name : "(no name)") << (c.with_service ? " with" : " without") << " the service";
  }
}

TEST(DeviceName, IsCutAfterTheColourOrBeforeControlCharacters) {
  using namespace std::string_literals;
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"ZT-Motor#54C", "ZT-Motor#54C"},                 // three characters after '#' stay whole
      {"ZT-Motor#54C\0\0junk"s, "ZT-Motor#54C"},        // anything behind them goes
      {"ZT-Motor#54C7", "ZT-Motor#54C"},
      {"ZT-Motor#5", "ZT-Motor#5"},                     // fewer than three: the whole name
      {"a\x01#\x02" "bc\x03", "a\x01#\x02" "bc"},       // controls before '#' and among the three stay
      {"Motor\0tail"s, "Motor"},                        // no '#': cut at the first NUL
      {"Mo\x7Ftor", "Mo"},
      {"Mo\xC2\x85tor", "Mo"},                          // U+0085 is a control character
      {"Mo\xFFtor", "Mo"},                              // invalid UTF-8 becomes U+FFFD, which cuts
      {"\x05Motor", ""},                                // a control character first: empty
      {"  Motor \xE3\x80\x80 ", "  Motor"},             // trailing white space (U+3000 too) goes, leading stays
      {" \t ", ""},
      {"モーター#ABC", "モーター#ABC"},
      {"モーター#ABCD", "モーター#ABC"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_device_name(c.in), c.out) << c.in;
}

TEST(BleIdentifiers, AddressTextAndUuidText) {
  EXPECT_EQ(address_text({0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}), "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(parse_address("0a:1b:2c:3d:4e:5f"), (BleAddress{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}));
  EXPECT_FALSE(parse_address("0A:1B:2C:3D:4E"));
  EXPECT_FALSE(parse_address("0A:1B:2C:3D:4E:5G"));
  EXPECT_FALSE(parse_address("0A:1B_2C:3D:4E:5F"));
  EXPECT_EQ(address_of_device_path("/org/bluez/hci0/dev_0A_1B_2C_3D_4E_5F"),
            (BleAddress{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}));
  EXPECT_FALSE(address_of_device_path("/org/bluez/hci0/dev_0A_1B_2C_3D_4E_5F/service0010"));
  EXPECT_EQ(Uuid::parse("F1400004-8936-4D35-A0ED-DFCD795BAA8C"), motor_uuid::kMeasurement);
  EXPECT_EQ(motor_uuid::kMeasurement.text(), "f1400004-8936-4d35-a0ed-dfcd795baa8c");
  EXPECT_FALSE(Uuid::parse("f1400004-8936-4d35-a0ed-dfcd795baa8"));
  EXPECT_FALSE(Uuid::parse("f14000048-936-4d35-a0ed-dfcd795baa8c"));
}

TEST(BleScanJson, CompactInListOrderWithNullForAMissingRssi) {
  std::vector<BleScanEntry> list{{"0A:1B:2C:3D:4E:5F", "ZT-Motor#54C", -40}, {"11:22:33:44:55:66", "VarnelMotor", std::nullopt}};
  EXPECT_EQ(ble_scan_json(list),
            R"([{"id":"0A:1B:2C:3D:4E:5F","name":"ZT-Motor#54C","rssi":-40},)"
            R"({"id":"11:22:33:44:55:66","name":"VarnelMotor","rssi":null}])");
  EXPECT_EQ(ble_scan_json({}), "[]");
}

}  // namespace varnel_motor_ble_names_test
