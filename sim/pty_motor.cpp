#include "sim/pty_motor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace varnel::sim {

PtyMotor::PtyMotor() {
  master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) throw std::runtime_error("openpt");
  char name[128];
  if (::ptsname_r(master_.get(), name, sizeof name) != 0) throw std::runtime_error("ptsname");
  path_ = name;
  slave_keep_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!slave_keep_) throw std::runtime_error("open pty slave");
  termios tio{};
  ::tcgetattr(slave_keep_.get(), &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave_keep_.get(), TCSANOW, &tio);
  wake_fd_ = make_eventfd("the simulated motor's thread");
  brain_ = std::make_unique<MotorBrain>(MotorBrain::Sink{
      [this](const Frame& f) { enqueue_frame(f); },
      [this](std::string_view text) { enqueue_wire(Bytes(text.begin(), text.end()), false); },
      [this] { wake(); }});
  thread_ = std::thread([this] { run(); });
}

PtyMotor::~PtyMotor() {
  stop_ = true;
  wake();
  thread_.join();
}

void PtyMotor::wake() { signal_eventfd(wake_fd_.get()); }

void PtyMotor::enqueue_frame(const Frame& f) {
  if (f.bytes.size() > 1 && f.bytes[1] == frame_type::kMeasurement) ++measurements_sent_;
  enqueue_wire(serial_wire_frame(f), true);
}

void PtyMotor::enqueue_wire(Bytes wire, bool noise_before) {
  std::lock_guard l(out_m_);
  make_room(wire.size() + (noise_before ? noise_.size() : 0));
  if (noise_before && !noise_.empty()) out_.push_back(Chunk{noise_, {}});
  if (split_ && wire.size() > 1) {
    size_t half = wire.size() / 2;
    out_.push_back(Chunk{Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(half)), {}});
    // The gap makes the reader see the two halves in separate reads.
    out_.push_back(Chunk{Bytes(wire.begin() + static_cast<std::ptrdiff_t>(half), wire.end()),
                         Clock::now() + std::chrono::milliseconds(15)});
  } else {
    out_.push_back(Chunk{std::move(wire), {}});
  }
}

void PtyMotor::make_room(size_t size) {
  // A full buffer gives up its oldest bytes, as a device's ring buffer does, never those going out:
  // what the motor says last (an answer) is not what is lost.
  const size_t oldest = front_written_ > 0 ? 1 : 0;
  while (out_bytes_ + size > kDeviceBufferBytes && oldest < out_.size()) {
    out_bytes_ -= out_[oldest].bytes.size();
    out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(oldest));
  }
  out_bytes_ += size;
}

void PtyMotor::set_noise(Bytes noise) { std::lock_guard l(out_m_); noise_ = std::move(noise); }
void PtyMotor::set_split_writes(bool on) { std::lock_guard l(out_m_); split_ = on; }
void PtyMotor::set_reading(bool on) { reading_ = on; wake(); }
void PtyMotor::hold_writes(bool on) { ::tcflow(slave_keep_.get(), on ? TCOOFF : TCOON); }
void PtyMotor::write_raw(Bytes bytes) {
  {
    std::lock_guard l(out_m_);
    make_room(bytes.size());
    out_.push_back(Chunk{std::move(bytes), {}});
  }
  wake();
}
void PtyMotor::hang_up() {
  hung_up_ = true;
  wake();
}

void PtyMotor::drain() {
  using namespace std::chrono_literals;
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline && !hung_up_ && reading_) {
    int pending = 0;
    if (::ioctl(master_.get(), FIONREAD, &pending) != 0 || pending == 0) break;
    std::this_thread::sleep_for(1ms);
  }
  // Bytes the thread has already read are handed to the brain within its pass: wait for two more.
  const uint64_t seen = passes_.load();
  while (Clock::now() < deadline && passes_.load() < seen + 2) {
    wake();
    std::this_thread::sleep_for(1ms);
  }
}

namespace {

// The time this thread has spent runnable but waiting for a processor, as the kernel counts it; zero
// where the kernel does not say. A frame read after such a wait may have come in that much earlier
// than the read, which tests of the sender's pace must allow for on a loaded machine.
class RunQueueWait {
 public:
  RunQueueWait() : fd_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
  ~RunQueueWait() {
    if (fd_ >= 0) ::close(fd_);
  }
  RunQueueWait(const RunQueueWait&) = delete;
  RunQueueWait& operator=(const RunQueueWait&) = delete;
  std::chrono::nanoseconds total() const {
    char text[96];
    if (fd_ < 0) return {};
    ssize_t n = ::pread(fd_, text, sizeof text - 1, 0);
    if (n <= 0) return {};
    text[n] = 0;
    unsigned long long on_cpu = 0, waiting = 0;
    if (std::sscanf(text, "%llu %llu", &on_cpu, &waiting) != 2) return {};
    return std::chrono::nanoseconds(static_cast<long long>(waiting));
  }

 private:
  int fd_;
};

}  // namespace

void PtyMotor::run() {
  std::vector<uint8_t> buf(4096);
  const RunQueueWait run_queue;
  std::chrono::nanoseconds waited = run_queue.total();  // by the previous read
  while (!stop_) {
    ++passes_;
    if (hung_up_ && master_) master_.reset();
    auto now = Clock::now();
    std::optional<Clock::time_point> next = brain_->tick(now);
    bool want_out = false;
    {
      std::lock_guard l(out_m_);
      // Chunks go out only after the one before them has gone completely, and not before their time.
      while (master_ && !out_.empty() && out_.front().not_before <= now) {
        Chunk& c = out_.front();
        ssize_t n = ::write(master_.get(), c.bytes.data() + front_written_, c.bytes.size() - front_written_);
        if (n < 0) break;
        front_written_ += static_cast<size_t>(n);
        out_bytes_ -= static_cast<size_t>(n);
        if (front_written_ < c.bytes.size()) break;
        front_written_ = 0;
        Clock::time_point done = Clock::now();
        out_.erase(out_.begin());
        if (!out_.empty() && out_.front().not_before > done) break;
      }
      if (!out_.empty()) {
        if (out_.front().not_before > now) {
          if (!next || out_.front().not_before < *next) next = out_.front().not_before;
        } else {
          want_out = true;
        }
      }
    }
    // Sleeps to the brain's next due time to the microsecond: a motor reporting every millisecond must
    // neither spin on a wait cut to 0 ms nor oversleep a whole one.
    long long wait_ns = 100'000'000;
    if (next) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*next - Clock::now()).count();
      wait_ns = std::clamp<long long>(ns, 0, wait_ns);
    }
    const timespec wait{static_cast<time_t>(wait_ns / 1'000'000'000), static_cast<long>(wait_ns % 1'000'000'000)};
    pollfd fds[2] = {{wake_fd_.get(), POLLIN, 0}, {master_.get(), 0, 0}};
    int nfds = master_ ? 2 : 1;
    if (reading_) fds[1].events |= POLLIN;
    if (want_out) fds[1].events |= POLLOUT;
    ::ppoll(fds, static_cast<nfds_t>(nfds), &wait, nullptr);
    if (fds[0].revents & POLLIN) clear_eventfd(wake_fd_.get());
    if (nfds == 2 && reading_ && (fds[1].revents & POLLIN)) {
      ssize_t n = ::read(master_.get(), buf.data(), buf.size());
      if (n > 0) {
        const auto now = Clock::now();
        const auto total = run_queue.total();
        brain_->receive(std::span(buf.data(), static_cast<size_t>(n)), now, total - waited);
        waited = total;
      }
    }
  }
}

}  // namespace varnel::sim
