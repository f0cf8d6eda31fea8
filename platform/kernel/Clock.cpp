/*
 * Provides a real clock that converts system time to 1601-based ticks and a manual one that holds
 * its time in an atomic. WaitUntil does not say why it returned, so callers must recheck their
 * condition and deadline in a loop.
 */
#include "platform/kernel/Clock.h"

#include <atomic>
#include <chrono>

namespace ksim {
namespace {

// 1601-01-01 to 1970-01-01 in 100-ns units.
constexpr int64_t kUnixEpochTicks = 116444736000000000LL;

class RealClock : public Clock {
 public:
  int64_t Now() const override {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return kUnixEpochTicks +
           std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
  }
  Kind kind() const override { return Kind::kReal; }

  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 int64_t deadline) override {
    if (deadline == kNoDeadline) {
      cv.wait(lock);
      return;
    }
    int64_t remaining = deadline - Now();
    if (remaining <= 0) return;
    // One tick is 100 ns, so 150 remaining ticks wait 15000 ns.
    cv.wait_for(lock, std::chrono::nanoseconds(remaining * 100));
  }

  void Set(int64_t) override {}
};

class ManualClock : public Clock {
 public:
  // A fixed start (2026-01-01) keeps absolute due times reproducible.
  ManualClock() : now_(kUnixEpochTicks + 1767225600LL * 10000000LL) {}

  int64_t Now() const override { return now_.load(); }
  Kind kind() const override { return Kind::kManual; }

  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 int64_t) override {
    // The deadline is ignored: moving the time with Set wakes nobody until `cv` is notified.
    cv.wait(lock);
  }

  void Set(int64_t now) override {
    int64_t current = now_.load();
    // A failed exchange reloads `current`, so with concurrent callers the latest time wins and an
    // earlier one ends the loop without storing.
    while (now > current && !now_.compare_exchange_weak(current, now)) {
    }
  }

 private:
  std::atomic<int64_t> now_;
};

}  // namespace

std::unique_ptr<Clock> Clock::Create(Kind kind) {
  if (kind == Kind::kManual) return std::make_unique<ManualClock>();
  return std::make_unique<RealClock>();
}

}  // namespace ksim
