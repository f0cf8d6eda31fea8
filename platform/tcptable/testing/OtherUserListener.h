#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace platform::tcptable::testing {

// A TCP listener held by a child process that runs as another
// user (uid and gid 65534, "nobody"): it accepts every connection and counts
// what it receives, until stopped. Only a privileged test can make one.
class OtherUserListener {
 public:
  static constexpr uint32_t kUid = 65534;

  struct Seen {
    uint32_t connections = 0;
    uint64_t bytes = 0;
  };

  OtherUserListener() = default;
  ~OtherUserListener();
  OtherUserListener(const OtherUserListener&) = delete;
  OtherUserListener& operator=(const OtherUserListener&) = delete;

  enum class Address {
    kLoopback,     // 127.0.0.1
    kAnyIpv6Only,  // [::], IPv6 only
  };

  // Starts the child listening on `port` (0: a free one) of `address`.
  // False, with the reason in `why`, when this process may not change user
  // or the port cannot be had.
  bool Start(uint16_t port, std::string& why, Address address = Address::kLoopback);
  uint16_t port() const { return port_; }
  pid_t pid() const { return child_; }
  // Ends the child (its port is free when this returns) and gives what it
  // saw; all zero when it was not running.
  Seen Stop();

 private:
  pid_t child_ = -1;
  int stop_fd_ = -1;    // closed to end the child
  int result_fd_ = -1;  // where the child writes what it saw
  uint16_t port_ = 0;
};

}  // namespace platform::tcptable::testing
