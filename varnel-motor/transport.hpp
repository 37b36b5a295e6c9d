#pragma once
// What the I/O thread uses of a link: receive frames, write a frame, name, last raw bytes.
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "varnel-motor/error.hpp"
#include "varnel-motor/response.hpp"

namespace varnel {

using IoResult = Expected<void, IoError>;

// How long a receive may wait for input (it also ends when the wake descriptor becomes readable): not
// at all, until input comes, or at most a given time.
struct InputWait {
  int poll_ms;  // as poll() takes it: 0 none, -1 no limit
  static const InputWait None;
  static const InputWait UntilInput;
  static InputWait at_most(std::chrono::milliseconds limit) {
    return InputWait{limit.count() <= 0 ? 0 : static_cast<int>(std::min<std::chrono::milliseconds::rep>(limit.count(), 1 << 30))};
  }
  bool operator==(const InputWait&) const = default;
};
inline constexpr InputWait InputWait::None{0};
inline constexpr InputWait InputWait::UntilInput{-1};

class Transport {
 public:
  virtual ~Transport() = default;  // closes the link
  // Waits a short, bounded time (about 10 ms) for input and appends every completed frame. Returns
  // early, possibly with nothing, as soon as `wake_fd` becomes readable (a frame is queued to write).
  virtual IoResult recv_frames(std::vector<Frame>& out, int wake_fd) = 0;
  // Sends one complete command frame, called on the sender's thread while the I/O thread receives, one
  // write at a time (frame_order.hpp). A frame refused before anything was written gives
  // IoKind::Refused; one the peer turned away because it still holds an earlier write gives
  // IoKind::Busy, and the link tries it again. Any other failure ends the link.
  virtual IoResult write(std::span<const uint8_t> bytes) = 0;
  virtual std::string name() const = 0;
  // Raw bytes taken in by the latest receive (empty where the link has no byte stream).
  virtual std::span<const uint8_t> last_bytes() const = 0;

  // What lets an idle link cost nothing. A transport that can tell "input is there" without polling
  // answers true and implements receive(); the I/O thread then sleeps until input, a queued frame or
  // shutdown instead of passing every 10 ms, and takes streams in batches. The defaults keep a
  // transport on recv_frames alone.
  virtual bool waits_for_input() const { return false; }
  // Like recv_frames, with the wait chosen by the caller.
  virtual IoResult receive(std::vector<Frame>& out, int wake_fd, InputWait) { return recv_frames(out, wake_fd); }
  // How long one write may take. A stop's frame must be on its way within it, counted from the moment
  // it is sent: its wait for the write under way to end is bounded by it (Turn::Overtaking), and so are
  // the tries of a write the peer turns away as busy.
  virtual std::chrono::milliseconds write_limit() const { return kWriteLimit; }

  // A write's limit where the transport names none: a serial port's.
  static constexpr std::chrono::milliseconds kWriteLimit{1000};
};

// The raw byte stream under a framed transport.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Waits like Transport::recv_frames; 0 bytes is a normal outcome.
  virtual Expected<size_t, IoError> read(std::span<uint8_t> buffer, int wake_fd) = 0;
  virtual IoResult write(std::span<const uint8_t> bytes) = 0;
  virtual std::string name() const = 0;
  // As Transport's: reads with the wait chosen by the caller, a write's limit. Its writes are made on
  // the senders' threads while another thread reads.
  virtual bool waits_for_input() const { return false; }
  virtual Expected<size_t, IoError> read_waiting(std::span<uint8_t> buffer, int wake_fd, InputWait) {
    return read(buffer, wake_fd);
  }
  virtual std::chrono::milliseconds write_limit() const { return Transport::kWriteLimit; }
};

// A byte stream cut into frames by the serial frame reader.
class FramedTransport final : public Transport {
 public:
  explicit FramedTransport(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}
  IoResult recv_frames(std::vector<Frame>& out, int wake_fd) override;
  IoResult write(std::span<const uint8_t> bytes) override { return stream_->write(bytes); }
  std::string name() const override { return stream_->name(); }
  std::span<const uint8_t> last_bytes() const override { return std::span(buffer_.data(), last_len_); }
  bool waits_for_input() const override { return stream_->waits_for_input(); }
  IoResult receive(std::vector<Frame>& out, int wake_fd, InputWait wait) override;
  std::chrono::milliseconds write_limit() const override { return stream_->write_limit(); }

 private:
  IoResult take(Expected<size_t, IoError> n, std::vector<Frame>& out);

  std::unique_ptr<ByteStream> stream_;
  std::array<uint8_t, 1024> buffer_{};
  size_t last_len_ = 0;
  SerialFrameParser parser_;
};

}  // namespace varnel
