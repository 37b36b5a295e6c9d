#include "varnel-motor/serial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

namespace varnel {
namespace {

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

IoError io_error_from_errno(int err) {
  IoKind kind = IoKind::Other;
  if (err == EAGAIN) kind = IoKind::WouldBlock;
  if (err == EINTR) kind = IoKind::Interrupted;
  if (err == ETIMEDOUT) kind = IoKind::TimedOut;
  return IoError{kind, os_error(err)};
}

// The serial devices that links of this process hold open, by device number: closing a link ends
// with its I/O thread, which may be a while after its connection was closed (a command still
// running on it keeps it), and a connect to the same port waits for that.
struct PortsHeld {
  std::mutex m;
  std::condition_variable released;
  std::multiset<dev_t> devices;
};

PortsHeld& ports_held() {
  static PortsHeld held;
  return held;
}

}  // namespace

std::string serial_device_path(const std::string& port) {
  if (!port.empty() && port.front() == '/') return port;
  return "/dev/" + port;
}

SerialStream::SerialStream(std::string port, UniqueFd fd) : port_(std::move(port)), fd_(std::move(fd)) {
  struct stat st{};
  if (!fd_ || ::fstat(fd_.get(), &st) != 0 || !S_ISCHR(st.st_mode)) return;
  device_ = st.st_rdev;
  std::lock_guard lock(ports_held().m);
  ports_held().devices.insert(*device_);
}

SerialStream::~SerialStream() {
  // The exclusive mark outlives us on a line that someone else keeps open.
  if (fd_) ::ioctl(fd_.get(), TIOCNXCL);
  // Closed (and its lock gone) before anyone hears that it is free.
  fd_.reset();
  if (!device_) return;
  {
    std::lock_guard lock(ports_held().m);
    auto& devices = ports_held().devices;
    if (auto it = devices.find(*device_); it != devices.end()) devices.erase(it);
  }
  ports_held().released.notify_all();
}

bool wait_for_serial_port_release(const std::string& port, std::chrono::milliseconds timeout) {
  if (port.find('\0') != std::string::npos) return true;
  struct stat st{};
  if (::stat(serial_device_path(port).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return true;
  PortsHeld& held = ports_held();
  std::unique_lock lock(held.m);
  return held.released.wait_for(lock, timeout, [&] { return held.devices.count(st.st_rdev) == 0; });
}

Expected<size_t, IoError> SerialStream::read(std::span<uint8_t> buffer, int wake_fd) {
  return read_after(kReadWaitMs, buffer, wake_fd);
}

Expected<size_t, IoError> SerialStream::read_waiting(std::span<uint8_t> buffer, int wake_fd, InputWait wait) {
  return read_after(wait.poll_ms, buffer, wake_fd);
}

// A raw tty read returns 0 both when nothing is there and when the line has hung up, so the port is
// always asked first whether it has input (or has hung up).
Expected<size_t, IoError> SerialStream::read_after(int poll_ms, std::span<uint8_t> buffer, int wake_fd) {
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  int r = ::poll(fds, wake_fd >= 0 ? 2 : 1, poll_ms);
  if (r < 0) return unexpected(io_error_from_errno(errno));
  if (r == 0 || fds[0].revents == 0) return size_t{0};
  ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
  if (n > 0) return static_cast<size_t>(n);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return size_t{0};
  // A port that reports input or a hang-up and then reads nothing (or EIO) has been unplugged.
  if (n < 0) return unexpected(IoError{IoKind::Other, os_error(errno)});
  return unexpected(IoError{IoKind::Other, "the serial port was closed by the device (hang-up)"});
}

IoResult SerialStream::write(std::span<const uint8_t> bytes) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + kWriteDeadline;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
      if (bytes.empty()) break;
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return unexpected(io_error_from_errno(errno));
    }
    auto now = clock::now();
    if (now >= deadline) return unexpected(IoError{IoKind::TimedOut, "write timed out (CTS not asserted)"});
    // Wait for room instead of spinning; the deadline bounds how long CTS may hold us up.
    pollfd p{fd_.get(), POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return unexpected(io_error_from_errno(errno));
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      return unexpected(IoError{IoKind::Other, "the serial port was closed by the device (hang-up)"});
    }
  }
  return {};
}

MotorResult<std::unique_ptr<Transport>> open_serial_transport(const std::string& port_name) {
  // The system would read the name only up to a NUL byte and open another device than the one named.
  if (port_name.find('\0') != std::string::npos) return unexpected(MotorError::serial(kNulInPortNameText));
  const std::string path = serial_device_path(port_name);
  UniqueFd port(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!port) return unexpected(MotorError::serial(path + ": " + os_error(errno)));
  const int fd = port.get();
  auto fail = [&](const char* step) {
    return unexpected(MotorError::serial(std::string(step) + " " + path + ": " + os_error(errno)));
  };
  // Exclusive use: TIOCEXCL keeps other users out, the lock also keeps out a second open by root.
  if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY) return fail("cannot claim");
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return unexpected(MotorError::serial(path + " is already in use"));
    return fail("cannot lock");
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail("cannot read line settings of");
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  tio.c_cflag |= CS8 | CLOCAL | CREAD | CRTSCTS;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, B115200) != 0 || ::cfsetospeed(&tio, B115200) != 0) return fail("cannot set speed of");
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail("cannot configure");
  int dtr = TIOCM_DTR;
  // A pseudo-terminal has no modem lines; only a real port must take DTR.
  if (::ioctl(fd, TIOCMBIS, &dtr) != 0 && errno != ENOTTY && errno != EINVAL) return fail("cannot raise DTR on");
  return std::unique_ptr<Transport>(
      std::make_unique<FramedTransport>(std::make_unique<SerialStream>(port_name, std::move(port))));
}

}  // namespace varnel
