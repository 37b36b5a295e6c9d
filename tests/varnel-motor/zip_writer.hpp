#pragma once
// A small zip writer for tests: well-formed archives, and every way of damaging one that the update
// package reader must tell apart (recorded CRC, compressed bytes, method, flags, local header, end
// records). Independent of the reader it tests.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ziptest {

using Bytes = std::vector<uint8_t>;

inline Bytes deflate_raw(const Bytes& in, int level = 9) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  Bytes out(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

inline uint32_t crc_of(const Bytes& b) { return static_cast<uint32_t>(crc32_z(0, b.data(), b.size())); }

struct Entry {
  std::string name{};
  Bytes content{};                        // what the entry holds, uncompressed
  uint16_t method = 8;                     // 0 stored, 8 deflate; any other number stores the bytes as they are
  std::optional<Bytes> data{};             // the compressed bytes, in place of the ones made from `content`
  std::optional<uint32_t> crc{};           // the recorded CRC-32, in place of the true one
  uint16_t flags = 0;                      // bit 0: encrypted
  uint32_t local_signature = 0x04034b50;
  bool zip64 = false;                      // sizes and offset only in a zip64 extra field
};

struct Layout {
  bool zip64_end = false;                  // zip64 end record and locator before the end record
  uint16_t disk = 0;                       // the end record's disk numbers
  uint32_t zip64_disk = 0;                 // the zip64 end record's disk numbers
  std::string comment{};
  size_t cut_to = 0;                       // when not 0: the archive cut to this many bytes
};

inline void put16(Bytes& o, uint32_t v) {
  o.push_back(static_cast<uint8_t>(v));
  o.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(Bytes& o, uint32_t v) {
  put16(o, v & 0xFFFF);
  put16(o, v >> 16);
}
inline void put64(Bytes& o, uint64_t v) {
  put32(o, static_cast<uint32_t>(v));
  put32(o, static_cast<uint32_t>(v >> 32));
}
inline void append(Bytes& o, const std::string& s) { o.insert(o.end(), s.begin(), s.end()); }
inline void append(Bytes& o, const Bytes& b) { o.insert(o.end(), b.begin(), b.end()); }

inline Bytes make_zip(const std::vector<Entry>& entries, const Layout& layout = {}) {
  Bytes out, central;
  for (const Entry& e : entries) {
    Bytes data = e.data ? *e.data : e.method == 8 ? deflate_raw(e.content) : e.content;
    uint32_t crc = e.crc ? *e.crc : crc_of(e.content);
    uint64_t offset = out.size();
    Bytes extra;
    if (e.zip64) {
      put16(extra, 0x0001);
      put16(extra, 24);
      put64(extra, e.content.size());
      put64(extra, data.size());
      put64(extra, offset);
    }
    uint32_t size32 = e.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(e.content.size());
    uint32_t csize32 = e.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(data.size());

    put32(out, e.local_signature);
    put16(out, e.zip64 ? 45 : 20);
    put16(out, e.flags);
    put16(out, e.method);
    put32(out, 0);  // time and date
    put32(out, crc);
    put32(out, csize32);
    put32(out, size32);
    put16(out, static_cast<uint32_t>(e.name.size()));
    put16(out, static_cast<uint32_t>(extra.size()));
    append(out, e.name);
    append(out, extra);
    append(out, data);

    put32(central, 0x02014b50);
    put16(central, e.zip64 ? 45 : 20);
    put16(central, e.zip64 ? 45 : 20);
    put16(central, e.flags);
    put16(central, e.method);
    put32(central, 0);
    put32(central, crc);
    put32(central, csize32);
    put32(central, size32);
    put16(central, static_cast<uint32_t>(e.name.size()));
    put16(central, static_cast<uint32_t>(extra.size()));
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, e.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(offset));
    append(central, e.name);
    append(central, extra);
  }
  uint64_t central_at = out.size();
  append(out, central);
  if (layout.zip64_end) {
    uint64_t record_at = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, layout.zip64_disk);
    put32(out, layout.zip64_disk);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, central.size());
    put64(out, central_at);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record_at);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, layout.disk);
  put16(out, layout.disk);
  put16(out, layout.zip64_end ? 0xFFFF : static_cast<uint32_t>(entries.size()));
  put16(out, layout.zip64_end ? 0xFFFF : static_cast<uint32_t>(entries.size()));
  put32(out, layout.zip64_end ? 0xFFFFFFFF : static_cast<uint32_t>(central.size()));
  put32(out, layout.zip64_end ? 0xFFFFFFFF : static_cast<uint32_t>(central_at));
  put16(out, static_cast<uint32_t>(layout.comment.size()));
  append(out, layout.comment);
  if (layout.cut_to) out.resize(layout.cut_to);
  return out;
}

// The package that the tests start from: a manifest naming "app.dat" (bytes 00 to 0F) and
// "app.bin" (5000 bytes, byte i = i & 0xFF, deflated).
inline const char* const kCanonicalManifest =
    R"({"manifest":{"application":{"dat_file":"app.dat","bin_file":"app.bin"}}})";

inline Bytes counting_bytes(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i & 0xFF);
  return b;
}
inline Bytes canonical_init() { return counting_bytes(16); }
inline Bytes canonical_image() { return counting_bytes(5000); }
inline Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Entry manifest_entry(const std::string& text) { return Entry{"manifest.json", text_bytes(text)}; }

}  // namespace ziptest
