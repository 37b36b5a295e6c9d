// pelmora-bench-round-trip: what a register read costs over the pseudo-terminal simulator, beside what
// the same bytes cost bare. The reference is a pty ping-pong in this process: one thread writes the
// read request to the line and waits for the reply, another echoes the motor's reply frame from the
// master side; the two take turns in blocks, so machine load falls on both alike.
// Prints one JSON object: {"rounds", "register_read_p50_us", "ping_pong_p50_us", ...}.
// A benchmark only: it is never part of the tests and asserts nothing.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sim/pty_motor.hpp"
#include "varnel-motor/cmd.hpp"
#include "varnel-motor/requests.hpp"
#include "varnel-motor/serial.hpp"

using namespace varnel;
using Clock = std::chrono::steady_clock;

namespace {

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The bytes the simulated motor would answer a status read with, as it puts them on the wire.
Bytes status_reply_wire() {
  Bytes payload{0x00, 0x00, registers::kStatus.number, 0, 0, 2, 0, 0, 0, 0, 0};
  return serial_wire_frame(incoming_frame(0x40, payload));
}

// A raw pty pair with an echo thread on the master: every complete request gets the reply frame.
class PingPong {
 public:
  PingPong(size_t request_len, Bytes reply) : request_len_(request_len), reply_(std::move(reply)) {
    master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) std::abort();
    char name[128];
    if (::ptsname_r(master_.get(), name, sizeof name) != 0) std::abort();
    slave_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios tio{};
    ::tcgetattr(slave_.get(), &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_.get(), TCSANOW, &tio);
    stop_fd_ = make_eventfd("the ping-pong's stop");
    echo_ = std::thread([this] { echo(); });
  }
  ~PingPong() {
    signal_eventfd(stop_fd_.get());
    echo_.join();
  }
  // One round: the request out, the whole reply back.
  void round(std::span<const uint8_t> request) {
    if (::write(slave_.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::abort();
    size_t got = 0;
    uint8_t buf[256];
    while (got < reply_.size()) {
      ssize_t n = ::read(slave_.get(), buf, sizeof buf);
      if (n <= 0) std::abort();
      got += static_cast<size_t>(n);
    }
  }

 private:
  void echo() {
    uint8_t buf[256];
    size_t have = 0;
    for (;;) {
      pollfd fds[2] = {{master_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents) return;
      ssize_t n = ::read(master_.get(), buf, sizeof buf);
      if (n <= 0) continue;
      have += static_cast<size_t>(n);
      while (have >= request_len_) {
        have -= request_len_;
        if (::write(master_.get(), reply_.data(), reply_.size()) != static_cast<ssize_t>(reply_.size())) std::abort();
      }
    }
  }
  size_t request_len_;
  Bytes reply_;
  UniqueFd master_, slave_, stop_fd_;
  std::thread echo_;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(10, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: pelmora-bench-round-trip [--rounds N]\n");
      return 2;
    }
  }
  sim::PtyMotor sim;
  auto transport = open_serial_transport(sim.path());
  if (!transport) {
    std::fprintf(stderr, "%s\n", transport.error().display().c_str());
    return 1;
  }
  auto started = start_motor_receiver(std::move(*transport));
  const Bytes request = encode_register_read(registers::kStatus.number);
  PingPong bare(request.size(), status_reply_wire());

  std::vector<double> link_us, bare_us;
  auto time_us = [](auto&& fn) {
    auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };
  // Warm both up, then alternate blocks of rounds.
  for (int i = 0; i < 50; ++i) {
    bare.round(request);
    (void)read_register(*started.motor, registers::kStatus);
  }
  constexpr int kBlock = 50;
  for (int done = 0; done < rounds; done += kBlock) {
    for (int i = 0; i < kBlock; ++i) bare_us.push_back(time_us([&] { bare.round(request); }));
    for (int i = 0; i < kBlock; ++i) {
      bool ok = true;
      link_us.push_back(time_us([&] { ok = static_cast<bool>(read_register(*started.motor, registers::kStatus)); }));
      if (!ok) {
        std::fprintf(stderr, "a register read failed\n");
        return 1;
      }
    }
  }
  std::printf(
      "{\"rounds\": %zu, \"register_read_p50_us\": %.1f, \"register_read_p95_us\": %.1f, "
      "\"ping_pong_p50_us\": %.1f, \"ping_pong_p95_us\": %.1f}\n",
      link_us.size(), percentile(link_us, 0.5), percentile(link_us, 0.95), percentile(bare_us, 0.5),
      percentile(bare_us, 0.95));
  return 0;
}
