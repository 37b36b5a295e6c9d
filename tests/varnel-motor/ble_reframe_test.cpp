// Notifications become frames, and the link's queue hands them to the I/O thread as the transport must.
#include <gtest/gtest.h>

#include <thread>

#include "sim/motor_brain.hpp"
#include "varnel-motor/ble_link.hpp"
#include "varnel-motor/response.hpp"

// The file's own namespace: the test targets compile their files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace varnel_motor_ble_reframe_test {

using namespace varnel;
using namespace std::chrono_literals;
using varnel::sim::hex_string;
using varnel::sim::hex_bytes;

// Chains the two steps a notification goes through, reframe_notification and then decode_frame on
// the frame it built; a value the reframing drops yields nullopt before any decoding is tried.
std::optional<MotorEvent> decoded(const Uuid& characteristic, const char* hex) {
  auto frame = reframe_notification(characteristic, hex_bytes(hex));
  if (!frame) return std::nullopt;
  return decode_frame(*frame);
}

// A value as the motor sends it on f1400006: type, payload, CRC low and high byte.
Bytes with_crc(Bytes body) {
  // The body arrives by value, so the CRC is appended to this copy and the caller's bytes stay
  // unchanged.
  append_crc(body);
  return body;
}

// The reply value is the type 0x40, the payload 00 00 2E 09 and the trailer C0 E5; the trailer has
// to check out, and it is then replaced by a length byte at the front and a CRC computed afresh.
TEST(Reframing, ReplyNotificationDecodesToTheInterfaceRegister) {
  auto ev = decoded(motor_uuid::kReply, "40 00 00 2E 09 C0 E5");
  ASSERT_TRUE(ev);
  auto* reg = std::get_if<event::Register>(&*ev);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->reg, 0x2E);
  EXPECT_EQ(std::get<reg::Interface>(reg->value).byte(), 0x09);
  auto frame = reframe_notification(motor_uuid::kReply, hex_bytes("40 00 00 2E 09 C0 E5"));
  // The length byte is 06: one for itself, one for the type 0x40 and four payload bytes.
  EXPECT_EQ(hex_string(frame->bytes), "06 40 00 00 2E 09");
  EXPECT_EQ(frame->crc, crc16_kermit(frame->bytes)) << "the CRC covers the frame as built, length byte included";
}

// Reply and command values must end in a matching CRC, low byte first; measurement and inertial
// values carry no trailer and are accepted only at the lengths listed; any other characteristic is
// dropped.
TEST(Reframing, KeepsOnlyWhatTheMotorCanHaveSent) {
  // Each length byte in the cases is the value's length plus two: 12 gives 0E, 16 gives 12 and 14
  // gives 10.
  const Bytes twelve(12, 0x01), thirteen(13, 0x01), sixteen(16, 0x02), fourteen(14, 0x03), fifteen(15, 0x03);
  struct Case {
    const char* what;
    Uuid characteristic;
    Bytes value;
    const char* frame;  // nullptr: dropped
  };
  // The frame's type depends on the characteristic and the length: a 12-byte measurement becomes
  // B4, a 16-byte one BA, and 14 bytes of inertial data B5.
  const Case cases[] = {
      {"swapped CRC bytes", motor_uuid::kReply, hex_bytes("40 00 00 2E 09 E5 C0"), nullptr},
      {"three bytes with a good CRC", motor_uuid::kReply, with_crc({0x6D}), "02 6D"},
      {"two bytes", motor_uuid::kReply, hex_bytes("6D 00"), nullptr},
      {"a frame on the command characteristic", motor_uuid::kCommand, hex_bytes("40 00 00 2E 09 C0 E5"),
       "06 40 00 00 2E 09"},
      {"12-byte measurement", motor_uuid::kMeasurement, twelve, "0E B4 01 01 01 01 01 01 01 01 01 01 01 01"},
      {"13-byte measurement", motor_uuid::kMeasurement, thirteen, nullptr},
      {"16-byte measurement", motor_uuid::kMeasurement, sixteen,
       "12 BA 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02"},
      {"14-byte inertial data", motor_uuid::kInertial, fourteen, "10 B5 03 03 03 03 03 03 03 03 03 03 03 03 03 03"},
      {"15-byte inertial data", motor_uuid::kInertial, fifteen, nullptr},
      {"another characteristic", motor_uuid::kService, hex_bytes("40 00 00 2E 09 C0 E5"), nullptr},
  };
  for (const auto& c : cases) {
    auto f = reframe_notification(c.characteristic, c.value);
    if (!c.frame) {
      EXPECT_FALSE(f) << c.what;
      continue;
    }
    ASSERT_TRUE(f) << c.what;
    EXPECT_EQ(hex_string(f->bytes), c.frame) << c.what;
  }
}

// A frame's length byte counts itself and the type, so 253 payload bytes is the most a frame holds; a
// longer value cannot be framed and is dropped instead of getting a length byte that wrapped.
TEST(Reframing, RefusesAPayloadLongerThanAFrameHolds) {
  // 253 sits at the limit and 254, 256 and 300 lie past it; 254 would need a length byte of 256,
  // which wraps to 0 in a uint8_t.
  for (size_t payload : {size_t{253}, size_t{254}, size_t{256}, size_t{300}}) {
    // The value is the type byte followed by the payload; with_crc then adds the two trailer bytes
    // the reply characteristic requires.
    Bytes value(1 + payload, 0x5A);
    value[0] = 0x99;
    auto frame = reframe_notification(motor_uuid::kReply, with_crc(value));
    if (payload <= kMaxFramePayload) {
      ASSERT_TRUE(frame) << payload;
      EXPECT_EQ(frame->bytes.size(), 255u);
      // 253 payload bytes plus the length byte and the type make exactly 255, the largest count a
      // length byte can hold.
      EXPECT_EQ(frame->bytes[0], 255);
    } else {
      EXPECT_FALSE(frame) << payload << " payload bytes were framed with length byte "
                          << (frame ? int(frame->bytes[0]) : -1);
    }
  }
}

// What the motor says is one Frame, whether it came over USB or over Bluetooth LE: same bytes, and a
// CRC that covers the same bytes.
TEST(Reframing, SameFrameAsOverUsb) {
  struct Case {
    const char* what;
    Uuid characteristic;
    Bytes value;  // as notified
    uint8_t type;
    Bytes payload;
  };
  const Bytes twelve(12, 0x3F), sixteen(16, 0x02), fourteen(14, 0x03);
  // The measurement and inertial cases have no trailer to strip, so their whole notified value
  // becomes the payload.
  const Case cases[] = {
      {"register reply", motor_uuid::kReply, with_crc(hex_bytes("40 00 00 2E 09")), 0x40, hex_bytes("00 00 2E 09")},
      {"type alone", motor_uuid::kReply, with_crc({0xB6}), 0xB6, {}},
      {"acknowledgement on the command characteristic", motor_uuid::kCommand,
       with_crc(hex_bytes("BE 00 02 66 00 00 00 64 3F C9 0F DB")), 0xBE, hex_bytes("00 02 66 00 00 00 64 3F C9 0F DB")},
      {"measurement", motor_uuid::kMeasurement, twelve, 0xB4, twelve},
      {"long measurement", motor_uuid::kMeasurement, sixteen, 0xBA, sixteen},
      {"inertial data", motor_uuid::kInertial, fourteen, 0xB5, fourteen},
  };
  for (const auto& c : cases) {
    auto over_ble = reframe_notification(c.characteristic, c.value);
    ASSERT_TRUE(over_ble) << c.what;

    // The serial wire form of the same frame, its trailer being the CRC of the frame's bytes.
    Bytes frame(c.payload.size() + 2);
    // The length byte counts itself and the type: four payload bytes give 6, and a type alone
    // gives 2.
    frame[0] = static_cast<uint8_t>(frame.size());
    frame[1] = c.type;
    std::copy(c.payload.begin(), c.payload.end(), frame.begin() + 2);
    const uint16_t crc = crc16_kermit(frame);
    // The wire form is a 00 00 AA AA lead-in, the frame, the CRC low byte then high byte, and CR
    // LF.
    Bytes wire = hex_bytes("00 00 AA AA");
    wire.insert(wire.end(), frame.begin(), frame.end());
    wire.push_back(static_cast<uint8_t>(crc & 0xFF));
    wire.push_back(static_cast<uint8_t>(crc >> 8));
    wire.push_back(0x0D);
    wire.push_back(0x0A);
    SerialFrameParser parser;
    std::vector<Frame> over_usb;
    parser.feed(wire, over_usb);
    // The parser must find exactly one frame in the wire bytes, or the comparison below has
    // nothing to match against.
    ASSERT_EQ(over_usb.size(), 1u) << c.what;

    EXPECT_EQ(*over_ble, over_usb[0]) << c.what;
    EXPECT_EQ(hex_string(over_ble->bytes), hex_string(frame)) << c.what;
    EXPECT_EQ(over_ble->crc, crc) << c.what;
    // serial_wire_frame rebuilds the whole wire form, lead-in and CR LF included, byte for byte.
    EXPECT_EQ(serial_wire_frame(*over_ble), wire) << c.what << ": a frame from either link goes back on the wire alike";
  }
}

TEST(Reframing, MeasurementAndInertialValuesDecode) {
  // The twelve bytes are three big-endian floats, and the assertions below pin 3F800000, 40000000
  // and BF800000 to 1, 2 and -1.
  auto m = decoded(motor_uuid::kMeasurement, "3F 80 00 00 40 00 00 00 BF 80 00 00");
  ASSERT_TRUE(m);
  auto* meas = std::get_if<event::Measurement>(&*m);
  ASSERT_TRUE(meas);
  EXPECT_EQ(meas->position, 1.0f);
  EXPECT_EQ(meas->velocity, 2.0f);
  EXPECT_EQ(meas->torque, -1.0f);
  // Fourteen bytes split into seven big-endian 16-bit values, 00 01 through 00 07.
  auto i = decoded(motor_uuid::kInertial, "00 01 00 02 00 03 00 04 00 05 00 06 00 07");
  ASSERT_TRUE(i);
  auto* imu = std::get_if<event::Imu>(&*i);
  ASSERT_TRUE(imu);
  EXPECT_EQ(imu->values, (std::array<uint16_t, 7>{1, 2, 3, 4, 5, 6, 7}));
}

// The last payload byte tags each frame, so the order in which frames come out can be checked
// against bytes.back().
Frame frame_n(uint8_t n) { return incoming_frame(0x40, Bytes{0, 0, n}); }

TEST(NotificationQueue, OneReceiveTakesEverythingQueuedUpToAnError) {
  // The -1 passed to receive_notifications below fills the slot where AQueuedWriteWakesTheWait
  // passes an eventfd.
  auto q = std::make_shared<NotificationQueue>(0);
  NotificationSender sender(q);
  for (uint8_t i = 1; i <= 3; ++i) sender.send(frame_n(i));
  sender.send(IoError{IoKind::Other, kBleNotificationsStoppedText});
  sender.send(frame_n(4));
  std::vector<Frame> out;
  // A queued error ends the receive: the frames ahead of it are handed over and the error is
  // returned, while frames behind it wait for the next call.
  auto r = receive_notifications(*q, out, -1, 10ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kBleNotificationsStoppedText);
  ASSERT_EQ(out.size(), 3u) << "the frames before the error are handed over, in order";
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(out[i].bytes.back(), i + 1);
  out.clear();
  EXPECT_TRUE(receive_notifications(*q, out, -1, 10ms));
  ASSERT_EQ(out.size(), 1u) << "the frame behind the error stayed queued";
}

// An empty queue returns success after waiting out its timeout, with nothing added to out.
TEST(NotificationQueue, EmptyWaitsItsTimeClosedIsADisconnect) {
  auto q = std::make_shared<NotificationQueue>(0);
  auto sender = std::make_unique<NotificationSender>(q);
  std::vector<Frame> out;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(receive_notifications(*q, out, -1, 10ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9ms);
  EXPECT_TRUE(out.empty());
  // Destroying the only sender is what closes the queue, and the next receive reports a disconnect
  // rather than waiting again.
  sender.reset();
  auto r = receive_notifications(*q, out, -1, 10ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kBleDisconnectedText);
  EXPECT_EQ(r.error().kind, IoKind::Other) << "a lost link, not a passing condition";
}

TEST(NotificationQueue, AQueuedWriteWakesTheWait) {
  auto q = std::make_shared<NotificationQueue>(0);
  NotificationSender sender(q);
  UniqueFd wake = make_eventfd("the test's queued write");
  // The eventfd is signalled before the wait begins, so the wait finds it already readable and
  // returns well inside its 5000 ms timeout.
  signal_eventfd(wake.get());
  std::vector<Frame> out;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(receive_notifications(*q, out, wake.get(), 5000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

TEST(NotificationQueue, SendsFailOnceTheReceiverIsGone) {
  auto q = std::make_shared<NotificationQueue>(0);
  NotificationSender sender(q);
  EXPECT_TRUE(sender.send(frame_n(1)));
  // Once the receiving side is closed, send returns false, while the send made before this
  // returned true.
  q->close_receiver();
  EXPECT_FALSE(sender.send(frame_n(2)));
}

}  // namespace varnel_motor_ble_reframe_test
