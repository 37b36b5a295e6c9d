#pragma once
// A private D-Bus message bus (dbus-daemon) for tests and the fake BlueZ: anyone may own any name on it.
// It lives in a temporary folder of its own and is stopped and removed with this object.
#include <sys/types.h>

#include <string>

#include "varnel-motor/fd.hpp"

namespace varnel::sim {

class PrivateBus {
 public:
  PrivateBus();  // throws std::runtime_error when dbus-daemon cannot be started
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // The address to connect to, e.g. for DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  void stop();
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
  UniqueFd out_;  // the daemon's standard output
};

}  // namespace varnel::sim
