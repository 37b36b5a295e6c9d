#pragma once
// The one failure type of the motor link, with its display texts.
#include <cstdint>
#include <string>

#include "varnel-motor/expected.hpp"
#include "varnel-motor/status.hpp"

namespace varnel {

// How an I/O operation failed. The I/O thread tells passing conditions (TimedOut, WouldBlock,
// Interrupted on a read) from the end of a link; Refused marks a frame that a transport turned
// down before writing anything, which is the sender's error and leaves the link up.
// Refused: nothing was written, and nothing is wrong with the link. Busy: nothing was written because
// the peer still holds an earlier write of its own (BlueZ, for one characteristic); worth another try.
enum class IoKind { TimedOut, WouldBlock, Interrupted, Refused, Busy, Other };

struct IoError {
  IoKind kind = IoKind::Other;
  std::string message;
};

struct MotorError {
  enum class Kind : uint8_t {
    Io, Serial, RegisterTimeout, UnexpectedRegister, Closed, Rejected, Message, Dfu, InvalidArgument
  };
  Kind kind = Kind::Closed;
  std::string text;          // Io, Serial, Message, Dfu, InvalidArgument
  IoKind io_kind = IoKind::Other;
  uint8_t code = 0;          // RegisterTimeout (register or command code), UnexpectedRegister
  MotorStatus status = MotorStatus::from_wire(0);  // Rejected
  uint32_t info = 0;         // Rejected
  uint16_t id = 0;           // Rejected
  uint8_t cmd = 0;           // Rejected

  static MotorError io(IoError e) {
    MotorError m = of(Kind::Io);
    m.io_kind = e.kind;
    m.text = std::move(e.message);
    return m;
  }
  static MotorError serial(std::string description) { return with_text(Kind::Serial, std::move(description)); }
  static MotorError register_timeout(uint8_t code) {
    MotorError m = of(Kind::RegisterTimeout);
    m.code = code;
    return m;
  }
  static MotorError unexpected_register(uint8_t reg) {
    MotorError m = of(Kind::UnexpectedRegister);
    m.code = reg;
    return m;
  }
  static MotorError closed() { return of(Kind::Closed); }
  static MotorError rejected(MotorStatus status, uint32_t info, uint16_t id, uint8_t cmd) {
    MotorError m = of(Kind::Rejected);
    m.status = status;
    m.info = info;
    m.id = id;
    m.cmd = cmd;
    return m;
  }
  static MotorError message(std::string text) { return with_text(Kind::Message, std::move(text)); }
  static MotorError dfu(std::string text) { return with_text(Kind::Dfu, std::move(text)); }
  static MotorError invalid_argument(std::string text) { return with_text(Kind::InvalidArgument, std::move(text)); }

  // The display text; the only text form of an error.
  std::string display() const;

 private:
  static MotorError of(Kind k) {
    MotorError m;
    m.kind = k;
    return m;
  }
  static MotorError with_text(Kind k, std::string t) {
    MotorError m = of(k);
    m.text = std::move(t);
    return m;
  }
};

inline std::string fmt_motor_error(const MotorError& e) { return e.display(); }

template <class T>
using MotorResult = Expected<T, MotorError>;

}  // namespace varnel
