/*
 * Serial bytes pass through SerialFrameParser, which cuts out frames and rebuilds each one through
 * incoming_frame. decode_frame then turns a frame into a MotorEvent, and decode_register_value
 * picks a register value's shape from its register number. Every decode offset indexes the frame's
 * bytes, where byte 0 is the length and byte 1 the type. A frame too short for its type yields no
 * event rather than an error. serial_wire_frame builds the serial form of a frame, the inverse of
 * the parser.
 */
#include "varnel-motor/response.hpp"

#include <algorithm>
#include <bit>
#include <charconv>

#include "varnel-motor/text.hpp"

namespace varnel {
namespace {

// The four bytes that open every serial frame; step matches them one position at a time.
constexpr uint8_t kPreamble[4] = {0x00, 0x00, 0xAA, 0xAA};
// The two bytes that end every frame of the serial stream, after its CRC.
constexpr uint8_t kEndCr = 0x0D, kEndLf = 0x0A;

// No bounds checks here: every caller checks the frame length before reading.
uint16_t be16(const Bytes& b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
uint32_t be32(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
// Half-open range [from, to) of the frame bytes.
std::span<const uint8_t> range(const Bytes& b, size_t from, size_t to) {
  return std::span(b.data() + from, to - from);
}

// Needs the value bytes its shape reads; a shorter reply gives no event, so a read of it times out.
std::optional<RegisterValue> decode_register_value(uint8_t r, const Bytes& b) {
  const size_t n = b.size();
  switch (register_shape(r)) {
    case RegisterShape::U32:
      // A register frame has its id at b[2..3], the register at b[4] and the value from b[5], so a
      // 4-byte word needs 5 + 4 = 9 bytes.
      if (n < 9) return std::nullopt;
      return reg::U32{be32(b, 5)};
    case RegisterShape::Status:
      if (n < 8) return std::nullopt;
      // Flags come from bits 0–3 and bit 7 of b[5]; bits 4–6 are ignored.
      return reg::Status{(b[5] & 0x01) != 0, (b[5] & 0x02) != 0, (b[5] & 0x04) != 0, (b[5] & 0x08) != 0,
                         (b[5] & 0x80) != 0, b[6], b[7]};
    case RegisterShape::Register37:
      if (n < 11) return std::nullopt;
      return reg::Register37{b[5], b[6], be32(b, 7)};
    case RegisterShape::ArrivalSettings:
      if (n < 14) return std::nullopt;
      return reg::ArrivalSettings{b[5] == 1, be32(b, 6), be32(b, 10)};
    case RegisterShape::Interface:
      if (n < 6) return std::nullopt;
      return reg::Interface::from_byte(b[5]);
    // Name and device-info texts accept any length, including empty.
    case RegisterShape::Name: return reg::Name{register_text(range(b, 5, n))};
    case RegisterShape::DeviceInfo: {
      std::string text = register_text(range(b, 5, n));
      std::string version = device_version_text(text);
      float fw = firmware_number_of(version);
      return reg::DeviceInfo{std::move(text), std::move(version), fw};
    }
    case RegisterShape::SlotInfo:
      if (n < 11) return std::nullopt;
      // The slot text is at most 15 bytes from offset 11: with n = 40 that is bytes 11..25.
      return reg::SlotInfo{be16(b, 5), be32(b, 7), register_text(range(b, 11, 11 + std::min<size_t>(n - 11, 15)))};
    case RegisterShape::Radio:
      if (n < 11) return std::nullopt;
      return reg::Radio{register_text(range(b, 5, 9)), b[9], std::min<uint8_t>(b[10], 5)};
    case RegisterShape::Raw: break;
  }
  // Raw takes every byte from offset 5. A 5-byte frame gives an empty Raw, which
  // read_register_byte reports as UnexpectedRegister.
  return reg::Raw{Bytes(b.begin() + 5, b.end())};
}

}  // namespace

void SerialFrameParser::feed(std::span<const uint8_t> bytes, std::vector<Frame>& out) {
  // step reads from head_ rather than popping, because discard may put bytes back at the front of
  // pending_. A partial candidate survives in raw_ between calls.
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  while (head_ < pending_.size()) step(pending_[head_++], out);
  pending_.clear();
  head_ = 0;
}

// Drops the first byte of the broken candidate and puts the rest back in front of the unread bytes.
void SerialFrameParser::discard() {
  // Consider the candidate 00 00 00: the third byte fails to match AA. The last two bytes are put
  // back and read again, where they match as the start of a fresh preamble.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
  pending_.insert(pending_.begin(), raw_.begin() + 1, raw_.end());
  raw_.clear();
  len_ = 0;
}

void SerialFrameParser::step(uint8_t c, std::vector<Frame>& out) {
  const size_t p = raw_.size();  // bytes of this candidate consumed so far
  raw_.push_back(c);
  if (p < 4) {
    if (c != kPreamble[p]) discard();
    return;
  }
  if (p == 4) {
    // A length below 2 cannot cover the length byte and the type.
    if (c < 2) return discard();
    len_ = c;
    return;
  }
  // With L = 4, positions 5..9 hold the type, two payload bytes and the CRC, the CR is at 10 and
  // the LF at 11.
  if (p < len_ + 6) return;  // type, payload and the two CRC bytes
  if (p == len_ + 6) {
    if (c != kEndCr) discard();
    return;
  }
  // p == len_ + 7
  if (c != kEndLf) return discard();
  // The CRC is low byte first and is taken as received, without checking.
  const auto crc = static_cast<uint16_t>(raw_[4 + len_] | (raw_[5 + len_] << 8));
  // The payload is L − 2 bytes, and incoming_frame gives back the same length byte, payload + 2 =
  // L.
  out.push_back(incoming_frame(raw_[5], std::span(raw_).subspan(6, len_ - 2), crc));
  raw_.clear();
  len_ = 0;
}

Bytes serial_wire_frame(const Frame& frame) {
  Bytes w(frame.bytes.size() + 8);
  std::copy(std::begin(kPreamble), std::end(kPreamble), w.begin());
  std::copy(frame.bytes.begin(), frame.bytes.end(), w.begin() + 4);
  // Shrinks to preamble plus frame, so the four pushes below end at size + 8.
  w.resize(frame.bytes.size() + 4);
  w.push_back(static_cast<uint8_t>(frame.crc & 0xFF));
  w.push_back(static_cast<uint8_t>(frame.crc >> 8));
  w.push_back(kEndCr);
  w.push_back(kEndLf);
  return w;
}

Frame incoming_frame(uint8_t type, std::span<const uint8_t> payload, std::optional<uint16_t> crc_received) {
  Frame f;
  f.bytes.reserve(payload.size() + 2);
  // The length byte counts itself and the type; a payload of up to 253 bytes fits in 255.
  f.bytes.push_back(static_cast<uint8_t>(payload.size() + 2));
  f.bytes.push_back(type);
  f.bytes.insert(f.bytes.end(), payload.begin(), payload.end());
  f.crc = crc_received ? *crc_received : crc16_kermit(f.bytes);
  return f;
}

std::string register_text(std::span<const uint8_t> bytes) {
  std::string s = utf8_lossy(bytes);
  s.resize(trim_trailing_nul(s).size());
  return s;
}

std::string device_version_text(std::string_view info) {
  std::string_view rest = info;
  // The version is the fourth comma field, between its first and second colon, trimmed:
  // "a,b,c,ver: 1.2 ,d" gives "1.2".
  for (int i = 0; i < 3; ++i) {
    size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return "";
    rest.remove_prefix(comma + 1);
  }
  std::string_view field = rest.substr(0, rest.find(','));
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return "";
  std::string_view value = field.substr(colon + 1);
  value = value.substr(0, value.find(':'));
  return std::string(trim_unicode(value));
}

float firmware_number_of(std::string_view version) {
  size_t start = version.find_first_of("0123456789");
  if (start == std::string_view::npos) return 0.0f;
  size_t end = start;
  int dots = 0;
  // Takes digits with at most one dot: "v1.2.3" reads as 1.2, and "2." loses its dot and reads as
  // 2.
  while (end < version.size()) {
    char c = version[end];
    if (c == '.') {
      if (++dots == 2) break;
    } else if (c < '0' || c > '9') {
      break;
    }
    ++end;
  }
  std::string_view number = version.substr(start, end - start);
  while (!number.empty() && number.back() == '.') number.remove_suffix(1);
  float value = 0.0f;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Trailing characters or a failed parse give 0.
  if (ec != std::errc() || ptr != number.data() + number.size()) return 0.0f;
  return value;
}

std::optional<MotorEvent> decode_frame(const Frame& frame) {
  const Bytes& b = frame.bytes;
  const size_t n = b.size();
  if (n < 2) return std::nullopt;
  switch (b[1]) {
    case frame_type::kRegister: {
      if (n < 5) return std::nullopt;
      auto value = decode_register_value(b[4], b);
      if (!value) return std::nullopt;
      // A value too short for its register's shape yields no event, so the read waiting for it
      // times out.
      return event::Register{be16(b, 2), b[4], std::move(*value)};
    }
    case frame_type::kMeasurement:
      if (n < 14) return std::nullopt;
      return event::Measurement{std::bit_cast<float>(be32(b, 2)), std::bit_cast<float>(be32(b, 6)),
                                std::bit_cast<float>(be32(b, 10))};
    case frame_type::kImu: {
      if (n < 16) return std::nullopt;
      event::Imu imu{};
      for (size_t i = 0; i < 7; ++i) imu.values[i] = be16(b, 2 + 2 * i);
      return imu;
    }
    case frame_type::kTaskList: {
      if (n < 16) return std::nullopt;
      event::TaskList t{be16(b, 2), be32(b, 4), be32(b, 8), {}};
      uint32_t count = be32(b, 12);
      // The values taken are limited by the count, by 50, and by the words that fit: n = 28 with a
      // count of 10 gives (28 − 16) / 4 = 3.
      if (count != 0 && n >= 20) {
        size_t fit = (n - 16) / 4;
        size_t take = std::min<size_t>({count, 50, fit});
        t.values.reserve(take);
        for (size_t i = 0; i < take; ++i) t.values.push_back(be32(b, 16 + 4 * i));
      }
      return t;
    }
    case frame_type::kStorageData: {
      if (n < 11) return std::nullopt;
      // b[10] gives the data length, clipped to the end of the frame.
      size_t end = std::min<size_t>(n, 11 + size_t{b[10]});
      return event::StorageData{be16(b, 2), be32(b, 4), be16(b, 8), Bytes(b.begin() + 11, b.begin() + end)};
    }
    case frame_type::kAck: {
      if (n < 13) return std::nullopt;
      uint32_t status = be32(b, 5), info = be32(b, 9);
      // Status 100 marks an arrival, which is reported instead of an acknowledgement.
      if (status == 100) return event::Arrival{be16(b, 2), info};
      return event::Ack{be16(b, 2), b[4], MotorStatus::from_wire(status), info};
    }
    // A frame of any unknown type is kept whole.
    default: return event::Other{b};
  }
}

}  // namespace varnel
