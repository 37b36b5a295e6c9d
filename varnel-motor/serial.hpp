#pragma once
// The USB serial link: a termios port at 115200 8N1 with hardware flow control.
#include <chrono>
#include <memory>
#include <string>

#include "varnel-motor/error.hpp"
#include "varnel-motor/fd.hpp"
#include "varnel-motor/transport.hpp"

namespace varnel {

// The device path of a port name: names that are not paths live under /dev.
std::string serial_device_path(const std::string& port);

class SerialStream final : public ByteStream {
 public:
  SerialStream(std::string port, UniqueFd fd) : port_(std::move(port)), fd_(std::move(fd)) {}
  ~SerialStream() override;
  SerialStream(const SerialStream&) = delete;
  SerialStream& operator=(const SerialStream&) = delete;

  Expected<size_t, IoError> read(std::span<uint8_t> buffer, int wake_fd) override;
  IoResult write(std::span<const uint8_t> bytes) override;
  std::string name() const override { return port_; }

  // How long a write may be held up by the motor holding CTS off.
  static constexpr std::chrono::milliseconds kWriteDeadline{1000};
  // How long a read waits for the first byte.
  static constexpr int kReadWaitMs = 10;

 private:
  std::string port_;
  UniqueFd fd_;
};

inline constexpr char kNulInPortNameText[] = "file name contained an unexpected NUL byte";

// Opens and configures the port exclusively; nothing stays open on failure. A name holding a NUL byte
// is refused before anything is opened.
MotorResult<std::unique_ptr<Transport>> open_serial_transport(const std::string& port);

}  // namespace varnel
