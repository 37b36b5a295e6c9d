// The update package reader against archives made by the tests' own zip writer: what it accepts,
// the one text for every file that is no update package, the refusal of bootloaders and SoftDevices,
// the three I/O errors of a damaged entry, and the size limits.
#include <gtest/gtest.h>

#include <zlib.h>

#include "tests/varnel-motor/zip_writer.hpp"
#include "varnel-motor/dfu_package.hpp"

// The file's own namespace: the test targets compile their files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace varnel_motor_dfu_package_test {

using namespace varnel;
using namespace ziptest;

// Alias of the library's text for any file that is not an update package, so expectations compare
// display strings.
const std::string kNotUpdate = kNotUpdateFileText;
// Alias of the library's text for a package that carries a bootloader or SoftDevice.
const std::string kRefusal = kBootloaderRefusalText;
// A well-formed application object naming the two default entries; the manifest cases splice it in
// to isolate the one key under test.
const std::string kApp = R"("application":{"dat_file":"app.dat","bin_file":"app.bin"})";

// Builds a zip from the canonical manifest, init packet and image entries, then applies `more`. An
// entry in `more` replaces the default with the same name, and any other entry is added. For
// example, Entry{"app.dat", {}} leaves three entries, with an empty init packet.
Bytes package(const std::string& manifest, std::vector<Entry> more = {}) {
  std::vector<Entry> entries{manifest_entry(manifest), Entry{"app.dat", canonical_init()},
                             Entry{"app.bin", canonical_image()}};
  for (auto& e : more) {
    // Matching is by exact name, so "App.dat" would be added beside "app.dat" rather than replace
    // it.
    auto same = std::find_if(entries.begin(), entries.end(), [&](const Entry& x) { return x.name == e.name; });
    if (same != entries.end()) *same = e;
    else entries.push_back(e);
  }
  return make_zip(entries);
}

// The display text of the failure, or "" when the package was read.
std::string outcome(const Bytes& file) {
  // Keeps only the display text, so a case passes exactly when the reader picks the expected one
  // of the shared messages.
  auto r = load_firmware_package(file);
  return r ? std::string() : r.error().display();
}

// A raw deflate stream of `mib` MiB of zero bytes, made without spending the time to compress them:
// after a full flush every further MiB of zeros compresses to the same bytes.
Bytes zeros_stream(size_t mib) {
  // Value-initialised so zalloc, zfree and opaque are null, which tells zlib to use its default
  // allocator.
  z_stream z{};
  // Negative window bits make zlib write raw deflate with no zlib header or trailer, which is the
  // form a zip entry stores for method 8.
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // One MiB of zeros is the input. Its compressed form is far below the 64 KiB output block, and
  // 16 bytes hold the final empty block written by Z_FINISH.
  Bytes zero(size_t{1} << 20), block(64 * 1024), tail(16);
  z.next_in = zero.data();
  z.avail_in = static_cast<uInt>(zero.size());
  z.next_out = block.data();
  z.avail_out = static_cast<uInt>(block.size());
  // The full flush byte-aligns the output and clears the history, so the compressed block decodes
  // the same wherever it is repeated.
  deflate(&z, Z_FULL_FLUSH);
  // Shrinks each buffer to the bytes zlib actually produced, which is what avail_out has left
  // over.
  block.resize(block.size() - z.avail_out);
  z.next_out = tail.data();
  z.avail_out = static_cast<uInt>(tail.size());
  deflate(&z, Z_FINISH);
  tail.resize(tail.size() - z.avail_out);
  deflateEnd(&z);
  Bytes out;
  // Repeating the block `mib` times before the single tail gives a stream that inflates to `mib`
  // MiB. With 1024 that is 1 GiB, from well under 64 MiB of input.
  for (size_t i = 0; i < mib; ++i) out.insert(out.end(), block.begin(), block.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Produces balanced brackets `depth` deep; for example, 3 gives "[[[]]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The baseline: the canonical package yields exactly the init packet and image bytes it was built
// from.
TEST(UpdatePackage, ReadsTheCanonicalPackage) {
  auto r = load_firmware_package(package(kCanonicalManifest));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->init_packet, canonical_init());
  EXPECT_EQ(r->firmware, canonical_image());
}

// One manifest text and the exact display text it must produce, with the empty string meaning the
// package is read.
struct ManifestCase {
  const char* what;
  std::string manifest;
  std::string expected;  // "" = accepted
};

class Manifests : public ::testing::TestWithParam<ManifestCase> {};

// Each manifest is wrapped in a package whose app.dat and app.bin are present, so only the
// manifest decides the outcome.
TEST_P(Manifests, DecideAsTheManifestRulesSay) {
  EXPECT_EQ(outcome(package(GetParam().manifest)), GetParam().expected) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    UpdatePackage, Manifests,
    ::testing::Values(
        ManifestCase{"white space after", std::string(kCanonicalManifest) + " \t\r\n", ""},
        ManifestCase{"white space before", "\r\n\t " + std::string(kCanonicalManifest), ""},
        ManifestCase{"byte-order mark", "\xEF\xBB\xBF" + std::string(kCanonicalManifest), kNotUpdate},
        ManifestCase{"text after", std::string(kCanonicalManifest) + " x", kNotUpdate},
        ManifestCase{"second document", std::string(kCanonicalManifest) + "{}", kNotUpdate},
        ManifestCase{"form feed after", std::string(kCanonicalManifest) + "\f", kNotUpdate},
        // The JSON parser takes a NUL byte for the end of its input; what follows must still count.
        ManifestCase{"NUL and text after", std::string(kCanonicalManifest) + std::string("\0junk", 5), kNotUpdate},
        ManifestCase{"NUL alone after", std::string(kCanonicalManifest) + std::string(1, '\0'), kNotUpdate},
        ManifestCase{"syntax error", R"({"manifest":)", kNotUpdate},
        ManifestCase{"empty", "", kNotUpdate},
        ManifestCase{"softdevice false alone", R"({"manifest":{"softdevice":false}})", kRefusal},
        ManifestCase{"softdevice 0", R"({"manifest":{"softdevice":0,)" + kApp + "}}", kRefusal},
        ManifestCase{"bootloader empty text", R"({"manifest":{"bootloader":"",)" + kApp + "}}", kRefusal},
        ManifestCase{"bootloader empty array", R"({"manifest":{"bootloader":[],)" + kApp + "}}", kRefusal},
        ManifestCase{"softdevice_bootloader object", R"({"manifest":{"softdevice_bootloader":{},)" + kApp + "}}",
                     kRefusal},
        ManifestCase{"bootloader null", R"({"manifest":{"bootloader":null,)" + kApp + "}}", ""},
        ManifestCase{"softdevice beside manifest", R"({"softdevice":{},"manifest":{)" + kApp + "}}", ""},
        ManifestCase{"later key wins: null", R"({"manifest":{"bootloader":{},"bootloader":null,)" + kApp + "}}", ""},
        ManifestCase{"later key wins: object", R"({"manifest":{"bootloader":null,"bootloader":{},)" + kApp + "}}",
                     kRefusal},
        ManifestCase{"keys in any order", R"({"manifest":{"application":{"bin_file":"app.bin","dat_file":"app.dat"}}})",
                     ""},
        ManifestCase{"other keys ignored", R"({"x":1,"manifest":{"y":[1,2],"application":{"z":null,"dat_file":"app.dat","bin_file":"app.bin"}}})",
                     ""},
        ManifestCase{"manifest an array", R"({"manifest":[{"softdevice":1}]})", kNotUpdate},
        ManifestCase{"top level an array", R"([{"manifest":{"softdevice":1}}])", kNotUpdate},
        ManifestCase{"key spelled in capitals", R"({"Manifest":{)" + kApp + "}}", kNotUpdate},
        ManifestCase{"no application", R"({"manifest":{}})", kNotUpdate},
        ManifestCase{"application an array", R"({"manifest":{"application":["app.dat","app.bin"]}})", kNotUpdate},
        ManifestCase{"dat_file a number", R"({"manifest":{"application":{"dat_file":1,"bin_file":"app.bin"}}})",
                     kNotUpdate},
        ManifestCase{"no bin_file", R"({"manifest":{"application":{"dat_file":"app.dat"}}})", kNotUpdate},
        ManifestCase{"entry missing", R"({"manifest":{"application":{"dat_file":"app.dat","bin_file":"b.bin"}}})",
                     kNotUpdate},
        ManifestCase{"empty entry name", R"({"manifest":{"application":{"dat_file":"","bin_file":"app.bin"}}})",
                     kNotUpdate},
        ManifestCase{"name case differs", R"({"manifest":{"application":{"dat_file":"App.dat","bin_file":"app.bin"}}})",
                     kNotUpdate},
        ManifestCase{"name with a NUL after it",
                     R"({"manifest":{"application":{"dat_file":"app.dat\u0000","bin_file":"app.bin"}}})", kNotUpdate},
        ManifestCase{"name not trimmed", R"({"manifest":{"application":{"dat_file":" app.dat","bin_file":"app.bin"}}})",
                     kNotUpdate},
        ManifestCase{"127 levels", R"({"x":)" + nested(126) + R"(,"manifest":{)" + kApp + "}}", ""},
        ManifestCase{"128 levels", R"({"x":)" + nested(127) + R"(,"manifest":{)" + kApp + "}}", kNotUpdate},
        ManifestCase{"brackets inside strings do not nest",
                     R"({"x":")" + std::string(200, '[') + R"(\"","manifest":{)" + kApp + "}}", ""}),
    [](const auto& info) {
      // gtest parameter names may hold only letters, digits and underscores, so every other
      // character of the case description becomes '_'.
      std::string n;
      for (char c : std::string(info.param.what)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

// Both names point at app.bin, so the reader must serve one entry twice; the init packet then
// equals the image.
TEST(UpdatePackage, BothNamesMayNameOneEntry) {
  auto r = load_firmware_package(
      package(R"({"manifest":{"application":{"dat_file":"app.bin","bin_file":"app.bin"}}})"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->init_packet, canonical_image());
  EXPECT_EQ(r->firmware, canonical_image());
}

// A 300-byte init packet beside a 262144-byte image shows that the image length comes from its own
// entry, not from the init packet.
TEST(UpdatePackage, ImageLengthIsIndependentOfTheInitPacket) {
  auto r = load_firmware_package(package(kCanonicalManifest, {Entry{"app.dat", counting_bytes(300)},
                                                              Entry{"app.bin", counting_bytes(262144)}}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->firmware.size(), 262144u);
}

// One archive and its expected display text, with the empty string meaning accepted. `io` marks
// failures that must carry the Io kind instead of Dfu.
struct ArchiveCase {
  const char* what;
  Bytes file;
  std::string expected;  // "" = accepted
  bool io = false;       // the failure is an I/O error
};

class Archives : public ::testing::TestWithParam<ArchiveCase> {};

TEST_P(Archives, ReadOrRefuseWithTheRightError) {
  const auto& c = GetParam();
  auto r = load_firmware_package(c.file);
  if (c.expected.empty()) {
    EXPECT_TRUE(r) << c.what << ": " << r.error().display();
    return;
  }
  ASSERT_FALSE(r) << c.what;
  EXPECT_EQ(r.error().display(), c.expected) << c.what;
  // The same display text is not enough: damaged data must be reported as Io and everything else
  // as Dfu.
  EXPECT_EQ(r.error().kind, c.io ? MotorError::Kind::Io : MotorError::Kind::Dfu) << c.what;
}

// The three display texts of an entry whose bytes do not check or inflate; each must keep the Io
// kind.
const std::string kChecksum = "I/O error: Invalid checksum";
const std::string kCorrupt = "I/O error: corrupt deflate stream";
const std::string kIncomplete = "I/O error: incomplete deflate stream";

// A default app.bin entry changed by `change`, for damaging one field of the image entry.
Entry image_with(std::function<void(Entry&)> change) {
  Entry e{"app.bin", canonical_image()};
  change(e);
  return e;
}
// The first half of a valid deflate stream ends before its final block, which is what the reader
// reports as incomplete.
Bytes half_deflate() {
  Bytes d = deflate_raw(canonical_image());
  d.resize(d.size() / 2);
  return d;
}
// The canonical package with its app.bin replaced by the changed entry.
Bytes archive_with_image(std::function<void(Entry&)> change) { return package(kCanonicalManifest, {image_with(change)}); }

std::vector<ArchiveCase> archive_cases() {
  std::vector<Entry> good{manifest_entry(kCanonicalManifest), Entry{"app.dat", canonical_init()},
                          Entry{"app.bin", canonical_image()}};
  // Each variant copies `good` and changes one thing, so each case differs from the canonical
  // archive in a single respect.
  auto moved_manifest = good;
  moved_manifest[0].name = "pkg/manifest.json";
  auto capital_manifest = good;
  capital_manifest[0].name = "Manifest.json";
  auto stored = good;
  for (auto& e : stored) e.method = 0;
  auto wide = good;
  for (auto& e : wide) e.zip64 = true;
  Bytes canonical = make_zip(good);
  // Cutting the last 22 bytes removes the classic end-of-central-directory record, whose fixed
  // size with no comment is 22 bytes.
  Bytes no_end(canonical.begin(), canonical.end() - 22);

  return {
      {"text file", text_bytes("this is not a zip\n"), kNotUpdate},
      {"empty file", {}, kNotUpdate},
      {"no end record", no_end, kNotUpdate},
      {"second disk", make_zip(good, Layout{.disk = 1}), kNotUpdate},
      {"manifest in a folder", make_zip(moved_manifest), kNotUpdate},
      {"manifest with a capital", make_zip(capital_manifest), kNotUpdate},
      {"stored entries", make_zip(stored), ""},
      {"zip64 records and fields", make_zip(wide, Layout{.zip64_end = true}), ""},
      // With a zip64 record the classic record's all-ones fields only point to it, the disk numbers too.
      {"zip64 with the classic disk fields marked", make_zip(wide, Layout{.zip64_end = true, .disk = 0xFFFF}), ""},
      {"zip64 of a second disk", make_zip(wide, Layout{.zip64_end = true, .zip64_disk = 1}), kNotUpdate},
      {"archive comment", make_zip(good, Layout{.comment = "PK\x05\x06 in the comment"}), ""},
      {"manifest checksum", package(kCanonicalManifest, {Entry{"manifest.json", text_bytes(kCanonicalManifest), 8, {}, 1}}),
       kChecksum, true},
      {"image checksum", archive_with_image([](Entry& e) { e.crc = crc_of(e.content) ^ 1; }), kChecksum, true},
      {"image deflate data undecodable", archive_with_image([](Entry& e) { e.data = Bytes{0x07, 0, 0, 0}; }), kCorrupt,
       true},
      {"image deflate data cut in half", archive_with_image([](Entry& e) { e.data = half_deflate(); }), kIncomplete,
       true},
      {"stored image cut short", archive_with_image([](Entry& e) {
         // The stored data holds only the first 100 bytes, but `content` still covers the whole
         // image, so its CRC no longer matches and the reader reports a checksum error.
         e.method = 0;
         e.data = Bytes(e.content.begin(), e.content.begin() + 100);
       }),
       kChecksum, true},
      {"image method 12", archive_with_image([](Entry& e) { e.method = 12; }), kNotUpdate},
      {"image encrypted", archive_with_image([](Entry& e) { e.flags = 1; }), kNotUpdate},
      {"image local header signature", archive_with_image([](Entry& e) { e.local_signature = 0x04034b51; }),
       kNotUpdate},
      {"empty init packet", package(kCanonicalManifest, {Entry{"app.dat", {}}}), kNotUpdate},
      {"empty image", package(kCanonicalManifest, {Entry{"app.bin", {}}}), kNotUpdate},
      {"empty init packet beside a damaged image",
       package(kCanonicalManifest, {Entry{"app.dat", {}}, image_with([](Entry& e) { e.crc = 0; })}), kChecksum, true},
      {"damaged init packet beside a missing image",
       make_zip({manifest_entry(kCanonicalManifest), Entry{"app.dat", canonical_init(), 8, Bytes{0x07, 0, 0, 0}}}),
       kCorrupt, true},
      {"refusal before damaged images",
       package(R"({"manifest":{"softdevice":false,)" + kApp + "}}", {image_with([](Entry& e) { e.crc = 0; })}),
       kRefusal},
      {"image inflating to 1 GiB",
       archive_with_image([](Entry& e) {
         // With `content` cleared, the 1 GiB zero stream is the only data. The expected text is
         // the not-an-update text rather than a checksum error, so the entry size limit must stop
         // inflation before the CRC of 0 is checked.
         e.content.clear();
         e.data = zeros_stream(1024);
         e.crc = 0;
       }),
       kNotUpdate},
  };
}

// ValuesIn takes the vector built once at registration, and the name lambda turns each description
// into a valid test name.
INSTANTIATE_TEST_SUITE_P(UpdatePackage, Archives, ::testing::ValuesIn(archive_cases()), [](const auto& info) {
  std::string n;
  for (char c : std::string(info.param.what)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
});

TEST(UpdatePackage, AnEntryMayInflateToSixteenMibButNoFurther) {
  // An entry of exactly kMaxUpdateEntryBytes must be read, and one byte more must be refused.
  Bytes limit(kMaxUpdateEntryBytes, 0);
  Bytes beyond(kMaxUpdateEntryBytes + 1, 0);
  auto at_limit = load_firmware_package(package(kCanonicalManifest, {Entry{"app.bin", limit}}));
  ASSERT_TRUE(at_limit) << at_limit.error().display();
  EXPECT_EQ(at_limit->firmware.size(), kMaxUpdateEntryBytes);
  // Method 0 is stored and method 8 is deflated; both must hit the same limit with the same text.
  for (uint16_t method : {0, 8}) {
    auto r = load_firmware_package(package(kCanonicalManifest, {Entry{"app.bin", beyond, method}}));
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().display(), kNotUpdate) << method;
  }
}

TEST(UpdatePackage, AFileAboveSixtyFourMibIsNoUpdatePackage) {
  Bytes file = package(kCanonicalManifest);
  // A prefix of zeros brings the file to kMaxUpdateFileBytes + 1 bytes, so the file size alone is
  // what gets it refused.
  Bytes padded(kMaxUpdateFileBytes + 1 - file.size(), 0);
  padded.insert(padded.end(), file.begin(), file.end());  // still a readable zip: the end record is last
  auto r = load_firmware_package(padded);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), kNotUpdate);
}

TEST(ZipReader, FindsEntriesByTheirExactRawName) {
  // The names include a non-ASCII byte and an embedded NUL; "b\0c" and "b" must stay distinct
  // entries.
  Bytes file = make_zip({Entry{"a\xFF", {1}}, Entry{std::string("b\0c", 3), {2}}, Entry{"b", {3}}});
  auto archive = ZipArchive::open(file);
  ASSERT_TRUE(archive);
  ASSERT_TRUE(archive->find("a\xFF"));
  // The 100 is a read limit well above these one-byte entries.
  EXPECT_EQ(*archive->read(*archive->find(std::string("b\0c", 3)), 100), Bytes{2});
  EXPECT_EQ(*archive->read(*archive->find("b"), 100), Bytes{3});
  EXPECT_FALSE(archive->find("c"));
}

TEST(ZipReader, RefusesCentralDirectoriesThatLieAboutTheirSize) {
  Bytes file = make_zip({Entry{"a", {1}}});
  // The entry count in the end record claims more entries than the directory can hold.
  Bytes many = file;
  // Offsets 8 and 10 of the end record hold the two entry counts. Setting each low byte to 0xFF
  // claims 255 entries for an archive that has one.
  many[many.size() - 22 + 8] = 0xFF;
  many[many.size() - 22 + 10] = 0xFF;
  EXPECT_FALSE(ZipArchive::open(many));
  // The directory's offset points past the end record.
  Bytes far = file;
  // Offset 16 of the end record holds the central directory's offset. Setting its low byte to 0xF0
  // makes it point beyond this small archive's end record.
  far[far.size() - 22 + 16] = 0xF0;
  EXPECT_FALSE(ZipArchive::open(far));
}

}  // namespace varnel_motor_dfu_package_test
