#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// One start of a service at a time: a start by hand and a restart by the
// service's watcher each hold "<machine root>/services/<name>.start" from
// their look at whether the service runs until its new process reported a
// first status (or ended), so neither starts a second copy beside the
// other's. The lock file keeps the number of the service's starts. A
// flock, so forked children share the hold: it ends once every process
// that holds the descriptor released or closed it.
namespace platform::service {

class StartLock {
 public:
  explicit StartLock(const std::u16string& name) : name_(name) {}
  ~StartLock() { Release(); }
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;

  // False when another start still holds it at `deadline`.
  bool AcquireBy(std::chrono::steady_clock::time_point deadline);
  // While held: how many starts the service had, as the lock file keeps
  // the number. A watch that finds it changed after its wait knows that
  // somebody else started the service meanwhile.
  uint64_t Starts() const;
  // While held, right before the service's new process is made: counts the
  // start and clears the status history of the run before, so that only
  // the new run's reports are read. The start's number; 0 when it could
  // not be counted.
  uint64_t BeginStart();
  // Lets go of this process's share of the hold.
  void Release();
  // For a child about to outlive the process that forked it: keeps only
  // the hold, on a descriptor above the standard ones, which then read and
  // write /dev/null, and closes every other descriptor, so the child keeps
  // nothing open that its parent's readers or the service wait on.
  void KeepAsOnlyDescriptor();

 private:
  std::u16string name_;
  int fd_ = -1;
};

}  // namespace platform::service
