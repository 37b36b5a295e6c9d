#pragma once
// A small zip reader over bytes in memory, for update packages: end records (zip64 included), the
// central directory, the local-header check, and entry content for stored and deflate entries with
// its CRC-32 checked. It tells a CRC mismatch, undecodable deflate data and deflate data that ends
// early apart, which the update package must report differently.
//
// It never writes, never touches a file, never decodes another compression method and never takes a
// password. It never trusts a size or offset from the archive: every range is checked against the
// bytes it was given, and inflation stops at the caller's limit.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varnel-motor/expected.hpp"

namespace varnel {

struct ZipEntry {
  std::string name;  // the raw name bytes as the central directory holds them
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t local_header_offset = 0;
};

// Why an entry's content could not be read.
enum class ZipReadFault {
  Unopenable,         // encrypted, a method other than stored or deflate, or a bad local header
  TooLarge,           // the content grew beyond the caller's limit
  Checksum,           // the content does not match the recorded CRC-32
  CorruptDeflate,     // deflate data that cannot be decoded
  IncompleteDeflate,  // deflate data that ends before its stream does
  OutOfMemory,
};

class ZipArchive {
 public:
  // None when the bytes are no readable single-disk archive. The archive borrows `bytes`: they must
  // outlive it.
  static std::optional<ZipArchive> open(std::span<const uint8_t> bytes);

  // The first entry whose raw name equals `name` byte for byte; none when there is no such entry.
  const ZipEntry* find(std::string_view name) const;
  const std::vector<ZipEntry>& entries() const { return entries_; }

  // The whole content of `entry`, decompressed and checked against its CRC-32. Content beyond
  // `limit` bytes is not produced.
  Expected<std::vector<uint8_t>, ZipReadFault> read(const ZipEntry& entry, size_t limit) const;

 private:
  explicit ZipArchive(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  std::span<const uint8_t> bytes_;
  std::vector<ZipEntry> entries_;
};

}  // namespace varnel
