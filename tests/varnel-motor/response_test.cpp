/*
 * Tests the serial frame reader and the frame decoder. SerialFrameParser is fed raw bytes and
 * appends every whole frame to an output vector, keeping partial input between feeds. The wire
 * form used here is 00 00 AA AA, a length byte that counts the frame itself, the frame, a two-byte
 * CRC and then CR LF. decode_frame turns a Frame's bytes into an optional event chosen by the type
 * byte at index 1. It gives none when the frame is too short for its type, and register replies
 * take their value shape from the register number at index 4.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "sim/motor_brain.hpp"
#include "varnel-motor/response.hpp"

// The file's own namespace: the test targets compile their files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace varnel_motor_response_test {

using namespace varnel;
using varnel::sim::hex_string;
using varnel::sim::hex_bytes;

// A fresh parser and a single feed, so no state carries over between cases.
std::vector<Frame> parse_all(const Bytes& in) {
  SerialFrameParser p;
  std::vector<Frame> out;
  p.feed(in, out);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The crc is left at its default; the decoder ignores it.
Frame frame_of(const char* hex) {
  Frame f;
  f.bytes = hex_bytes(hex);
  return f;
}

TEST(SerialFrameReader, TakesAFrameWithoutCheckingItsCrc) {
  auto frames = parse_all(hex_bytes("00 00 AA AA 03 40 01 6C 7B 0D 0A"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(hex_string(frames[0].bytes), "03 40 01");
  // The CRC bytes 6C 7B are stored little-endian as 0x7B6C and are never checked against the
  // frame.
  EXPECT_EQ(frames[0].crc, 0x7B6C);
}

TEST(SerialFrameReader, Resynchronises) {
  const Bytes good = hex_bytes("00 00 AA AA 03 40 01 6C 7B 0D 0A");
  struct Case {
    const char* what;
    Bytes in;
    size_t frames;
  };
  // In each broken case the candidate is dropped and the scan goes on, so exactly the good frame
  // or frames come out.
  const Case cases[] = {
      {"noise before", concat({hex_bytes("13 AA 00 AA 55 00"), good}), 1},
      {"extra leading zero", concat({hex_bytes("00"), good}), 1},
      {"length 0 discards", concat({hex_bytes("00 00 AA AA 00"), good}), 1},
      {"length 1 discards", concat({hex_bytes("00 00 AA AA 01"), good}), 1},
      {"wrong CR", concat({hex_bytes("00 00 AA AA 03 40 01 6C 7B 0E 0A"), good}), 1},
      {"wrong LF", concat({hex_bytes("00 00 AA AA 03 40 01 6C 7B 0D 0B"), good}), 1},
      // The broken candidate's CR position holds the first byte of the next preamble.
      {"wrong CR that starts a preamble", concat({hex_bytes("00 00 AA AA 03 40 01 6C 7B"), good}), 1},
      {"two frames", concat({good, good}), 2},
      // A false header whose length swallows a real frame: the frame inside it is still found.
      {"preamble inside a discarded candidate", concat({hex_bytes("00 00 AA AA 08 40"), good}), 1},
  };
  // Every frame found must be the good one, so no part of a broken candidate ever comes out as a
  // frame.
  for (const auto& c : cases) {
    auto frames = parse_all(c.in);
    ASSERT_EQ(frames.size(), c.frames) << c.what;
    for (const auto& f : frames) EXPECT_EQ(hex_string(f.bytes), "03 40 01") << c.what;
  }
}

TEST(SerialFrameReader, FrameSplitAcrossReadsIsDeliveredOnce) {
  const Bytes wire = hex_bytes("00 00 AA AA 06 40 00 00 2E 09 C0 E5 0D 0A");
  // cut runs from 0 to wire.size() inclusive, so an empty first feed and an empty second feed are
  // both covered.
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    SerialFrameParser p;
    std::vector<Frame> out;
    p.feed(std::span(wire).first(cut), out);
    // Nothing may come out until the last byte, CR LF included, has arrived.
    EXPECT_EQ(out.size(), cut == wire.size() ? 1u : 0u) << cut;
    p.feed(std::span(wire).subspan(cut), out);
    // Exactly one frame after both feeds: the split frame is neither lost nor delivered twice.
    ASSERT_EQ(out.size(), 1u) << cut;
    EXPECT_EQ(hex_string(out[0].bytes), "06 40 00 00 2E 09");
  }
}

TEST(SerialFrameReader, WireFormRoundTrips) {
  Frame f = incoming_frame(0xBE, hex_bytes("00 07 76 00 00 00 0D 00 00 00 00"));
  // Going through the wire form and back must keep both the bytes and the crc.
  auto back = parse_all(serial_wire_frame(f));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].bytes, f.bytes);
  EXPECT_EQ(back[0].crc, f.crc);
}

TEST(Decoder, FramesTooShortForTheirTypeGiveNoEvent) {
  // Each case is one byte short of its type. Measurements need 14 bytes (0E B4 below),
  // acknowledgements 13, radio registers 11 and status registers 8.
  const char* cases[] = {
      "",
      "01",
      "04 40 00 00",                       // register reply of 4 bytes
      "0D B4 00 00 00 00 00 00 00 00 00 00 00",  // measurement of 13
      "0C BE 00 00 76 00 00 00 0D 00 00 00",     // acknowledgement of 12
      "0A 40 00 00 DB 41 42 43 44 01",           // radio register of 10
      "08 40 00 00 07 00 00 00",                 // u32 register without its 4 bytes
      "07 40 00 00 9A 01 02",                    // status register of 7
  };
  for (const char* c : cases) EXPECT_FALSE(decode_frame(frame_of(c))) << c;
}

TEST(Decoder, RegisterShapes) {
  auto reg_of = [](const char* hex) {
    auto ev = decode_frame(frame_of(hex));
    EXPECT_TRUE(ev) << hex;
    return std::get<event::Register>(*ev);
  };
  // Byte 0 is the length, 0x40 marks a register reply, bytes 2 and 3 are the id read big-endian
  // (12 34 gives 0x1234), byte 4 is the register and the rest is the value. Here 3F 80 00 00 is
  // read big-endian.
  auto u = reg_of("09 40 12 34 21 3F 80 00 00");
  EXPECT_EQ(u.id, 0x1234);
  EXPECT_EQ(u.reg, 0x21);
  EXPECT_EQ(std::get<reg::U32>(u.value).value, 0x3F800000u);

  // 0x8D has bits 0, 2, 3 and 7 set and bit 1 clear; the third value byte, 02, is the control
  // mode.
  auto st = std::get<reg::Status>(reg_of("08 40 00 00 9A 8D 07 02").value);
  EXPECT_TRUE(st.enabled);
  EXPECT_FALSE(st.queue_paused);
  EXPECT_TRUE(st.measurement_enabled);
  EXPECT_TRUE(st.bit3);
  EXPECT_TRUE(st.bit7);
  EXPECT_EQ(st.flash_state, 7);  // the second value byte
  EXPECT_EQ(st.control_mode, 2);

  // The last four bytes, 00 00 01 00, read big-endian as 256.
  auto r37 = std::get<reg::Register37>(reg_of("0B 40 00 00 25 01 02 00 00 01 00").value);
  EXPECT_EQ(r37.first, 1);
  EXPECT_EQ(r37.second, 2);
  EXPECT_EQ(r37.value, 256u);

  // The enable byte is 02, so not enabled. The time bytes 00 00 00 64 give 100 ms.
  auto arr = std::get<reg::ArrivalSettings>(reg_of("0E 40 00 00 2B 02 3C 23 D7 0A 00 00 00 64").value);
  EXPECT_FALSE(arr.enabled);  // only exactly 1 counts as enabled
  EXPECT_EQ(arr.tolerance, 0x3C23D70Au);
  EXPECT_EQ(arr.time_ms, 100u);

  // 0x09 sets bits 0 and 3.
  auto itf = std::get<reg::Interface>(reg_of("06 40 00 00 2E 09").value);
  EXPECT_EQ(itf.byte(), 0x09);
  EXPECT_TRUE(itf.bits[0]);
  EXPECT_TRUE(itf.bits[3]);

  // A length of 5 leaves no value bytes; the reply still decodes, as an empty Raw.
  auto raw = std::get<reg::Raw>(reg_of("05 40 00 00 05").value);
  EXPECT_TRUE(raw.bytes.empty());

  auto radio = std::get<reg::Radio>(reg_of("0B 40 00 00 DB 41 42 43 44 02 09").value);
  EXPECT_EQ(radio.key, "ABCD");
  EXPECT_EQ(radio.role, 2);
  EXPECT_EQ(radio.level, 5);
}

TEST(Decoder, Texts) {
  // Length 0x28 = 40 is 5 header bytes, then 00 03 for the slot, 00 00 01 00 for the size (256),
  // then 29 letters, of which the name keeps the first 15.
  Bytes slot = hex_bytes("28 40 00 00 A6 00 03 00 00 01 00");
  for (int i = 0; i < 29; ++i) slot.push_back(static_cast<uint8_t>('a' + i % 26));
  auto s = std::get<reg::SlotInfo>(std::get<event::Register>(*decode_frame(Frame{slot, 0})).value);
  EXPECT_EQ(s.slot, 3);
  EXPECT_EQ(s.size, 256u);
  EXPECT_EQ(s.name, "abcdefghijklmno");

  // 41 FF 42 00 00: the FF becomes U+FFFD and the trailing NULs are dropped.
  auto name = std::get<reg::Name>(std::get<event::Register>(*decode_frame(frame_of("0A 40 00 00 46 41 FF 42 00 00"))).value);
  EXPECT_EQ(name.text, "A\xEF\xBF\xBD" "B");  // invalid byte replaced, trailing NULs removed

  // E3 81 82 is a whole character and the cut E3 81 becomes one replacement. The surrogate
  // encoding ED A0 80 gives one replacement per byte, three in all.
  EXPECT_EQ(register_text(hex_bytes("E3 81 82 E3 81")), "\xE3\x81\x82\xEF\xBF\xBD");  // cut sequence
  EXPECT_EQ(register_text(hex_bytes("F0 9F 98 80")), "\xF0\x9F\x98\x80");
  EXPECT_EQ(register_text(hex_bytes("ED A0 80")), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

TEST(Decoder, DeviceInfoVersionAndFirmware) {
  struct Case {
    const char* text;
    const char* version;
    float firmware;
  };
  // The version is taken from the fourth comma field after its first ':', up to the next ':' or
  // ',', and then trimmed. The firmware is the number read from it, skipping any leading word:
  // "ver 2.79.1" gives 2.79, "2." gives 2.0 and "x" gives 0.
  const Case cases[] = {
      {"a,b,c,3:2.82B", "2.82B", 2.82f},
      {"a,b,c,3: ver 2.79.1", "ver 2.79.1", 2.79f},
      {"a,b,c,3:2.", "2.", 2.0f},
      {"a,b,c,3:x", "x", 0.0f},
      {"a,b", "", 0.0f},
      {"a,b,c,FW:2.85:extra,e", "2.85", 2.85f},
      {"a,b,c,nocolon", "", 0.0f},
      {"a,b,c,3:\xE3\x80\x80" "2.5\xE3\x80\x80", "2.5", 2.5f},  // ideographic spaces trimmed
  };
  for (const auto& c : cases) {
    Bytes frame = hex_bytes("00 40 00 00 47");
    frame.insert(frame.end(), c.text, c.text + std::strlen(c.text));
    // The length byte is set after the text is appended, so it counts the whole frame.
    frame[0] = static_cast<uint8_t>(frame.size());
    auto info = std::get<reg::DeviceInfo>(std::get<event::Register>(*decode_frame(Frame{frame, 0})).value);
    EXPECT_EQ(info.text, c.text);
    EXPECT_EQ(info.version, c.version) << c.text;
    EXPECT_EQ(info.firmware, c.firmware) << c.text;
  }
}

TEST(Decoder, NotificationShapes) {
  // Three big-endian floats: 3F800000 is 1.0, 40000000 is 2.0 and BF800000 is -1.0.
  auto m = std::get<event::Measurement>(*decode_frame(frame_of("0E B4 3F 80 00 00 40 00 00 00 BF 80 00 00")));
  EXPECT_EQ(m.position, 1.0f);
  EXPECT_EQ(m.velocity, 2.0f);
  EXPECT_EQ(m.torque, -1.0f);

  // Seven 16-bit values, kept unsigned, so FF FF stays 0xFFFF.
  auto imu = std::get<event::Imu>(*decode_frame(frame_of("10 B5 00 01 00 02 00 03 00 04 00 05 00 06 FF FF")));
  EXPECT_EQ(imu.values[0], 1);
  EXPECT_EQ(imu.values[6], 0xFFFF);

  // count 80 with room for 60 values: capped at 50
  Bytes tl = hex_bytes("00 B7 00 01 00 00 00 02 00 00 00 03 00 00 00 50");
  // 16 + 60 * 4 = 256 bytes, so the length byte wraps to 0. The list still decodes, with the
  // claimed count of 0x50 capped at 50.
  tl.resize(16 + 60 * 4, 0);
  tl[0] = static_cast<uint8_t>(tl.size() & 0xFF);
  auto list = std::get<event::TaskList>(*decode_frame(Frame{tl, 0}));
  EXPECT_EQ(list.values.size(), 50u);
  // 0x14 = 20 bytes leaves room for one value after the 16-byte header, so a claimed count of 3
  // yields only 9.
  auto one = std::get<event::TaskList>(*decode_frame(frame_of("14 B7 00 01 00 00 00 02 00 00 00 03 00 00 00 03 00 00 00 09")));
  ASSERT_EQ(one.values.size(), 1u);
  EXPECT_EQ(one.values[0], 9u);

  // word4 is 00 00 01 00 = 256, seq is 07, and the data starts at AA.
  auto sd = std::get<event::StorageData>(*decode_frame(frame_of("0D B8 00 01 00 00 01 00 00 07 09 AA BB")));
  EXPECT_EQ(sd.word4, 256u);
  EXPECT_EQ(sd.seq, 7);
  EXPECT_EQ(hex_string(sd.data), "AA BB");

  // id 0005, command A3, status 00 00 00 11 (Busy) and info 00 00 00 01.
  auto busy = std::get<event::Ack>(*decode_frame(frame_of("0D BE 00 05 A3 00 00 00 11 00 00 00 01")));
  EXPECT_EQ(busy.id, 5);
  EXPECT_EQ(busy.cmd, 0xA3);
  EXPECT_STREQ(busy.status.name(), "Busy");
  EXPECT_EQ(busy.info, 1u);
  // Status 0x0B has no name, so it shows as Other(11).
  auto other = std::get<event::Ack>(*decode_frame(frame_of("0D BE 00 00 A3 00 00 00 0B 00 00 00 00")));
  EXPECT_EQ(other.status.debug_text(), "Other(11)");
  // An 0xBE frame for code 0x66 decodes as an Arrival, not an Ack. Its value keeps the raw bits 3F
  // C9 0F DB, which read as a float give 1.5707964.
  auto arrival = std::get<event::Arrival>(*decode_frame(frame_of("0D BE 00 02 66 00 00 00 64 3F C9 0F DB")));
  EXPECT_EQ(arrival.id, 2);
  EXPECT_EQ(std::bit_cast<float>(arrival.value), 1.5707964f);

  // Frame types 0xB6, 0xB9, 0xBD and 0x41 come out as Other, holding the whole frame.
  for (const char* other_type : {"03 B6 00", "03 B9 01", "04 BD 01 02", "03 41 00"}) {
    auto o = std::get<event::Other>(*decode_frame(frame_of(other_type)));
    EXPECT_EQ(hex_string(o.bytes), other_type);
  }
}

}  // namespace varnel_motor_response_test
