// The maintenance module's pure parts: the search of the captured bytes for the model line, the
// model frame, the product of the information text, the colour argument and the details record.
#include <gtest/gtest.h>

#include "app/core/args.hpp"
#include "app/maintenance/device_detail.hpp"
#include "app/maintenance/motor_model.hpp"
#include "app/maintenance/reset.hpp"
#include "guarded_frames.hpp"
#include "varnel-motor/text.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace maintenance_motor_model_test {

using namespace pelmora;
using varnel::Bytes;

// Copies each character of the text as one byte, with no terminator, so that captures can be
// written as string literals.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
// Takes the first part by value, appends the second and returns the copy, so that a case can put
// other bytes ahead of a text line.
Bytes joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Two of the findings a case can expect; the third kind is a std::string holding the code.
// EXPECT_EQ compares whole CaptureFinding values, so both the kind and the text must match.
const CaptureFinding kNothing = capture::NothingYet{}, kInvalid = capture::InvalidLine{};

// The cases pin down what examine_capture accepts. A line must start with the prefix and its
// blank. Its code must have 1 to 31 bytes, with no blank and no byte beyond ASCII, and end at CR
// or LF. Only the first line after the prefix is judged, so an invalid line hides a valid one that
// follows. A missing line end, a cut-short prefix, an empty capture or no capture all give nothing
// yet.
TEST(ExamineCapture, FindsTheFirstModelLineOnly) {
  // Bytes ahead of the line, zeros among them: the search has to pass over whatever precedes the
  // prefix.
  const Bytes frame{0x0E, 0xB4, 0x40, 0x49, 0x0F, 0xDB, 0x40, 0xC9, 0x0F, 0xDB, 0x3F, 0x00, 0x00, 0x00};
  // 31 bytes is the longest code accepted; 32 is refused.
  const std::string code31(31, 'A'), code32(32, 'A');
  struct Case {
    const char* what;
    std::optional<Bytes> captured;
    CaptureFinding found;
  };
  const Case cases[] = {
      {"frame bytes, then the line with CR LF", joined(frame, bytes_of("MOTOR_MODEL: R5718\r\n")), std::string("R5718")},
      {"a code not in the table, LF", bytes_of("MOTOR_MODEL: blank\n"), std::string("blank")},
      {"no line end yet", bytes_of("MOTOR_MODEL: R55"), kNothing},
      {"a code of 31 bytes", bytes_of("MOTOR_MODEL: " + code31 + "\r"), code31},
      {"a code of 32 bytes", bytes_of("MOTOR_MODEL: " + code32 + "\r"), kInvalid},
      {"an empty code", bytes_of("MOTOR_MODEL: \r\n"), kInvalid},
      {"a blank inside", bytes_of("MOTOR_MODEL: R 57\r\n"), kInvalid},
      {"a byte beyond ASCII", joined(bytes_of("MOTOR_MODEL: R5"), Bytes{0xC3, 0xA9, '\n'}), kInvalid},
      {"an invalid line, then a valid one", bytes_of("MOTOR_MODEL: a b\r\nMOTOR_MODEL: R5718\r\n"), kInvalid},
      {"a line without its end runs into the next", bytes_of("MOTOR_MODEL: R5MOTOR_MODEL: R5718\n"), kInvalid},
      {"the prefix cut short", bytes_of("MOTOR_MODEL:R5718\r\n"), kNothing},
      {"fewer than 13 bytes", bytes_of("MOTOR_MODEL:"), kNothing},
      {"an empty capture", Bytes{}, kNothing},
      {"the capture off", std::nullopt, kNothing},
  };
  // A std::nullopt capture (capture off) is treated like an empty one.
  for (const auto& c : cases) EXPECT_EQ(examine_capture(c.captured), c.found) << c.what;
}

// The frame is compared with the helper that builds it from kModelGuard, then checked by hand: 19
// bytes are 3 header bytes, a 10-byte code field, 4 guard bytes and 2 CRC bytes.
TEST(MotorModelFrame, CodeZeroFilledThenGuardAndCrc) {
  EXPECT_EQ(varnel::hex_string(*motor_model_frame("R3511")), pelmora::testing::expected_model_frame("R3511"));
  if (kModelGuard == std::array<uint8_t, 4>{}) {  // the placeholder guard: the frame as first written down
    EXPECT_EQ(pelmora::testing::expected_model_frame("R3511"), "FC 00 00 52 33 35 31 31 00 00 00 00 00 00 00 00 00 D5 1E");
  }
  Bytes zt7 = *motor_model_frame("ZT7");
  ASSERT_EQ(zt7.size(), 19u);
  // The code field starts after the header: "ZT7" fills 3 bytes and seven zeros follow.
  EXPECT_EQ(Bytes(zt7.begin() + 3, zt7.begin() + 13), (Bytes{'Z', 'T', '7', 0, 0, 0, 0, 0, 0, 0}));
  // The CRC covers the first 17 bytes (header, code field and guard). It is stored low byte at
  // index 17 and high byte at 18.
  const uint16_t crc = varnel::crc16_kermit(std::span(zt7).first(17));
  EXPECT_EQ(zt7[17] | (zt7[18] << 8), crc);
  // Ten bytes fill the field exactly and still make a frame.
  EXPECT_TRUE(motor_model_frame("ABCDEFGHIJ"));
  EXPECT_FALSE(motor_model_frame("ABCDEFGHIJK"));  // 11 bytes do not fit the field
  // A code with bytes beyond ASCII gets no frame, even though its 3 bytes would fit.
  EXPECT_FALSE(motor_model_frame("R\xC3\xA9"));
  // Every listed code must fit the 10-byte field.
  for (auto m : kMotorModelTable) EXPECT_TRUE(motor_model_frame(m.code)) << m.code;
}

// Matching is exact: no case folding and no trimming. The product text ZT-7U is a label, not a
// code.
TEST(MotorModelTable, CodesCompareByteForByte) {
  for (const char* code : {"ZT7", "R3511", "R3914", "R5718"}) EXPECT_TRUE(is_listed_model(code)) << code;
  for (const char* code : {"zt7", " ZT7", "ZT7 ", "blank", "", "ZT-7U"}) EXPECT_FALSE(is_listed_model(code)) << code;
}

// 3 header bytes and 11 guard bytes make 14, with no CRC after them.
TEST(FactoryFrame, FourteenBytesEndingInTheGuard) {
  Bytes f = factory_state_frame();
  ASSERT_EQ(f.size(), 14u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 3), (Bytes{0xFB, 0x00, 0x00}));
  EXPECT_EQ(varnel::hex_string(f), pelmora::testing::expected_factory_frame());
}

// Fields split on commas. The first field that begins with "1:" gives the rest, untrimmed and with
// later colons kept. A field with a blank before "1:" does not count, and no such field gives "".
// For example, "a,,1: X ,1:Y" gives " X ".
TEST(DeviceDetail, ProductIsTheRestOfTheFirstFieldStartingWithOneColon) {
  const std::pair<const char*, const char*> cases[] = {
      {"a,1:ZT-7U,c,3:2.84B", "ZT-7U"}, {"x,1:ABC", "ABC"},   {"1:", ""},           {"a, 1:ABC", ""},
      {"a,b,c", ""},                    {"", ""},             {"a,,1: X ,1:Y", " X "}, {"1:A:B,c", "A:B"},
  };
  for (const auto& [info, product] : cases) EXPECT_EQ(product_of_info(info), product) << info;
}

// The dump keeps insertion order. motorModel is null for std::nullopt, and models lists each table
// entry as a label and code pair.
TEST(DeviceDetail, RecordKeysInOrder) {
  DeviceDetail d{"VarnelMotor#F80", "a,1:ZT-7U,c,3:2.84B", "ZT-7U", "2.84B", "#FF8800", std::nullopt};
  EXPECT_EQ(device_detail_json(d).dump(),
            R"({"name":"VarnelMotor#F80","info":"a,1:ZT-7U,c,3:2.84B","product":"ZT-7U","firmware":"2.84B",)"
            R"("color":"#FF8800","motorModel":null,"models":[{"label":"ZT-7U","code":"ZT7"},)"
            R"({"label":"ZT-7S-R3511","code":"R3511"},{"label":"ZT-7S-R3914","code":"R3914"},)"
            R"({"label":"ZT-7S-R5718","code":"R5718"}]})");
}

// Exactly three integers from 0 to 255 are accepted. Each refusal throws ArgError, and a length
// that is too long or too short gets its own message.
TEST(OwnColor, RgbIsExactlyThreeBytes) {
  EXPECT_EQ(read_rgb(json::parse("[255, 0, 17]")), (std::array<uint8_t, 3>{255, 0, 17}));
  const std::pair<const char*, const char*> refused[] = {
      {"[1, 2]", "invalid length 2, expected an array of length 3"},
      {"[1, 2, 3, 4]", "invalid length 4, expected fewer elements in array"},
      {"[256, 0, 0]", "invalid value: integer `256`, expected u8"},
      {"[-1, 0, 0]", "invalid value: integer `-1`, expected u8"},
      {"[1, 2.5, 3]", "invalid type: floating point `2.5`, expected u8"},
      {"[1, \"x\"]", "invalid type: string \"x\", expected u8"},
      {"null", "invalid type: null, expected an array of length 3"},
      {"{\"r\": 1}", "invalid type: map, expected an array of length 3"},
  };
  // Any text that is read without a throw is recorded as a failure; an exception other than
  // ArgError escapes and fails the test.
  for (const auto& [text, message] : refused) {
    try {
      read_rgb(json::parse(text));
      ADD_FAILURE() << text << " was read";
    } catch (const ArgError& e) {
      EXPECT_EQ(std::string(e.what()), message) << text;
    }
  }
}

}  // namespace maintenance_motor_model_test
