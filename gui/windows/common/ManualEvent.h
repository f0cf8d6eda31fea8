#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarvo::control {

// A manual-reset event: once set it stays set until reset. Any thread.
class ManualEvent {
 public:
  void Set() {
    std::lock_guard guard(lock_);
    set_ = true;
    changed_.notify_all();
  }
  void Reset() {
    std::lock_guard guard(lock_);
    set_ = false;
  }
  // True when the event is set now or becomes set within `milliseconds`.
  bool Wait(int milliseconds) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return set_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace tarvo::control
