// Task sets in the motor's slots, against the simulated motor on a pseudo-terminal (and, for replies
// the simulator would never make, a scripted link): the exact frames of each operation, the retry
// after Busy, the read-back's attempts, and the waiters every operation leaves behind (none).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "fake_transport.hpp"
#include "sim/pty_motor.hpp"
#include "varnel-motor/clock.hpp"
#include "varnel-motor/requests.hpp"
#include "varnel-motor/serial.hpp"
#include "varnel-motor/taskset_storage.hpp"
#include "eventually.hpp"
#include "pty_link.hpp"
#include "replaced_wait.hpp"

// The file's own namespace: the test targets compile their files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace varnel_motor_taskset_storage_test {

using namespace varnel;
using namespace std::chrono_literals;
using pelmora::testing::eventually;
using pelmora::testing::ReplacedWait;
using varnel::sim::hex_bytes;
using varnel::sim::hex_string;
using varnel::sim::PtyMotor;

constexpr uint32_t kBusy = 17, kStorageFull = 7, kDataNotFound = 3, kInvalidParam = 6, kInvalidCommand = 5;

// The set of the write example: 10 rpm, then to 90 degrees and wait.
const std::vector<Step> kSpeedAndMove{step::Speed{10}, step::Move{false, 90, true, std::nullopt}};
const std::vector<std::string> kSpeedAndMoveRecords{"58 00 01 3F 86 0A 92 B2 C9", "6B 00 02 F9 0F",
                                                    "76 00 02 3F C9 0F DB 10 DC"};

std::string with_crc(Bytes frame) {
  append_crc(frame);
  return hex_string(frame);
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Link : pelmora::testing::PtyLink {
  sim::TasksetStorage& slots() { return sim.brain().taskset_storage(); }
  // Frames the motor received since the last call, as hex.
  std::vector<std::string> frames() {
    sim.drain();
    std::vector<std::string> out = received_hex();
    sim.brain().clear_received();
    return out;
  }
  std::vector<sim::Received> received() {
    sim.drain();
    return sim.brain().received();
  }
  size_t waiters() { return motor().link()->waiters.size(); }
  void fill(uint16_t slot, const char* name, std::vector<std::string> frames) {
    std::vector<Bytes> bytes;
    for (const auto& f : frames) bytes.push_back(hex_bytes(f));
    slots().set_slot(slot, Bytes(name, name + std::strlen(name)), std::move(bytes));
  }
};

// Pauses taken instead of slept, and whether `quiet` was up at each.
struct RecordedPauses {
  std::mutex m;
  std::vector<std::chrono::milliseconds> taken;
  std::vector<bool> quiet_at;
  std::atomic<bool>* quiet = nullptr;
  Sleeper old = set_sleeper([this](std::chrono::milliseconds d) {
    std::lock_guard l(m);
    taken.push_back(d);
    quiet_at.push_back(quiet && quiet->load());
  });
  ~RecordedPauses() { set_sleeper(old); }
};

// A link whose motor answers with whatever `respond` gives for each frame written.
struct Scripted {
  std::shared_ptr<fakes::FakeLink> link = std::make_shared<fakes::FakeLink>();
  Motor::Started started = start_motor_receiver(std::make_unique<fakes::FakeTransport>(link));
  std::function<std::vector<std::string>(const Bytes&)> respond;
  std::atomic<bool> stop{false};
  std::thread replier;
  explicit Scripted(std::function<std::vector<std::string>(const Bytes&)> r) : respond(std::move(r)) {
    replier = std::thread([this] {
      size_t seen = 0;
      while (!stop) {
        auto w = link->writes();
        for (; seen < w.size(); ++seen)
          for (const auto& reply : respond(w[seen])) link->deliver(Frame{hex_bytes(reply), 0});
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~Scripted() {
    stop = true;
    replier.join();
  }
  std::vector<std::string> written() {
    std::vector<std::string> out;
    for (const auto& w : link->writes()) out.push_back(hex_string(w));
    return out;
  }
};

// ---- Frames and names -------------------------------------------------------------------------------

TEST(TasksetStorageFrames, SlotFramesAndTheNameFrame) {
  EXPECT_EQ(hex_string(encode_slot_frame(0xA6, 3)), "A6 00 00 00 03 C7 E3");
  EXPECT_EQ(hex_string(encode_slot_frame(0xA3, 3)), "A3 00 00 00 03 93 C5");
  EXPECT_EQ(hex_string(encode_slot_frame(0xA0, 3)), "A0 00 00 00 03 5F D8");
  EXPECT_EQ(hex_string(encode_slot_frame(0xA1, 3)), "A1 00 00 00 03 1B D3");
  EXPECT_EQ(hex_string(encode_play_frame(3, 2)), "81 00 00 00 03 00 00 00 02 F4 B7");
  EXPECT_EQ(hex_string(encode_name_frame("abc")), "A5 00 00 61 62 63 00 00 00 00 00 00 00 00 00 00 00 00 0B 37");
}

TEST(TasksetStorageFrames, NamesAreCutBetweenCharacters) {
  const std::string three = "\xE3\x81\x82";  // あ, three bytes
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name;
    std::string stored;  // what the 15 bytes hold before their zero padding
  };
  const Case cases[] = {
      {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNO"},
      {repeat(three, 7), repeat(three, 5)},
      {"ab" + repeat(three, 6), "ab" + repeat(three, 4)},
      {"", ""},
      {"x" + repeat(three, 5), "x" + repeat(three, 4)},  // 16 bytes: the last character goes whole
  };
  for (const auto& c : cases) {
    auto bytes = taskset_name_bytes(c.name);
    std::string expected = c.stored + std::string(15 - c.stored.size(), '\0');
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected) << c.name;
  }
}

// ---- The stored-record decoder ------------------------------------------------------------------------

TEST(StoredRecords, EveryFrameOfEveryStepComesBackAsItWasSent) {
  const std::vector<Step> steps{
      step::Speed{12.5f}, step::Run{false, Led{2, 1, 2, 3}}, step::Move{true, -45, false, std::nullopt},
      step::Move{true, 30, true, std::nullopt}, step::Move{false, 10, false, std::nullopt},
      step::Stop{StopKind::Stop, std::nullopt}, step::Stop{StopKind::Free, std::nullopt},
      step::Stop{StopKind::Hold, std::nullopt}, step::Stop{StopKind::Disable, std::nullopt},
      step::SetLed{{9, 4, 5, 6}}, step::Acc{1.5f}, step::Dec{2.5f}, step::MaxTorque{0.3f},
      step::PresetPosition{-90}, step::Wait{500}, step::WaitInput{1, 3, 700, 255, 0},
      step::Output{0, 4, 255, 0, 300}, step::RadioTx{7, 1000, true}, step::RadioRx{8, 0},
      step::PlayMotion{2, 3, 1}, step::Run{true, std::nullopt}};
  for (const auto& r : build_taskset_records(steps)) {
    auto record = decode_stored_record(r.frame);  // stored with its CRC, which the decoder ignores
    ASSERT_TRUE(record) << hex_string(r.frame);
    EXPECT_EQ(hex_string(encode_command(record->command, record->id)), hex_string(r.frame));
    EXPECT_FALSE(std::holds_alternative<command::RawFrame>(record->command)) << hex_string(r.frame);
  }
}

TEST(StoredRecords, ShortOrUnknownDataIsKeptWholeAndTooShortDataIsSkipped) {
  struct Case {
    const char* data;
    bool record;
    bool raw;
    uint16_t id;
  };
  const Case cases[] = {
      {"58 00 07 3F 80", true, true, 7},            // a speed frame two bytes short
      {"58 00", false, false, 0},                   // not even code and id
      {"58 00 07 3F 80 00 00", true, false, 7},     // exactly the fields, no CRC
      {"33 00 02 01 02 03", true, true, 2},         // a code the decoder does not know
      {"99 00 01 00 00 00 07 00 00 00 64 00 00 03 E8", true, true, 1},  // radio send one byte short
      {"6C 00 09", true, false, 9},
  };
  for (const auto& c : cases) {
    auto r = decode_stored_record(hex_bytes(c.data));
    ASSERT_EQ(r.has_value(), c.record) << c.data;
    if (!r) continue;
    EXPECT_EQ(r->id, c.id) << c.data;
    const auto* raw = std::get_if<command::RawFrame>(&r->command);
    EXPECT_EQ(raw != nullptr, c.raw) << c.data;
    if (raw) {
      EXPECT_EQ(hex_string(raw->bytes), c.data);
    }
  }
  auto radio = decode_stored_record(hex_bytes("99 00 01 00 00 00 07 00 00 00 64 00 00 03 E8 05"));
  ASSERT_TRUE(radio);
  EXPECT_EQ(std::get<command::RadioSend>(radio->command).with_response, 1) << "any byte but 0 means with response";
}

// ---- The slot directory -------------------------------------------------------------------------------

TEST(SlotDirectory, BitmapsAsTheMotorGivesThem) {
  struct Case {
    const char* used_reply;
    std::vector<uint16_t> used;  // slots whose information is asked for
  };
  const Case cases[] = {
      {"07 40 00 00 A7 00 3C", {}},         // 60 slots announced, no bitmap bytes: all empty
      {"09 40 00 00 A7 00 0A 05 00", {0, 2}},
      {"09 40 00 00 A7 00 0A FF FF", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},  // slots from 10 on: empty whatever it says
      {"07 40 00 00 A7 00 00", {}},
  };
  for (const auto& c : cases) {
    Scripted s([&](const Bytes& f) -> std::vector<std::string> {
      if (f[0] == 0xA7) return {c.used_reply};
      if (f[0] == 0xA6) return {"1A 40 00 00 A6 00 " + hex_string(Bytes{f[4]}) + " 00 00 00 10 61 62 00 00 00 00 00 00 00 00 00 00 00 00 00"};
      return {};
    });
    auto list = list_tasksets(*s.started.motor, 20);
    ASSERT_TRUE(list) << c.used_reply << ": " << list.error().display();
    ASSERT_EQ(list->size(), 50u);
    std::vector<std::string> expected_frames{"A7 00 00 D2 83"};
    for (uint16_t i : c.used) expected_frames.push_back(hex_string(encode_slot_frame(0xA6, i)));
    EXPECT_EQ(s.written(), expected_frames) << c.used_reply;
    for (uint16_t i = 0; i < 50; ++i) {
      const bool used = std::find(c.used.begin(), c.used.end(), i) != c.used.end();
      const TaskSetInfo& e = (*list)[i];
      EXPECT_EQ(e.index, i);
      EXPECT_EQ(e.size, used ? 16u : 0u) << i;
      EXPECT_EQ(e.name, used ? "ab" : "") << i;
      EXPECT_EQ(e.readable, i < 20) << i;
    }
  }
}

TEST(SlotDirectory, ShortBitmapAndShortSlotInformationAreRefused) {
  Scripted one_byte([](const Bytes& f) -> std::vector<std::string> {
    if (f[0] == 0xA7) return {"06 40 00 00 A7 32"};
    return {};
  });
  auto list = list_tasksets(*one_byte.started.motor, 50);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind, MotorError::Kind::UnexpectedRegister);
  EXPECT_EQ(list.error().code, 0xA7);

  Link l;
  l.fill(4, "x", {with_crc({0x6D, 0, 1})});
  l.slots().set_register_cut(0xA6, 5);  // slot and size cut short: the reply is no slot information
  auto cut = list_tasksets(l.motor(), 50);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, MotorError::Kind::RegisterTimeout);
  EXPECT_EQ(cut.error().code, 0xA6);
  EXPECT_EQ(l.waiters(), 0u);
}

TEST(SlotDirectory, UsedSlotsOfTheSimulatedMotor) {
  Link l;
  l.fill(0, "first", {with_crc({0x6D, 0, 1})});
  l.fill(49, "\xE6\x9C\x80\xE5\xBE\x8C", {with_crc({0x6D, 0, 1}), with_crc({0x6C, 0, 2})});
  auto list = list_tasksets(l.motor(), 20);
  ASSERT_TRUE(list) << list.error().display();
  EXPECT_EQ(l.frames(), (std::vector<std::string>{"A7 00 00 D2 83", hex_string(encode_slot_frame(0xA6, 0)), with_crc({0xA6, 0, 0, 0, 49})}));
  EXPECT_EQ((*list)[0].size, 5u);
  EXPECT_EQ((*list)[0].name, "first");
  EXPECT_EQ((*list)[49].size, 10u);
  EXPECT_EQ((*list)[49].name, "最後");
  EXPECT_FALSE((*list)[49].readable);
  EXPECT_EQ((*list)[1].size, 0u);
}

// A refused request is answered by its refusal, at once: it does not wait for the reply that never
// follows one (it once waited the whole register wait, 501-531 ms against 1-6 ms for an answer).
TEST(SlotDirectory, ARefusedSlotRequestIsTheRefusalNotTheTimeout) {
  // A reply may come as late as the test's own limit here: waiting for one would fail the test.
  ReplacedWait longer(kReplyLost, 600000ms);
  ReplacedWait no_reply(kRegisterWait, 600000ms);
  Link l;
  l.sim.brain().set_ack_status(0xA6, kInvalidParam, 9);
  auto refused = std::async(std::launch::async, [&] { return read_taskset_info(l.motor(), 3); });
  ASSERT_EQ(refused.wait_for(20s), std::future_status::ready) << "the refused request waited for a reply";
  auto info = refused.get();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, MotorError::Kind::Rejected);
  EXPECT_EQ(info.error().status.to_wire(), kInvalidParam);
  EXPECT_EQ(info.error().info, 9u);
  EXPECT_EQ(l.waiters(), 0u);
  // The refusal answered the request: the next one goes out at once, not after the time a reply may
  // still take.
  l.sim.brain().set_ack_status(0xA6, 0);
  auto again = std::async(std::launch::async, [&] { return read_taskset_info(l.motor(), 3); });
  ASSERT_EQ(again.wait_for(20s), std::future_status::ready) << "the next request waited for a reply to the refused one";
  EXPECT_TRUE(again.get());
}

// ---- Writing ---------------------------------------------------------------------------------------------

TEST(TasksetWrite, IntoAnEmptySlot) {
  Link l;
  RecordedPauses pauses;
  std::atomic<bool> quiet{false};
  pauses.quiet = &quiet;
  auto size = write_taskset(l.motor(), quiet, 3, "abc", kSpeedAndMove);
  ASSERT_TRUE(size) << size.error().display();
  EXPECT_EQ(*size, 23u);
  EXPECT_FALSE(quiet.load());
  EXPECT_EQ(pauses.taken, (std::vector<std::chrono::milliseconds>{100ms}));
  EXPECT_EQ(pauses.quiet_at, (std::vector<bool>{true})) << "quiet stays up through the tail";
  EXPECT_EQ(l.frames(), concat({{"A6 00 00 00 03 C7 E3", "50 00 00 E3 83", hex_string(encode_name_frame("abc")),
                                 "A0 00 00 00 03 5F D8"},
                                kSpeedAndMoveRecords,
                                {"A2 00 00 6F BA", "A6 00 00 00 03 C7 E3"}}));
  auto stored = l.slots().slot(3);
  std::vector<std::string> frames;
  for (const auto& f : stored.frames) frames.push_back(hex_string(f));
  EXPECT_EQ(frames, kSpeedAndMoveRecords);
  EXPECT_EQ(stored.name, Bytes({'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(l.waiters(), 0u);
}

TEST(TasksetWrite, IntoAUsedSlotErasesItFirst) {
  Link l;
  RecordedPauses pauses;
  l.fill(3, "old", {with_crc({0x6D, 0, 1})});
  std::atomic<bool> quiet{false};
  auto size = write_taskset(l.motor(), quiet, 3, "new", {step::Wait{5}});
  ASSERT_TRUE(size) << size.error().display();
  EXPECT_EQ(*size, 9u);
  auto frames = l.frames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[1], "A3 00 00 00 03 93 C5");
  EXPECT_EQ(frames[2], "50 00 00 E3 83");
}

TEST(TasksetWrite, BusyOnceRetriesWithPacedRecords) {
  Link l;
  RecordedPauses pauses;
  std::atomic<bool> quiet{false};
  l.slots().set_record_status(1, 2, kBusy);
  auto size = write_taskset(l.motor(), quiet, 3, "abc", kSpeedAndMove);
  ASSERT_TRUE(size) << size.error().display();
  EXPECT_EQ(*size, 23u);
  const std::vector<std::string> one_attempt_head{"50 00 00 E3 83", hex_string(encode_name_frame("abc")),
                                                  "A0 00 00 00 03 5F D8"};
  EXPECT_EQ(l.frames(), concat({{"A6 00 00 00 03 C7 E3"}, one_attempt_head, kSpeedAndMoveRecords, {"A2 00 00 6F BA"},
                                // the first attempt stored what it could: the slot is used now
                                {"A6 00 00 00 03 C7 E3", "A3 00 00 00 03 93 C5"}, one_attempt_head,
                                kSpeedAndMoveRecords, {"A2 00 00 6F BA", "A6 00 00 00 03 C7 E3"}}));
  EXPECT_EQ(pauses.taken, (std::vector<std::chrono::milliseconds>{20ms, 20ms, 20ms, 100ms}));
  EXPECT_EQ(l.waiters(), 0u);
}

TEST(TasksetWrite, BusyTwiceErasesTheSlotAndReportsBusyWhateverTheEraseSays) {
  Link l;
  RecordedPauses pauses;
  std::atomic<bool> quiet{false};
  // The one record is refused both times, so the slot stays empty and only the final erase is sent;
  // the motor refuses that erase too.
  l.slots().set_record_status(1, 1, kBusy);
  l.slots().set_record_status(2, 1, kBusy);
  l.slots().set_record_status(1, 1, kBusy);
  l.sim.brain().set_ack_status(0xA3, kInvalidCommand);
  auto size = write_taskset(l.motor(), quiet, 3, "abc", {step::Wait{5}});
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().kind, MotorError::Kind::Rejected);
  EXPECT_EQ(size.error().status.to_wire(), kBusy);
  auto frames = l.frames();
  EXPECT_EQ(std::count(frames.begin(), frames.end(), "A0 00 00 00 03 5F D8"), 2);
  EXPECT_EQ(frames.back(), "A3 00 00 00 03 93 C5");
  EXPECT_EQ(std::count(frames.begin(), frames.end(), "A3 00 00 00 03 93 C5"), 1);
  EXPECT_FALSE(quiet.load());
  EXPECT_EQ(l.waiters(), 0u);
}

TEST(TasksetWrite, ARecordRefusedForAnotherReasonFailsAtOnceWithThatStatus) {
  Link l;
  RecordedPauses pauses;
  std::atomic<bool> quiet{false};
  l.slots().set_record_status(1, 2, kStorageFull);
  auto size = write_taskset(l.motor(), quiet, 3, "abc", kSpeedAndMove);
  ASSERT_FALSE(size) << "the motor stored " << *size << " bytes of a set it did not take whole";
  EXPECT_EQ(size.error().kind, MotorError::Kind::Rejected);
  EXPECT_EQ(size.error().status.to_wire(), kStorageFull);
  EXPECT_EQ(size.error().cmd, 0x6B);
  EXPECT_EQ(size.error().id, 2);
  auto frames = l.frames();
  EXPECT_EQ(std::count(frames.begin(), frames.end(), "A0 00 00 00 03 5F D8"), 1) << "no second attempt";
  EXPECT_EQ(std::vector<std::string>(frames.end() - 2, frames.end()),
            (std::vector<std::string>{"A2 00 00 6F BA", "A3 00 00 00 03 93 C5"}))
      << "no size read after a refusal; the slot emptied of the rest of the set";
  EXPECT_EQ(l.slots().slot(3).size(), 0u);
  EXPECT_EQ(pauses.taken, (std::vector<std::chrono::milliseconds>{100ms}));
}

// Whatever the motor refused or left unanswered, a failed write leaves the slot empty, never a part of
// the set the page would list and play, and never a recording that takes in what the motor hears next.
// The slot held an older set, erased first.
TEST(TasksetWrite, AFailedWriteLeavesNoSetAndNoRecording) {
  const std::string kStart = "A0 00 00 00 03 5F D8", kEnd = "A2 00 00 6F BA", kErase = "A3 00 00 00 03 93 C5";
  struct Case {
    const char* what;
    std::function<void(Link&)> fault;
    MotorError::Kind kind;
    uint32_t status;  // of a rejection
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {"a refused record", [](Link& l) { l.slots().set_record_status(1, 3, 1); }, MotorError::Kind::Rejected, 1,
       {kEnd, kErase}},
      {"a refused name", [](Link& l) { l.sim.brain().set_ack_status(0xA5, 1); }, MotorError::Kind::Rejected, 1,
       {kEnd, kErase}},
      {"a refused start", [](Link& l) { l.sim.brain().set_ack_status(0xA0, 8); }, MotorError::Kind::Rejected, 8,
       {hex_string(encode_name_frame("abc")), kStart}},
      {"a refused end", [](Link& l) { l.sim.brain().set_ack_status(0xA2, 1); }, MotorError::Kind::Rejected, 1,
       {kEnd, kEnd, kErase}},
      // Carried out but never answered: the motor is recording while the write gives up on it.
      {"an unanswered start", [](Link& l) { l.sim.brain().hold_storage_answers(0xA0, true); },
       MotorError::Kind::RegisterTimeout, 0, {kStart, kEnd, kErase}},
  };
  for (const auto& c : cases) {
    Link l;
    RecordedPauses pauses;
    std::atomic<bool> quiet{false};
    l.fill(3, "old", {with_crc({0x6D, 0, 1})});
    c.fault(l);
    auto size = write_taskset(l.motor(), quiet, 3, "abc", kSpeedAndMove);
    EXPECT_FALSE(size) << c.what;
    if (size) continue;
    EXPECT_EQ(size.error().kind, c.kind) << c.what << ": " << size.error().display();
    if (c.kind == MotorError::Kind::Rejected) {
      EXPECT_EQ(size.error().status.to_wire(), c.status) << c.what;
    }
    auto frames = l.frames();
    ASSERT_GE(frames.size(), c.tail.size()) << c.what;
    EXPECT_EQ(std::vector<std::string>(frames.end() - static_cast<std::ptrdiff_t>(c.tail.size()), frames.end()), c.tail)
        << c.what;
    EXPECT_EQ(l.slots().slot(3).size(), 0u) << c.what;
    EXPECT_FALSE(l.slots().recording()) << c.what;
    EXPECT_EQ(l.waiters(), 0u) << c.what;
  }
}

// Whether the simulated motor has received this frame.
bool heard(Link& l, const std::string& frame) {
  for (const auto& r : l.sim.brain().received())
    if (hex_string(r.frame) == frame) return true;
  return false;
}

// Whether the simulated motor has received the end of a recording.
bool heard_recording_end(Link& l) { return heard(l, "A2 00 00 6F BA"); }

// The size read after the end is the only check that the slot holds what was sent: when it goes
// unanswered, the slot may be short of a record the motor lost on the line, and is emptied.
TEST(TasksetWrite, AnUnansweredSizeReadLeavesTheSlotEmpty) {
  Link l;
  RecordedPauses pauses;
  ReplacedWait longer(2000ms, 30000ms);  // the hold, not the limit, decides when the end is answered
  std::atomic<bool> quiet{false};
  l.slots().set_record_lost(2);
  l.sim.brain().hold_storage_answers(0xA2, true);
  auto writing = std::async(std::launch::async, [&] { return write_taskset(l.motor(), quiet, 3, "abc", kSpeedAndMove); });
  ASSERT_TRUE(eventually([&] { return heard_recording_end(l); }, 30s));
  l.slots().set_silenced(0xA6, true);
  l.sim.brain().hold_storage_answers(0xA2, false);
  auto size = writing.get();
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().kind, MotorError::Kind::RegisterTimeout);
  EXPECT_EQ(size.error().code, 0xA6);
  EXPECT_EQ(l.frames().back(), "A3 00 00 00 03 93 C5");
  EXPECT_EQ(l.slots().slot(3).size(), 0u);
  EXPECT_EQ(l.waiters(), 0u);
}

// Two writes to one motor take turns: each records its own set whole, the later one replaces the
// earlier, and neither records a frame of the other. The motor answers everything 100 ms late, so that
// two writes started together would otherwise go step for step and send into each other's recording.
TEST(TasksetWrite, TwoWritesToOneMotorTakeTurns) {
  Link l;
  RecordedPauses pauses;
  std::atomic<bool> quiet{false};
  const std::vector<Step> other{step::Wait{5}, step::Stop{StopKind::Free, std::nullopt}};
  const std::vector<std::string> other_records{"92 00 01 00 00 00 05 86 58", "6C 00 02 FC 83"};
  l.sim.brain().set_reply_delay(100ms);
  auto first = std::async(std::launch::async, [&] { return write_taskset(l.motor(), quiet, 3, "abc", kSpeedAndMove); });
  auto second = std::async(std::launch::async, [&] { return write_taskset(l.motor(), quiet, 3, "xyz", other); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(*a, 23u);
  EXPECT_EQ(*b, 14u);
  const auto frames = l.frames();
  std::vector<std::vector<std::string>> recordings;
  for (auto start = frames.begin(); (start = std::find(start, frames.end(), "A0 00 00 00 03 5F D8")) != frames.end();) {
    auto end = std::find(start, frames.end(), "A2 00 00 6F BA");
    recordings.emplace_back(start + 1, end);
    start = end;
  }
  ASSERT_EQ(recordings.size(), 2u);
  EXPECT_TRUE((recordings[0] == kSpeedAndMoveRecords && recordings[1] == other_records) ||
              (recordings[0] == other_records && recordings[1] == kSpeedAndMoveRecords));
  std::vector<std::string> stored;
  for (const auto& f : l.slots().slot(3).frames) stored.push_back(hex_string(f));
  EXPECT_EQ(stored, recordings[1]) << "the later write's set, whole";
  EXPECT_FALSE(quiet.load());
  EXPECT_EQ(l.waiters(), 0u);
}

TEST(TasksetWrite, ARefusalOtherThanBusyWinsOverAnEarlierBusy) {
  Link l;
  RecordedPauses pauses;
  std::atomic<bool> quiet{false};
  l.slots().set_record_status(1, 1, kBusy);
  l.slots().set_record_status(1, 3, kStorageFull);
  l.slots().set_record_status(1, 1, kBusy);  // counting starts again from here
  auto size = write_taskset(l.motor(), quiet, 3, "abc", kSpeedAndMove);
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().status.to_wire(), kStorageFull);
  auto frames = l.frames();
  EXPECT_EQ(std::count(frames.begin(), frames.end(), "A0 00 00 00 03 5F D8"), 1);
}

TEST(TasksetWrite, QuietFallsAfterAFailureBeforeAnyFrameWasRecorded) {
  Link l;
  RecordedPauses pauses;
  std::atomic<bool> quiet{false};
  pauses.quiet = &quiet;
  l.slots().set_silenced(0xA6, true);
  auto size = write_taskset(l.motor(), quiet, 3, "abc", kSpeedAndMove);
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().kind, MotorError::Kind::RegisterTimeout);
  EXPECT_EQ(size.error().code, 0xA6);
  EXPECT_EQ(pauses.taken, (std::vector<std::chrono::milliseconds>{100ms}));
  EXPECT_EQ(pauses.quiet_at, (std::vector<bool>{true}));
  EXPECT_FALSE(quiet.load());
  EXPECT_EQ(l.frames(), (std::vector<std::string>{"A6 00 00 00 03 C7 E3"}));
}

// The simulator's hold: the end of the recording is carried out at once but answered only when the
// hold is lifted, so a test can act while the host waits; the write then ends as usual.
TEST(TasksetWrite, AHeldAnswerComesWhenTheHoldIsLifted) {
  Link l;
  RecordedPauses pauses;
  ReplacedWait longer(2000ms, 30000ms);  // the hold, not the limit, decides when the answer comes
  std::atomic<bool> quiet{false};
  l.sim.brain().hold_storage_answers(0xA2, true);
  auto writing = std::async(std::launch::async, [&] { return write_taskset(l.motor(), quiet, 3, "abc", kSpeedAndMove); });
  ASSERT_TRUE(eventually([&] { return heard_recording_end(l); }, 30s));
  EXPECT_EQ(l.slots().slot(3).frames.size(), kSpeedAndMoveRecords.size()) << "carried out while held";
  EXPECT_EQ(writing.wait_for(0ms), std::future_status::timeout) << "the write waits for the held answer";
  l.sim.brain().hold_storage_answers(0xA2, false);
  auto size = writing.get();
  ASSERT_TRUE(size) << size.error().display();
  EXPECT_EQ(*size, 23u);
  EXPECT_EQ(l.waiters(), 0u);
}

// ---- Other senders during a write -------------------------------------------------------------------------

const std::string kRecordStart = "A0 00 00 00 03 5F D8", kRecordEnd = "A2 00 00 6F BA", kEraseSlot = "A3 00 00 00 03 93 C5",
                  kSlotInfo = "A6 00 00 00 03 C7 E3", kDisableFrame = "50 00 00 E3 83";

// While a set is recorded the motor stores every frame it hears: a frame another sender sends then waits
// for the write to end, and then goes out as usual. The start of the recording is answered only once the
// frame is known to wait.
TEST(TasksetWrite, AnotherSendersFrameWaitsForTheEndOfTheWrite) {
  Link l;
  RecordedPauses pauses;
  ReplacedWait longer(2000ms, 30000ms);  // the hold, not the limit, decides when the start is answered
  std::atomic<bool> quiet{false};
  l.sim.brain().hold_storage_answers(0xA0, true);
  auto writing = std::async(std::launch::async, [&] { return write_taskset(l.motor(), quiet, 3, "abc", kSpeedAndMove); });
  ASSERT_TRUE(eventually([&] { return heard(l, kRecordStart); }, 30s));
  auto enabling = std::async(std::launch::async, [&] { return l.motor().send(encode_bare(code::kEnable), FrameKind::plain()); });
  auto reading = std::async(std::launch::async, [&] { return read_register(l.motor(), registers::kStatus); });
  ASSERT_TRUE(eventually([&] { return l.motor().link()->order.held_by_recording() == 2; }, 30s));
  l.sim.brain().hold_storage_answers(0xA0, false);
  auto size = writing.get();
  ASSERT_TRUE(size) << size.error().display();
  EXPECT_EQ(*size, 23u);
  auto enabled = enabling.get();
  EXPECT_TRUE(enabled) << enabled.error().display();
  auto status = reading.get();
  EXPECT_TRUE(status) << status.error().display();
  auto frames = l.frames();
  const auto start = std::find(frames.begin(), frames.end(), kRecordStart);
  ASSERT_NE(start, frames.end());
  EXPECT_EQ(std::vector<std::string>(start + 1, start + 1 + static_cast<std::ptrdiff_t>(kSpeedAndMoveRecords.size()) + 2),
            concat({kSpeedAndMoveRecords, {kRecordEnd, kSlotInfo}}))
      << "nothing else within the write";
  std::vector<std::string> after(start + 1 + static_cast<std::ptrdiff_t>(kSpeedAndMoveRecords.size()) + 2, frames.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<std::string>{"40 00 00 9A 64 2D", "51 00 00 3F D9"}));
  EXPECT_EQ(l.waiters(), 0u);
}

// A stop's frame, or a disconnect, ends the write and goes out at once, whatever the write waits for: a
// recording under way is ended first (its end frame goes out just before theirs), the slot is emptied
// after them, and the write says what ended it. Ended before the recording starts, the write sends
// nothing more. The answer the write waits for is held until the end is known.
TEST(TasksetWrite, AStopOrADisconnectEndsTheWriteFirst) {
  struct Ender {
    const char* what;
    RecordingEnd why;
    std::function<MotorResult<void>(const Motor&)> act;
    std::string frame;  // what it sends once the write has ended
    std::string said;   // what the write answers
  };
  const Ender enders[] = {
      {"a stop", RecordingEnd::Stop,
       [](const Motor& m) { return m.send(encode_bare(code::kStop), FrameKind::plain(), Turn::Overtaking); }, "6D 00 00 32 FA",
       "停止したため、書き込みを途中でやめました"},
      {"a disconnect", RecordingEnd::Disconnect,
       [](const Motor& m) -> MotorResult<void> {
         if (!end_recording(m, RecordingEnd::Disconnect)) return unexpected(MotorError::message("not ended"));
         return m.send(encode_bare(code::kMeasureStop), FrameKind::plain());
       },
       "E7 00 00 A4 85", "切断したため、書き込みを途中でやめました"},
  };
  struct When {
    const char* what;
    uint8_t held;  // the storage frame whose answer is held while the end is asked for
    std::vector<std::string> before;  // what the motor hears of the write before the ender's frame
    std::vector<std::string> after;   // and after it
  };
  const When whens[] = {
      {"while recording", 0xA0,
       {kSlotInfo, kEraseSlot, kDisableFrame, hex_string(encode_name_frame("abc")), kRecordStart, kRecordEnd},
       {kEraseSlot}},
      {"before the recording", 0xA3, {kSlotInfo, kEraseSlot}, {}},
  };
  for (const auto& e : enders) {
    for (const auto& w : whens) {
      SCOPED_TRACE(std::string(e.what) + " " + w.what);
      Link l;
      RecordedPauses pauses;
      ReplacedWait longer(2000ms, 30000ms);
      std::atomic<bool> quiet{false};
      l.fill(3, "old", {with_crc({0x6D, 0, 1})});
      l.sim.brain().hold_storage_answers(w.held, true);
      auto writing = std::async(std::launch::async, [&] { return write_taskset(l.motor(), quiet, 3, "abc", kSpeedAndMove); });
      ASSERT_TRUE(eventually([&] { return heard(l, hex_string(encode_slot_frame(w.held, 3))); }, 30s));
      auto acted = e.act(l.motor());
      EXPECT_TRUE(acted) << acted.error().display();
      EXPECT_EQ(l.motor().link()->order.recording_ended(), e.why);
      l.sim.brain().hold_storage_answers(w.held, false);
      auto size = writing.get();
      ASSERT_FALSE(size);
      EXPECT_EQ(size.error().kind, MotorError::Kind::Message);
      EXPECT_EQ(size.error().display(), e.said);
      EXPECT_EQ(l.frames(), concat({w.before, {e.frame}, w.after}));
      EXPECT_EQ(l.slots().slot(3).size(), 0u);
      EXPECT_FALSE(l.slots().recording());
      EXPECT_FALSE(quiet.load());
      EXPECT_EQ(l.waiters(), 0u);
    }
  }
}

// A motion that waits for the end of a write, when a stop ends the write, is not sent: after the stop it
// would set going what the user stopped. A frame that sets nothing moving goes out as usual.
TEST(TasksetWrite, AMotionWaitingWhenAStopEndsTheWriteIsNotSent) {
  Link l;
  RecordedPauses pauses;
  ReplacedWait longer(2000ms, 30000ms);
  std::atomic<bool> quiet{false};
  l.sim.brain().hold_storage_answers(0xA0, true);
  auto writing = std::async(std::launch::async, [&] { return write_taskset(l.motor(), quiet, 3, "abc", kSpeedAndMove); });
  ASSERT_TRUE(eventually([&] { return heard(l, kRecordStart); }, 30s));
  const Bytes run = encode_command(command::RunForward{});
  auto running = std::async(std::launch::async, [&] { return l.motor().send(run, FrameKind::motion()); });
  auto enabling = std::async(std::launch::async, [&] { return l.motor().send(encode_bare(code::kEnable), FrameKind::plain()); });
  ASSERT_TRUE(eventually([&] { return l.motor().link()->order.held_by_recording() == 2; }, 30s));
  auto stopping = std::async(std::launch::async,
                             [&] { return l.motor().send(encode_bare(code::kStop), FrameKind::plain(), Turn::Overtaking); });
  ASSERT_TRUE(eventually([&] { return l.motor().link()->order.recording_ended() == RecordingEnd::Stop; }, 30s));
  l.sim.brain().hold_storage_answers(0xA0, false);
  EXPECT_FALSE(writing.get());
  auto stopped = stopping.get();
  EXPECT_TRUE(stopped) << stopped.error().display();
  auto ran = running.get();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().display(), kStoppedBeforeSentText);
  auto enabled = enabling.get();
  EXPECT_TRUE(enabled) << enabled.error().display();
  const auto frames = l.frames();
  EXPECT_EQ(std::count(frames.begin(), frames.end(), hex_string(run)), 0);
  EXPECT_EQ(std::count(frames.begin(), frames.end(), "6D 00 00 32 FA"), 1);
  EXPECT_EQ(std::count(frames.begin(), frames.end(), "51 00 00 3F D9"), 1);
  EXPECT_EQ(l.waiters(), 0u);
}

// A stop that ends a write once the motor has begun to record leaves part of the set, or all of it, in the
// slot; the write empties it before any frame the write held back goes out. A frame that went first
// could keep the erase from ever being heard (a restart: a rebooting motor hears nothing), and the write
// would say it stopped while the slot kept what it had recorded.
TEST(TasksetWrite, AStopEmptiesTheSlotBeforeTheFramesTheWriteHeldBack) {
  struct When {
    const char* what;
    uint8_t held;                    // the storage frame whose answer is held while the stop comes
    std::string held_frame;          // as the motor hears it
    std::vector<std::string> stop;   // what the stop sends
  };
  const std::string enable = "51 00 00 3F D9", stop = "6D 00 00 32 FA";
  const When whens[] = {
      {"while recording", 0xA0, kRecordStart, {kRecordEnd, stop}},
      {"after the recording's end frame", 0xA2, kRecordEnd, {stop}},
  };
  for (const auto& w : whens) {
    SCOPED_TRACE(w.what);
    Link l;
    RecordedPauses pauses;
    ReplacedWait longer(2000ms, 30000ms);
    std::atomic<bool> quiet{false};
    l.sim.brain().hold_storage_answers(w.held, true);
    auto writing = std::async(std::launch::async, [&] { return write_taskset(l.motor(), quiet, 3, "abc", kSpeedAndMove); });
    ASSERT_TRUE(eventually([&] { return heard(l, w.held_frame); }, 30s));
    auto enabling = std::async(std::launch::async, [&] { return l.motor().send(encode_bare(code::kEnable), FrameKind::plain()); });
    ASSERT_TRUE(eventually([&] { return l.motor().link()->order.held_by_recording() == 1; }, 30s));
    auto stopped = l.motor().send(encode_bare(code::kStop), FrameKind::plain(), Turn::Overtaking);
    EXPECT_TRUE(stopped) << stopped.error().display();
    l.sim.brain().hold_storage_answers(w.held, false);
    auto size = writing.get();
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().display(), "停止したため、書き込みを途中でやめました");
    auto enabled = enabling.get();
    EXPECT_TRUE(enabled) << enabled.error().display();
    auto frames = l.frames();
    const auto first_stop_frame = std::find(frames.begin(), frames.end(), w.stop.front());
    ASSERT_NE(first_stop_frame, frames.end());
    EXPECT_EQ(std::vector<std::string>(first_stop_frame, frames.end()), concat({w.stop, {kEraseSlot, enable}}));
    EXPECT_EQ(l.slots().slot(3).size(), 0u);
    EXPECT_EQ(l.waiters(), 0u);
  }
}

// The wait for the end of a write is bounded by the limit the write gives: a frame that waited past it
// is not sent, and says why. The writer's own frames pass meanwhile.
TEST(TasksetWrite, AFrameThatWaitedPastTheWritesLimitIsNotSent) {
  Link l;
  FrameOrder::Recording recording(l.motor().link()->order, FrameOrder::Clock::now() + 200ms);
  auto other = std::async(std::launch::async, [&] { return l.motor().send(encode_bare(code::kEnable), FrameKind::plain()); });
  auto sent = other.get();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), kRecordingOutlastedText);
  ASSERT_TRUE(l.motor().send(encode_bare(code::kStop), FrameKind::plain()));
  EXPECT_EQ(l.frames(), (std::vector<std::string>{"6D 00 00 32 FA"}));
}

// ---- Reading back ----------------------------------------------------------------------------------------

TEST(TasksetReadBack, WhatWasWrittenComesBackAsTheSameSteps) {
  Link l;
  RecordedPauses pauses;
  std::atomic<bool> quiet{false};
  ASSERT_TRUE(write_taskset(l.motor(), quiet, 3, "abc", kSpeedAndMove));
  l.frames();
  auto records = read_taskset_records(l.motor(), 3);
  ASSERT_TRUE(records) << records.error().display();
  EXPECT_EQ(commands_to_steps(*records), kSpeedAndMove);
  EXPECT_EQ(l.frames(), (std::vector<std::string>{"A6 00 00 00 03 C7 E3", "A1 00 00 00 03 1B D3"}));
  EXPECT_EQ(l.waiters(), 0u);
}

TEST(TasksetReadBack, AnEmptySlotSendsNoRequest) {
  Link l;
  auto records = read_taskset_records(l.motor(), 7);
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->empty());
  EXPECT_EQ(l.frames(), (std::vector<std::string>{with_crc({0xA6, 0, 0, 0, 7})}));
}

TEST(TasksetReadBack, AGapInEveryAttemptEndsAfterThreeAttempts) {
  Link l;
  l.fill(3, "abc", kSpeedAndMoveRecords);
  l.slots().set_skipped_sequence(1);
  auto records = read_taskset_records(l.motor(), 3);
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().kind, MotorError::Kind::RegisterTimeout);
  EXPECT_EQ(records.error().code, 0xA1);
  EXPECT_EQ(l.frames(), (std::vector<std::string>{"A6 00 00 00 03 C7 E3", "A1 00 00 00 03 1B D3",
                                                  "A1 00 00 00 03 1B D3", "A1 00 00 00 03 1B D3"}));
  EXPECT_EQ(l.waiters(), 0u);
}

TEST(TasksetReadBack, ARefusedRequestEndsAtOnce) {
  Link l;
  l.fill(3, "abc", kSpeedAndMoveRecords);
  l.sim.brain().set_ack_status(0xA1, kDataNotFound);
  auto records = read_taskset_records(l.motor(), 3);
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().kind, MotorError::Kind::Rejected);
  EXPECT_EQ(records.error().status.to_wire(), kDataNotFound);
  EXPECT_EQ(l.frames(), (std::vector<std::string>{"A6 00 00 00 03 C7 E3", "A1 00 00 00 03 1B D3"}));
  EXPECT_EQ(l.waiters(), 0u);
}

TEST(TasksetReadBack, ARefusalOfTheCompanionCommandEndsItToo) {
  Link l;
  ReplacedWait shorter(15000ms, 3000ms);
  l.fill(3, "abc", kSpeedAndMoveRecords);
  l.slots().set_silenced(0xA1, true);
  std::thread refuse([&] {
    if (eventually([&] { return l.sim.brain().received().size() >= 2; }, 10s))
      l.sim.brain().send_ack(0, 0x86, kInvalidParam, 0);
  });
  auto records = read_taskset_records(l.motor(), 3);
  refuse.join();
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().kind, MotorError::Kind::Rejected);
  EXPECT_EQ(records.error().cmd, 0x86);
  auto frames = l.frames();
  EXPECT_EQ(std::count(frames.begin(), frames.end(), "A1 00 00 00 03 1B D3"), 1);
}

TEST(TasksetReadBack, DataThatStopsShortOfTheTotalTimesOutThreeTimes) {
  Link l;
  ReplacedWait shorter(15000ms, 200ms);
  l.fill(3, "abc", kSpeedAndMoveRecords);
  l.slots().set_data_cut(5);  // each record arrives cut to 5 bytes: the total is never reached
  auto records = read_taskset_records(l.motor(), 3);
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().kind, MotorError::Kind::RegisterTimeout);
  EXPECT_EQ(records.error().code, 0xA1);
  auto frames = l.frames();
  EXPECT_EQ(std::count(frames.begin(), frames.end(), "A1 00 00 00 03 1B D3"), 3);
}

TEST(TasksetReadBack, ATotalOfZeroCompletesAfterTheFirstNotification) {
  Link l;
  l.fill(3, "abc", kSpeedAndMoveRecords);
  l.slots().set_total_zero(true);
  auto records = read_taskset_records(l.motor(), 3);
  ASSERT_TRUE(records) << records.error().display();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(hex_string(encode_command((*records)[0].command, (*records)[0].id)), kSpeedAndMoveRecords[0]);
}

TEST(TasksetReadBack, ShortStoredDataBecomesARawRecord) {
  Link l;
  l.fill(3, "abc", {"58 00 01 3F 86 0A 92 B2 C9"});
  l.slots().set_data_cut(5);
  l.slots().set_total_zero(true);
  auto records = read_taskset_records(l.motor(), 3);
  ASSERT_TRUE(records) << records.error().display();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(hex_string(std::get<command::RawFrame>((*records)[0].command).bytes), "58 00 01 3F 86");
}

// ---- Erase and play --------------------------------------------------------------------------------------

TEST(TasksetSlots, EraseEmptiesTheSlot) {
  Link l;
  l.fill(3, "abc", kSpeedAndMoveRecords);
  ASSERT_TRUE(erase_slot(l.motor(), 3));
  EXPECT_EQ(l.slots().slot(3).size(), 0u);
  EXPECT_EQ(l.frames(), (std::vector<std::string>{"A3 00 00 00 03 93 C5"}));
}

TEST(TasksetSlots, AnUnansweredEraseTimesOutAfterTwoSeconds) {
  Link l;  // real time: the limit the motor is given
  l.slots().set_silenced(0xA3, true);
  const auto start = std::chrono::steady_clock::now();
  auto erased = erase_slot(l.motor(), 3);
  ASSERT_FALSE(erased);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(erased.error().kind, MotorError::Kind::RegisterTimeout);
  EXPECT_EQ(erased.error().code, 0xA3);
}

TEST(TasksetSlots, PlayRunsTheStoredStepsAndReportsTheEnd) {
  Link l;
  // The set waits a whole second, so that a test thread the scheduler sets aside for a while still finds
  // it running; the wait ends the set on its own.
  l.fill(3, "abc", {"58 00 01 3F 86 0A 92 B2 C9", with_crc({0x92, 0, 2, 0, 0, 0x03, 0xE8}), with_crc({0x6D, 0, 3})});
  ASSERT_TRUE(play_slot(l.motor(), 3, 1));
  EXPECT_EQ(l.sim.brain().register_value(0x9A).at(1), 7) << "a set is running";
  EXPECT_EQ(l.frames(), (std::vector<std::string>{hex_string(encode_play_frame(3, 1))}));
  std::vector<std::pair<uint16_t, uint8_t>> acks;
  std::optional<uint32_t> end_info;
  MotorEvent ev;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!end_info && l.started.events.recv_until(ev, deadline) == RecvStatus::Ok) {
    auto* ack = std::get_if<event::Ack>(&ev);
    if (!ack) continue;
    if (ack->id != 0) acks.emplace_back(ack->id, ack->cmd);
    if (ack->id == 0 && ack->cmd == 0x81 && ack->info == 1) end_info = ack->info;
  }
  ASSERT_TRUE(end_info) << "the end of the run was reported";
  EXPECT_EQ(acks, (std::vector<std::pair<uint16_t, uint8_t>>{{1, 0x58}, {2, 0x92}, {3, 0x6D}}));
  EXPECT_EQ(l.sim.brain().register_value(0x9A).at(1), 0) << "the run is over";
}

}  // namespace varnel_motor_taskset_storage_test
