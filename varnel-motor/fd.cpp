/*
 * Creates, signals and drains eventfds used as wakeups; failing to create one aborts the process.
 */
#include "varnel-motor/fd.hpp"

#include <sys/eventfd.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>

namespace varnel {

UniqueFd make_eventfd(const char* what) {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) {
    std::cerr << "fatal: eventfd for " << what << '\n';
    std::abort();
  }
  return fd;
}

void signal_eventfd(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

void clear_eventfd(int fd) {
  uint64_t v;
  // One read takes the whole counter, clearing any number of signals.
  [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
}

}  // namespace varnel
