#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/Core/Semaphore.h"
#include "common/Core/WorkLoop.h"
#include "common/Net/TCPAcceptor.h"

namespace tarvo::Net {

class TCPAcceptorImpl : public std::enable_shared_from_this<TCPAcceptorImpl>, public TCPAcceptor {
 public:
  explicit TCPAcceptorImpl(SetupLimits limits);
  ~TCPAcceptorImpl() override;

  bool Launch(Callback callback, const std::string& port, const std::string& host, bool reuse_address) override;
  void Terminate() override;
  int GetLocalPort() override;

 private:
  // The tests' way to call a step bound to a loop from another thread.
  friend struct TCPAcceptorImplTestPeer;

  void Worker(const std::string& thread_name, int family, socklen_t address_length, int socket);
  // What the accept loop does after a failed accept: false ends it.
  bool ShouldRetryAccept(int error);
  // Shuts the connection down unless its callback returned within the
  // deadline; the watch keeps its own handle to the socket, so it never
  // touches a descriptor the callback closed and the system reused.
  class SetupWatch;
  // One connection in set-up.
  struct Setup {
    std::string host;
    std::shared_ptr<SetupWatch> watch;
    std::chrono::steady_clock::time_point started;
    bool silent = true;  // no byte from it yet
  };

  void Complete(const Callback& callback, int socket, uint64_t order, const std::shared_ptr<SetupWatch>& watch,
                const std::string& peer);
  // On the watchdog loop: the connection's set-up ran out of time.
  void OnSetupDeadline(const std::shared_ptr<SetupWatch>& watch);
  // Whether the connection sent its first bytes in time (or no deadline is
  // set); false when it is silent, hung up or was closed to make room.
  bool AwaitFirstBytes(int socket, uint64_t order, const std::string& peer);
  // Takes a place in set-up for a connection from `host`, closing the oldest
  // silent one, else the oldest past the give-way time, to make room where
  // it may: false (logged) when the listener or that address has none left.
  bool TakeSetupPlace(uint64_t order, const std::string& host, const std::shared_ptr<SetupWatch>& watch);
  // Under setup_lock_: the connection to close so that a new one from
  // `newcomer` fits, from `host` when it is not empty (its address is full),
  // else from any address (the listener is full); in_setup_.end() when none
  // may go.
  std::map<uint64_t, Setup>::iterator GivingWayLocked(const std::string& host, const std::string& newcomer,
                                                      std::chrono::steady_clock::time_point now);
  // Under setup_lock_: the oldest connection of the address with the most
  // in set-up, when that address holds at least two more than `newcomer`'s,
  // so that addresses share a full listener evenly whatever their ages.
  std::map<uint64_t, Setup>::iterator OldestOfBusiestLocked(const std::string& newcomer);
  // Under setup_lock_: the oldest silent connection, from `host` when it is
  // not empty.
  std::map<uint64_t, Setup>::iterator OldestSilentLocked(const std::string& host);
  // Under setup_lock_: the oldest connection in set-up since `before` or
  // earlier, from `host` when it is not empty.
  std::map<uint64_t, Setup>::iterator OldestSinceLocked(const std::string& host,
                                                        std::chrono::steady_clock::time_point before);
  void ReleaseSetupPlaceLocked(std::map<uint64_t, Setup>::iterator setup);
  void ReleaseSetupPlace(uint64_t order);

  const SetupLimits limits_;
  Callback callback_;
  std::thread worker_;
  std::mutex socket_lock_;  // guards listening_socket_ and worker_ between Launch and Terminate
  int listening_socket_ = -1;
  std::atomic<int> local_port_{0};
  std::atomic<bool> stopping_{false};
  Core::Semaphore wake_;  // ends the pause after a failed accept
  std::mutex setup_lock_;  // guards the connections in set-up and their two counts
  std::map<uint64_t, Setup> in_setup_;  // by order of arrival
  uint64_t next_order_ = 0;             // on the accept thread
  int connections_in_setup_ = 0;
  std::map<std::string, int> in_setup_by_address_;
  // Runs the set-up deadlines ("accept-watchdog").
  std::shared_ptr<Core::WorkLoop> watchdog_;
};

}  // namespace tarvo::Net
