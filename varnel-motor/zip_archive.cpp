#include "varnel-motor/zip_archive.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>

namespace varnel {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;

// Little-endian fields of a byte range whose bounds the caller has checked.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t* p) { return static_cast<uint32_t>(u16(p)) | static_cast<uint32_t>(u16(p + 2)) << 16; }
uint64_t u64(const uint8_t* p) { return static_cast<uint64_t>(u32(p)) | static_cast<uint64_t>(u32(p + 4)) << 32; }

// True when [offset, offset + length) lies inside a buffer of `size` bytes, without overflow.
bool fits(uint64_t offset, uint64_t length, size_t size) { return offset <= size && length <= size - offset; }

struct Directory {
  uint64_t entries = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t end = 0;  // where the directory must end at the latest: the first end record
};

// The end-of-central-directory record nearest the end of the file whose comment fits in the file.
std::optional<size_t> find_end_record(std::span<const uint8_t> b) {
  if (b.size() < kEndSize) return std::nullopt;
  size_t lowest = b.size() - kEndSize > 0xFFFF ? b.size() - kEndSize - 0xFFFF : 0;
  for (size_t pos = b.size() - kEndSize + 1; pos-- > lowest;) {
    if (u32(&b[pos]) != kEndSignature) continue;
    if (u16(&b[pos + 20]) <= b.size() - kEndSize - pos) return pos;
  }
  return std::nullopt;
}

// The directory's place from the end records. When a zip64 locator stands before the end record, the
// zip64 end record rules: the classic record's fields then hold either the same values or their
// all-ones mark ("see the zip64 record"), and other readers take the zip64 values either way.
// Archives that span several disks are refused.
std::optional<Directory> read_end_records(std::span<const uint8_t> b) {
  auto end = find_end_record(b);
  if (!end) return std::nullopt;
  const uint8_t* e = &b[*end];
  Directory d;
  if (*end >= kZip64LocatorSize && u32(&b[*end - kZip64LocatorSize]) == kZip64LocatorSignature) {
    const uint8_t* l = &b[*end - kZip64LocatorSize];
    if (u32(l + 4) != 0 || u32(l + 16) > 1) return std::nullopt;
    uint64_t at = u64(l + 8);
    uint64_t locator = *end - kZip64LocatorSize;
    if (at > locator || locator - at < kZip64EndSize) return std::nullopt;
    const uint8_t* z = &b[at];
    if (u32(z) != kZip64EndSignature) return std::nullopt;
    if (u32(z + 16) != 0 || u32(z + 20) != 0 || u64(z + 24) != u64(z + 32)) return std::nullopt;
    d = Directory{u64(z + 32), u64(z + 40), u64(z + 48), at};
  } else {
    if (u16(e + 4) != 0 || u16(e + 6) != 0 || u16(e + 8) != u16(e + 10)) return std::nullopt;
    d = Directory{u16(e + 10), u32(e + 12), u32(e + 16), *end};
  }
  if (!fits(d.offset, d.size, d.end)) return std::nullopt;
  // Every entry takes at least its fixed header: a count beyond that is a lie.
  if (d.entries > d.size / kCentralSize) return std::nullopt;
  return d;
}

// Sizes and offset that do not fit 32 bits sit in the zip64 extra field, in this order.
bool apply_zip64_extra(std::span<const uint8_t> extra, ZipEntry& e, bool size_wide, bool compressed_wide,
                       bool offset_wide) {
  size_t at = 0;
  while (extra.size() - at >= 4) {
    uint16_t id = u16(&extra[at]);
    uint16_t len = u16(&extra[at + 2]);
    at += 4;
    if (len > extra.size() - at) break;
    if (id == kZip64ExtraId) {
      std::span<const uint8_t> f = extra.subspan(at, len);
      size_t k = 0;
      auto take = [&](uint64_t& out) {
        if (f.size() - k < 8) return false;
        out = u64(&f[k]);
        k += 8;
        return true;
      };
      if (size_wide && !take(e.size)) return false;
      if (compressed_wide && !take(e.compressed_size)) return false;
      if (offset_wide && !take(e.local_header_offset)) return false;
      return true;
    }
    at += len;
  }
  return !size_wide && !compressed_wide && !offset_wide;
}

std::optional<std::vector<ZipEntry>> read_directory(std::span<const uint8_t> b, const Directory& d) {
  std::vector<ZipEntry> entries;
  entries.reserve(static_cast<size_t>(d.entries));
  uint64_t at = d.offset;
  const uint64_t stop = d.offset + d.size;
  for (uint64_t i = 0; i < d.entries; ++i) {
    if (stop - at < kCentralSize) return std::nullopt;
    const uint8_t* c = &b[at];
    if (u32(c) != kCentralSignature) return std::nullopt;
    uint16_t name_len = u16(c + 28), extra_len = u16(c + 30), comment_len = u16(c + 32);
    uint64_t whole = kCentralSize + uint64_t{name_len} + extra_len + comment_len;
    if (stop - at < whole) return std::nullopt;
    if (u16(c + 34) != 0 && u16(c + 34) != 0xFFFF) return std::nullopt;  // starts on another disk
    ZipEntry e;
    e.flags = u16(c + 8);
    e.method = u16(c + 10);
    e.crc32 = u32(c + 16);
    e.compressed_size = u32(c + 20);
    e.size = u32(c + 24);
    e.local_header_offset = u32(c + 42);
    e.name.assign(reinterpret_cast<const char*>(c + kCentralSize), name_len);
    std::span<const uint8_t> extra(c + kCentralSize + name_len, extra_len);
    if (!apply_zip64_extra(extra, e, e.size == 0xFFFFFFFF, e.compressed_size == 0xFFFFFFFF,
                           e.local_header_offset == 0xFFFFFFFF))
      return std::nullopt;
    entries.push_back(std::move(e));
    at += whole;
  }
  return entries;
}

// Appends the raw deflate stream `in` to `out`, stopping once `out` holds more than `limit` bytes.
std::optional<ZipReadFault> inflate_into(std::span<const uint8_t> in, size_t limit, std::vector<uint8_t>& out) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return ZipReadFault::OutOfMemory;
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  size_t fed = 0;
  auto feed = [&] {
    size_t piece = std::min<size_t>(in.size() - fed, std::numeric_limits<uInt>::max());
    z.next_in = const_cast<Bytef*>(in.data() + fed);
    z.avail_in = static_cast<uInt>(piece);
    fed += piece;
  };
  feed();
  constexpr size_t kChunk = 64 * 1024;
  for (;;) {
    if (z.avail_in == 0 && fed < in.size()) feed();
    size_t had = out.size();
    out.resize(had + kChunk);
    z.next_out = out.data() + had;
    z.avail_out = static_cast<uInt>(kChunk);
    int rc = inflate(&z, Z_NO_FLUSH);
    out.resize(had + kChunk - z.avail_out);
    if (out.size() > limit) return ZipReadFault::TooLarge;
    switch (rc) {
      case Z_STREAM_END: return std::nullopt;
      case Z_OK: continue;
      // No progress although there is room for output: the input has run out.
      case Z_BUF_ERROR:
        if (z.avail_in != 0) return ZipReadFault::CorruptDeflate;
        if (fed == in.size()) return ZipReadFault::IncompleteDeflate;
        continue;
      case Z_MEM_ERROR: return ZipReadFault::OutOfMemory;
      default: return ZipReadFault::CorruptDeflate;  // Z_DATA_ERROR, Z_NEED_DICT, Z_STREAM_ERROR
    }
  }
}

}  // namespace

std::optional<ZipArchive> ZipArchive::open(std::span<const uint8_t> bytes) {
  auto dir = read_end_records(bytes);
  if (!dir) return std::nullopt;
  auto entries = read_directory(bytes, *dir);
  if (!entries) return std::nullopt;
  ZipArchive archive(bytes);
  archive.entries_ = std::move(*entries);
  return archive;
}

const ZipEntry* ZipArchive::find(std::string_view name) const {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const ZipEntry& e) { return e.name == name; });
  return it == entries_.end() ? nullptr : &*it;
}

Expected<std::vector<uint8_t>, ZipReadFault> ZipArchive::read(const ZipEntry& entry, size_t limit) const {
  if (entry.flags & kFlagEncrypted) return unexpected(ZipReadFault::Unopenable);
  if (entry.method != kMethodStored && entry.method != kMethodDeflate) return unexpected(ZipReadFault::Unopenable);
  if (!fits(entry.local_header_offset, kLocalSize, bytes_.size())) return unexpected(ZipReadFault::Unopenable);
  const uint8_t* l = &bytes_[entry.local_header_offset];
  if (u32(l) != kLocalSignature) return unexpected(ZipReadFault::Unopenable);
  uint64_t data_at = entry.local_header_offset + kLocalSize + u16(l + 26) + u16(l + 28);
  if (data_at > bytes_.size()) return unexpected(ZipReadFault::Unopenable);
  // Data cut short by the end of the file reads as far as it goes; the CRC or the deflate stream
  // then tells that it is incomplete.
  size_t data_len = static_cast<size_t>(std::min<uint64_t>(entry.compressed_size, bytes_.size() - data_at));
  std::span<const uint8_t> data = bytes_.subspan(static_cast<size_t>(data_at), data_len);

  std::vector<uint8_t> out;
  try {
    // The recorded size is only a hint, and never more than the limit allows.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(entry.size, limit)));
    if (entry.method == kMethodStored) {
      if (data.size() > limit) return unexpected(ZipReadFault::TooLarge);
      out.assign(data.begin(), data.end());
    } else if (auto fault = inflate_into(data, limit, out)) {
      return unexpected(*fault);
    }
  } catch (const std::bad_alloc&) {
    return unexpected(ZipReadFault::OutOfMemory);
  }
  if (crc32_z(0, out.data(), out.size()) != entry.crc32) return unexpected(ZipReadFault::Checksum);
  return out;
}

}  // namespace varnel
