#pragma once

#include <atomic>
#include <thread>

namespace tarvo {

// The console mode's orderly stop: SIGTERM and SIGINT are blocked in every
// thread and taken by one thread of their own (sigwait), which logs, posts
// the daemon's stop to the main loop and quits the loop. No handler runs in
// signal context, so the stop may log, lock and wait as it needs.
class SignalStop {
 public:
  // Blocks the signals for the calling thread and every thread it starts
  // later; call before any other thread exists.
  SignalStop();
  // Ends the waiting thread.
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  // The signal that stopped the service, 0 while none came.
  int received() const { return received_; }

 private:
  void Wait();

  std::atomic<int> received_{0};
  std::thread thread_;
};

}  // namespace tarvo
