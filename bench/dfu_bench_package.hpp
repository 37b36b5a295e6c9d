#pragma once
// The update package the firmware-transfer benchmarks write: a 64 KiB image of varied bytes behind a
// small init packet.
#include <cstddef>
#include <cstdint>

#include "varnel-motor/dfu_package.hpp"

namespace varnel::bench {

constexpr size_t kImageBytes = 64 * 1024;

inline DfuPackage bench_package() {
  DfuPackage p;
  for (uint8_t i = 0; i < 16; ++i) p.init_packet.push_back(i);
  p.firmware.resize(kImageBytes);
  for (size_t i = 0; i < kImageBytes; ++i) p.firmware[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  return p;
}

}  // namespace varnel::bench
