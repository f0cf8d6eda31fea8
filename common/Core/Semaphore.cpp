#include "common/Core/Semaphore.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarvo::Core {

struct Semaphore::State {
  std::mutex mutex;
  std::condition_variable condition;
  uint32_t count = 0;
};

Semaphore::Semaphore() : state_(std::make_unique<State>()) {}
Semaphore::~Semaphore() = default;

void Semaphore::Post() {
  // Notified under the lock: a waiter may destroy the semaphore as soon as
  // its wait returns.
  std::lock_guard lock(state_->mutex);
  ++state_->count;
  state_->condition.notify_one();
}

void Semaphore::Wait() {
  std::unique_lock lock(state_->mutex);
  state_->condition.wait(lock, [this] { return state_->count > 0; });
  --state_->count;
}

bool Semaphore::TimedWait(uint64_t milliseconds) {
  // Measured on the monotonic clock so that a wall-clock jump neither cuts
  // the wait short nor stretches it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock lock(state_->mutex);
  if (!state_->condition.wait_until(lock, deadline, [this] { return state_->count > 0; })) return false;
  --state_->count;
  return true;
}

}  // namespace tarvo::Core
