// fake-bluez: a fake org.bluez with simulated motors, for trying Pelmora's Bluetooth LE side by hand and
// for end-to-end tests. Point Pelmora at it with DBUS_SYSTEM_BUS_ADDRESS=<the printed bus address>.
// stdout: first {"bus": "<address>"}, then one line per control line and per frame a motor receives:
//   {"rx": "40 00 00 46 85 31", "address": "…", "t": 0.123, "mono": 5123.4, "crc": true}
// with "recorded": true added for a frame the motor took into the task set it was recording.
// stdin: one JSON control object per line (see usage); end of input, SIGINT or SIGTERM ends it.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "sim/fake_bluez.hpp"
#include "sim/private_bus.hpp"
#include "varnel-motor/dfu_package.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
using namespace varnel::sim;

namespace {

// Guards stdout: emit runs on this thread for control answers and on the fake's thread for the
// on_received and on_call callbacks, and the lock keeps their lines from interleaving.
std::mutex g_out;
void emit(const ordered_json& j) {
  std::lock_guard l(g_out);
  // An indent of -1 gives one JSON object per line, and the replace handler swaps invalid UTF-8
  // for replacement characters instead of throwing. The flush lets a reader on a pipe see each
  // line as soon as it is written.
  std::cout << j.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << '\n' << std::flush;
}

// Printed to stderr when an argument is unknown or its value is missing.
constexpr const char* kUsage = R"(usage: fake-bluez [--bus ADDRESS] [--no-adapter] [--log-calls] [--motor ADDRESS[=NAME]]...
Without --bus it starts a private dbus-daemon of its own and prints its address.
--log-calls prints {"call":"Device1.Connect","path":…,"args":…,"t":…} for every BlueZ call but the listings.
control lines on stdin (JSON):
  {"cmd":"device","address":A, DEVICE}   add a device; DEVICE keys, all optional:
      "name":S|null, "uuids":[S], "rssi":N|null, "motor":B (true), "known":B, "advertising":B (true),
      "connectHangs":N, "connectError":{"name":S,"text":S}|null, "connectDelayMs":N,
      "missing":[UUID], "gattLateMs":N, "writeHangs":B, "writeError":{"name":S,"text":S}|null,
      "writeLatencyMs":N (write requests to the command characteristic are answered N ms late),
      "repliesBeforeAnswer":B (the motor's reply to a written frame is notified before the write is answered),
      "stallWrites":N (the next N write requests to the command characteristic or the update control
          point are held until releaseWrites; meanwhile other writes to it are refused with InProgress),
      "notifyFails":[UUID], "notifyError":{"name":S,"text":S}, "connectFails":N, "paired":B,
      "cachedServices":B (Connect resolves the normal firmware's services until RemoveDevice),
      "dfu":{"package":PATH | "imageHex":HEX, "dataMax":N, "service":B, "appName":S,
             "intervalUs":N, "packetsPerInterval":N, "entersAfterMs":N}
          a motor in update mode that installs the package's image (or the given bytes), over a
          connection with that timing when intervalUs is given; with entersAfterMs it is off until a
          search has run that long, then in update mode until it has installed the image, then off
          again (a user powering it on with its button held whenever an update searches)
  {"cmd":"update","address":A, DEVICE}   change a device
  {"cmd":"drop","address":A}             the motor ends the link from its side
  {"cmd":"releaseWrites","address":A}    the held writes (stallWrites) reach the motor and are answered
  {"cmd":"forget","address":A}           the adapter removes the device object
  {"cmd":"listingFails","on":B}          object listings fail while anyone discovers
  {"cmd":"connected","address":A}        prints {"connected":B}
  {"cmd":"calls"}                        prints {"calls":[{"t","path","interface","method","args"}]}
  the simulated bootloader of a motor in update mode A:
  {"cmd":"dfuDrop","address":A,"packet":N}   the link drops right after the N-th packet written
  {"cmd":"dfu","address":A}                  prints {"dfu":{"inApplication":B,"installed":N,"connects":N,"packets":N}}
  the simulated motor of device A:
  {"cmd":"set","address":A,"silent":B,"replyDelayMs":N,"measureMs":N,"flashState":N}
  {"cmd":"register","address":A,"reg":N,"hex":"HEX"}
  {"cmd":"ackStatus","address":A,"code":N,"status":N,"info":N}   (without status: back to 0)
  {"cmd":"frame","address":A,"hex":"HEX"}    send a frame (length byte, type, payload) now
  {"cmd":"get","address":A,"reg":N}          prints {"reg":N,"hex":"…"}
  {"cmd":"position","address":A}             prints {"ok":"position","deg":N,"rpm":N,"plays":B}
  {"cmd":"taskset","address":A,"slot":N,"name":S,"frames":["HEX",...]}   fill a slot
  {"cmd":"tasksetSlot","address":A,"slot":N} prints {"slot":N,"name":"HEX","frames":["HEX",...],"recording":B}
)";

// A JSON null clears the knob, so `"connectError": null` in an update removes an earlier error.
// Otherwise both "name" and "text" must be present, and `at` throws if either is missing, which
// the input loop reports as an error line.
std::optional<FakeError> error_of(const json& j) {
  if (j.is_null()) return std::nullopt;
  return FakeError{j.at("name").get<std::string>(), j.at("text").get<std::string>()};
}

// The image a package installs: read from the update file the test wrote.
varnel::sim::DfuBytes package_image(const std::string& path) {
  // Reads the whole file as raw bytes. A file that cannot be opened and a package that does not
  // load both throw, and only the firmware image inside the package is kept.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto package = varnel::load_firmware_package(bytes);
  if (!package) throw std::runtime_error(path + ": " + package.error().display());
  return package->firmware;
}

// Starts from FakeDfu's defaults, so absent keys keep them. If both "package" and "imageHex" are
// given, the hex bytes win because they are assigned last. Timing is set only when "intervalUs" is
// present; for example `{"intervalUs":7500}` gives a 7500 µs interval with 4 packets per interval.
FakeDfu dfu_of(const json& c) {
  FakeDfu dfu;
  if (c.contains("package")) dfu.image = package_image(c["package"].get<std::string>());
  if (c.contains("imageHex")) dfu.image = hex_bytes(c["imageHex"].get<std::string>());
  if (c.contains("dataMax")) dfu.data_max = c["dataMax"].get<uint32_t>();
  if (c.contains("service")) dfu.service = c["service"].get<bool>();
  if (c.contains("appName")) dfu.app_name = c["appName"].get<std::string>();
  if (c.contains("intervalUs"))
    dfu.timing = DfuLinkModel{std::chrono::microseconds(c["intervalUs"].get<int>()), c.value("packetsPerInterval", 4u)};
  if (c.contains("entersAfterMs")) dfu.enters_after = std::chrono::milliseconds(c["entersAfterMs"].get<int>());
  return dfu;
}

// Touches only the keys present, so "update" changes just those knobs and leaves the rest as they
// were. The exception is "dfu", which replaces the whole FakeDfu with one built from defaults
// rather than merging into it.
void apply(FakeDevice& d, const json& c) {
  if (c.contains("name")) d.name = c["name"].is_null() ? std::nullopt : std::optional(c["name"].get<std::string>());
  if (c.contains("uuids")) d.uuids = c["uuids"].get<std::vector<std::string>>();
  if (c.contains("rssi")) d.rssi = c["rssi"].is_null() ? std::nullopt : std::optional(c["rssi"].get<int16_t>());
  if (c.contains("motor")) d.motor = c["motor"].get<bool>();
  if (c.contains("known")) d.known = c["known"].get<bool>();
  if (c.contains("advertising")) d.advertising = c["advertising"].get<bool>();
  if (c.contains("connectHangs")) d.connect_hangs = c["connectHangs"].get<int>();
  if (c.contains("connectError")) d.connect_error = error_of(c["connectError"]);
  if (c.contains("connectDelayMs")) d.connect_delay = std::chrono::milliseconds(c["connectDelayMs"].get<int>());
  if (c.contains("missing")) d.missing = c["missing"].get<std::vector<std::string>>();
  if (c.contains("gattLateMs")) d.gatt_late = std::chrono::milliseconds(c["gattLateMs"].get<int>());
  if (c.contains("writeHangs")) d.write_hangs = c["writeHangs"].get<bool>();
  if (c.contains("writeError")) d.write_error = error_of(c["writeError"]);
  if (c.contains("writeLatencyMs")) d.write_latency = std::chrono::milliseconds(c["writeLatencyMs"].get<int>());
  if (c.contains("repliesBeforeAnswer")) d.replies_before_answer = c["repliesBeforeAnswer"].get<bool>();
  if (c.contains("stallWrites")) d.stall_writes = c["stallWrites"].get<int>();
  if (c.contains("notifyFails")) d.notify_fails = c["notifyFails"].get<std::vector<std::string>>();
  if (c.contains("notifyError")) d.notify_error = error_of(c["notifyError"]);
  if (c.contains("connectFails")) d.connect_fails = c["connectFails"].get<int>();
  if (c.contains("paired")) d.paired = c["paired"].get<bool>();
  if (c.contains("cachedServices")) d.cached_services = c["cachedServices"].get<bool>();
  if (c.contains("dfu")) d.dfu = dfu_of(c["dfu"]);
}

// Commands that print their own answer return early. Every other command falls through to the
// closing `{"ok": cmd}` line, and any exception goes back to the input loop.
void control(FakeBluez& fake, const json& c) {
  const std::string cmd = c.value("cmd", "");
  const std::string address = c.value("address", "");
  if (cmd == "device") {
    FakeDevice d;
    d.address = address;
    apply(d, c);
    fake.add_device(std::move(d));
  } else if (cmd == "update") {
    fake.update_device(address, [&](FakeDevice& d) { apply(d, c); });
  } else if (cmd == "drop") {
    fake.drop(address);
  } else if (cmd == "releaseWrites") {
    fake.release_writes(address);
  } else if (cmd == "forget") {
    fake.forget(address);
  } else if (cmd == "listingFails") {
    fake.set_listing_fails_while_discovering(c.at("on").get<bool>());
  } else if (cmd == "connected") {
    emit({{"connected", fake.connected(address)}});
    return;
  } else if (cmd == "calls") {
    ordered_json list = ordered_json::array();
    for (const auto& call : fake.calls())
      list.push_back({{"t", call.t}, {"path", call.path}, {"interface", call.interface}, {"method", call.method},
                      {"args", call.args}});
    emit({{"calls", list}});
    return;
  } else if (cmd == "dfuDrop") {
    // Adds a packet fault that drops the link after the bootloader has answered the N-th packet;
    // `at` makes "packet" required.
    fake.bootloader(address).add_fault(
        {DfuRequest::Packet, DfuFault::Act::DropAfterAnswer, c.at("packet").get<unsigned>()});
  } else if (cmd == "dfu") {
    DfuBootloader& b = fake.bootloader(address);
    size_t packets = 0;
    // Counts only the packet writes, not the control point writes: each bool adds 0 or 1.
    for (const auto& w : b.writes()) packets += w.kind == DfuWrite::Kind::Packet;
    emit({{"dfu",
           {{"inApplication", b.in_application()},
            {"installed", b.installed().size()},
            {"connects", b.connects()},
            {"packets", packets}}}});
    return;
  } else if (cmd == "set") {
    MotorBrain& b = fake.brain(address);
    if (c.contains("silent")) b.set_silent(c["silent"].get<bool>());
    if (c.contains("replyDelayMs")) b.set_reply_delay(std::chrono::milliseconds(c["replyDelayMs"].get<int>()));
    if (c.contains("measureMs")) b.set_measure_period(std::chrono::milliseconds(c["measureMs"].get<int>()));
    if (c.contains("flashState")) b.set_flash_state(c["flashState"].get<uint8_t>());
  } else if (cmd == "register") {
    fake.brain(address).set_register(c.at("reg").get<uint8_t>(), hex_bytes(c.at("hex").get<std::string>()));
  } else if (cmd == "ackStatus") {
    MotorBrain& b = fake.brain(address);
    // With "status" the code gets that status and "info" (0 by default). Without "status" the
    // override for that code is cleared, and "code" is required either way.
    if (c.contains("status"))
      b.set_ack_status(c.at("code").get<uint8_t>(), c["status"].get<uint32_t>(), c.value("info", 0u));
    else
      b.clear_ack_status(c.at("code").get<uint8_t>());
  } else if (cmd == "frame") {
    varnel::Bytes bytes = hex_bytes(c.at("hex").get<std::string>());
    // The hex holds a length byte, a type byte, then the payload. Only the type and the payload
    // reach incoming_frame, so "0A 41" sends type 0x41 with an empty payload.
    if (bytes.size() < 2) throw std::runtime_error("a frame needs a length and a type");
    fake.brain(address).send_frame(varnel::incoming_frame(bytes[1], std::span(bytes).subspan(2)));
  } else if (cmd == "get") {
    auto reg = c.at("reg").get<uint8_t>();
    emit({{"reg", reg}, {"hex", hex_string(fake.brain(address).register_value(reg))}});
    return;
  } else if (cmd == "position") {
    MotorBrain& b = fake.brain(address);
    // Multiplies by 180/π for degrees and by 30/π for rpm; for example, π/2 gives 90 degrees and
    // 2π per second gives 60 rpm.
    emit({{"ok", cmd}, {"deg", b.position() * 180.0 / M_PI}, {"rpm", b.velocity() * 30.0 / M_PI}, {"plays", b.plays()}});
    return;
  } else if (cmd == "taskset") {
    std::vector<varnel::Bytes> frames;
    // A missing "frames" fills the slot with no frames, and the name is stored as its raw bytes.
    for (const auto& f : c.value("frames", json::array())) frames.push_back(hex_bytes(f.get<std::string>()));
    const std::string name = c.value("name", "");
    fake.brain(address).taskset_storage().set_slot(c.at("slot").get<uint16_t>(), varnel::Bytes(name.begin(), name.end()),
                                                   std::move(frames));
  } else if (cmd == "tasksetSlot") {
    auto& storage = fake.brain(address).taskset_storage();
    auto slot = storage.slot(c.at("slot").get<uint16_t>());
    ordered_json frames = ordered_json::array();
    for (const auto& f : slot.frames) frames.push_back(hex_string(f));
    // Echoes "slot" as it was sent; the name is printed as hex because it is stored as bytes.
    emit({{"slot", c["slot"]}, {"name", hex_string(slot.name)}, {"frames", frames}, {"recording", storage.recording()}});
    return;
  } else {
    throw std::runtime_error("unknown control command: " + cmd);
  }
  emit({{"ok", cmd}});
}

// A self-pipe: the signal thread writes a byte to end 1, and the main loop polls end 0 beside
// stdin.
int g_signal_pipe[2] = {-1, -1};

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> bus_address;
  FakeBluez::Options options;
  bool log_calls = false;
  std::vector<std::pair<std::string, std::string>> motors;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A "--bus" or "--motor" with no value after it falls through to the usage branch.
    if (a == "--bus" && i + 1 < argc) {
      bus_address = argv[++i];
    } else if (a == "--no-adapter") {
      options.adapter = false;
    } else if (a == "--log-calls") {
      log_calls = true;
    } else if (a == "--motor" && i + 1 < argc) {
      std::string m = argv[++i];
      size_t eq = m.find('=');
      // "--motor AA:BB:CC:DD:EE:FF=Left" gives the address "AA:BB:CC:DD:EE:FF" and the name
      // "Left". Without '=', substr(0, npos) takes the whole argument as the address and the name
      // stays empty.
      motors.emplace_back(m.substr(0, eq), eq == std::string::npos ? "" : m.substr(eq + 1));
    } else {
      std::cerr << kUsage;
      // Only "--help" exits with 0; any other unexpected argument exits with 2.
      return a == "--help" ? 0 : 2;
    }
  }
  // Writing to a closed stdout then fails instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM end the main loop like the end of input, so the private bus is stopped too.
  if (::pipe(g_signal_pipe) != 0) return 1;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before any thread starts, so the sigwait thread and the fake's main loop thread
  // inherit the mask. SIGINT and SIGTERM are then taken only by sigwait, not delivered
  // asynchronously to some thread.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig;
    sigwait(&set, &sig);
    // The write's result is ignored: one byte is enough to wake the poll.
    [[maybe_unused]] auto n = ::write(g_signal_pipe[1], "x", 1);
  }).detach();

  // Runs on the fake's thread for every frame a motor receives, printing one "rx" line per frame.
  options.on_received = [](const std::string& address, const Received& r) {
    ordered_json j;
    j["rx"] = hex_string(r.frame);
    j["address"] = address;
    j["t"] = r.t;
    // The monotonic clock every process on the machine shares: orders these frames against the times
    // a test gave its commands.
    j["mono"] = std::chrono::duration<double>(r.at.time_since_epoch()).count();
    j["crc"] = r.crc_ok;
    // The key appears only for recorded frames; it is never written as false.
    if (r.recorded) j["recorded"] = true;
    emit(j);
  };
  if (log_calls)
    options.on_call = [](const FakeCall& c) {
      // Object listings are left out; they are the calls the usage text excludes from --log-calls.
      if (c.method == "GetManagedObjects") return;
      emit({{"call", c.interface + "." + c.method}, {"path", c.path}, {"args", c.args}, {"t", c.t}});
    };

  // Declared outside the try so both outlive it. They are reset in reverse at the end: the fake
  // leaves the bus before the private daemon stops.
  std::unique_ptr<PrivateBus> own_bus;
  std::unique_ptr<FakeBluez> fake;
  try {
    if (!bus_address) {
      own_bus = std::make_unique<PrivateBus>();
      bus_address = own_bus->address();
    }
    // Uses the private bus's address when no --bus was given.
    fake = std::make_unique<FakeBluez>(*bus_address, options);
    for (const auto& [address, name] : motors) {
      FakeDevice d;
      d.address = address;
      if (!name.empty()) d.name = name;
      // Motors from the command line keep every other FakeDevice default and advertise this
      // service UUID.
      d.uuids = {"f140ea35-8936-4d35-a0ed-dfcd795baa8c"};
      fake->add_device(std::move(d));
    }
  } catch (const std::exception& e) {
    std::cerr << "fake-bluez: " << e.what() << '\n';
    return 1;
  }
  // Always the first stdout line, printed only once the fake owns org.bluez on the bus.
  emit({{"bus", *bus_address}});

  // Holds a partial line across reads until its newline arrives.
  std::string pending;
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before stdin, so a signal ends the loop even when input is still waiting.
    if (fds[1].revents) break;
    char buf[4096];
    ssize_t n = ::read(0, buf, sizeof buf);
    // End of input or a read error ends the loop, the same way a signal does; a partial last line
    // without a newline is never run.
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // Lines made only of spaces, tabs or a carriage return are skipped without any output.
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      try {
        // Both parse errors and failed commands become an `{"error": …}` line, and the loop goes
        // on with the next line.
        control(*fake, json::parse(line));
      } catch (const std::exception& e) {
        emit({{"error", e.what()}});
      }
    }
  }
  // The fake goes first so it releases org.bluez while the bus still exists.
  fake.reset();
  own_bus.reset();
  return 0;
}
