#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/Core/Semaphore.h"

namespace tarvo {

// The console mode's orderly stop: SIGTERM and SIGINT are blocked in every
// thread and taken by one thread of their own (sigwait), which logs, posts
// the stop to the main loop and quits the loop. No handler runs in signal
// context, so the stop may log, lock and wait as it needs. A stop that hangs
// does not keep the process alive: once the main loop has not ended within
// the bound, the process ends with 0.
class SignalStop {
 public:
  // 100 passes of 100 ms.
  static constexpr std::chrono::milliseconds kDefaultBound{10000};

  // Blocks the signals for the calling thread and every thread it starts
  // later; call before any other thread exists. `stop` runs on the main
  // loop once a signal came.
  explicit SignalStop(std::function<void()> stop, std::chrono::milliseconds bound = kDefaultBound);
  // Tells the waiting thread that the main loop ended, and ends it.
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  // The signal that stopped the service, 0 while none came.
  int received() const { return received_; }

 private:
  void Wait();

  const std::function<void()> stop_;
  const std::chrono::milliseconds bound_;
  std::atomic<int> received_{0};
  Core::Semaphore main_loop_ended_;
  std::thread thread_;
};

}  // namespace tarvo
