// Fuzz target: the serial frame reader on any byte stream, fed in chunks of varying size. Whatever
// the stream holds, every frame it gives has a length byte equal to its size, stands in the stream
// in its wire form (preamble, frame, CRC, CR LF) after the frame before it, decodes without a crash,
// and the frames do not depend on how the stream was cut into reads.
//
// Input: one byte n, then n bytes that give the chunk sizes in turn (each byte + 1), then the stream.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "varnel-motor/response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t sizes_count = std::min<size_t>(data[0], size - 1);
  const std::span<const uint8_t> sizes(data + 1, sizes_count);
  const std::span<const uint8_t> stream(data + 1 + sizes_count, size - 1 - sizes_count);

  std::vector<varnel::Frame> whole;
  varnel::SerialFrameParser().feed(stream, whole);

  std::vector<varnel::Frame> chunked;
  varnel::SerialFrameParser parser;
  size_t at = 0;
  for (size_t i = 0; at < stream.size(); ++i) {
    const size_t n = std::min<size_t>(sizes.empty() ? 1 : sizes[i % sizes.size()] + 1u, stream.size() - at);
    parser.feed(stream.subspan(at, n), chunked);
    at += n;
  }
  if (chunked != whole) std::abort();

  auto from = stream.begin();
  for (const auto& frame : whole) {
    if (frame.bytes.size() < 2 || frame.bytes[0] != frame.bytes.size()) std::abort();
    const varnel::Bytes wire = varnel::serial_wire_frame(frame);
    from = std::search(from, stream.end(), wire.begin(), wire.end());
    if (from == stream.end()) std::abort();
    from += static_cast<std::ptrdiff_t>(wire.size());
    (void)varnel::decode_frame(frame);
  }
  return 0;
}
