#pragma once
// Block programs run in virtual time: real motor handles over in-memory links, each link feeding a
// simulated motor whose measurements become the motor's latest sample as virtual time passes. The
// run's clock only moves when the run sleeps, so every timing in a test is exact and repeatable.
// Frames written and events emitted go into one journal, so their order can be checked.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/program/program.hpp"
#include "app/program/run.hpp"
#include "app/core/shell_port.hpp"
#include "sim/motor_brain.hpp"
#include "varnel-motor/motor.hpp"

namespace pelmora::testing {

// Frames written to the links and events emitted, in the one order they happened.
class Journal {
 public:
  struct Entry {
    std::string motor;   // the link's name, for a frame
    std::string frame;   // hex, for a frame
    ojson event;         // the payload, for an event
    double at = 0;       // virtual seconds since the run began
  };
  void add(Entry e) {
    {
      std::lock_guard l(m_);
      entries_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::vector<Entry> entries() {
    std::lock_guard l(m_);
    return entries_;
  }
  // Waits until `pred` holds for the entries; false on timeout.
  bool wait(const std::function<bool(const std::vector<Entry>&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, timeout, [&] { return pred(entries_); });
  }
  void clear() {
    std::lock_guard l(m_);
    entries_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
};

// One in-memory link: what was written to it, a status register it answers, a write failure.
struct MemoryLink {
  std::string name;
  Journal* journal = nullptr;
  std::function<double()> now;  // the time stamp of journal entries
  std::mutex m;
  std::vector<varnel::Bytes> written;
  std::deque<varnel::Frame> incoming;
  std::optional<varnel::Bytes> status;    // value bytes of register 0x9A; none: reads go unanswered
  int status_reads_missed = 0;            // this many status reads go unanswered first (an answer too late)
  std::optional<varnel::IoError> write_error;  // every write fails with this while set
  std::chrono::milliseconds write_delay{0};    // real time each write takes
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~MemoryLink() { ::close(efd); }

  std::vector<varnel::Bytes> writes() {
    std::lock_guard l(m);
    return written;
  }
};

class MemoryTransport final : public varnel::Transport {
 public:
  explicit MemoryTransport(std::shared_ptr<MemoryLink> link) : link_(std::move(link)) {}
  varnel::IoResult recv_frames(std::vector<varnel::Frame>& out, int wake_fd) override {
    pollfd fds[2] = {{link_->efd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    ::poll(fds, 2, 10);
    uint64_t v;
    [[maybe_unused]] auto n = ::read(link_->efd, &v, sizeof v);
    std::lock_guard l(link_->m);
    while (!link_->incoming.empty()) {
      out.push_back(std::move(link_->incoming.front()));
      link_->incoming.pop_front();
    }
    return {};
  }
  varnel::IoResult write(std::span<const uint8_t> bytes) override {
    std::chrono::milliseconds delay;
    {
      std::lock_guard l(link_->m);
      delay = link_->write_delay;
    }
    std::this_thread::sleep_for(delay);
    {
      std::lock_guard l(link_->m);
      if (link_->write_error) return varnel::unexpected(*link_->write_error);
      link_->written.emplace_back(bytes.begin(), bytes.end());
      // A status read is answered at once from the link's register bytes.
      const bool status_read = bytes.size() == 6 && bytes[0] == 0x40 && bytes[3] == 0x9A;
      if (status_read && link_->status_reads_missed > 0) {
        --link_->status_reads_missed;
      } else if (status_read && link_->status) {
        varnel::Bytes payload{0x00, 0x00, 0x9A};
        payload.insert(payload.end(), link_->status->begin(), link_->status->end());
        link_->incoming.push_back(varnel::incoming_frame(0x40, payload));
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(link_->efd, &one, sizeof one);
      }
    }
    // Outside the link's lock: a test may wait on the journal with a condition that reads the link.
    if (link_->journal)
      link_->journal->add({link_->name, varnel::sim::hex_string(bytes), nullptr, link_->now ? link_->now() : 0});
    return {};
  }
  std::string name() const override { return link_->name; }
  std::span<const uint8_t> last_bytes() const override { return {}; }

 private:
  std::shared_ptr<MemoryLink> link_;
};

// A motor handle over an in-memory link, a simulated motor behind it and the latest sample its
// measurements make.
struct VirtualMotor {
  std::shared_ptr<MemoryLink> link = std::make_shared<MemoryLink>();
  std::shared_ptr<varnel::Motor> motor;
  std::shared_ptr<LatestSample> latest = std::make_shared<LatestSample>();
  std::optional<varnel::event::Measurement> measured;  // the brain's last measurement, not yet taken
  varnel::sim::MotorBrain brain{varnel::sim::MotorBrain::Sink{
      [this](const varnel::Frame& f) {
        if (auto ev = varnel::decode_frame(f))
          if (auto* m = std::get_if<varnel::event::Measurement>(&*ev)) measured = *m;
      },
      [](std::string_view) {}, nullptr}};
  size_t fed = 0;  // writes already handed to the brain

  VirtualMotor(std::string link_name, Journal* journal, std::function<double()> now) {
    link->name = std::move(link_name);
    link->journal = journal;
    link->now = std::move(now);
    motor = varnel::Motor::start(std::make_unique<MemoryTransport>(link)).motor;
  }
  ConnectionHandle handle(const std::string& device_name) const {
    ConnectionHandle h;
    h.id = link->name;
    h.name = device_name;
    h.motor = motor;
    h.latest = latest;
    return h;
  }
  std::vector<std::string> frames() {
    std::vector<std::string> out;
    for (const auto& w : link->writes()) out.push_back(varnel::sim::hex_string(w));
    return out;
  }
};

// The virtual clock and the motors it moves. Sleeping advances the time in steps of at most 10 ms;
// at each step every simulated motor takes the frames written to it so far, moves, and its
// measurement becomes the latest sample. Actions scheduled at a time run when the time gets there.
class VirtualWorld {
 public:
  using time_point = RunClock::time_point;
  const time_point base = std::chrono::steady_clock::now();  // the sample times' origin
  const time_point start = base + std::chrono::seconds(1);    // virtual time 0 of the run

  explicit VirtualWorld(Journal& journal) : journal_(journal) {}

  VirtualMotor& add_motor(const std::string& link_name) {
    motors_.push_back(std::make_unique<VirtualMotor>(link_name, &journal_, [this] { return seconds(); }));
    VirtualMotor& m = *motors_.back();
    m.brain.receive(varnel::encode_bare(0xE6), now_);  // measuring from the start: a fresh sample at 0
    step_motor(m, now_);
    return m;
  }
  // Runs `fn` when virtual time reaches `at` seconds.
  void at(double at_seconds, std::function<void()> fn) {
    actions_.push_back({start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::duration<double>(at_seconds)),
                        std::move(fn)});
    std::stable_sort(actions_.begin(), actions_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  double seconds() const { return std::chrono::duration<double>(now_ - start).count(); }
  RunClock clock() {
    return RunClock{[this] { return now_; }, [this](std::chrono::nanoseconds d) { advance_to(now_ + d); }};
  }
  void advance_to(time_point t) {
    for (;;) {
      for (auto& m : motors_) feed(*m);
      time_point next = std::min(t, now_ + std::chrono::milliseconds(10));
      if (!actions_.empty() && actions_.front().first < next) next = std::max(now_, actions_.front().first);
      now_ = next;
      for (auto& m : motors_) step_motor(*m, now_);
      while (!actions_.empty() && actions_.front().first <= now_) {
        auto fn = std::move(actions_.front().second);
        actions_.erase(actions_.begin());
        fn();
      }
      if (now_ >= t) return;
    }
  }

 private:
  void feed(VirtualMotor& m) {
    auto writes = m.link->writes();
    for (; m.fed < writes.size(); ++m.fed) m.brain.receive(writes[m.fed], now_);
  }
  void step_motor(VirtualMotor& m, time_point t) {
    m.brain.tick(t);
    if (!m.measured) return;
    constexpr double kRadToDeg = 180.0 / M_PI, kRadPerSToRpm = 30.0 / M_PI;
    Sample s{std::chrono::duration<double>(t - base).count(),
             static_cast<float>(m.measured->position * kRadToDeg), static_cast<float>(m.measured->velocity * kRadPerSToRpm),
             m.measured->torque};
    m.measured.reset();
    std::lock_guard l(m.latest->m);
    m.latest->value = s;
  }

  Journal& journal_;
  time_point now_ = start;
  std::vector<std::unique_ptr<VirtualMotor>> motors_;
  std::vector<std::pair<time_point, std::function<void()>>> actions_;
};

// Records "zt://program" events into the journal at their virtual time; `on_event` may react.
class JournalShell final : public ShellPort {
 public:
  JournalShell(Journal& journal, std::function<double()> now) : journal_(journal), now_(std::move(now)) {}
  void emit(const std::string& name, const ojson& payload) override {
    if (name != "zt://program") return;
    journal_.add({"", "", payload, now_ ? now_() : 0});
    if (on_event) on_event(payload);
  }
  std::optional<std::filesystem::path> data_dir() const override { return std::nullopt; }
  std::string version() const override { return kVersion; }
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
  std::function<void(const ojson&)> on_event;

 private:
  Journal& journal_;
  std::function<double()> now_;
};

// One program run in virtual time on the test's thread, through the real runner.
struct VirtualRun {
  Journal journal;
  VirtualWorld world{journal};
  JournalShell shell{journal, [this] { return world.seconds(); }};
  ProgramState state;
  std::map<std::string, VirtualMotor*> by_name;

  // A motor the program calls `device_name`, on a link called `link_name`.
  VirtualMotor& motor(const std::string& device_name, const std::string& link_name) {
    VirtualMotor& m = world.add_motor(link_name);
    by_name[device_name] = &m;
    return m;
  }
  // Runs the program (JSON text) to its end: enable frames, interpreter, final event.
  void run(const std::string& program_text) {
    std::vector<Stmt> program = read_program(json::parse(program_text));
    RunContext ctx;
    ctx.shell = &shell;
    ctx.base_time = world.base;
    for (auto& [name, m] : by_name) ctx.motors.emplace(name, m->handle(name));
    ctx.control = std::make_shared<RunControl>();
    ctx.clock = world.clock();
    {
      std::lock_guard l(state.mutex);
      state.current = ctx.control;
    }
    program_runner_thread(state, std::move(ctx), std::move(program));
  }
  void stop_at(double seconds) {
    world.at(seconds, [this] { program_stop(state); });
  }
  // The events as compact JSON texts.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : journal.entries())
      if (!e.event.is_null()) out.push_back(e.event.dump());
    return out;
  }
  // The virtual time of the first event with this state.
  std::optional<double> time_of(const std::string& state_name) {
    for (const auto& e : journal.entries())
      if (!e.event.is_null() && e.event["state"] == state_name) return e.at;
    return std::nullopt;
  }
};

}  // namespace pelmora::testing
