#include "varnel-motor/transport.hpp"

namespace varnel {

IoResult FramedTransport::recv_frames(std::vector<Frame>& out, int wake_fd) {
  last_len_ = 0;
  auto n = stream_->read(buffer_, wake_fd);
  if (!n) return unexpected(std::move(n).error());
  last_len_ = *n;
  parser_.feed(std::span(buffer_.data(), last_len_), out);
  return {};
}

}  // namespace varnel
