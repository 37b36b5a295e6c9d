#pragma once
// The USB serial link: a termios port at 115200 8N1 with hardware flow control.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "varnel-motor/error.hpp"
#include "varnel-motor/fd.hpp"
#include "varnel-motor/transport.hpp"

namespace varnel {

// The device path of a port name: names that are not paths live under /dev.
std::string serial_device_path(const std::string& port);

class SerialStream final : public ByteStream {
 public:
  SerialStream(std::string port, UniqueFd fd);
  ~SerialStream() override;  // closes the port, then tells whoever waits for its release
  SerialStream(const SerialStream&) = delete;
  SerialStream& operator=(const SerialStream&) = delete;

  Expected<size_t, IoError> read(std::span<uint8_t> buffer, int wake_fd) override;
  IoResult write(std::span<const uint8_t> bytes) override;
  std::string name() const override { return port_; }
  // The port is a descriptor: poll() tells when input is there, and the two directions of a tty are
  // independent, so a write on one thread and a read on another never meet.
  bool waits_for_input() const override { return true; }
  Expected<size_t, IoError> read_waiting(std::span<uint8_t> buffer, int wake_fd, InputWait wait) override;
  std::chrono::milliseconds write_limit() const override { return kWriteDeadline; }

  // How long a write may be held up by the motor holding CTS off.
  static constexpr std::chrono::milliseconds kWriteDeadline{1000};
  // How long a read waits for the first byte.
  static constexpr int kReadWaitMs = 10;

 private:
  Expected<size_t, IoError> read_after(int poll_ms, std::span<uint8_t> buffer, int wake_fd);
  // Waits for input on the port or `wake_fd` through `watch_`; false when it cannot be used.
  bool wait_watched(int poll_ms, int wake_fd, bool& input, int& error);
  std::string port_;
  UniqueFd fd_;
  std::optional<dev_t> device_;  // the device's number while this process holds it open
  // An epoll set holding the port edge-triggered and the wake descriptor: a tty asked for readiness
  // while the kernel still hands its last input over waits for that hand-over to finish, a second
  // sleep per frame; an edge-triggered watch only asks once the input has been handed over.
  UniqueFd watch_;
  int watched_wake_ = -1;
  bool watch_failed_ = false;
  bool maybe_more_ = false;  // the last read filled the buffer: input may be left that no edge announces
};

inline constexpr char kNulInPortNameText[] = "file name contained an unexpected NUL byte";

// Opens and configures the port exclusively; nothing stays open on failure. A name holding a NUL byte
// is refused before anything is opened.
MotorResult<std::unique_ptr<Transport>> open_serial_transport(const std::string& port);

// Waits until no link of this process holds the port open any more, at most `timeout`; true when it
// is free of this process (or never was held by it). Other processes are not waited for.
bool wait_for_serial_port_release(const std::string& port, std::chrono::milliseconds timeout);

}  // namespace varnel
