// varnel-sim: one simulated motor on a pseudo-terminal, for trying Pelmora by hand and for tests.
// stdout: first {"path": "<slave path>"}, then one line per frame the motor receives:
//   {"rx": "40 00 00 46 85 31", "t": 0.123, "mono": 5123.4, "crc": true}
// stdin: one JSON control object per line (see usage); end of input ends the motor.
#include <csignal>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/pty_motor.hpp"

using nlohmann::ordered_json;
using namespace varnel::sim;

namespace {

std::mutex g_out;
void emit(const ordered_json& j) {
  std::lock_guard l(g_out);
  std::cout << j.dump() << '\n' << std::flush;
}

constexpr const char* kUsage = R"(usage: varnel-sim [--measure-ms N]
control lines on stdin (JSON):
  {"cmd":"set","silent":B,"replyDelayMs":N,"measureMs":N,"noise":"HEX","splitWrites":B,"reading":B,
   "safetyMode":B}
  {"cmd":"unanswered","reg":N,"on":B}           leave reads of a register unanswered
  {"cmd":"register","reg":N,"hex":"HEX"}        set a register (volatile and saved)
  {"cmd":"ackStatus","code":N,"status":N,"info":N}   answer command N with that status
  {"cmd":"ackStatus","code":N}                   back to status 0
  {"cmd":"ack","id":N,"code":N,"status":N,"info":N}  send an acknowledgement now
  {"cmd":"frame","hex":"HEX"}                    send a frame (length byte, type, payload) now
  {"cmd":"raw","hex":"HEX"}                      write bytes as they are
  {"cmd":"flashState","value":N}
  {"cmd":"get","reg":N}                          prints {"reg":N,"hex":"..."}
  {"cmd":"hangup"}                               unplug
  {"cmd":"drain"}                                answers once every byte written to the port so far
                                                 has been read; its frames' lines come before the answer
  {"cmd":"stats"}                                prints {"stats":{"measurements":N}}: reports sent so far
)";

void control(PtyMotor& m, const nlohmann::json& c) {
  const std::string cmd = c.value("cmd", "");
  MotorBrain& b = m.brain();
  if (cmd == "set") {
    if (c.contains("silent")) b.set_silent(c["silent"].get<bool>());
    if (c.contains("replyDelayMs")) b.set_reply_delay(std::chrono::milliseconds(c["replyDelayMs"].get<int>()));
    if (c.contains("measureMs")) b.set_measure_period(std::chrono::milliseconds(c["measureMs"].get<int>()));
    if (c.contains("noise")) m.set_noise(hex_bytes(c["noise"].get<std::string>()));
    if (c.contains("splitWrites")) m.set_split_writes(c["splitWrites"].get<bool>());
    if (c.contains("reading")) m.set_reading(c["reading"].get<bool>());
    if (c.contains("safetyMode")) b.set_safety_mode(c["safetyMode"].get<bool>());
  } else if (cmd == "unanswered") {
    b.set_unanswered(c.at("reg").get<uint8_t>(), c.value("on", true));
  } else if (cmd == "register") {
    b.set_register(c.at("reg").get<uint8_t>(), hex_bytes(c.at("hex").get<std::string>()));
  } else if (cmd == "ackStatus") {
    if (c.contains("status"))
      b.set_ack_status(c.at("code").get<uint8_t>(), c["status"].get<uint32_t>(), c.value("info", 0u));
    else
      b.clear_ack_status(c.at("code").get<uint8_t>());
  } else if (cmd == "ack") {
    b.send_ack(c.value("id", uint16_t{0}), c.at("code").get<uint8_t>(), c.at("status").get<uint32_t>(),
               c.value("info", 0u));
  } else if (cmd == "frame") {
    varnel::Bytes bytes = hex_bytes(c.at("hex").get<std::string>());
    if (bytes.size() < 2) throw std::runtime_error("a frame needs a length and a type");
    b.send_frame(varnel::incoming_frame(bytes[1], std::span(bytes).subspan(2)));
  } else if (cmd == "raw") {
    m.write_raw(hex_bytes(c.at("hex").get<std::string>()));
  } else if (cmd == "flashState") {
    b.set_flash_state(c.at("value").get<uint8_t>());
  } else if (cmd == "get") {
    auto reg = c.at("reg").get<uint8_t>();
    emit({{"reg", reg}, {"hex", hex_string(b.register_value(reg))}});
    return;
  } else if (cmd == "stats") {
    emit({{"stats", {{"measurements", m.measurements_sent()}}}});
    return;
  } else if (cmd == "hangup") {
    m.hang_up();
  } else if (cmd == "drain") {
    m.drain();
  } else {
    throw std::runtime_error("unknown control command: " + cmd);
  }
  emit({{"ok", cmd}});
}

}  // namespace

int main(int argc, char** argv) {
  int measure_ms = 20;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--measure-ms" && i + 1 < argc) {
      measure_ms = std::stoi(argv[++i]);
    } else {
      std::cerr << kUsage;
      return a == "--help" ? 0 : 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  PtyMotor motor;
  motor.brain().set_measure_period(std::chrono::milliseconds(measure_ms));
  motor.brain().on_received([](const Received& r) {
    ordered_json j;
    j["rx"] = hex_string(r.frame);
    j["t"] = r.t;
    // The monotonic clock is shared by every process on the machine: lets tests order the frames
    // that several simulated motors received.
    j["mono"] = std::chrono::duration<double>(r.at.time_since_epoch()).count();
    j["crc"] = r.crc_ok;
    emit(j);
  });
  emit({{"path", motor.path()}});
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    try {
      control(motor, nlohmann::json::parse(line));
    } catch (const std::exception& e) {
      emit({{"error", e.what()}});
    }
  }
  return 0;
}
