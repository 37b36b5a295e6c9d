#pragma once
// An owning file descriptor: closed exactly once, when its owner goes, on every path. Ports, event
// descriptors and pipes are held in one of these instead of a bare int.
#include <unistd.h>

#include <utility>

namespace varnel {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the one held (if any) and holds `fd` instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// A fresh non-blocking, close-on-exec eventfd; a process that cannot make one is out of descriptors
// and cannot run a link, so the failure is fatal (with `what` named).
UniqueFd make_eventfd(const char* what);
// Makes an eventfd readable (adds one to its counter).
void signal_eventfd(int fd);
// Makes an eventfd unreadable again (takes its counter).
void clear_eventfd(int fd);

}  // namespace varnel
