// Fuzzes the update package reader. Each input is read twice: as a whole update file (end records,
// zip64 records, central directory, local headers, stored and deflate entries, CRCs), and as the
// manifest of an otherwise sound package with an init packet and an image, so the manifest rules are
// reached without the fuzzer having to forge checksums. Only memory is touched.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tests/varnel-motor/zip_writer.hpp"
#include "varnel-motor/dfu_package.hpp"

namespace {

void check(const varnel::MotorResult<varnel::DfuPackage>& r) {
  // A package is never handed out with an empty image or beyond the entry limit.
  if (r && (r->init_packet.empty() || r->firmware.empty() || r->init_packet.size() > varnel::kMaxUpdateEntryBytes ||
            r->firmware.size() > varnel::kMaxUpdateEntryBytes))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  check(varnel::load_firmware_package(input));

  static const ziptest::Bytes init = ziptest::canonical_init();
  static const ziptest::Bytes image = ziptest::counting_bytes(300);
  ziptest::Bytes file = ziptest::make_zip({ziptest::Entry{"manifest.json", ziptest::Bytes(input.begin(), input.end()), 0},
                                           ziptest::Entry{"app.dat", init, 0}, ziptest::Entry{"app.bin", image}});
  check(varnel::load_firmware_package(file));
  return 0;
}
