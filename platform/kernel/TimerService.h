#pragma once

// Waiting timers, ordered by due time on the kernel clock. On the real
// clock a thread expires them; on the manual clock Kernel::Advance does.
// On the manual clock timed waits join the same queue, so that a wait's
// time-out and a timer that would end the wait happen in due order.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace ksim {

struct Timer;
class Kernel;

// A thread blocked in a timed wait on the manual clock (lives on its stack).
struct TimedWait {
  const void* object = nullptr;  // what it waits on: names the wait bucket to wake
  std::atomic<bool> expired{false};
  bool queued = false;
};

class TimerService {
 public:
  explicit TimerService(Kernel* kernel);
  ~TimerService();

  bool Set(Timer* timer, int64_t due, int32_t period_ms);
  // Once it returns, the timer is either cancelled or fully expired
  // (signalled, its DPC queued): expiry is atomic as on Windows.
  bool Cancel(Timer* timer);
  // The earliest due time, or INT64_MAX.
  int64_t NextDue();
  // Expires every entry due at or before `now`.
  void ExpireDue(int64_t now);
  // Expires the first entry if it is due at or before `now`: a timer is
  // signalled and its DPC queued; a wait is woken to time out, and the call
  // returns once that thread has left its wait. False when nothing was due.
  bool ExpireNext(int64_t now);

  void AddWait(TimedWait* wait, int64_t due);
  // The waiter leaves (timed out or not).
  void FinishWait(TimedWait* wait);

  bool DefuseIn(const void* begin, const void* end, const Timer** found);
  // Waiting timers charged to image `image_id`.
  int CountFor(uint32_t image_id);
  // Cancels them (after they were reported at unload).
  void CancelFor(uint32_t image_id);

 private:
  struct Entry {
    Timer* timer;
    TimedWait* wait;
  };
  using Queue = std::multimap<int64_t, Entry>;

  void Run();
  bool RemoveLocked(Timer* timer);

  Kernel* kernel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable wait_left_;
  Queue by_due_;
  std::map<Timer*, Queue::iterator> by_timer_;
  std::map<TimedWait*, Queue::iterator> by_wait_;
  int expired_waits_ = 0;  // woken to time out, not yet gone
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ksim
