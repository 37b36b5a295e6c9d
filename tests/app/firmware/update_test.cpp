// The firmware update task: which advertisements count as a motor in update mode, the "zt://dfu"
// payloads, and the task's ends that the headless flows do not reach (a cancel before the search,
// no motor within the search's limit), against the fake BlueZ on a private bus.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/firmware/update.hpp"
#include "harness.hpp"
#include "tests/varnel-motor/fake_bluez_bus.hpp"
#include "tests/varnel-motor/zip_writer.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace firmware_update_test {

using namespace pelmora;
using namespace pelmora::testing;
using namespace std::chrono_literals;
using varnel::Uuid;

const Uuid kMotorService = varnel::motor_uuid::kService;
const Uuid kDfuService = varnel::dfu_uuid::kService;
const Uuid kOther = Uuid::of("0000180f-0000-1000-8000-00805f9b34fb");

std::filesystem::path write_package(const TempDir& dir) {
  using namespace ziptest;
  Bytes zip = make_zip({manifest_entry(kCanonicalManifest), Entry{"app.dat", canonical_init()},
                        Entry{"app.bin", canonical_image()}});
  auto path = dir.path / "update.zip";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
  return path;
}

class FirmwareUpdateTask : public varnel::fakes::BleBusTest {
 protected:
  void SetUp() override {
    BleBusTest::SetUp();
    set_firmware_ending(false);  // no cancel of an earlier test reaches these
  }
  void TearDown() override {
    set_firmware_ending(false);
    BleBusTest::TearDown();
  }
  TempDir tmp;
  RecordingShell shell{tmp.path};
};

TEST(FirmwareUpdate, UpdateModeAdvertisements) {
  struct Case {
    std::optional<std::string> name;
    std::vector<Uuid> services;
    bool update_mode;
  };
  const Case cases[] = {
      {"ZT-7 DFU", {}, true},
      {"ZT-7 DFU 2", {kOther}, true},
      {"ZT-7 DFU", {kMotorService}, false},  // the normal motor service wins over everything
      {"ZT-7 DFU", {kDfuService, kMotorService}, false},
      {"zt-7 dfu", {}, false},               // bytes compared as they are
      {"ZT-7 DF", {}, false},                // shorter than the prefix
      {"ZT-7 DF", {kDfuService}, true},
      {std::nullopt, {kDfuService}, true},
      {std::nullopt, {}, false},
      {"ZT-Motor#54C", {kOther}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_update_mode_advertisement(c.name, c.services), c.update_mode) << c.name.value_or("(no name)");
}

TEST(FirmwareUpdate, ProgressPayloadsKeepTheirKeysInOrder) {
  auto text = [](const varnel::DfuProgress& p) {
    auto j = firmware_progress_payload(p);
    return j ? j->dump() : std::string("none");
  };
  EXPECT_EQ(text(varnel::DfuInitSent{}), "none");
  EXPECT_EQ(text(varnel::DfuSending{1040, 5000}), R"({"phase":"sending","sent":1040,"total":5000})");
  EXPECT_EQ(text(varnel::DfuReconnecting{1}), R"({"phase":"reconnecting","attempt":1})");
  EXPECT_EQ(text(varnel::DfuValidating{}), R"({"phase":"validating"})");
  EXPECT_EQ(text(varnel::DfuSending{0, 18446744073709551615ull}),
            R"({"phase":"sending","sent":0,"total":18446744073709551615})");
  EXPECT_EQ(firmware_write_error(varnel::MotorError::closed()),
            "ファームウェアを書き込めませんでした: motor connection is closed");
}

TEST_F(FirmwareUpdateTask, AFileThatCannotBeReadEndsBeforeAnyEvent) {
  start_bluez();
  auto r = firmware_update_task((tmp.path / "missing.zip").string(), shell, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "ファイルを読み込めませんでした: I/O error: No such file or directory (os error 2)");
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(FirmwareUpdateTask, ACancelBeforeTheSearchEndsItWithoutSearching) {
  auto& fake = start_bluez();
  auto device = varnel::fakes::motor_device("E1:23:45:67:89:AB", "ZT-7 DFU");
  device.uuids = {};
  device.dfu = varnel::sim::FakeDfu{ziptest::canonical_image()};
  fake.add_device(device);
  // The cancel (the 2nd command) runs before the update (the 1st) has started: nothing is searching
  // yet, and the update finds itself cancelled once its search would start.
  EXPECT_FALSE(cancel_updates_before(2));
  auto r = firmware_update_task(write_package(tmp).string(), shell, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kFirmwareCancelledText);
  EXPECT_TRUE(r.error().cancelled);
  auto events = shell.events(kDfuEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.dump(), R"({"phase":"searching"})");
  EXPECT_TRUE(fake.calls_of("StartDiscovery").empty());
  EXPECT_TRUE(fake.calls_of("Connect").empty());
}

TEST_F(FirmwareUpdateTask, ACancelSentRightAfterTheUpdateIsNeverLost) {
  auto& fake = start_bluez();
  auto device = varnel::fakes::motor_device("E1:23:45:67:89:AB", "ZT-7 DFU");
  device.uuids = {};
  device.dfu = varnel::sim::FakeDfu{ziptest::canonical_image()};
  fake.add_device(device);
  const std::string path = write_package(tmp).string();
  App app(shell);
  for (int round = 0; round < 20; ++round) {
    EXPECT_TRUE(call(app, "firmware_update_cancel").ok);  // a cancel of an earlier update, meant for none here
    auto update = std::make_shared<std::promise<Answer>>();
    auto answered = update->get_future();
    ASSERT_TRUE(app.dispatch({"firmware_update", {{"path", path}},
                              Resolver([update](bool ok, const ojson& v) { update->set_value({true, ok, v}); })}));
    // Meant for the update whenever its job starts on the pool.
    EXPECT_TRUE(call(app, "firmware_update_cancel").ok);
    ASSERT_EQ(answered.wait_for(15s), std::future_status::ready);
    // Told apart from a failure by its field, not by its text.
    EXPECT_EQ(answered.get().value.dump(), R"({"message":"ファームウェアの更新をやめました","code":null,"cancelled":true})")
        << "round " << round;
  }
  EXPECT_TRUE(fake.calls_of("Connect").empty());
}

TEST_F(FirmwareUpdateTask, APathWithANulByteIsRefusedNotCutShort) {
  start_bluez();
  const std::string path = write_package(tmp).string() + std::string("\0.txt", 5);
  auto r = firmware_update_task(path, shell, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "ファイルを読み込めませんでした: I/O error: file name contained an unexpected NUL byte");
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(FirmwareUpdateTask, NoMotorInUpdateModeWithinTheLimit) {
  auto& fake = start_bluez();
  fake.add_device(varnel::fakes::motor_device("C1:00:00:00:00:01"));  // a motor in normal operation
  FirmwareUpdateOptions options;
  options.search_limit = 600ms;
  auto r = firmware_update_task(write_package(tmp).string(), shell, 1, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "更新モードのモーターが見つかりませんでした。右端のボタンを押したまま電源を入れてから、もう一度試してください。");
  EXPECT_FALSE(r.error().cancelled);
  EXPECT_EQ(shell.events(kDfuEvent).size(), 1u);
  EXPECT_TRUE(fake.calls_of("Connect").empty());
}

TEST_F(FirmwareUpdateTask, ALinkThatCannotBeOpenedShowsItsTextAlone) {
  auto& fake = start_bluez();
  auto device = varnel::fakes::motor_device("E1:23:45:67:89:AB", "ZT-7 DFU");
  device.uuids = {};
  device.dfu = varnel::sim::FakeDfu{ziptest::canonical_image()};
  device.dfu->service = false;
  device.paired = true;
  fake.add_device(device);
  auto r = firmware_update_task(write_package(tmp).string(), shell, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "接続した機器は更新モードの VarnelMotor ではありません");
  std::vector<std::string> phases;
  for (const auto& e : shell.events(kDfuEvent)) phases.push_back(e.payload.dump());
  EXPECT_EQ(phases, (std::vector<std::string>{R"({"phase":"searching"})", R"({"phase":"connecting"})"}));
}

// A page shown again after the one that started an update ended gets no answer of it: the update tells
// its end as the last of its events, once, however it ended; an update that failed at its file told
// nothing (AFileThatCannotBeReadEndsBeforeAnyEvent).
TEST_F(FirmwareUpdateTask, AnUpdateThatSearchedTellsItsEndOnceAsItsLastEvent) {
  struct Case {
    const char* what;
    bool motor_in_update_mode;
    bool cancelled_before;
    std::string end;
  };
  const Case cases[] = {
      {"installed", true, false, R"({"ok":true})"},
      {"cancelled", true, true,
       R"({"ok":false,"cancelled":true,"error":"ファームウェアの更新をやめました"})"},
      {"none found", false, false,
       R"({"ok":false,"cancelled":false,"error":"更新モードのモーターが見つかりませんでした。右端のボタンを押したまま電源を入れてから、もう一度試してください。"})"},
  };
  auto& fake = start_bluez();
  auto device = varnel::fakes::motor_device("E1:23:45:67:89:AB", "ZT-7 DFU");
  device.uuids = {};
  device.dfu = varnel::sim::FakeDfu{ziptest::canonical_image()};
  fake.add_device(device);
  const std::string path = write_package(tmp).string();
  uint64_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    shell.clear();
    fake.update_device("E1:23:45:67:89:AB", [&](varnel::sim::FakeDevice& d) { d.advertising = c.motor_in_update_mode; });
    set_firmware_ending(false);
    sequence += 2;
    if (c.cancelled_before) cancel_updates_before(sequence + 1);
    FirmwareUpdateOptions options;
    options.search_limit = 2s;
    auto r = firmware_update_task(path, shell, sequence, options);
    auto all = shell.events();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().name, kDfuEndEvent);
    EXPECT_EQ(all.back().payload.dump(), c.end);
    EXPECT_EQ(shell.events(kDfuEndEvent).size(), 1u);
    EXPECT_EQ(r.has_value(), c.end == R"({"ok":true})");
  }
}

}  // namespace firmware_update_test
