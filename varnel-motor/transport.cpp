/*
 * Reads from the byte stream into the fixed buffer, keeps the byte count for last_bytes(), and
 * feeds those bytes to the parser, which appends completed frames.
 */
#include "varnel-motor/transport.hpp"

namespace varnel {

IoResult FramedTransport::recv_frames(std::vector<Frame>& out, int wake_fd) {
  // Reset first, so a failed read leaves last_bytes() empty rather than showing the earlier
  // receive's bytes.
  last_len_ = 0;
  return take(stream_->read(buffer_, wake_fd), out);
}

IoResult FramedTransport::receive(std::vector<Frame>& out, int wake_fd, InputWait wait) {
  last_len_ = 0;
  return take(stream_->read_waiting(buffer_, wake_fd, wait), out);
}

IoResult FramedTransport::take(Expected<size_t, IoError> n, std::vector<Frame>& out) {
  if (!n) return unexpected(std::move(n).error());
  last_len_ = *n;
  parser_.feed(std::span(buffer_.data(), last_len_), out);
  return {};
}

}  // namespace varnel
