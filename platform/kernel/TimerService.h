#pragma once

// Waiting timers, ordered by due time on the kernel clock. On the real
// clock a thread expires them; on the manual clock Kernel::Advance does.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace ksim {

struct Timer;
class Kernel;

class TimerService {
 public:
  explicit TimerService(Kernel* kernel);
  ~TimerService();

  bool Set(Timer* timer, int64_t due, int32_t period_ms);
  bool Cancel(Timer* timer);
  // The earliest due time, or INT64_MAX.
  int64_t NextDue();
  // Expires every timer due at or before `now`: signals it and queues its DPC.
  void ExpireDue(int64_t now);
  bool DefuseIn(const void* begin, const void* end, const Timer** found);
  // Waiting timers charged to image `image_id`.
  int CountFor(uint32_t image_id);
  // Cancels them (after they were reported at unload).
  void CancelFor(uint32_t image_id);

 private:
  void Run();
  bool RemoveLocked(Timer* timer);

  Kernel* kernel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<int64_t, Timer*> by_due_;
  std::map<Timer*, std::multimap<int64_t, Timer*>::iterator> by_timer_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ksim
