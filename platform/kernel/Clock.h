#pragma once

// The one clock every wait, delay and timer of the kernel reads. Real time,
// or manual time that moves only when a test advances it, so long waits
// finish instantly and in a known order.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace ksim {

class Clock {
 public:
  enum class Kind { kReal, kManual };

  // 100-ns units since 1601-01-01, like KeQuerySystemTime.
  virtual int64_t Now() const = 0;
  virtual Kind kind() const = 0;

  // Blocks on `cv` (whose mutex `lock` holds) until it is notified or, on
  // the real clock, `deadline` passes. A manual clock relies on the caller
  // of Advance to notify every waiter. Spurious returns are allowed.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         int64_t deadline) = 0;

  // Manual clock only: moves time to `now` (never backwards).
  virtual void Set(int64_t now) = 0;

  static std::unique_ptr<Clock> Create(Kind kind);
  virtual ~Clock() = default;
};

inline constexpr int64_t kTicksPerMs = 10000;
inline constexpr int64_t kNoDeadline = INT64_MAX;

}  // namespace ksim
