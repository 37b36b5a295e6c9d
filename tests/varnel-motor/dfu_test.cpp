// The Secure DFU transfer against the simulated bootloader: the exact control writes, packets and
// progress of fresh and resumed transfers, checksum retries, reconnections with the strike rule, the
// last Execute, result texts, and the trace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "sim/dfu_target.hpp"
#include "sim/motor_brain.hpp"
#include "tests/varnel-motor/zip_writer.hpp"
#include "varnel-motor/dfu.hpp"

// The file's own namespace: the test targets compile their files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace varnel_motor_dfu_test {

using namespace varnel;
using namespace varnel::sim;
using namespace std::chrono_literals;
using ziptest::counting_bytes;

// Waits of 100 ms let the tests that sit out a silence or a wrong checksum finish quickly; the
// third timing is zero in both sets.
const DfuTimings kShortWaits{100ms, 100ms, 0ms};
// Ten-second waits, so a slow machine never turns a normal answer into a timeout.
const DfuTimings kNoPause{std::chrono::seconds(10), std::chrono::seconds(10), 0ms};

// Turns each progress variant into a short string so whole progress sequences compare as vectors.
// Any variant not matched above is reported as "Validating".
std::string describe(const DfuProgress& p) {
  if (std::holds_alternative<DfuInitSent>(p)) return "InitSent";
  if (const auto* r = std::get_if<DfuReconnecting>(&p)) return "Reconnecting " + std::to_string(r->attempt);
  if (const auto* s = std::get_if<DfuSending>(&p))
    return "Sending " + std::to_string(s->sent) + "/" + std::to_string(s->total);
  return "Validating";
}

// Hex text of each write or notification, so expectations read as byte strings.
std::vector<std::string> hex_list(const std::vector<DfuBytes>& list) {
  std::vector<std::string> out;
  for (const auto& b : list) out.push_back(hex_string(b));
  return out;
}

// ZT_DFU_TRACE as a test wants it, restored afterwards.
class TraceSwitch {
 public:
  // Saves any existing value first. A null `value` unsets the variable, while "" sets it empty,
  // which the trace tests treat as a separate case.
  explicit TraceSwitch(const char* value) {
    if (const char* v = std::getenv("ZT_DFU_TRACE")) old_ = v;
    if (value) ::setenv("ZT_DFU_TRACE", value, 1);
    else ::unsetenv("ZT_DFU_TRACE");
  }
  // Puts back the saved value, or unsets the variable if there was none, so later tests see the
  // environment as it was.
  ~TraceSwitch() {
    if (old_) ::setenv("ZT_DFU_TRACE", old_->c_str(), 1);
    else ::unsetenv("ZT_DFU_TRACE");
  }

 private:
  std::optional<std::string> old_;
};

// One update of `package` into a simulated bootloader that is already connected, with everything it
// reported. Faults and refusals set after construction apply from the first pass on.
struct Update {
  // The simulated bootloader; every write, notification and connection of the run is recorded here
  // for the checks.
  DfuBootloader sim;
  DfuPackage package;
  // Timing model for the simulated link, passed both to the first connect and to the opener used
  // for reconnections.
  std::optional<DfuLinkModel> model;
  // The already-open link handed to the target. If the first connect fails it stays null.
  std::unique_ptr<DfuLink> first_link;
  std::vector<std::string> progress;

  // Connecting here counts as the first connection in sim.connects(), so a run without drops ends
  // with one.
  Update(DfuBootloader::Config config, DfuPackage pkg, std::optional<DfuLinkModel> link_model = std::nullopt)
      : sim(std::move(config)), package(std::move(pkg)), model(link_model) {
    auto link = sim.connect(model);
    if (link) first_link = std::move(*link);
  }

  // The link is moved into the target, so only the first call runs a transfer; a second call, or
  // one after a failed connect, returns the Closed error at once.
  MotorResult<void> run(const DfuTimings& timings = kNoPause, std::FILE* trace_out = stderr) {
    if (!first_link) return unexpected(MotorError::closed());
    DfuTarget target("E1:23:45:67:89:AB", std::move(first_link));
    // The opener lets the transfer reconnect to the same simulator after a lost link, and the
    // trace goes to `trace_out`.
    DfuUpdateOptions options{sim.opener(model), timings, trace_out};
    return update_firmware_ble(target, package, [&](const DfuProgress& p) { progress.push_back(describe(p)); },
                               options);
  }
  std::vector<std::string> controls() const { return hex_list(sim.control_writes()); }
};

// By default a command object holds 512 bytes and a data object 4096, which gives the canonical
// 5000-byte image two data objects.
DfuBootloader::Config config_for(const DfuBytes& image, uint32_t command_max = 512, uint32_t data_max = 4096) {
  return DfuBootloader::Config{command_max, data_max, image};
}

DfuPackage canonical_package() { return DfuPackage{ziptest::canonical_init(), ziptest::canonical_image()}; }

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The writes that send an init packet from scratch. "01 01 10 00 00 00" creates a command object
// of 0x10 = 16 bytes, little-endian, which is the canonical init packet's length.
const std::vector<std::string> kFreshInit{"02 00 00", "06 01", "01 01 10 00 00 00", "03", "04"};
// When the motor already holds the whole init packet, it is executed without being created or sent
// again.
const std::vector<std::string> kResumedInit{"02 00 00", "06 01", "04"};

TEST(DfuTransfer, FreshTransferWritesExactlyTheProcedure) {
  Update u(config_for(ziptest::canonical_image()), canonical_package());
  auto r = u.run();
  ASSERT_TRUE(r) << r.error().display();

  // Two data objects: 0x1000 = 4096 bytes, then 0x0388 = 904 bytes, which together make the
  // 5000-byte image.
  EXPECT_EQ(u.controls(), join({kFreshInit,
                                {"06 02", "01 02 00 10 00 00", "03", "04", "01 02 88 03 00 00", "03", "04"}}));
  std::vector<std::string> checksums;
  // A notification with second byte 0x03 answers a checksum request. Its bytes from index 3 are
  // the little-endian offset and CRC, and the offsets here are 16, 4096 (00 10 00 00) and 5000 (88
  // 13 00 00).
  for (const auto& n : u.sim.notifications())
    if (n.size() >= 3 && n[1] == 0x03) checksums.push_back(hex_string(std::span(n).subspan(3)));
  EXPECT_EQ(checksums, (std::vector<std::string>{"10 00 00 00 88 E2 CE CE", "00 10 00 00 82 20 91 A2",
                                                 "88 13 00 00 E1 96 39 D2"}));

  std::vector<size_t> packet_sizes;
  DfuBytes sent;
  for (const auto& w : u.sim.writes()) {
    EXPECT_FALSE(w.lost);
    if (w.kind != DfuWrite::Kind::Packet) continue;
    packet_sizes.push_back(w.bytes.size());
    sent.insert(sent.end(), w.bytes.begin(), w.bytes.end());
  }
  // The expected packets are the 16-byte init packet, then 204 × 20 + 16 = 4096 bytes for the
  // first object and 45 × 20 + 4 = 904 bytes for the second. Packets never cross an object
  // boundary.
  std::vector<size_t> expected_sizes{16};
  expected_sizes.insert(expected_sizes.end(), 204, 20);
  expected_sizes.push_back(16);
  expected_sizes.insert(expected_sizes.end(), 45, 20);
  expected_sizes.push_back(4);
  EXPECT_EQ(packet_sizes, expected_sizes);
  // Concatenated, the packets must be exactly the init packet followed by the image, with no byte
  // sent twice.
  DfuBytes expected_sent = ziptest::canonical_init();
  expected_sent.insert(expected_sent.end(), u.package.firmware.begin(), u.package.firmware.end());
  EXPECT_EQ(sent, expected_sent);

  // The exact sequence of progress reports, including the repeated 4096 entry and "Validating"
  // before the last 5000.
  EXPECT_EQ(u.progress, (std::vector<std::string>{"InitSent", "Sending 1040/5000", "Sending 2060/5000",
                                                  "Sending 3080/5000", "Sending 4096/5000", "Sending 4096/5000",
                                                  "Validating", "Sending 5000/5000"}));
  EXPECT_TRUE(u.sim.in_application());
  EXPECT_EQ(u.sim.installed(), ziptest::canonical_image());
}

// --- resumption ---

struct ResumeCase {
  // Each case presets what the motor holds before the run and fixes the exact control writes and
  // progress that must follow.
  const char* what;
  size_t image_size;
  DfuBytes held_init;
  size_t held_data;          // bytes of the image the motor holds
  size_t executed;           // of which executed
  std::optional<size_t> damaged_at;  // a held byte that differs from the image
  std::vector<DfuFault> faults;
  std::vector<std::string> controls;
  std::vector<std::string> progress;
};

class Resume : public ::testing::TestWithParam<ResumeCase> {};

// The run must resume from the held state and still end with exactly the image installed.
TEST_P(Resume, StartsWhereTheMotorsStateAllows) {
  const ResumeCase& c = GetParam();
  DfuBytes image = counting_bytes(c.image_size);
  Update u(config_for(image), DfuPackage{ziptest::canonical_init(), image});
  // The motor holds a prefix of the image. `damaged_at` flips one held byte so that the CRC of the
  // held data no longer matches.
  DfuBytes held(image.begin(), image.begin() + c.held_data);
  if (c.damaged_at) held[*c.damaged_at] ^= 0xFF;
  u.sim.hold(c.held_init, held, c.executed);
  for (const auto& f : c.faults) u.sim.add_fault(f);
  auto r = u.run();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(u.controls(), c.controls);
  EXPECT_EQ(u.progress, c.progress);
  EXPECT_EQ(u.sim.installed(), image);
}

// Builds a select answer: 0x60 0x06 0x01, then the maximum size, offset and CRC, each as four
// little-endian bytes.
DfuBytes select_answer(uint32_t max, uint32_t offset, uint32_t crc) {
  DfuBytes a{0x60, 0x06, 0x01};
  for (uint32_t v : {max, offset, crc})
    for (int i = 0; i < 4; ++i) a.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return a;
}

std::vector<ResumeCase> resume_cases() {
  const DfuBytes init = ziptest::canonical_init();
  DfuBytes other_init = init;
  // The same length but a different first byte, so the held init packet does not match the
  // package's.
  other_init[0] = 0xAA;
  const DfuBytes image10k = counting_bytes(10000);
  // In the first case, 5000 bytes are held and 4096 executed. The transfer re-creates the second
  // 4096-byte object from offset 4096 and then sends the last 0x0710 = 1808 bytes.
  return {
      {"inside an object", 10000, init, 5000, 4096, std::nullopt, {},
       join({kResumedInit, {"06 02", "01 02 00 10 00 00", "03", "04", "01 02 10 07 00 00", "03", "04"}}),
       {"InitSent", "Sending 4096/10000", "Sending 5136/10000", "Sending 6156/10000", "Sending 7176/10000",
        "Sending 8192/10000", "Sending 8192/10000", "Sending 9232/10000", "Validating", "Sending 10000/10000"}},
      {"whole image held", 5000, init, 5000, 4096, std::nullopt, {},
       join({kResumedInit, {"06 02", "04"}}),
       {"InitSent", "Validating"}},
      {"object boundary, matching CRC", 10000, init, 8192, 4096, std::nullopt, {},
       join({kResumedInit, {"06 02", "04", "01 02 10 07 00 00", "03", "04"}}),
       {"InitSent", "Sending 8192/10000", "Sending 9232/10000", "Validating", "Sending 10000/10000"}},
      {"object boundary, Execute refused", 10000, init, 8192, 8192, std::nullopt, {},
       join({kResumedInit, {"06 02", "04", "01 02 10 07 00 00", "03", "04"}}),
       {"InitSent", "Sending 8192/10000", "Sending 9232/10000", "Validating", "Sending 10000/10000"}},
      {"object boundary, CRC differs", 10000, init, 8192, 4096, 5000, {},
       join({kResumedInit, {"06 02", "01 02 00 10 00 00", "03", "04", "01 02 10 07 00 00", "03", "04"}}),
       {"InitSent", "Sending 4096/10000", "Sending 5136/10000", "Sending 6156/10000", "Sending 7176/10000",
        "Sending 8192/10000", "Sending 8192/10000", "Sending 9232/10000", "Validating", "Sending 10000/10000"}},
      {"another init packet held", 5000, other_init, 4096, 4096, std::nullopt,
       // Even a data offset reported after the new init packet does not count.
       {DfuFault{DfuRequest::SelectData, DfuFault::Act::Answer, 1, 0,
                 select_answer(4096, 4096, static_cast<uint32_t>(ziptest::crc_of(counting_bytes(4096))))}},
       join({kFreshInit, {"06 02", "01 02 00 10 00 00", "03", "04", "01 02 88 03 00 00", "03", "04"}}),
       {"InitSent", "Sending 1040/5000", "Sending 2060/5000", "Sending 3080/5000", "Sending 4096/5000",
        "Sending 4096/5000", "Validating", "Sending 5000/5000"}},
      {"part of the init packet held", 5000, DfuBytes(init.begin(), init.begin() + 8), 0, 0, std::nullopt, {},
       join({kFreshInit, {"06 02", "01 02 00 10 00 00", "03", "04", "01 02 88 03 00 00", "03", "04"}}),
       {"InitSent", "Sending 1040/5000", "Sending 2060/5000", "Sending 3080/5000", "Sending 4096/5000",
        "Sending 4096/5000", "Validating", "Sending 5000/5000"}},
      {"held init packet not executable", 5000, init, 4096, 4096, std::nullopt,
       {DfuFault{DfuRequest::ExecuteCommand, DfuFault::Act::Result, 1, 0x08}},
       join({{"02 00 00", "06 01", "04", "01 01 10 00 00 00", "03", "04"},
             {"06 02", "01 02 00 10 00 00", "03", "04", "01 02 88 03 00 00", "03", "04"}}),
       {"InitSent", "Sending 1040/5000", "Sending 2060/5000", "Sending 3080/5000", "Sending 4096/5000",
        "Sending 4096/5000", "Validating", "Sending 5000/5000"}},
  };
}

// Shared by the parameterised suites below to turn descriptions into valid gtest names.
std::string case_name(const char* what) {
  std::string n;
  for (char c : std::string(what)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(DfuTransfer, Resume, ::testing::ValuesIn(resume_cases()),
                         [](const auto& info) { return case_name(info.param.what); });

// --- object sizes ---

struct SizeCase {
  uint32_t data_max;
  std::vector<std::string> creates;
  std::vector<size_t> packets;
};

class ObjectSizes : public ::testing::TestWithParam<SizeCase> {};

// With a 50-byte image the created data objects show the size the transfer chooses. A reported
// maximum of 0 or 20 gives objects of 20, 20 and 10 bytes, and 21 gives 21, 21 and 8.
TEST_P(ObjectSizes, FollowTheReportedMaximumButNeverGoBelowTwentyBytes) {
  DfuBytes image = counting_bytes(50);
  Update u(config_for(image, 512, GetParam().data_max), DfuPackage{ziptest::canonical_init(), image});
  ASSERT_TRUE(u.run());
  std::vector<std::string> creates;
  for (const auto& c : u.controls())
    if (c.rfind("01 02", 0) == 0) creates.push_back(c);
  EXPECT_EQ(creates, GetParam().creates);
  std::vector<size_t> packets;
  // Packets count only after the first "06 02" write, so the init packet's packets are left out.
  bool data = false;
  for (const auto& w : u.sim.writes()) {
    if (w.kind == DfuWrite::Kind::Control) data = data || w.bytes == DfuBytes{0x06, 0x02};
    else if (data) packets.push_back(w.bytes.size());
  }
  EXPECT_EQ(packets, GetParam().packets);
  EXPECT_EQ(u.sim.installed(), image);
}

INSTANTIATE_TEST_SUITE_P(
    DfuTransfer, ObjectSizes,
    ::testing::Values(SizeCase{0, {"01 02 14 00 00 00", "01 02 14 00 00 00", "01 02 0A 00 00 00"}, {20, 20, 10}},
                      SizeCase{20, {"01 02 14 00 00 00", "01 02 14 00 00 00", "01 02 0A 00 00 00"}, {20, 20, 10}},
                      SizeCase{21, {"01 02 15 00 00 00", "01 02 15 00 00 00", "01 02 08 00 00 00"}, {20, 1, 20, 1, 8}}),
    [](const auto& info) { return "max" + std::to_string(info.param.data_max); });

TEST(DfuTransfer, InitPacketLongerThanTheCommandObjectIsRefused) {
  // A 16-byte command object holds the 16-byte init packet exactly, and 15 bytes is one too few.
  Update fits(config_for(ziptest::canonical_image(), 16), canonical_package());
  EXPECT_TRUE(fits.run());
  Update too_long(config_for(ziptest::canonical_image(), 15), canonical_package());
  auto r = too_long.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), kDfuInitTooLargeText);
  // The refusal comes right after the command select, before anything is created or sent.
  EXPECT_EQ(too_long.controls(), (std::vector<std::string>{"02 00 00", "06 01"}));
}

// --- checksums ---

TEST(DfuTransfer, AWrongChecksumSendsTheObjectAgain) {
  Update u(config_for(ziptest::canonical_image()), canonical_package());
  // Only the first data checksum comes back wrong. The first object is created and sent again, and
  // it is executed only after a correct checksum.
  u.sim.add_fault({DfuRequest::ChecksumData, DfuFault::Act::WrongCrc, 1, 0});
  auto r = u.run();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(u.controls(), join({kFreshInit, {"06 02", "01 02 00 10 00 00", "03", "01 02 00 10 00 00", "03", "04",
                                             "01 02 88 03 00 00", "03", "04"}}));
  auto notes = hex_list(u.sim.notifications());
  // The wrong checksum answer carries offset 4096 with a zero CRC and must still reach the
  // notifications.
  EXPECT_NE(std::find(notes.begin(), notes.end(), "60 03 01 00 10 00 00 00 00 00 00"), notes.end());
  EXPECT_EQ(u.sim.installed(), ziptest::canonical_image());
}

TEST(DfuTransfer, ThreeWrongChecksumsEndTheUpdate) {
  Update u(config_for(ziptest::canonical_image()), canonical_package());
  // The fault is set with 0, and three rounds of create and checksum for the first object, with no
  // Execute, end the update.
  u.sim.add_fault({DfuRequest::ChecksumData, DfuFault::Act::WrongCrc, 0, 0});
  auto r = u.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), kDfuDataNotDeliveredText);
  EXPECT_EQ(u.controls(), join({kFreshInit, {"06 02", "01 02 00 10 00 00", "03", "01 02 00 10 00 00", "03",
                                             "01 02 00 10 00 00", "03"}}));
}

TEST(DfuTransfer, AChecksumForAnotherOffsetWaitsOutTheChecksumWaitThenSendsAgain) {
  Update u(config_for(ziptest::canonical_image()), canonical_package());
  // The first data checksum reports offset 2000 instead of 4096. The transfer waits out its
  // checksum wait, which kShortWaits keeps at 100 ms, then sends the object again.
  u.sim.add_fault({DfuRequest::ChecksumData, DfuFault::Act::CrcForOffset, 1, 2000});
  auto r = u.run(kShortWaits);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(u.controls(), join({kFreshInit, {"06 02", "01 02 00 10 00 00", "03", "01 02 00 10 00 00", "03", "04",
                                             "01 02 88 03 00 00", "03", "04"}}));
}

TEST(DfuTransfer, AChecksumForAnotherOffsetBeforeTheRightOneIsPassedOver) {
  Update u(config_for(ziptest::canonical_image()), canonical_package());
  // A stray checksum answer for offset 0x07D0 = 2000 arrives first and is ignored; the real answer
  // follows, so no object is sent twice.
  u.sim.add_fault({DfuRequest::ChecksumData, DfuFault::Act::StrayBefore, 1, 0,
                   hex_bytes("60 03 01 D0 07 00 00 12 34 56 78")});
  auto r = u.run();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(u.controls(), join({kFreshInit, {"06 02", "01 02 00 10 00 00", "03", "04", "01 02 88 03 00 00", "03", "04"}}));
}

// A request the motor swallows without answering, named after that request.
struct SilenceCase {
  const char* what;
  DfuFault fault;
};

class Silence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(Silence, EndsWithTheNoResponseText) {
  Update u(config_for(ziptest::canonical_image()), canonical_package());
  u.sim.add_fault(GetParam().fault);
  auto r = u.run(kShortWaits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), kDfuNoResponseText);
  // Silence ends the update with its own text; no reconnection is tried, so the first connection
  // stays the only one.
  EXPECT_EQ(u.sim.connects(), 1u) << "a silent motor is no lost link";
}

INSTANTIATE_TEST_SUITE_P(
    DfuTransfer, Silence,
    ::testing::Values(SilenceCase{"SetPrn", {DfuRequest::SetPrn, DfuFault::Act::Swallow}},
                      SilenceCase{"SelectData", {DfuRequest::SelectData, DfuFault::Act::Swallow}},
                      SilenceCase{"CreateCommand", {DfuRequest::CreateCommand, DfuFault::Act::Swallow}},
                      SilenceCase{"ChecksumData", {DfuRequest::ChecksumData, DfuFault::Act::Swallow, 1}},
                      SilenceCase{"ExecuteCommand", {DfuRequest::ExecuteCommand, DfuFault::Act::Swallow}}),
    [](const auto& info) { return std::string(info.param.what); });

// Short or mismatched notifications before each request must be dropped without affecting the
// transfer.
TEST(DfuTransfer, StrayNotificationsAreDropped) {
  Update u(config_for(ziptest::canonical_image()), canonical_package());
  u.sim.add_fault({DfuRequest::SetPrn, DfuFault::Act::StrayBefore, 0, 0, {0x60, 0x06, 0x01}});
  u.sim.add_fault({DfuRequest::SelectData, DfuFault::Act::StrayBefore, 0, 0, {0x60}});
  u.sim.add_fault({DfuRequest::CreateData, DfuFault::Act::StrayBefore, 0, 0, {0x60, 0x03, 0x01, 0, 0x10, 0, 0}});
  u.sim.add_fault({DfuRequest::ChecksumData, DfuFault::Act::StrayBefore, 0, 0, {0x60, 0x04, 0x01}});
  u.sim.add_fault({DfuRequest::ExecuteData, DfuFault::Act::StrayBefore, 0, 0, {0x60, 0x01, 0x05}});
  auto r = u.run();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(u.sim.installed(), ziptest::canonical_image());
}

TEST(DfuTransfer, AShortSelectAnswerIsRefused) {
  Update u(config_for(ziptest::canonical_image()), canonical_package());
  // A select answer that is cut short ends the update with the unexpected-answer text instead of a
  // retry.
  u.sim.add_fault({DfuRequest::SelectData, DfuFault::Act::ShortSelect, 1, 11});
  auto r = u.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), kDfuUnexpectedAnswerText);
}

struct RefusalCase {
  DfuFault fault;
  std::string text;
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

// Result codes and extended errors from the motor map to fixed texts; the generic text names the
// operation and the code.
TEST_P(Refusals, EndWithTheResultsText) {
  Update u(config_for(ziptest::canonical_image()), canonical_package());
  u.sim.add_fault(GetParam().fault);
  auto r = u.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    DfuTransfer, Refusals,
    ::testing::Values(
        RefusalCase{{DfuRequest::CreateData, DfuFault::Act::Result, 1, 0x04},
                    "モーターが更新の手順を受け付けませんでした（操作 0x01、コード 0x04）"},
        RefusalCase{{DfuRequest::ExecuteCommand, DfuFault::Act::ExtendedError, 1, 0x07},
                    "このモーターには使えない更新ファイルです（SoftDevice が違います）"},
        RefusalCase{{DfuRequest::ExecuteData, DfuFault::Act::ExtendedError, 2, 0x0A},
                    "書き込んだファームウェアの確認に失敗しました。もう一度更新してください"},
        RefusalCase{{DfuRequest::ChecksumData, DfuFault::Act::Result, 1, 0x0A},
                    "モーターが更新の手順を受け付けませんでした（操作 0x03、コード 0x0A）"}));

struct ResultCase {
  uint8_t opcode;
  DfuBytes notification;
  std::string text;  // "" = success
};

class ResultCheck : public ::testing::TestWithParam<ResultCase> {};

// Checks the result decoder directly on raw notifications. Any failure must carry the Dfu kind.
TEST_P(ResultCheck, GivesEveryText) {
  auto r = check_dfu_result(GetParam().opcode, GetParam().notification);
  EXPECT_EQ(r ? std::string() : r.error().display(), GetParam().text) << hex_string(GetParam().notification);
  if (!r) {
    EXPECT_EQ(r.error().kind, MotorError::Kind::Dfu);
  }
}

INSTANTIATE_TEST_SUITE_P(
    DfuTransfer, ResultCheck,
    ::testing::Values(
        ResultCase{0x01, {0x60, 0x01}, ""}, ResultCase{0x01, {0x60, 0x02, 0x05}, ""},
        ResultCase{0x01, {0x60, 0x01, 0x01, 0xFF}, ""},
        ResultCase{0x03, {0x00, 0x03, 0x05}, "モーターが更新の手順を受け付けませんでした（操作 0x03、コード 0x05）"},
        ResultCase{0x06, {0x60, 0x06, 0x0B}, "モーターが更新の手順を受け付けませんでした（操作 0x06、コード 0x0B）"},
        ResultCase{0x04, {0x60, 0x04, 0x0B, 0x05}, "この更新ファイルは、モーターのファームウェアより古いため書き込めません"},
        ResultCase{0x04, {0x60, 0x04, 0x0B, 0x06}, "このモーターには使えない更新ファイルです（ハードウェアが違います）"},
        ResultCase{0x04, {0x60, 0x04, 0x0B, 0x07}, "このモーターには使えない更新ファイルです（SoftDevice が違います）"},
        ResultCase{0x04, {0x60, 0x04, 0x0B, 0x08},
                   "更新ファイルの署名が正しくありません（ヴァーネルの正式なファイルではないか、壊れています）"},
        ResultCase{0x04, {0x60, 0x04, 0x0B, 0x0B},
                   "更新ファイルの署名が正しくありません（ヴァーネルの正式なファイルではないか、壊れています）"},
        ResultCase{0x04, {0x60, 0x04, 0x0B, 0x0C},
                   "更新ファイルの署名が正しくありません（ヴァーネルの正式なファイルではないか、壊れています）"},
        ResultCase{0x04, {0x60, 0x04, 0x0B, 0x0A}, "書き込んだファームウェアの確認に失敗しました。もう一度更新してください"},
        ResultCase{0x04, {0x60, 0x04, 0x0B, 0x0D}, "ファームウェアが大きすぎて書き込めません"},
        ResultCase{0x04, {0x60, 0x04, 0x0B, 0x00}, "モーターが更新ファイルを受け付けませんでした（拡張コード 0x00）"},
        ResultCase{0x04, {0x60, 0x04, 0x0B, 0x09}, "モーターが更新ファイルを受け付けませんでした（拡張コード 0x09）"},
        ResultCase{0x04, {0x60, 0x04, 0x0B, 0x0E}, "モーターが更新ファイルを受け付けませんでした（拡張コード 0x0E）"},
        ResultCase{0x04, {0x60, 0x04, 0x0B, 0xFF}, "モーターが更新ファイルを受け付けませんでした（拡張コード 0xFF）"}));

// --- lost links ---

TEST(DfuTransfer, AMotorThatDropsEveryDataCreateEndsAfterFiveReconnections) {
  // Each data create is lost, so no pass makes progress. Five reconnections give six connections
  // before the too-many-disconnects text.
  Update u(config_for(ziptest::canonical_image()), canonical_package());
  u.sim.add_fault({DfuRequest::CreateData, DfuFault::Act::LoseWrite});
  auto r = u.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), kDfuTooManyDisconnectsText);
  std::vector<std::string> expected{"InitSent"};
  // Every reconnection is followed by a new InitSent, since the transfer starts again from the
  // select requests.
  for (int i = 1; i <= 5; ++i) {
    expected.push_back("Reconnecting " + std::to_string(i));
    expected.push_back("InitSent");
  }
  EXPECT_EQ(u.progress, expected);
  EXPECT_EQ(u.sim.connects(), 6u);
}

TEST(DfuTransfer, DisconnectionsWithProgressBetweenThemNeverEndTheUpdate) {
  DfuBytes image = counting_bytes(5000);
  // Data objects of 512 bytes, so 40 packets of 20 bytes (800 bytes) always cross at least one
  // executed object between two drops.
  Update u(config_for(image, 512, 512), DfuPackage{ziptest::canonical_init(), image});
  // Seven drops, each 40 packets (800 bytes, more than an object) after the one before.
  for (unsigned n = 40; n <= 280; n += 40) u.sim.add_fault({DfuRequest::Packet, DfuFault::Act::LoseWrite, n});
  auto r = u.run();
  ASSERT_TRUE(r) << r.error().display();
  // Seven lost links, more than the five that end a stalled update; the progress between them
  // keeps the update going.
  EXPECT_EQ(std::count_if(u.progress.begin(), u.progress.end(),
                          [](const std::string& p) { return p.rfind("Reconnecting", 0) == 0; }),
            7);
  EXPECT_EQ(u.progress.back(), "Sending 5000/5000");
  EXPECT_EQ(u.sim.installed(), image);
}

TEST(DfuTransfer, ResumesAfterALostLinkWithoutSendingTheInitPacketAgain) {
  Update u(config_for(ziptest::canonical_image()), canonical_package());
  // The 100th packet overall falls inside the first 4096-byte data object, after the 16-byte init
  // packet.
  u.sim.add_fault({DfuRequest::Packet, DfuFault::Act::LoseWrite, 100});  // inside the first data object
  auto r = u.run();
  ASSERT_TRUE(r) << r.error().display();
  // After the drop the held init packet is only executed, and the unfinished first data object is
  // created and sent again from offset 0.
  EXPECT_EQ(u.controls(), join({kFreshInit, {"06 02", "01 02 00 10 00 00"}, kResumedInit,
                                {"06 02", "01 02 00 10 00 00", "03", "04", "01 02 88 03 00 00", "03", "04"}}));
  EXPECT_EQ(u.progress, (std::vector<std::string>{"InitSent", "Sending 1040/5000", "Reconnecting 1", "InitSent",
                                                  "Sending 0/5000", "Sending 1040/5000", "Sending 2060/5000",
                                                  "Sending 3080/5000", "Sending 4096/5000", "Sending 4096/5000",
                                                  "Validating", "Sending 5000/5000"}));
}

// The fault on the last Execute, how many reconnections the simulator refuses, and the expected
// end state: whether the image runs, how many connections were made, and the last progress report.
struct LastExecuteCase {
  const char* what;
  DfuFault fault;
  unsigned refused_connects;
  bool installed;
  unsigned connects;
  std::string last_progress;
};

class LastExecute : public ::testing::TestWithParam<LastExecuteCase> {};

TEST_P(LastExecute, EndsWithSuccess) {
  Update u(config_for(ziptest::canonical_image()), canonical_package());
  u.sim.add_fault(GetParam().fault);
  // Refused connections make reopening fail, which after validation is taken as the motor having
  // restarted.
  u.sim.refuse_connections(GetParam().refused_connects);
  auto r = u.run();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(u.sim.in_application(), GetParam().installed);
  EXPECT_EQ(u.sim.connects(), GetParam().connects);
  EXPECT_EQ(u.progress.back(), GetParam().last_progress);
}

INSTANTIATE_TEST_SUITE_P(
    DfuTransfer, LastExecute,
    ::testing::Values(
        // The motor restarts before its answer leaves.
        LastExecuteCase{"lost before the answer", {DfuRequest::ExecuteData, DfuFault::Act::DropBeforeAnswer, 2}, 0,
                        true, 1, "Sending 5000/5000"},
        // The Execute never arrived: the next pass finds the whole image and executes it.
        LastExecuteCase{"lost write then resumed", {DfuRequest::ExecuteData, DfuFault::Act::LoseWrite, 2}, 0, true, 2, "Validating"},
        // Once validating, a link that does not open again means the motor has restarted.
        LastExecuteCase{"lost write, no link again", {DfuRequest::ExecuteData, DfuFault::Act::LoseWrite, 2}, 1, false,
                        1, "Reconnecting 1"}),
    [](const auto& info) { return case_name(info.param.what); });

// Before validation, a failed reopening ends the update with the reopening's own error text.
TEST(DfuTransfer, AFailedReopeningBeforeValidationEndsWithItsError) {
  Update u(config_for(ziptest::canonical_image()), canonical_package());
  u.sim.add_fault({DfuRequest::CreateData, DfuFault::Act::LoseWrite, 1});
  u.sim.refuse_connections(1);
  auto r = u.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "更新モードのモーターに接続できません（タイムアウト）");
  EXPECT_EQ(u.progress, (std::vector<std::string>{"InitSent", "Reconnecting 1"}));
}

// A target built without a link answers every call with the Closed kind instead of touching a null
// pointer.
TEST(DfuTransfer, ATargetWithoutLinkAnswersClosed) {
  DfuTarget target("E1:23:45:67:89:AB", nullptr);
  DfuBytes b{0x04};
  EXPECT_EQ(target.write_control(b).error().kind, MotorError::Kind::Closed);
  EXPECT_EQ(target.write_packet(b).error().kind, MotorError::Kind::Closed);
  EXPECT_EQ(target.wait_notification(0ms).error().kind, MotorError::Kind::Closed);
}

// --- timing of the link ---

TEST(DfuTransfer, AnswersThatArriveBeforeTheirWriteReturnsAreKept) {
  DfuBytes image = counting_bytes(3000);
  // Each request's answer is queued before its write returns, and the transfer must still find it.
  Update u(config_for(image, 512, 1024), DfuPackage{ziptest::canonical_init(), image},
           DfuLinkModel{std::chrono::microseconds(500), 4});
  for (auto req : {DfuRequest::SetPrn, DfuRequest::SelectCommand, DfuRequest::CreateCommand,
                   DfuRequest::ChecksumCommand, DfuRequest::ExecuteCommand, DfuRequest::SelectData,
                   DfuRequest::CreateData, DfuRequest::ChecksumData, DfuRequest::ExecuteData})
    u.sim.add_fault({req, DfuFault::Act::AnswerEarly});
  auto r = u.run();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(u.sim.installed(), image);
}

// Notifications queued before the drop are still delivered in order. After them, waits and writes
// report Closed.
TEST(DfuTransfer, NotificationsOfALinkArriveInOrderAndOutliveItsDrop) {
  DfuBootloader sim(config_for(ziptest::canonical_image()));
  auto link = sim.connect();
  ASSERT_TRUE(link);
  sim.notify({1});
  sim.notify({2});
  sim.drop_link();
  auto first = (*link)->wait_notification(0ms);
  auto second = (*link)->wait_notification(0ms);
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ(**first, DfuBytes{1});
  EXPECT_EQ(**second, DfuBytes{2});
  EXPECT_EQ((*link)->wait_notification(0ms).error().kind, MotorError::Kind::Closed);
  EXPECT_EQ((*link)->write_control(DfuBytes{0x04}).error().kind, MotorError::Kind::Closed);
}

// --- trace ---

TEST(DfuTrace, LinesHaveTheirFixedForm) {
  // The elapsed time is in seconds with three decimals in a width of 8, then the label, then the
  // duration in milliseconds with one decimal in a width of 6, then the bytes as comma-separated
  // hex. For example, 12345678 µs shows as 12.346 and 240 µs as 0.2.
  EXPECT_EQ(dfu_trace_line(1500ms, "ctrl ->", 7500us, DfuBytes{0x06, 0x01}), "[   1.500] ctrl ->    7.5 ms [06, 01]\n");
  EXPECT_EQ(dfu_trace_line(12345678us, "note timeout", 10s, {}), "[  12.346] note timeout 10000.0 ms []\n");
  EXPECT_EQ(dfu_trace_line(0ns, "note <-", 240us, DfuBytes{0x60, 0x0A, 0xFF}), "[   0.000] note <-    0.2 ms [60, 0A, FF]\n");
}

// The tested code writes through the same FILE*, so its buffer is flushed and the file rewound
// before reading.
std::string read_all(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// Counts the well-formed trace lines with the given label.
size_t count_lines(const std::string& text, const std::string& label) {
  std::regex line("\\[ *[0-9]+\\.[0-9]{3}\\] " + label + " +[0-9]+\\.[0-9] ms \\[[0-9A-F, ]*\\]");
  return std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator());
}

TEST(DfuTrace, IsOnWhenTheSwitchIsSetEvenEmpty) {
  for (const char* value : {"", "1"}) {
    TraceSwitch on(value);
    std::FILE* out = std::tmpfile();
    ASSERT_TRUE(out);
    Update u(config_for(ziptest::canonical_image()), canonical_package());
    ASSERT_TRUE(u.run(kNoPause, out));
    std::string text = read_all(out);
    std::fclose(out);
    // A fresh canonical transfer makes 12 control writes: the 5 of kFreshInit and 7 for the two
    // data objects.
    EXPECT_EQ(count_lines(text, "ctrl ->"), 12u) << text;
    // Each notification the simulator sent appears as one "note <-" line.
    EXPECT_EQ(count_lines(text, "note <-"), u.sim.notifications().size()) << text;
    EXPECT_NE(text.find("ctrl ->"), std::string::npos);
    EXPECT_NE(text.find(" ms [06, 02]\n"), std::string::npos) << text;
  }
}

TEST(DfuTrace, IsOffWhenTheSwitchIsUnset) {
  TraceSwitch off(nullptr);
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(out);
  Update u(config_for(ziptest::canonical_image()), canonical_package());
  ASSERT_TRUE(u.run(kNoPause, out));
  EXPECT_EQ(read_all(out), "");
  std::fclose(out);
}

// A link whose packet writes are slow and whose waits time out or fail, as a slow radio's would.
class SlowLink final : public DfuLink {
 public:
  // Every control write fails, so the trace must also print failed writes.
  MotorResult<void> write_control(std::span<const uint8_t>) override { return unexpected(MotorError::closed()); }
  MotorResult<void> write_packet(std::span<const uint8_t>) override {
    // The 60 ms sleep is what makes the tracer print this packet as slow.
    std::this_thread::sleep_for(60ms);
    return {};
  }
  MotorResult<std::optional<std::vector<uint8_t>>> wait_notification(DfuClock::duration) override {
    // The first wait reports a timeout as an empty optional, and each later wait reports an error.
    if (calls_++ == 0) return std::optional<std::vector<uint8_t>>();
    return unexpected(MotorError::closed());
  }

 private:
  int calls_ = 0;
};

TEST(DfuTrace, SlowPacketsTimeoutsErrorsAndFailedWritesArePrinted) {
  SlowLink inner;
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(out);
  TracingDfuLink traced(inner, DfuClock::now(), out);
  DfuBytes b{0x01, 0x02};
  EXPECT_TRUE(traced.write_packet(b));
  EXPECT_FALSE(traced.write_control(b));
  EXPECT_TRUE(traced.wait_notification(0ms));
  EXPECT_FALSE(traced.wait_notification(0ms));
  std::string text = read_all(out);
  std::fclose(out);
  EXPECT_EQ(count_lines(text, "pkt slow"), 1u) << text;
  EXPECT_EQ(count_lines(text, "ctrl ->"), 1u) << text;
  EXPECT_NE(text.find(" ms [01, 02]\n"), std::string::npos) << text;
  EXPECT_EQ(count_lines(text, "note timeout"), 1u) << text;
  EXPECT_EQ(count_lines(text, "note error"), 1u) << text;
  EXPECT_NE(text.find("pkt slow"), std::string::npos);
  EXPECT_NE(text.find(" ms []\n"), std::string::npos);
}

// --- the simulated bootloader itself ---

// Writes a request on `link` and returns the hex of the answer.
std::string ask(DfuLink& link, const std::string& request) {
  // Returns "none" when no notification arrives within a second or the wait fails.
  EXPECT_TRUE(link.write_control(hex_bytes(request)));
  auto note = link.wait_notification(1s);
  return note && *note ? hex_string(**note) : "none";
}

TEST(SimulatedBootloader, KeepsProgressAcrossLinksAndDropsWhatCreateInvalidates) {
  // A 100-byte image with 40-byte data objects, driven by hand through raw requests.
  DfuBootloader sim(config_for(counting_bytes(100), 512, 40));
  auto first = sim.connect();
  ASSERT_TRUE(first);
  DfuLink& a = **first;
  EXPECT_EQ(ask(a, "01 02 28 00 00 00"), "60 01 08") << "no data before an executed init packet";
  EXPECT_EQ(ask(a, "01 01 02 00 00 00"), "60 01 01");
  ASSERT_TRUE(a.write_packet(hex_bytes("AA BB")));
  // Two bytes of a command object sent by hand; the checksum reports offset 2 and their CRC.
  EXPECT_EQ(ask(a, "03"), "60 03 01 02 00 00 00 98 2C 82 49");  // CRC-32 of AA BB
  EXPECT_EQ(ask(a, "04"), "60 04 01");
  EXPECT_EQ(ask(a, "01 02 28 00 00 00"), "60 01 01");
  ASSERT_TRUE(a.write_packet(counting_bytes(20)));
  ASSERT_TRUE(a.write_packet(counting_bytes(20)));
  EXPECT_EQ(ask(a, "04"), "60 04 01");
  ASSERT_TRUE(a.write_packet(counting_bytes(10)));  // part of the next object, never executed

  auto second = sim.connect();
  ASSERT_TRUE(second);
  EXPECT_EQ(a.write_control(hex_bytes("03")).error().kind, MotorError::Kind::Closed) << "the old link is gone";
  DfuLink& b = **second;
  // The first 32 characters are 11 bytes of hex: the status, then a maximum of 0x28 = 40 and an
  // offset of 0x32 = 50, that is 40 executed bytes plus the 10 that followed.
  EXPECT_EQ(ask(b, "06 02").substr(0, 32), "60 06 01 28 00 00 00 32 00 00 00") << "50 bytes survive the link";
  EXPECT_EQ(ask(b, "01 02 28 00 00 00"), "60 01 01");
  // Only 20 characters, the offset of 0x28 = 40, are compared; the CRC after it is ignored.
  EXPECT_EQ(ask(b, "03").substr(0, 20), "60 03 01 28 00 00 00") << "Create dropped the unexecuted 10 bytes";
  EXPECT_EQ(ask(b, "01 01 02 00 00 00"), "60 01 01");
  EXPECT_EQ(ask(b, "06 02").substr(0, 32), "60 06 01 28 00 00 00 00 00 00 00") << "a new init packet clears the data";
  EXPECT_EQ(ask(b, "09"), "60 09 02");
}

}  // namespace varnel_motor_dfu_test
