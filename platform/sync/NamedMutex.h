#pragma once

#include <chrono>
#include <memory>
#include <string>

// A named mutex ("Local\VelmoraGUIMutex") as a program uses one to run once
// per user: created not owned, then waited for. It is released when its
// holder closes it or dies.
namespace platform::sync {

class NamedMutex {
 public:
  enum class WaitResult { kAcquired, kTimeout, kFailed };

  // Empty when the machine root cannot hold it.
  static std::unique_ptr<NamedMutex> Create(const std::string& name);

  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Waits up to `timeout` for the mutex; an owner that died counts as a
  // release. Acquiring it again while held returns kAcquired at once.
  WaitResult Wait(std::chrono::milliseconds timeout);

 private:
  explicit NamedMutex(int lock_fd) : lock_fd_(lock_fd) {}
  int lock_fd_;
  bool held_ = false;
};

}  // namespace platform::sync
