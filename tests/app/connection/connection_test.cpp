// Connecting, registering, using and releasing motors, against simulated motors.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "app/connection/registration.hpp"
#include "sim_bench.hpp"
#include "varnel-motor/clock.hpp"
#include "varnel-motor/fd.hpp"
#include "varnel-motor/requests.hpp"
#include "varnel-motor/serial.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace connection_connection_test {

using namespace pelmora;
using namespace pelmora::testing;
using namespace std::chrono_literals;
using varnel::sim::PtyMotor;

TEST(Connect, UsbMotorWithBluetoothOnIsSwitchedForTheConnectionAndRestoredAfter) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x09);
  Answer a = b.connect(sim);
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value.dump(),
            "{\"id\":\"" + sim.path() + "\",\"port\":\"" + sim.path() +
                "\",\"name\":\"VarnelMotor#54C\",\"firmware\":\"2.85\",\"firmwareNumber\":2.85,\"color\":\"#5544CC\","
                "\"transport\":\"usb\",\"bleDisabledForUsb\":true,\"bleEnabledForBle\":false,\"notices\":[]}");
  EXPECT_EQ(SimBench::take_frames(sim), (std::vector<std::string>{"40 00 00 46 85 31", "40 00 00 47 0C 20",
                                                                  "40 00 00 2E CB DE", "2E 00 00 08 59 AD",
                                                                  "E6 00 00 78 DF"}));
  EXPECT_EQ(b.pending_file(), "VarnelMotor#54C\t09\n");

  ASSERT_TRUE(call(b.app, "disconnect").ok);
  EXPECT_EQ(SimBench::take_frames(sim), (std::vector<std::string>{"E7 00 00 A4 85", "2E 00 00 09 D0 BC"}));
  EXPECT_EQ(b.pending_file(), "");
  EXPECT_EQ(call(b.app, "connections").value.dump(), "[]");
  EXPECT_TRUE(b.shell.events("zt://disconnected").empty()) << "a disconnect the user asked for is not a lost link";
  ASSERT_TRUE(b.connect(sim).ok) << "the port is free again";
}

// The serial link of a simulated motor whose interface writes fail once `refuse` is raised: the
// restore at the drop cannot reach the motor.
class InterfaceWritesRefused final : public varnel::Transport {
 public:
  InterfaceWritesRefused(std::unique_ptr<varnel::Transport> inner, std::shared_ptr<std::atomic<bool>> refuse)
      : inner_(std::move(inner)), refuse_(std::move(refuse)) {}
  varnel::IoResult recv_frames(std::vector<varnel::Frame>& out, int wake_fd) override {
    return inner_->recv_frames(out, wake_fd);
  }
  varnel::IoResult write(std::span<const uint8_t> bytes) override {
    if (refuse_->load() && !bytes.empty() && bytes[0] == 0x2E)
      return varnel::unexpected(varnel::IoError{varnel::IoKind::Other, "test: the interface write is refused"});
    return inner_->write(bytes);
  }
  std::string name() const override { return inner_->name(); }
  std::span<const uint8_t> last_bytes() const override { return inner_->last_bytes(); }

 private:
  std::unique_ptr<varnel::Transport> inner_;
  std::shared_ptr<std::atomic<bool>> refuse_;
};

// The obligation to write the operator's byte back outlives a restore that did not reach the motor:
// the next connect of that motor still knows the operator's setting.
TEST(Release, ARestoreThatFailsKeepsThePendingLine) {
  for (bool refused : {false, true}) {
    SimBench b;
    PtyMotor& sim = b.add_sim(0x09);
    auto refuse = std::make_shared<std::atomic<bool>>(false);
    auto transport = varnel::open_serial_transport(sim.path());
    ASSERT_TRUE(transport);
    auto started = varnel::start_motor_receiver(std::make_unique<InterfaceWritesRefused>(std::move(*transport), refuse));
    ASSERT_TRUE(register_connection(b.app, std::move(started), sim.path(), sim.path(), kUsb, true));
    ASSERT_EQ(b.pending_file(), "VarnelMotor#54C\t09\n");
    refuse->store(refused);
    ASSERT_TRUE(call(b.app, "disconnect").ok);
    EXPECT_EQ(b.pending_file(), refused ? "VarnelMotor#54C\t09\n" : "") << (refused ? "refused" : "written");
    if (!refused) continue;
    // The motor still has Bluetooth off; the next connect takes the stored byte as the operator's.
    Answer again = b.connect(sim);
    ASSERT_TRUE(again.ok) << again.value;
    EXPECT_TRUE(again.value["bleDisabledForUsb"].get<bool>());
    EXPECT_EQ(b.pending_file(), "VarnelMotor#54C\t09\n");
  }
}

// A data folder that cannot be written (here a file stands where it should be) is told once: which
// folder, why, what it costs and what to do. Not at each change of the file that fails while it lasts:
// a connect makes two and a disconnect one, for every motor.
TEST(Register, ADataFolderThatCannotBeWrittenIsToldOnce) {
  SimBench b;
  std::filesystem::remove_all(b.tmp.path);
  { std::ofstream(b.tmp.path) << "not a folder"; }
  PtyMotor& sim = b.add_sim(0x09);
  for (int round = 0; round < 2; ++round) {
    Answer a = b.connect(sim);
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_TRUE(a.value["bleDisabledForUsb"].get<bool>()) << "the connect goes on without the file";
    ASSERT_TRUE(call(b.app, "disconnect").ok);
  }
  std::vector<std::string> told;
  for (const auto& e : b.shell.events("zt://log")) told.push_back(e.payload["text"].get<std::string>());
  ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(told);
  const std::string& text = told[0];
  EXPECT_EQ(b.shell.events("zt://log")[0].payload["level"], "warn");
  EXPECT_NE(text.find("データフォルダー「" + b.tmp.path.string() + "」に書き込めません"), std::string::npos) << text;
  EXPECT_NE(text.find("書き込めるようにしてください"), std::string::npos) << text;
  // What failed on a line of its own, then what it costs and what to do: the page's toast title and detail.
  EXPECT_NE(text.find("）\n接続のために切り替えた"), std::string::npos) << text;
  const std::string reason = std::error_code(ENOTDIR, std::generic_category()).message();
  const size_t first = text.find(reason);
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(reason, first + 1), std::string::npos) << "the system's text once: " << text;
}

// The interface decision, for every kind of motor setting and for a restore left over from before.
TEST(Register, InterfaceDecision) {
  struct Case {
    const char* what;
    uint8_t transport;
    uint8_t reg;
    std::optional<uint8_t> pending;
    std::optional<std::string> frame;  // the interface write, if any
    std::string file_after;
    bool flag;  // bleDisabledForUsb or bleEnabledForBle
  };
  const Case cases[] = {
      {"usb, ble and uart on", kUsb, 0x09, std::nullopt, "2E 00 00 08 59 AD", "VarnelMotor#54C\t09\n", true},
      {"usb, uart only", kUsb, 0x08, std::nullopt, std::nullopt, "", false},
      {"usb, ble only", kUsb, 0x01, std::nullopt, std::nullopt, "", false},
      {"usb, restore left over", kUsb, 0x08, 0x09, std::nullopt, "VarnelMotor#54C\t09\n", true},
      {"ble, restore left over", kBle, 0x09, 0x09, std::nullopt, "", false},
      {"ble, ble radio uart", kBle, 0x0D, std::nullopt, std::nullopt, "", false},
      {"ble, linkage on too", kBle, 0x0F, std::nullopt, "2E 00 00 0D F4 FA", "", false},
      {"usb, linkage and uart2 on", kUsb, 0x4A, std::nullopt, "2E 00 00 08 59 AD", "", false},
      {"ble, ble off", kBle, 0x08, std::nullopt, "2E 00 00 09 D0 BC", "VarnelMotor#54C\t08\n", true},
  };
  for (const auto& c : cases) {
    SimBench b;
    PtyMotor& sim = b.add_sim(c.reg);
    if (c.pending) b.app.pending.update("VarnelMotor#54C", *c.pending);
    auto transport = varnel::open_serial_transport(sim.path());
    ASSERT_TRUE(transport);
    auto result = register_connection(b.app, varnel::start_motor_receiver(std::move(*transport)), "m", "m",
                                      c.transport, true);
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    auto frames = SimBench::take_frames(sim);
    std::vector<std::string> writes;
    for (const auto& f : frames)
      if (f.rfind("2E ", 0) == 0) writes.push_back(f);
    EXPECT_EQ(writes, c.frame ? std::vector<std::string>{*c.frame} : std::vector<std::string>{}) << c.what;
    EXPECT_EQ(frames.back(), "E6 00 00 78 DF") << c.what;
    EXPECT_EQ(b.pending_file(), c.file_after) << c.what;
    EXPECT_EQ(c.transport == kUsb ? result->ble_disabled_for_usb : result->ble_enabled_for_ble, c.flag) << c.what;
    EXPECT_FALSE(c.transport == kUsb ? result->ble_enabled_for_ble : result->ble_disabled_for_usb) << c.what;
  }
}

TEST(Register, ErrorReportsQueuedDuringSetupBecomeNotices) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  sim.brain().send_ack(3, 0xFF, 81, 7);   // overheat, reported before anyone asked
  sim.brain().send_ack(0, 0xFF, 0, 0);    // a success is no notice
  sim.brain().send_ack(0, 0x51, 17, 0);   // nor an error of another command
  Answer a = b.connect(sim);
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["notices"].dump(), R"([{"id":3,"cmd":255,"code":81,"info":7}])");
  EXPECT_TRUE(b.shell.events("zt://ack-error").empty()) << "drained reports are not reported twice";
}

TEST(Register, SilentDeviceIsRefusedAndThePortFreed) {
  SimBench b;
  PtyMotor& sim = b.add_sim();
  sim.brain().set_silent(true);
  Answer a = b.connect(sim);
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value, sim.path() +
                         ": 応答がありません。VarnelMotor でないか、ビジー状態です。\nビジー状態の場合、本体の停止ボタン（■）を"
                         "押すと接続できる場合があります。");
  EXPECT_EQ(SimBench::take_frames(sim), (std::vector<std::string>{"40 00 00 46 85 31", "40 00 00 46 85 31"}));
  sim.brain().set_silent(false);
  EXPECT_TRUE(b.connect(sim).ok);
}

TEST(Register, UnreadableFirmwareStillConnects) {
  SimBench b;
  PtyMotor& sim = b.add_sim();
  sim.brain().set_unanswered(0x47, true);
  sim.brain().set_register(0x46, {'M', 'o', 't', 'o', 'r'});
  Answer a = b.connect(sim);
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["firmware"], "");
  EXPECT_EQ(a.value["firmwareNumber"].dump(), "0.0");
  EXPECT_TRUE(a.value["color"].is_null());
}

// A link that is lost right after the measurement start is written. The write is made on the
// registration's thread and the loss is seen by the link's reader, as a port that goes away is: the
// reader is woken at once, as a port's hang-up wakes it.
class DyingTransport final : public varnel::Transport {
 public:
  explicit DyingTransport(std::unique_ptr<varnel::Transport> inner) : inner_(std::move(inner)) {}
  varnel::IoResult recv_frames(std::vector<varnel::Frame>& out, int wake_fd) override {
    reader_wake_ = wake_fd;
    if (dead_) return varnel::unexpected(varnel::IoError{varnel::IoKind::Other, "the motor went away"});
    return inner_->recv_frames(out, wake_fd);
  }
  varnel::IoResult write(std::span<const uint8_t> bytes) override {
    auto r = inner_->write(bytes);
    if (!bytes.empty() && bytes[0] == 0xE6) {
      dead_ = true;
      if (const int wake = reader_wake_.load(); wake >= 0) varnel::signal_eventfd(wake);
    }
    return r;
  }
  std::string name() const override { return inner_->name(); }
  std::span<const uint8_t> last_bytes() const override { return inner_->last_bytes(); }

 private:
  std::unique_ptr<varnel::Transport> inner_;
  std::atomic<bool> dead_{false};
  std::atomic<int> reader_wake_{-1};
};

// Whether the registration or the link's reader sees the loss first is a race; each attempt must end
// one of the two right ways, and attempts go on until the registration has seen it once, which on a
// loaded machine can take more than a few.
TEST(Register, LinkLostDuringSetupIsNeverASilentSuccess) {
  int failed_with_reason = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int i = 0; i < 10 || (failed_with_reason == 0 && std::chrono::steady_clock::now() < deadline); ++i) {
    SimBench b;
    PtyMotor& sim = b.add_sim(0x08);
    auto transport = varnel::open_serial_transport(sim.path());
    ASSERT_TRUE(transport);
    auto started = varnel::start_motor_receiver(std::make_unique<DyingTransport>(std::move(*transport)));
    auto result = register_connection(b.app, std::move(started), "m", "m", kUsb, true);
    if (!result) {
      EXPECT_EQ(result.error(), "the motor went away");
      ++failed_with_reason;
    } else {
      // The loss came after the registration looked: then the pump reports it.
      EXPECT_TRUE(b.shell.wait_for("zt://disconnected", 1, 2s));
    }
  }
  EXPECT_GT(failed_with_reason, 0);
}

TEST(Connect, SamePortAgainStopsAndDropsTheOldConnectionFirst) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x09);
  ASSERT_TRUE(b.connect(sim).ok);
  SimBench::take_frames(sim);
  Answer again = b.connect(sim, json{{"select", false}});
  ASSERT_TRUE(again.ok) << again.value;
  auto frames = SimBench::take_frames(sim);
  ASSERT_GE(frames.size(), 4u);
  // The old connection stops the motor it may have set moving, restores the operator's byte, and only
  // then does the new one ask the motor's name.
  EXPECT_EQ(frames[0], "6D 00 00 32 FA");
  EXPECT_EQ(frames[1], "40 00 00 9A 64 2D");
  EXPECT_EQ(frames[2], "2E 00 00 09 D0 BC") << "the old connection restores the operator's byte first";
  EXPECT_EQ(frames[3], "40 00 00 46 85 31");
  EXPECT_EQ(call(b.app, "connections").value.dump(),
            "[{\"id\":\"" + sim.path() + "\",\"name\":\"VarnelMotor#54C\",\"transport\":\"usb\",\"selected\":false}]");
  EXPECT_EQ(call(b.app, "read_state").value, "未接続です");
}

TEST(Connect, SeveralMotorsUseAndSelect) {
  SimBench b;
  PtyMotor& one = b.add_sim(0x08);
  PtyMotor& two = b.add_sim(0x08);
  two.brain().set_register(0x46, {'M', 'o', 't', 'o', 'r', '#', 'f', '8', '0'});
  two.brain().set_register(0x47, {'a', ',', 'b', ',', 'c', ',', 'v', ':', '2', '.', '8', '2'});
  ASSERT_TRUE(b.connect(one).ok);
  ASSERT_TRUE(b.connect(two).ok);
  Answer use = call(b.app, "use_motor", json{{"id", one.path()}});
  ASSERT_TRUE(use.ok);
  EXPECT_EQ(use.value["transport"], "usb");
  Answer use2 = call(b.app, "use_motor", json{{"id", two.path()}});
  EXPECT_EQ(use2.value.dump(), "{\"id\":\"" + two.path() + "\",\"port\":\"" + two.path() +
                                   "\",\"name\":\"Motor#f80\",\"firmware\":\"2.82\",\"firmwareNumber\":2.82,\"color\":"
                                   "\"#FF8800\",\"transport\":\"usb\",\"bleDisabledForUsb\":false,\"bleEnabledForBle\":false,"
                                   "\"notices\":[]}");
  auto list = call(b.app, "connections").value;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_LT(list[0]["id"].get<std::string>(), list[1]["id"].get<std::string>());
  int selected = 0;
  for (const auto& c : list) selected += c["selected"].get<bool>();
  EXPECT_EQ(selected, 1);
  ASSERT_TRUE(call(b.app, "select_motor", json{{"id", one.path()}}).ok);
  ASSERT_TRUE(call(b.app, "disconnect", json{{"motor", two.path()}}).ok);
  EXPECT_TRUE(call(b.app, "read_state").ok) << "disconnecting another motor keeps the selection";
}

TEST(Connection, RemovedConnectionStaysOpenWhileAHandleLives) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  ASSERT_TRUE(b.connect(sim).ok);
  auto handle = b.app.state.selected_motor_handle();
  ASSERT_TRUE(handle);
  ASSERT_TRUE(call(b.app, "disconnect").ok);
  EXPECT_TRUE(varnel::read_register(*handle->motor, varnel::registers::kStatus)) << "the body still holding it can finish";
}

TEST(Connect, RightAfterADisconnectWaitsForTheLinkARunningCommandStillHolds) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  ASSERT_TRUE(b.connect(sim).ok);
  // A state read under way when the user disconnects: its status read goes unanswered, and while it
  // waits (2 s here) it keeps the link, and so the port, open.
  struct LongerRegisterWait {
    varnel::WaitMeasure old =
        varnel::set_wait_measure([](std::chrono::milliseconds d) { return d == varnel::kRegisterWait ? 2000ms : d; });
    ~LongerRegisterWait() { varnel::set_wait_measure(old); }
  } longer;
  sim.brain().set_unanswered(0x9A, true);
  auto reading = std::async(std::launch::async, [&] { return call(b.app, "read_state"); });
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& r : sim.brain().received())
          if (varnel::sim::hex_string(r.frame).rfind("40 00 00 9A", 0) == 0) return true;
        return false;
      },
      10s));
  ASSERT_TRUE(call(b.app, "disconnect").ok);
  sim.brain().set_unanswered(0x9A, false);

  // The user presses 接続 at once.
  Answer again = b.connect(sim);
  EXPECT_TRUE(again.ok) << again.value;
  EXPECT_FALSE(reading.get().ok) << "the read under way ends as it would have";
  EXPECT_EQ(call(b.app, "connections").value.size(), 1u);
}

// The operator's choice is one record per connection: a handle taken before a change reads it as it
// stands when it acts, as one taken after does.
TEST(Connection, FlagsAreOneRecordThatEveryHandleReads) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  ASSERT_TRUE(b.connect(sim).ok);
  auto before = b.app.state.selected_motor_handle();
  set_connection_flags(*before, true, 0x09);
  auto after = b.app.state.selected_motor_handle();
  for (const auto* h : {&*before, &*after}) {
    EXPECT_TRUE(h->interface->now().interface_changed);
    EXPECT_EQ(h->interface->now().operator_interface, 0x09);
  }
  EXPECT_EQ(b.pending_file(), "VarnelMotor#54C\t09\n");
  set_connection_flags(*before, false, 0);
  EXPECT_FALSE(after->interface->now().interface_changed);
  EXPECT_EQ(b.pending_file(), "");
}

// A renamed connection is named anew wherever the back end names it, and the line it keeps in the
// pending file goes with it; a line of the old name that it does not keep is another motor's and stays.
TEST(Connection, ARenameTakesTheConnectionsOwnLineAlong) {
  struct Case {
    const char* what;
    uint8_t at_connect;
    std::string before, after;  // the pending file around the rename
  };
  const Case cases[] = {
      {"Bluetooth kept off for the connection: its line moves", 0x09, "Other\t0A\nVarnelMotor#54C\t09\n",
       "Other\t0A\nVarnelMotor#5D8\t09\n"},
      {"nothing kept: the old name's line is not this connection's", 0x08, "Other\t0A\nVarnelMotor#54C\t0B\n",
       "Other\t0A\nVarnelMotor#54C\t0B\n"},
  };
  for (const auto& c : cases) {
    SimBench b;
    PtyMotor& sim = b.add_sim(c.at_connect);
    ASSERT_TRUE(b.connect(sim).ok);
    // What other motors left: written as another window would, behind this connection's back.
    std::ofstream(b.tmp.path / PendingInterfaces::kFileName, std::ios::binary | std::ios::trunc) << c.before;
    auto before = b.app.state.selected_motor_handle();
    rename_connection(b.app, *before, "VarnelMotor#5D8");
    EXPECT_EQ(b.pending_file(), c.after) << c.what;
    EXPECT_EQ(b.app.state.selected_motor_handle()->name, "VarnelMotor#5D8") << c.what;
    EXPECT_EQ(call(b.app, "connections").value[0]["name"], "VarnelMotor#5D8") << c.what;
    Answer used = call(b.app, "use_motor", json{{"id", sim.path()}});
    EXPECT_EQ(used.value["name"], "VarnelMotor#5D8") << c.what;
    EXPECT_EQ(used.value["color"], "#55DD88") << c.what;
    EXPECT_TRUE(b.app.state.find_by_name("VarnelMotor#5D8")) << c.what;
    EXPECT_FALSE(b.app.state.find_by_name("VarnelMotor#54C")) << c.what;
    EXPECT_EQ(before->name, "VarnelMotor#54C") << "a handle taken before keeps its copy";
  }
}

}  // namespace connection_connection_test
