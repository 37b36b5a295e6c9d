// varnel-sim: one simulated motor on a pseudo-terminal, for trying Pelmora by hand and for tests.
// stdout: first {"path": "<slave path>"}, then one line per frame the motor receives:
//   {"rx": "40 00 00 46 85 31", "t": 0.123, "mono": 5123.4, "crc": true, "late": 0.0}
// with "recorded": true added for a frame the motor took into the task set it was recording.
// stdin: one JSON control object per line (see usage); end of input ends the motor.
#include <cmath>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/pty_motor.hpp"

using nlohmann::ordered_json;
using namespace varnel::sim;

namespace {

// emit() is called both from the control loop below and from the received-frame callback set up in
// main; the lock keeps each JSON object whole on its own stdout line instead of letting two
// interleave.
std::mutex g_out;
// Each object is dumped on a single line and flushed at once, so a reader on a pipe sees every
// line as soon as it is emitted rather than when the buffer fills.
void emit(const ordered_json& j) {
  std::lock_guard l(g_out);
  std::cout << j.dump() << '\n' << std::flush;
}

// Printed to stderr when an argument is not understood or for --help; main exits 0 for --help and
// 2 otherwise.
constexpr const char* kUsage = R"(usage: varnel-sim [--measure-ms N]   (measurements every N ms, default 10)
control lines on stdin (JSON):
  {"cmd":"set","silent":B,"replyDelayMs":N,"measureMs":N,"noise":"HEX","splitWrites":B,"reading":B,
   "safetyMode":B,"holdWrites":B}
      holdWrites: writes to the port are held (as by a motor holding CTS off) until holdWrites is false
  {"cmd":"motion","stuck":B,"stallAtDeg":N|null,"overshootDeg":N,"frozen":B}
      stuck: the shaft does not turn; stallAtDeg: a motion stops at that angle and never arrives;
      overshootDeg: moves end that far past their target; frozen: no measurement frames (the motor
      still moves and answers). Keys left out stay as they are.
  {"cmd":"position"}                             prints {"ok":"position","deg":N,"rpm":N,"plays":B}
                                                 (B: steps of a played set are still to come)
  {"cmd":"unanswered","reg":N,"on":B}           leave reads of a register unanswered
  {"cmd":"lostReads","reg":N,"count":N}          leave the next N reads of a register unanswered (replies
                                                 lost on the line), then answer them again
  {"cmd":"register","reg":N,"hex":"HEX"}        set a register (volatile and saved)
  {"cmd":"quirk","reg":N,...}                    how writes to and reads of a register misbehave; with
                                                 no other key the register behaves again:
      "ignore":true                writes leave the register as it was
      "ignoreBytes":[FROM,TO]      writes leave value bytes FROM..TO-1 as they were
      "clampMin":X,"clampMax":X,"clampAt":N   the f32 at value byte N (0) is held within the bounds
      "orHex":"HEX"                these bytes are ORed into every written value
      "replyHex":"HEX"             reads answer these value bytes
      "replyBytes":N               reads answer only the first N value bytes
  {"cmd":"ackStatus","code":N,"status":N,"info":N}   answer command N with that status
  {"cmd":"ackStatus","code":N}                   back to status 0
  {"cmd":"ack","id":N,"code":N,"status":N,"info":N}  send an acknowledgement now
  {"cmd":"frame","hex":"HEX"}                    send a frame (length byte, type, payload) now
  {"cmd":"raw","hex":"HEX"}                      write bytes as they are
  {"cmd":"flashState","value":N}
  {"cmd":"get","reg":N,"flash":B}                prints {"reg":N,"hex":"..."} (the saved value with "flash")
  {"cmd":"flash","reg":N,"hex":"HEX"}            set a register's saved copy only (it applies at a reboot)
  {"cmd":"modelLine","codes":[S|null],"lineEnd":S,"delayMs":N,"second":S,"interfaceAfter":N}
                                                 the answer to the model query 0x49: per query the next
                                                 code (the last repeats; null: no line); all keys optional
  {"cmd":"rebootMs","value":N}                   how long a reboot keeps the motor silent
  {"cmd":"rebootByItself","notice":B}            reboot now (with notice, default true: report it once back)
  {"cmd":"resetInterface","value":N}             register 0x2E after the settings reset 0x4F
  {"cmd":"hangup"}                               unplug
  {"cmd":"drain"}                                answers once every byte written to the port so far
                                                 has been read; its frames' lines come before the answer
  {"cmd":"taskset", ...}                         task-set slots and their faults, any of:
     "slot":N,"name":"TEXT","frames":["HEX",...]   fill a slot (frames with their CRC)
     "recordStatus":{"attempt":M,"record":K,"status":S}   refuse record K of recording M (from 1,
                                                 counted from this line on); status 0 removes it
     "silence":{"code":N,"on":B}                 hear frames of this code, answer nothing
     "skipSequence":N|null  "totalZero":B  "dataCut":N|null      faults of the read-back
     "recordingLost":B                           recordings acknowledged, nothing kept
     "recordLost":N|null                         record N of every recording lost on the line
     "registerCut":{"reg":N,"bytes":N|null}      cut the 0xA7 or 0xA6 reply's value
     "hold":{"code":N,"on":B}                    carry out frames of this code but keep their answers
                                                 back; "on":false sends what was kept
  {"cmd":"tasksetSlot","slot":N}                 prints {"slot":N,"name":"HEX","frames":["HEX",...],
                                                 "recording":B}: B while any slot is being recorded
  {"cmd":"stats"}                                prints {"stats":{"measurements":N}}: reports sent so far
)";

// Applies each key of a "taskset" control object that is present, in this fixed order; a key left
// out leaves its knob as it was, so one line may set several faults. The "hold" key is not handled
// here: control() passes it to the brain afterwards.
void taskset_control(TasksetStorage& s, const nlohmann::json& c) {
  // JSON null becomes no value, which removes the fault for the knobs that take it; any other
  // value must convert to size_t, or get<> throws and main reports the line as an error.
  auto optional_number = [](const nlohmann::json& v) -> std::optional<size_t> {
    if (v.is_null()) return std::nullopt;
    return v.get<size_t>();
  };
  // Fills a slot: "frames" defaults to none and "name" to empty text, whose characters are stored
  // as the name bytes unchanged, with no hex decoding, unlike the frames.
  if (c.contains("slot")) {
    std::vector<varnel::Bytes> frames;
    for (const auto& f : c.value("frames", nlohmann::json::array())) frames.push_back(hex_bytes(f.get<std::string>()));
    std::string name = c.value("name", "");
    s.set_slot(c["slot"].get<uint16_t>(), varnel::Bytes(name.begin(), name.end()), std::move(frames));
  }
  if (c.contains("recordStatus")) {
    const auto& r = c["recordStatus"];
    s.set_record_status(r.at("attempt").get<unsigned>(), r.at("record").get<unsigned>(), r.at("status").get<uint32_t>());
  }
  // "on" defaults to true, so {"silence":{"code":N}} alone silences that code.
  if (c.contains("silence")) s.set_silenced(c["silence"].at("code").get<uint8_t>(), c["silence"].value("on", true));
  if (c.contains("skipSequence")) {
    auto seq = optional_number(c["skipSequence"]);
    s.set_skipped_sequence(seq ? std::optional<uint16_t>(static_cast<uint16_t>(*seq)) : std::nullopt);
  }
  // get<bool>() throws on a non-boolean, so "totalZero":1 is reported as an error rather than
  // taken as true.
  if (c.contains("totalZero")) s.set_total_zero(c["totalZero"].get<bool>());
  if (c.contains("dataCut")) s.set_data_cut(optional_number(c["dataCut"]));
  if (c.contains("recordingLost")) s.set_recording_lost(c["recordingLost"].get<bool>());
  if (c.contains("recordLost")) {
    auto record = optional_number(c["recordLost"]);
    s.set_record_lost(record ? std::optional<unsigned>(static_cast<unsigned>(*record)) : std::nullopt);
  }
  // A missing "bytes" defaults to JSON null, so {"registerCut":{"reg":N}} removes that register's
  // cut.
  if (c.contains("registerCut"))
    s.set_register_cut(c["registerCut"].at("reg").get<uint8_t>(), optional_number(c["registerCut"].value("bytes", nlohmann::json())));
}

// Builds a fresh quirk from the keys present; a "quirk" line with only "reg" yields a default
// quirk, which per the usage text makes the register behave normally again.
RegisterQuirk quirk_of(const nlohmann::json& c) {
  RegisterQuirk q;
  // "ignore":true is expressed as the byte range from 0 to SIZE_MAX, so it covers any value
  // length.
  if (c.value("ignore", false)) q.ignore = std::pair<size_t, size_t>{0, SIZE_MAX};
  // Applied after "ignore", so when both keys are given the explicit byte range wins.
  if (c.contains("ignoreBytes")) q.ignore = std::pair<size_t, size_t>{c["ignoreBytes"].at(0), c["ignoreBytes"].at(1)};
  if (c.contains("clampMin")) q.clamp_min = c["clampMin"].get<float>();
  if (c.contains("clampMax")) q.clamp_max = c["clampMax"].get<float>();
  // Always assigned: without "clampAt" the clamp applies to the f32 starting at value byte 0.
  q.clamp_at = c.value("clampAt", size_t{0});
  if (c.contains("orHex")) q.or_bits = hex_bytes(c["orHex"].get<std::string>());
  if (c.contains("replyHex")) q.reply = hex_bytes(c["replyHex"].get<std::string>());
  if (c.contains("replyBytes")) q.reply_bytes = c["replyBytes"].get<size_t>();
  return q;
}

// The knobs of the maintenance behaviour (sim/maintenance_behaviour.hpp); false for other commands.
bool maintenance_control(MotorBrain& b, const std::string& cmd, const nlohmann::json& c) {
  // Returns true for the five commands it knows, so control() goes on to print {"ok":cmd}; false
  // lets control() try its remaining commands.
  if (cmd == "flash") {
    b.set_flash_register(c.at("reg").get<uint8_t>(), hex_bytes(c.at("hex").get<std::string>()));
  } else if (cmd == "modelLine") {
    // A new ModelLine per command: keys left out take the type's defaults, not whatever an earlier
    // modelLine line set.
    ModelLine line;
    if (c.contains("codes")) {
      // A given "codes" list replaces the default list rather than extending it; each null entry
      // becomes an empty optional, meaning no line for that query.
      line.codes.clear();
      for (const auto& code : c["codes"])
        line.codes.push_back(code.is_null() ? std::nullopt : std::optional(code.get<std::string>()));
    }
    if (c.contains("lineEnd")) line.line_end = c["lineEnd"].get<std::string>();
    if (c.contains("delayMs")) line.delay = std::chrono::milliseconds(c["delayMs"].get<int>());
    if (c.contains("second")) line.second = c["second"].get<std::string>();
    if (c.contains("interfaceAfter")) line.interface_after = c["interfaceAfter"].get<uint8_t>();
    b.set_model_line(std::move(line));
  } else if (cmd == "rebootMs") {
    b.set_reboot_time(std::chrono::milliseconds(c.at("value").get<int>()));
  } else if (cmd == "rebootByItself") {
    // "notice" defaults to true, matching the usage text.
    b.reboot_by_itself(c.value("notice", true));
  } else if (cmd == "resetInterface") {
    b.set_reset_interface(c.at("value").get<uint8_t>());
  } else {
    return false;
  }
  return true;
}

// Dispatches one control object by "cmd". Commands that print their own result return early; every
// other handled command falls through to the final {"ok":cmd}. Any exception (a key missing for
// at(), a wrong type, an unknown command) propagates to main, which prints it as {"error":...}.
void control(PtyMotor& m, const nlohmann::json& c) {
  const std::string cmd = c.value("cmd", "");
  MotorBrain& b = m.brain();
  // Only the keys present change anything; some settings go to the motor brain, others (noise,
  // split writes, reading, held writes) to the pseudo-terminal port itself.
  if (cmd == "set") {
    if (c.contains("silent")) b.set_silent(c["silent"].get<bool>());
    if (c.contains("replyDelayMs")) b.set_reply_delay(std::chrono::milliseconds(c["replyDelayMs"].get<int>()));
    if (c.contains("measureMs")) b.set_measure_period(std::chrono::milliseconds(c["measureMs"].get<int>()));
    if (c.contains("noise")) m.set_noise(hex_bytes(c["noise"].get<std::string>()));
    if (c.contains("splitWrites")) m.set_split_writes(c["splitWrites"].get<bool>());
    if (c.contains("reading")) m.set_reading(c["reading"].get<bool>());
    if (c.contains("holdWrites")) m.hold_writes(c["holdWrites"].get<bool>());
    if (c.contains("safetyMode")) b.set_safety_mode(c["safetyMode"].get<bool>());
  } else if (cmd == "motion") {
    // Angles arrive in degrees but the brain takes radians: 90 degrees becomes 90 × π/180 ≈
    // 1.5708.
    constexpr double kDegToRad = M_PI / 180.0;
    if (c.contains("stuck")) b.set_stuck(c["stuck"].get<bool>());
    if (c.contains("stallAtDeg")) {
      if (c["stallAtDeg"].is_null())
        b.set_stall_at(std::nullopt);
      else
        b.set_stall_at(static_cast<float>(c["stallAtDeg"].get<double>() * kDegToRad));
    }
    if (c.contains("overshootDeg")) b.set_overshoot(static_cast<float>(c["overshootDeg"].get<double>() * kDegToRad));
    if (c.contains("frozen")) b.set_measurements_frozen(c["frozen"].get<bool>());
  } else if (cmd == "position") {
    // Converts back for the reply: radians to degrees, and radians per second to rpm by ×30/π (one
    // turn is 2π rad and a minute 60 s), so 3.1416 rad/s prints as 30 rpm.
    emit({{"ok", cmd}, {"deg", b.position() * 180.0 / M_PI}, {"rpm", b.velocity() * 30.0 / M_PI}, {"plays", b.plays()}});
    return;
  } else if (cmd == "unanswered") {
    b.set_unanswered(c.at("reg").get<uint8_t>(), c.value("on", true));
  } else if (cmd == "lostReads") {
    b.lose_reads(c.at("reg").get<uint8_t>(), c.at("count").get<unsigned>());
  } else if (cmd == "register") {
    b.set_register(c.at("reg").get<uint8_t>(), hex_bytes(c.at("hex").get<std::string>()));
  } else if (cmd == "quirk") {
    b.set_register_quirk(c.at("reg").get<uint8_t>(), quirk_of(c));
  } else if (cmd == "ackStatus") {
    // With "status" the answer is set (info defaulting to 0); without it the code's override is
    // cleared, back to status 0.
    if (c.contains("status"))
      b.set_ack_status(c.at("code").get<uint8_t>(), c["status"].get<uint32_t>(), c.value("info", 0u));
    else
      b.clear_ack_status(c.at("code").get<uint8_t>());
  } else if (cmd == "ack") {
    // "id" defaults to 0; code and status are required.
    b.send_ack(c.value("id", uint16_t{0}), c.at("code").get<uint8_t>(), c.at("status").get<uint32_t>(),
               c.value("info", 0u));
  } else if (cmd == "frame") {
    varnel::Bytes bytes = hex_bytes(c.at("hex").get<std::string>());
    // The hex is a whole frame: byte 0 is the length, byte 1 the type, the rest the payload. The
    // length byte is dropped here, so "05 12 AA BB" sends type 0x12 with payload AA BB.
    if (bytes.size() < 2) throw std::runtime_error("a frame needs a length and a type");
    b.send_frame(varnel::incoming_frame(bytes[1], std::span(bytes).subspan(2)));
  } else if (cmd == "raw") {
    m.write_raw(hex_bytes(c.at("hex").get<std::string>()));
  } else if (cmd == "flashState") {
    b.set_flash_state(c.at("value").get<uint8_t>());
  } else if (cmd == "get") {
    auto reg = c.at("reg").get<uint8_t>();
    // With "flash" the saved copy is printed, otherwise the volatile value the motor is using now.
    emit({{"reg", reg}, {"hex", hex_string(c.value("flash", false) ? b.flash_value(reg) : b.register_value(reg))}});
    return;
  } else if (cmd == "taskset") {
    taskset_control(b.taskset_storage(), c);
    // Applied after the other taskset keys and through the brain rather than the storage; "on"
    // defaults to true.
    if (c.contains("hold")) b.hold_storage_answers(c["hold"].at("code").get<uint8_t>(), c["hold"].value("on", true));
  } else if (cmd == "tasksetSlot") {
    // Reads a copy of the slot through the storage's own accessor, so the printed frames are a
    // snapshot taken at this moment.
    auto slot = b.taskset_storage().slot(c.at("slot").get<uint16_t>());
    ordered_json frames = ordered_json::array();
    for (const auto& f : slot.frames) frames.push_back(hex_string(f));
    // The slot number is echoed as given; the name is printed as hex because its bytes need not be
    // text.
    emit({{"slot", c["slot"]}, {"name", hex_string(slot.name)}, {"frames", frames},
          {"recording", b.taskset_storage().recording()}});
    return;
  } else if (maintenance_control(b, cmd, c)) {
  } else if (cmd == "stats") {
    emit({{"stats", {{"measurements", m.measurements_sent()}}}});
    return;
  } else if (cmd == "hangup") {
    m.hang_up();
  } else if (cmd == "drain") {
    m.drain();
  } else {
    // An unknown command throws, so the client sees an error line instead of a silent ok.
    throw std::runtime_error("unknown control command: " + cmd);
  }
  emit({{"ok", cmd}});
}

}  // namespace

// Only --measure-ms N is accepted; --measure-ms without a value falls into the usage branch, like
// any other argument.
int main(int argc, char** argv) {
  int measure_ms = 10;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--measure-ms" && i + 1 < argc) {
      measure_ms = std::stoi(argv[++i]);
    } else {
      std::cerr << kUsage;
      return a == "--help" ? 0 : 2;
    }
  }
  // With SIGPIPE ignored, a write to a closed pipe returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  PtyMotor motor;
  // Set before the path is announced, so the first measurements a client sees already use this
  // period.
  motor.brain().set_measure_period(std::chrono::milliseconds(measure_ms));
  // Registered before the path line is printed, so every frame the motor receives once a client
  // can know the path gets its own line.
  motor.brain().on_received([](const Received& r) {
    ordered_json j;
    j["rx"] = hex_string(r.frame);
    j["t"] = r.t;
    // The monotonic clock is shared by every process on the machine: lets tests order the frames
    // that several simulated motors received.
    j["mono"] = std::chrono::duration<double>(r.at.time_since_epoch()).count();
    j["crc"] = r.crc_ok;
    // Seconds the simulator waited for a processor before it read the frame: it came in at most that
    // much before "mono".
    j["late"] = std::chrono::duration<double>(r.late).count();
    if (r.recorded) j["recorded"] = true;
    emit(j);
  });
  // The path line is always the first stdout line; clients read it to find the port to open.
  emit({{"path", motor.path()}});
  std::string line;
  while (std::getline(std::cin, line)) {
    // Lines of only spaces, tabs or carriage returns are skipped, so a blank line or a CRLF ending
    // yields no error.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    try {
      // A line that is not valid JSON throws from parse() and, like a failing command, prints one
      // error line; the loop goes on with the next line.
      control(motor, nlohmann::json::parse(line));
    } catch (const std::exception& e) {
      emit({{"error", e.what()}});
    }
  }
  // End of stdin ends the motor: the PtyMotor is destroyed as main returns.
  return 0;
}
