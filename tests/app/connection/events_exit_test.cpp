// The event pump and the exit sequence.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <condition_variable>
#include <map>

#include "app/connection/registration.hpp"
#include "replaced_wait.hpp"
#include "sim_bench.hpp"
#include "varnel-motor/cmd.hpp"
#include "varnel-motor/serial.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace connection_events_exit_test {

using namespace pelmora;
using namespace pelmora::testing;
using namespace std::chrono_literals;
using varnel::sim::PtyMotor;

TEST(EventPump, AcknowledgementsBecomeStepsAndErrors) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  ASSERT_TRUE(b.connect(sim).ok);
  struct Case {
    uint16_t id;
    uint8_t cmd;
    uint32_t status;
    const char* event;  // nullptr: nothing
  };
  const Case cases[] = {
      {0, 0x81, 0, "zt://step"},       {0, 0x82, 100, nullptr /* an arrival, not an ack */},
      {0, 0x83, 0, nullptr},           {5, 0x90, 0, nullptr},
      {5, 0x91, 0, nullptr},           {5, 0x60, 0, "zt://step"},
      {0, 0x76, 13, "zt://ack-error"}, {7, 0x85, 42, "zt://ack-error"},
  };
  for (const auto& c : cases) {
    b.shell.clear();
    sim.brain().send_ack(c.id, c.cmd, c.status, 9);
    sim.brain().send_ack(0, 0x81, 0, 0);  // a marker: once it is seen, the case's event is too
    const bool is_step = c.event && std::string(c.event) == "zt://step";
    ASSERT_TRUE(b.shell.wait_for("zt://step", is_step ? 2 : 1, 2s));
    auto steps = b.shell.events("zt://step");
    auto errors = b.shell.events("zt://ack-error");
    EXPECT_EQ(steps.size(), is_step ? 2u : 1u) << int(c.cmd);
    EXPECT_EQ(errors.size(), c.event && !is_step ? 1u : 0u) << int(c.cmd);
    if (is_step) {
      EXPECT_EQ(steps[0].payload.dump(), "{\"motor\":\"" + sim.path() + "\",\"id\":" + std::to_string(c.id) +
                                             ",\"cmd\":" + std::to_string(c.cmd) + ",\"info\":9}");
    }
    if (!errors.empty()) {
      EXPECT_EQ(errors[0].payload.dump(), "{\"motor\":\"" + sim.path() + "\",\"id\":" + std::to_string(c.id) +
                                              ",\"cmd\":" + std::to_string(c.cmd) +
                                              ",\"code\":" + std::to_string(c.status) + ",\"info\":9}");
    }
  }
}

TEST(EventPump, QuietDropsStepsAndErrorsButTheRebootReport) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  ASSERT_TRUE(b.connect(sim).ok);
  auto handle = b.app.state.selected_motor_handle();
  handle->quiet->store(true);
  sim.brain().send_ack(3, 0x60, 0, 0);
  sim.brain().send_ack(0, 0x85, 17, 0);
  sim.brain().send_ack(0, 0xFF, 70, 0x80000000u);
  // The reboot report comes last and the pump takes a motor's events in order: once it is seen, the
  // two before it have been dropped or passed on.
  ASSERT_TRUE(b.shell.wait_for("zt://ack-error", 1, 2s));
  EXPECT_TRUE(b.shell.events("zt://step").empty());
  auto errors = b.shell.events("zt://ack-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload["code"], 70);
  EXPECT_EQ(errors[0].payload["cmd"], 255);
}

TEST(EventPump, ArrivalsAreLoggedInDegrees) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  ASSERT_TRUE(b.connect(sim).ok);
  for (float rad : {float(M_PI / 2), float(-M_PI / 4)}) {
    varnel::Bytes payload{0, 2, 0x66, 0, 0, 0, 100};
    uint32_t bits = std::bit_cast<uint32_t>(rad);
    for (int s = 24; s >= 0; s -= 8) payload.push_back(uint8_t(bits >> s));
    sim.brain().send_frame(varnel::incoming_frame(0xBE, payload));
  }
  ASSERT_TRUE(b.shell.wait_for("zt://log", 2, 2s));
  auto logs = b.shell.events("zt://log");
  EXPECT_EQ(logs[0].payload.dump(), "{\"motor\":\"" + sim.path() + "\",\"level\":\"info\",\"text\":\"目標位置に到着: 90.00 deg\"}");
  EXPECT_EQ(logs[1].payload["text"], "目標位置に到着: -45.00 deg");
}

TEST(EventPump, MeasurementsArriveInBatchesInDegreesAndRpm) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  sim.brain().set_measure_period(10ms);
  ASSERT_TRUE(b.connect(sim).ok);
  ASSERT_TRUE(b.shell.wait_for("zt://measure", 5, 3s));
  auto batches = b.shell.events("zt://measure");
  size_t samples = 0;
  double first_t = -1, last_t = -1;
  for (const auto& e : batches) {
    EXPECT_EQ(e.payload["motor"], sim.path());
    for (const auto& s : e.payload["samples"]) {
      // Stamped when the link read them: frames that arrived in one read share a stamp.
      EXPECT_GE(s["t"].get<double>(), last_t);
      if (first_t < 0) first_t = s["t"].get<double>();
      last_t = s["t"].get<double>();
      ++samples;
    }
  }
  EXPECT_GT(samples, batches.size()) << "samples are batched";
  EXPECT_GT(last_t, first_t);
  // A known measurement: π rad and 2π rad/s read as 180° and 60 rpm. The motor's own reports are
  // stopped first, and the motor has read the stop, so the known one is the last to arrive.
  auto handle = b.app.state.selected_motor_handle();
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->motor->send(varnel::encode_bare(varnel::code::kMeasureStop), varnel::FrameKind::plain()));
  sim.drain();
  varnel::Bytes payload;
  for (float v : {float(M_PI), float(2 * M_PI), 0.5f}) {
    uint32_t bits = std::bit_cast<uint32_t>(v);
    for (int s = 24; s >= 0; s -= 8) payload.push_back(uint8_t(bits >> s));
  }
  sim.brain().send_frame(varnel::incoming_frame(0xB4, payload));
  auto ends_with_the_known_sample = [](const std::vector<Event>& events) {
    for (auto e = events.rbegin(); e != events.rend(); ++e)
      if (e->name == "zt://measure") return e->payload["samples"].back()["pos"].dump() == "180.0";
    return false;
  };
  ASSERT_TRUE(b.shell.wait_until(ends_with_the_known_sample, 2s));
  auto last = b.shell.events("zt://measure").back().payload["samples"].back();
  EXPECT_EQ(last["pos"].dump(), "180.0");
  EXPECT_EQ(last["vel"].dump(), "60.0");
  EXPECT_EQ(last["trq"].dump(), "0.5");
  auto latest = handle->latest->get();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->pos, 180.0f);
}

TEST(EventPump, UnplugGivesOneDisconnectedEvent) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  ASSERT_TRUE(b.connect(sim).ok);
  sim.hang_up();
  ASSERT_TRUE(b.shell.wait_for("zt://disconnected", 1, 2s));
  EXPECT_EQ(call(b.app, "read_state").value, "motor connection is closed");
  EXPECT_TRUE(call(b.app, "disconnect").ok) << "the page then closes it; the lost link does not matter";
  EXPECT_EQ(call(b.app, "connections").value.dump(), "[]");
  // Closing the connection has ended its pump: whatever it was going to report is in by now.
  auto events = b.shell.events("zt://disconnected");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["motor"], sim.path());
  EXPECT_FALSE(events[0].payload["reason"].get<std::string>().empty());
}

TEST(Exit, StopsEveryMotorAndWritesTheInterfaceBack) {
  auto b = std::make_unique<SimBench>();
  PtyMotor& a = b->add_sim(0x09);
  PtyMotor& c = b->add_sim(0x09);
  ASSERT_TRUE(b->connect(a).ok);
  ASSERT_TRUE(b->connect(c).ok);
  c.brain().set_flash_state(7);  // a task set is playing on this one
  SimBench::take_frames(a);
  SimBench::take_frames(c);
  b->app.on_exit_event();
  EXPECT_EQ(SimBench::take_frames(a), (std::vector<std::string>{"6D 00 00 32 FA", "40 00 00 9A 64 2D", "2E 00 00 09 D0 BC"}));
  EXPECT_EQ(SimBench::take_frames(c), (std::vector<std::string>{"6D 00 00 32 FA", "40 00 00 9A 64 2D", "50 00 00 E3 83",
                                                                "2E 00 00 09 D0 BC"}));
  EXPECT_EQ(call(b->app, "connections").value.dump(), "[]");
  EXPECT_EQ(b->pending_file(), "");
}

// A set being recorded when the program ends: the stop of the exit ends the recording first (its end
// frame goes out before the stop), stops the motor without waiting for the write, and the write then
// empties its slot; the interface goes back after the stop. The start of the recording is answered only
// once the stop is through.
TEST(Exit, EndsASetBeingRecordedBeforeItStopsTheMotor) {
  SimBench b;
  ReplacedWait longer(2000ms, 30000ms);  // the hold, not the limit, decides when the start is answered
  PtyMotor& sim = b.add_sim(0x09);
  ASSERT_TRUE(b.connect(sim).ok);
  const std::shared_ptr<varnel::Motor> motor = b.app.state.selected_motor_handle()->motor;
  sim.brain().hold_storage_answers(0xA0, true);
  SimBench::take_frames(sim);
  const std::string start = "A0 00 00 00 03 5F D8";
  const json write = {{"index", 3}, {"name", "abc"}, {"steps", {{{"type", "wait"}, {"ms", 5}}}}};
  auto writing = std::async(std::launch::async, [&] { return call(b.app, "taskset_write", write, 60s); });
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : sim.brain().received())
      if (varnel::sim::hex_string(r.frame) == start) return true;
    return false;
  }, 30s));
  auto exiting = std::async(std::launch::async, [&] { b.app.on_exit_event(); });
  ASSERT_TRUE(eventually([&] {
    const auto frames = sim.brain().received();
    return std::any_of(frames.begin(), frames.end(), [](const auto& r) { return varnel::sim::hex_string(r.frame) == "2E 00 00 09 D0 BC"; });
  }, 30s)) << "the exit went through while the write waited";
  EXPECT_EQ(motor->link()->order.recording_ended(), varnel::RecordingEnd::Stop);
  sim.brain().hold_storage_answers(0xA0, false);
  exiting.get();
  const Answer written = writing.get();
  EXPECT_FALSE(written.ok);
  EXPECT_EQ(written.value["message"], "モーターに書き込みできませんでした（停止したため、書き込みを途中でやめました）");
  const auto frames = SimBench::take_frames(sim);
  const auto from = std::find(frames.begin(), frames.end(), start);
  ASSERT_NE(from, frames.end());
  EXPECT_EQ(std::vector<std::string>(from, frames.end()),
            (std::vector<std::string>{start, "A2 00 00 6F BA", "6D 00 00 32 FA", "40 00 00 9A 64 2D",
                                      "2E 00 00 09 D0 BC", "A3 00 00 00 03 93 C5"}));
  EXPECT_FALSE(sim.brain().taskset_storage().recording());
  EXPECT_EQ(sim.brain().taskset_storage().slot(3).size(), 0u);
  EXPECT_EQ(b.pending_file(), "");
}

// A command still waiting on its motor when the program ends is answered, not left in silence: the
// exit stops and releases the motors, gives what still runs a grace to answer, closes the links and
// answers the rest.
TEST(Exit, ACommandStillRunningIsAnswered) {
  SimBench b;
  ReplacedWait longer(2000ms, 60000ms);  // the write waits for the start's answer far beyond the exit
  PtyMotor& sim = b.add_sim(0x08);
  ASSERT_TRUE(b.connect(sim).ok);
  sim.brain().hold_storage_answers(0xA0, true);
  const json write = {{"index", 3}, {"name", "abc"}, {"steps", {{{"type", "wait"}, {"ms", 5}}}}};
  auto writing = give(b.app, "taskset_write", write);
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : sim.brain().received())
      if (varnel::sim::hex_string(r.frame) == "A0 00 00 00 03 5F D8") return true;
    return false;
  }, 30s));
  const auto began = std::chrono::steady_clock::now();
  b.app.on_exit_event();
  EXPECT_LT(std::chrono::steady_clock::now() - began, App::kExitGrace + 5s);
  ASSERT_EQ(writing.wait_for(0s), std::future_status::ready) << "the write was left without an answer";
  const Answer written = writing.get();
  EXPECT_FALSE(written.ok);
  // The exit's answer, or the write's own if it heard of its closed link first.
  const std::string message = written.value["message"];
  EXPECT_TRUE(message == App::kExitedText || message.find("モーターに書き込み") == 0) << message;
  sim.brain().hold_storage_answers(0xA0, false);
}

// A command that still runs once the exit's grace is over (it waits on something that is no motor) is
// answered for it: its caller is told that the program ends without waiting for its result.
TEST(Exit, ACommandStillRunningAfterTheGraceIsAnsweredForIt) {
  SimBench b;
  static std::promise<void> let_go;
  static std::atomic<bool> running{false};
  let_go = std::promise<void>();
  b.app.commands.add({"stuck_probe", [](App&, const Invocation& inv) {
                        running = true;
                        (void)let_go.get_future().wait_for(60s);
                        inv.resolver.resolve(nullptr);
                      },
                      Answered::TaskJob, Rejection::CommandError});
  auto stuck = give(b.app, "stuck_probe", json::object());
  ASSERT_TRUE(eventually([] { return running.load(); }, 30s));
  b.app.on_exit_event();
  ASSERT_EQ(stuck.wait_for(0s), std::future_status::ready) << "the command was left without an answer";
  const Answer answer = stuck.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["message"], App::kExitedText);
  let_go.set_value();
  EXPECT_TRUE(b.app.pool.wait_idle(30s));
}

// Notes when each frame was written, in this process: the order of writes across several motors.
struct WriteLog {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> writes;  // connection id, frame
};
class RecordingTransport final : public varnel::Transport {
 public:
  RecordingTransport(std::unique_ptr<varnel::Transport> inner, std::string id, WriteLog& log)
      : inner_(std::move(inner)), id_(std::move(id)), log_(log) {}
  varnel::IoResult recv_frames(std::vector<varnel::Frame>& out, int wake_fd) override {
    return inner_->recv_frames(out, wake_fd);
  }
  varnel::IoResult write(std::span<const uint8_t> bytes) override {
    auto r = inner_->write(bytes);
    std::lock_guard l(log_.m);
    log_.writes.emplace_back(id_, varnel::sim::hex_string(bytes));
    return r;
  }
  std::string name() const override { return inner_->name(); }
  std::span<const uint8_t> last_bytes() const override { return inner_->last_bytes(); }

 private:
  std::unique_ptr<varnel::Transport> inner_;
  std::string id_;
  WriteLog& log_;
};

// Every motor is stopped before any connection is dropped, and the connections are dropped side by
// side: closing a link can take a while (BlueZ takes 2 s to disconnect), and none waits for another's.
// Each link's closing here waits until all three are closing together; one closed alone would mean the
// drops went one after another.
TEST(Exit, DropsHappenAfterAllStopsAndSideBySide) {
  SimBench b;
  WriteLog log;
  struct Closing {
    std::mutex m;
    std::condition_variable cv;
    int now = 0;
    int alone = 0;
  } closing;
  class ClosingTogether final : public varnel::Transport {
   public:
    ClosingTogether(std::unique_ptr<varnel::Transport> inner, Closing& c) : inner_(std::move(inner)), c_(c) {}
    ~ClosingTogether() override {
      std::unique_lock lock(c_.m);
      ++c_.now;
      c_.cv.notify_all();
      if (!c_.cv.wait_for(lock, 20s, [&] { return c_.now == 3; })) ++c_.alone;
    }
    varnel::IoResult recv_frames(std::vector<varnel::Frame>& out, int wake_fd) override {
      return inner_->recv_frames(out, wake_fd);
    }
    varnel::IoResult write(std::span<const uint8_t> bytes) override { return inner_->write(bytes); }
    std::string name() const override { return inner_->name(); }
    std::span<const uint8_t> last_bytes() const override { return inner_->last_bytes(); }

   private:
    std::unique_ptr<varnel::Transport> inner_;
    Closing& c_;
  };
  for (const char* id : {"m2", "m3", "m1"}) {
    PtyMotor& sim = b.add_sim(0x09);
    auto transport = varnel::open_serial_transport(sim.path());
    ASSERT_TRUE(transport);
    auto recording = std::make_unique<RecordingTransport>(std::move(*transport), id, log);
    auto started = varnel::start_motor_receiver(std::make_unique<ClosingTogether>(std::move(recording), closing));
    ASSERT_TRUE(register_connection(b.app, std::move(started), id, id, kUsb, true));
  }
  {
    std::lock_guard l(log.m);
    log.writes.clear();
  }
  b.app.on_exit_event();
  std::lock_guard l(log.m);
  size_t last_stop = 0, first_restore = log.writes.size();
  std::vector<std::string> restores;
  for (size_t i = 0; i < log.writes.size(); ++i) {
    if (log.writes[i].second == "6D 00 00 32 FA") last_stop = i;
    if (log.writes[i].second == "2E 00 00 09 D0 BC") {
      first_restore = std::min(first_restore, i);
      restores.push_back(log.writes[i].first);
    }
  }
  EXPECT_LT(last_stop, first_restore) << "every motor is stopped before any connection is dropped";
  std::sort(restores.begin(), restores.end());
  EXPECT_EQ(restores, (std::vector<std::string>{"m1", "m2", "m3"}));
  std::lock_guard c(closing.m);
  EXPECT_EQ(closing.now, 3);
  EXPECT_EQ(closing.alone, 0) << "a link was closed while the others waited";
}

TEST(Exit, WithALostLinkTheOthersAreStillStopped) {
  SimBench b;
  PtyMotor& lost = b.add_sim(0x08);
  PtyMotor& fine = b.add_sim(0x08);
  ASSERT_TRUE(b.connect(lost).ok);
  ASSERT_TRUE(b.connect(fine).ok);
  lost.hang_up();
  ASSERT_TRUE(b.shell.wait_for("zt://disconnected", 1, 2s));
  SimBench::take_frames(fine);
  b.app.on_exit_event();
  EXPECT_EQ(SimBench::take_frames(fine), (std::vector<std::string>{"6D 00 00 32 FA", "40 00 00 9A 64 2D"}));
  EXPECT_EQ(call(b.app, "connections").value.dump(), "[]");
}

TEST(PageLost, EveryMotorIsStoppedAndStaysConnectedAndEachStopIsLogged) {
  SimBench b;
  PtyMotor& turning = b.add_sim(0x09);
  PtyMotor& playing = b.add_sim(0x09);
  PtyMotor& lost = b.add_sim(0x08);
  for (PtyMotor* sim : {&turning, &playing, &lost}) ASSERT_TRUE(b.connect(*sim).ok);
  playing.brain().set_flash_state(7);
  lost.hang_up();
  ASSERT_TRUE(b.shell.wait_for("zt://disconnected", 1, 2s));
  SimBench::take_frames(turning);
  SimBench::take_frames(playing);
  b.shell.clear();
  b.app.on_page_lost();
  // Stopped as at exit, and nothing more: no connection is closed, no interface byte given back.
  EXPECT_EQ(SimBench::take_frames(turning), (std::vector<std::string>{"6D 00 00 32 FA", "40 00 00 9A 64 2D"}));
  EXPECT_EQ(SimBench::take_frames(playing),
            (std::vector<std::string>{"6D 00 00 32 FA", "40 00 00 9A 64 2D", "50 00 00 E3 83"}));
  EXPECT_EQ(call(b.app, "connections").value.size(), 3u);
  EXPECT_EQ(b.app.state.selected_id(), lost.path());
  // The page knows each line by its cause and whether the stop went out, not by its wording; what the
  // user can do about a stop that did not is the page's to say.
  std::map<std::string, std::string> logged;
  for (const auto& e : b.shell.events("zt://log"))
    logged[e.payload["motor"].get<std::string>()] = e.payload["level"].get<std::string>() + " " +
                                                     e.payload.value("cause", "") + " " +
                                                     (e.payload.value("stopped", false) ? "stopped " : "not-stopped ") +
                                                     e.payload["text"].get<std::string>();
  EXPECT_EQ(logged, (std::map<std::string, std::string>{
                        {turning.path(), "warn pageLost stopped 画面に問題が起きて読み込み直したため、モーターを停止しました"},
                        {playing.path(), "warn pageLost stopped 画面に問題が起きて読み込み直したため、モーターを停止しました"},
                        {lost.path(), "error pageLost not-stopped "
                                      "画面に問題が起きて読み込み直しましたが、接続が切れているためモーターを停止できませんでした"},
                    }));
}

// A command of the page's that sends a run to the first motor once the test lets it go: a command
// given just before the page ended, still on its way to its motor.
struct HeldRun {
  static inline std::shared_future<void> go;
  static void body(App& app, const Invocation& inv) {
    go.wait();
    auto sent = app.state.handles().front().motor->send(varnel::encode_command(varnel::command::RunForward{}),
                                                        varnel::FrameKind::motion());
    if (!sent) return inv.resolver.reject(sent.error().display());
    inv.resolver.resolve(nullptr);
  }
};

// Commands run side by side, and a busy machine can hold one back for long: a run the page gave just
// before it ended can reach its motor after the page's stop. It is not sent then, or the motor would
// turn with no page to stop it; the next page's commands move the motor as before.
TEST(PageLost, AMotionThatTheEndedPageGaveIsNotSentAfterTheStop) {
  SimBench b;
  PtyMotor& sim = b.add_sim(0x08);
  ASSERT_TRUE(b.connect(sim).ok);
  std::promise<void> let_go;
  HeldRun::go = let_go.get_future().share();
  b.app.commands.add({"held_run", HeldRun::body, Answered::Task, Rejection::Text});
  auto held = give(b.app, "held_run");
  SimBench::take_frames(sim);
  b.app.on_page_lost();
  let_go.set_value();
  Answer ran = held.get();
  EXPECT_FALSE(ran.ok);
  EXPECT_EQ(ran.value, varnel::kStoppedBeforeSentText);
  EXPECT_EQ(SimBench::take_frames(sim), (std::vector<std::string>{"6D 00 00 32 FA", "40 00 00 9A 64 2D"}));

  Answer next = call(b.app, "motor", json{{"actions", json::array({{{"type", "runRpm"}, {"rpm", 30}}})}});
  EXPECT_TRUE(next.ok) << next.value;
  const auto frames = SimBench::take_frames(sim);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].starts_with("62 ")) << frames[0];
}

TEST(ProgramStop, AllStopsEveryConnectedMotor) {
  SimBench b;
  PtyMotor& one = b.add_sim(0x08);
  PtyMotor& two = b.add_sim(0x08);
  ASSERT_TRUE(b.connect(one).ok);
  ASSERT_TRUE(b.connect(two).ok);
  SimBench::take_frames(one);
  SimBench::take_frames(two);
  ASSERT_TRUE(call(b.app, "program_stop", json{{"all", false}}).ok);
  EXPECT_TRUE(SimBench::take_frames(one).empty());
  ASSERT_TRUE(call(b.app, "program_stop", json{{"all", true}}).ok);
  // The stops run on threads of their own after the answer. Each motor gets one stop and one status
  // read; a stop sent for the first call as well would show up as frames beyond those.
  ASSERT_TRUE(eventually([&] { return one.brain().received().size() >= 2 && two.brain().received().size() >= 2; }));
  EXPECT_EQ(SimBench::take_frames(one), (std::vector<std::string>{"6D 00 00 32 FA", "40 00 00 9A 64 2D"}));
  EXPECT_EQ(SimBench::take_frames(two), (std::vector<std::string>{"6D 00 00 32 FA", "40 00 00 9A 64 2D"}));
}

}  // namespace connection_events_exit_test
