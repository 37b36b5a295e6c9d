// program_run, program_stop, stop_motor and the exit through the back end's own dispatcher, with
// motors on in-memory links registered as connections.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "../harness.hpp"
#include "virtual_run.hpp"
#include "app/connection/sequences.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace program_run_test {

using namespace pelmora;
using namespace pelmora::testing;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

const char* const kNotConnected = " が接続されていません。「使うモーター」でつないでください";
const varnel::Bytes kIdle{0x01, 0x00, 0x02, 0, 0, 0, 0, 0};  // status register: enabled, no task set

struct Backend {
  Journal journal;
  JournalShell shell{journal, nullptr};
  App app{shell};

  // A connection whose motor reported `name`, on a link called `id`.
  std::shared_ptr<MemoryLink> connect(const std::string& id, const std::string& name) {
    auto link = std::make_shared<MemoryLink>();
    link->name = id;
    link->journal = &journal;
    link->status = kIdle;
    auto c = std::make_unique<Connection>();
    c->app = &app;
    c->id = id;
    c->name = name;
    c->motor = varnel::Motor::start(std::make_unique<MemoryTransport>(link)).motor;
    c->interface = std::make_shared<OperatorInterface>(nullptr, id, name, OperatorInterface::State{});
    (void)app.state.insert(std::move(c), false);
    return link;
  }
  Answer run(const std::string& program_text) {
    return call(app, "program_run", {{"program", json::parse(program_text)}});
  }
  bool wait_for_state(const std::string& state, size_t count = 1) {
    return journal.wait(
        [&](const auto& entries) {
          return size_t(std::count_if(entries.begin(), entries.end(), [&](const auto& e) {
                   return !e.event.is_null() && e.event["state"] == state;
                 })) >= count;
        },
        5s);
  }
  bool wait_for_frames(MemoryLink& link, size_t count) {
    return journal.wait([&](const auto&) { return link.writes().size() >= count; }, 5s);
  }
};

Strings hex(const std::vector<varnel::Bytes>& frames) {
  Strings out;
  for (const auto& f : frames) out.push_back(varnel::sim::hex_string(f));
  return out;
}

TEST(ProgramRunCommand, OneRunAtATimeAndOnlyConnectedNames) {
  Backend b;
  b.connect("/dev/ttyACM0", "VM#54C");
  Answer first = b.run(R"([{"type":"wait","id":"w","secs":10}])");
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value, nullptr);
  for (const char* second : {"[]", R"([{"type":"led","id":"l","motor":"VM#999"}])"}) {
    Answer refused = b.run(second);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "プログラムはもう動いています") << second;
  }
  EXPECT_EQ(call(b.app, "program_stop", json::object()).value, nullptr);
  ASSERT_TRUE(b.wait_for_state("stopped"));

  struct Case {
    const char* program;
    std::string refusal;
  };
  const Case cases[] = {
      {R"([{"type":"led","id":"l","motor":"VM#999"}])", std::string("VM#999") + kNotConnected},
      // By device name only, never by connection id; the first missing name in collection order.
      {R"([{"type":"led","id":"l","motor":"/dev/ttyACM0"}])", std::string("/dev/ttyACM0") + kNotConnected},
      {R"([{"type":"waitUntil","id":"w","cond":{"type":"or","a":{"type":"compare","motor":"VM#54C","quantity":"pos","op":">","value":1},
            "b":{"type":"compare","motor":"VM#998","quantity":"pos","op":">","value":1}}},
          {"type":"led","id":"l","motor":"VM#999"}])",
       std::string("VM#998") + kNotConnected},
  };
  for (const auto& c : cases) {
    Answer refused = b.run(c.program);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, c.refusal);
  }
  Answer unreadable = call(b.app, "program_run", {{"program", json::parse(R"([{"type":"led"}])")}});
  EXPECT_FALSE(unreadable.ok);
  EXPECT_NE(unreadable.value.get<std::string>().find("program_run"), std::string::npos) << unreadable.value;
  EXPECT_NE(unreadable.value.get<std::string>().find("program"), std::string::npos);

  EXPECT_EQ(b.run("[]").value, nullptr) << "free again once the run has ended";
}

// A long program must not hold the window's thread: program_run reads, collects and binds on the pool.
// The commands still take effect in the order they came.
TEST(ProgramRunCommand, RunsOffTheCallersThreadInTheOrderCommandsCame) {
  Backend b;
  b.connect("/dev/ttyACM0", "VM#54C");
  struct Sent {
    std::future<Answer> answer;
    std::shared_ptr<std::thread::id> on;
  };
  auto send = [&](const std::string& cmd, json args) {
    auto p = std::make_shared<std::promise<Answer>>();
    auto on = std::make_shared<std::thread::id>();
    Sent sent{p->get_future(), on};
    EXPECT_TRUE(b.app.dispatch({cmd, std::move(args), Resolver([p, on](bool ok, const ojson& v) {
                                  *on = std::this_thread::get_id();
                                  p->set_value({true, ok, v});
                                })}));
    return sent;
  };
  auto program = [](const char* text) { return json{{"program", json::parse(text)}}; };
  const char* const kLong = R"([{"type":"led","id":"l","motor":"VM#54C"},{"type":"wait","id":"w","secs":10}])";

  // A run and a stop sent right after it: the run is accepted, answered from another thread, and
  // stopped, although the stop may have been served before the run was registered.
  Sent run = send("program_run", program(kLong));
  Sent stop = send("program_stop", json::object());
  ASSERT_EQ(run.answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(run.answer.get().value, nullptr);
  EXPECT_NE(*run.on, std::this_thread::get_id());
  EXPECT_EQ(stop.answer.get().value, nullptr);
  ASSERT_TRUE(b.wait_for_state("stopped"));

  // Two runs in a row: the first one that can start wins, the one after it finds it running.
  Sent missing = send("program_run", program(R"([{"type":"led","id":"l","motor":"VM#999"}])"));
  Sent first = send("program_run", program(kLong));
  Sent second = send("program_run", program("[]"));
  EXPECT_EQ(missing.answer.get().value, std::string("VM#999") + kNotConnected);
  EXPECT_EQ(first.answer.get().value, nullptr);
  EXPECT_EQ(second.answer.get().value, "プログラムはもう動いています");
  EXPECT_EQ(call(b.app, "program_stop", json::object()).value, nullptr);
  ASSERT_TRUE(b.wait_for_state("stopped", 2));
  // The stops that came before a run do not stop it.
  EXPECT_EQ(b.run(R"([{"type":"wait","id":"w","secs":0.05}])").value, nullptr);
  ASSERT_TRUE(b.wait_for_state("done"));
}

TEST(ProgramRunCommand, BindsANameToTheFirstConnectionInIdByteOrder) {
  Backend b;
  auto pts3 = b.connect("/dev/pts/3", "VM#54C");
  auto pts10 = b.connect("/dev/pts/10", "VM#54C");
  ASSERT_EQ(b.run(R"([{"type":"led","id":"l","motor":"VM#54C"}])").value, nullptr);
  ASSERT_TRUE(b.wait_for_state("done"));
  EXPECT_EQ(hex(pts10->writes()), (Strings{"51 00 00 3F D9", "E0 00 00 00 00 00 00 98 22"}));
  EXPECT_TRUE(pts3->writes().empty());
}

TEST(ProgramRunCommand, ARunStartedOnTheFinalEventIsAccepted) {
  std::vector<ojson> answers;  // outlive the back end, whose runners use them to the end
  std::mutex m;
  Backend b;
  b.shell.on_event = [&](const ojson& e) {
    if (e["state"] == "block") return;
    std::lock_guard l(m);
    if (answers.size() < 20) answers.push_back(b.run("[]").value);
  };
  ASSERT_EQ(b.run("[]").value, nullptr);
  ASSERT_TRUE(b.wait_for_state("done", 21));
  std::lock_guard l(m);
  EXPECT_EQ(answers, std::vector<ojson>(20, nullptr));
}

TEST(ProgramStopCommand, AllStopsEveryConnectedMotorBesideTheRun) {
  Backend b;
  auto in_run = b.connect("/dev/ttyACM0", "VM#54C");
  auto other = b.connect("/dev/ttyACM1", "VM#F80");
  ASSERT_EQ(b.run(R"([{"type":"led","id":"l","motor":"VM#54C"},{"type":"wait","id":"w","secs":10}])").value, nullptr);
  ASSERT_TRUE(b.wait_for_frames(*in_run, 2));

  Answer refused = call(b.app, "program_stop", {{"all", "yes"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.value.get<std::string>().find("program_stop"), std::string::npos);

  EXPECT_EQ(call(b.app, "program_stop", {{"all", true}}).value, nullptr);
  ASSERT_TRUE(b.wait_for_state("stopped"));
  ASSERT_TRUE(b.wait_for_frames(*other, 2));
  EXPECT_EQ(hex(other->writes()), (Strings{"6D 00 00 32 FA", "40 00 00 9A 64 2D"}));
  ASSERT_TRUE(b.wait_for_frames(*in_run, 5));
  Strings frames = hex(in_run->writes());
  // Its own stop thread and the runner's stop of the run's motors, in either order.
  EXPECT_EQ(std::count(frames.begin(), frames.end(), "6D 00 00 32 FA"), 2);
  EXPECT_EQ(std::count(frames.begin(), frames.end(), "40 00 00 9A 64 2D"), 1);
}

// A set that plays or is paused is disabled after the stop; so is a motor whose status does not come
// (a set may play on behind the stop), and the caller hears that the status was not read.
TEST(StopMotor, DisablesOnlyAMotorPlayingATaskSet) {
  struct Case {
    const char* what;
    std::optional<varnel::Bytes> status;
    Strings frames;
    varnel::StopOutcome outcome;
  };
  const Case cases[] = {
      {"playing", varnel::Bytes{0x01, 7, 0x02, 0, 0, 0, 0, 0},
       {"6D 00 00 32 FA", "40 00 00 9A 64 2D", "50 00 00 E3 83"}, varnel::StopOutcome::SetDisabled},
      {"paused", varnel::Bytes{0x01, 8, 0x02, 0, 0, 0, 0, 0},
       {"6D 00 00 32 FA", "40 00 00 9A 64 2D", "50 00 00 E3 83"}, varnel::StopOutcome::SetDisabled},
      // The flash state is value byte 1; a 7 in byte 5 means nothing.
      {"idle", varnel::Bytes{0x01, 0, 0x02, 0, 0, 7, 0, 0}, {"6D 00 00 32 FA", "40 00 00 9A 64 2D"},
       varnel::StopOutcome::Stopped},
      {"unanswered", std::nullopt, {"6D 00 00 32 FA", "40 00 00 9A 64 2D", "50 00 00 E3 83"}, varnel::StopOutcome::Unread},
  };
  for (const auto& c : cases) {
    auto link = std::make_shared<MemoryLink>();
    link->name = "/dev/ttyACM0";
    link->status = c.status;
    auto motor = varnel::Motor::start(std::make_unique<MemoryTransport>(link)).motor;
    EXPECT_EQ(varnel::stop_motor(*motor, 1), c.outcome) << c.what;
    EXPECT_EQ(hex(link->writes()), c.frames) << c.what;
  }
}

// At exit the runner is given up to 1 s to see its stop flag: it stops its motors and emits
// "stopped" before the connections go.
TEST(ProgramExit, TheRunEndsStoppedBeforeTheConnectionsAreDropped) {
  Backend b;
  auto link = b.connect("/dev/ttyACM0", "VM#54C");
  ASSERT_EQ(b.run(R"([{"type":"led","id":"l","motor":"VM#54C"},{"type":"wait","id":"w","secs":10}])").value, nullptr);
  ASSERT_TRUE(b.wait_for_frames(*link, 2));
  b.app.on_exit_event();
  // The runner's stop, then the exit's own stop of every motor.
  EXPECT_EQ(hex(link->writes()), (Strings{"51 00 00 3F D9", "E0 00 00 00 00 00 00 98 22", "6D 00 00 32 FA",
                                          "6D 00 00 32 FA", "40 00 00 9A 64 2D"}));
  auto entries = b.journal.entries();
  auto stopped = std::find_if(entries.begin(), entries.end(),
                              [](const auto& e) { return !e.event.is_null() && e.event["state"] == "stopped"; });
  ASSERT_NE(stopped, entries.end());
  std::lock_guard l(b.app.program->mutex);
  EXPECT_EQ(b.app.program->current, nullptr);
}

// When the page's process ends, the run it started ends stopped before the motors are stopped: it
// would set them moving again with no page to stop it. The page shown again runs programs as before.
TEST(ProgramPageLost, TheRunEndsStoppedAndTheNextPageRunsAgain) {
  Backend b;
  auto link = b.connect("/dev/ttyACM0", "VM#54C");
  const char* const kLong = R"([{"type":"led","id":"l","motor":"VM#54C"},{"type":"wait","id":"w","secs":10}])";
  ASSERT_EQ(b.run(kLong).value, nullptr);
  ASSERT_TRUE(b.wait_for_frames(*link, 2));
  b.app.on_page_lost();
  // The runner's stop, then the stop of every motor; the connection stays.
  EXPECT_EQ(hex(link->writes()), (Strings{"51 00 00 3F D9", "E0 00 00 00 00 00 00 98 22", "6D 00 00 32 FA",
                                          "6D 00 00 32 FA", "40 00 00 9A 64 2D"}));
  {
    std::lock_guard l(b.app.program->mutex);
    EXPECT_EQ(b.app.program->current, nullptr);
  }
  EXPECT_TRUE(b.wait_for_state("stopped"));

  ASSERT_EQ(b.run(kLong).value, nullptr);
  ASSERT_TRUE(b.wait_for_frames(*link, 7));
  EXPECT_EQ(call(b.app, "program_stop", json::object()).value, nullptr);
  EXPECT_TRUE(b.wait_for_state("stopped", 2));
}

}  // namespace program_run_test
