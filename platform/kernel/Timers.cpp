/*
 * Runs deferred routines (DPCs) on a pool of processor threads and expires timers in due order. A
 * timer set through ke:: enters the TimerService queue; its expiry signals it and hands its DPC to
 * DpcEngine, where a processor thread pops it and calls the routine without the engine's lock.
 * Expiry inserts the DPC while holding the timer mutex, so that mutex comes before the engine's in
 * lock order.
 */
#include "platform/kernel/Timers.h"

#include "platform/kernel/DpcEngine.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/ThreadContext.h"
#include "platform/kernel/TimerService.h"
#include "platform/kernel/WaitHub.h"
#include "platform/sync/BriefSpin.h"
#include "platform/thread/ThreadName.h"

namespace ksim {
namespace {

uint32_t CurrentImageId() {
  Image* image = thread::CurrentImage();
  return image ? image->id() : 0;
}

}  // namespace

DpcEngine::DpcEngine(Kernel* kernel, int processors) : kernel_(kernel) {
  for (int i = 0; i < processors; ++i) threads_.emplace_back([this, i] { Run(i); });
}

// Run checks stopping_ before it takes another DPC, so entries still queued are dropped, while
// join waits for routines already running.
DpcEngine::~DpcEngine() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool DpcEngine::Insert(Dpc* dpc, void* argument1, void* argument2) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A DPC is queued at most once: a second insert before it starts returns false and its
    // arguments are discarded.
    if (dpc->queued) return false;
    dpc->queued = 1;
    dpc->system_argument1 = argument1;
    dpc->system_argument2 = argument2;
    queue_.push_back(dpc);
    Counted();
    // Decided under the lock, while the queue length is exact; the notify comes after it, so the
    // woken thread does not run straight into a held mutex.
    wake = lookers_.NeedWaking(queue_.size());
  }
  if (wake) work_.notify_one();
  return true;
}

// False also means the routine may be running now, because Run clears `queued` before calling it;
// this does not wait for it to finish.
bool DpcEngine::Remove(Dpc* dpc) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!dpc->queued) return false;
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (*it == dpc) {
      queue_.erase(it);
      Counted();
      break;
    }
  }
  dpc->queued = 0;
  return true;
}

// Takes out at most one DPC whose address lies in [begin, end), so a range holding several needs
// repeated calls until false.
bool DpcEngine::DefuseIn(const void* begin, const void* end, const Dpc** found) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    const void* address = *it;
    if (address >= begin && address < end) {
      *found = *it;
      (*it)->queued = 0;
      queue_.erase(it);
      Counted();
      return true;
    }
  }
  return false;
}

void DpcEngine::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  // An empty queue is not enough, as a DPC being run has already left it. A DPC routine must not
  // call this: it counts in running_ itself and would wait for its own end.
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void DpcEngine::Run(int number) {
  platform::thread::SetThreadName("ksim-cpu-" + std::to_string(number));
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (!stopping_ && queue_.empty()) WaitForWork(lock);
    if (stopping_) return;
    Dpc* dpc = queue_.front();
    queue_.pop_front();
    Counted();
    // Cleared before the routine runs, so the routine or another thread can queue the same DPC
    // again meanwhile.
    dpc->queued = 0;
    // Raised in the same locked section as the pop, so Drain never sees the DPC in neither place.
    running_++;
    // Copied under the lock: once it is released, a new Insert may overwrite the arguments, and
    // the routine may free the DPC. Nothing reads `dpc` after the call.
    DeferredRoutine routine = dpc->routine;
    void* context = dpc->deferred_context;
    void* argument1 = dpc->system_argument1;
    void* argument2 = dpc->system_argument2;
    Image* image = kernel_->FindImage(dpc->image_id);
    lock.unlock();
    {
      DriverCall call(image, kDispatchLevel, kernel_->SystemProcess(), "DPC routine");
      routine(dpc, context, argument1, argument2);
    }
    lock.lock();
    running_--;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

void DpcEngine::WaitForWork(std::unique_lock<std::mutex>& lock) {
  // A request's completion is queued a moment after the request went down
  // on another thread: a processor that has just run a DPC looks for the
  // next a while, saving the inserter a notify and itself a trip through
  // the scheduler. One looker is enough: DPCs mostly come one at a time,
  // whoever queues more wakes a sleeper for each the looker will not take,
  // and a second looker only took the processor from a thread with work.
  // Every wait counts towards the thread's next look, the one it leaves to
  // another looker too.
  platform::sync::BriefSpin spin;
  if (!lookers_.Any()) platform::sync::LookUnlocked(spin, lock, [this] { return queued_.Any(); }, &lookers_);
  // The look is only a hint, since another processor may take the DPC first; the queue itself is
  // checked again under the lock.
  work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
}

TimerService::TimerService(Kernel* kernel) : kernel_(kernel) {
  if (kernel->clock().kind() == Clock::Kind::kReal) thread_ = std::thread([this] { Run(); });
}

TimerService::~TimerService() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // On the manual clock no thread was started, so there is nothing to join.
  if (thread_.joinable()) thread_.join();
}

// The caller holds mutex_. Erasing by the stored iterator removes just this entry and not others
// due at the same time. due_time and period stay, as ExpireNext needs them to re-arm.
bool TimerService::RemoveLocked(Timer* timer) {
  auto it = by_timer_.find(timer);
  if (it == by_timer_.end()) return false;
  by_due_.erase(it->second);
  by_timer_.erase(it);
  timer->inserted = 0;
  return true;
}

// Setting a waiting timer moves it: the old entry goes, the signal is cleared, and the result is
// true.
bool TimerService::Set(Timer* timer, int64_t due, int32_t period_ms) {
  bool was_set = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    was_set = RemoveLocked(timer);
    timer->due_time = due;
    timer->period = period_ms;
    timer->inserted = 1;
    __atomic_store_n(&timer->header.signal_state, 0, __ATOMIC_SEQ_CST);
    by_timer_[timer] = by_due_.emplace(due, Entry{timer, nullptr});
  }
  // The new entry may be due before the one the timer thread is sleeping towards.
  changed_.notify_all();
  return was_set;
}

bool TimerService::Cancel(Timer* timer) {
  std::lock_guard<std::mutex> lock(mutex_);
  return RemoveLocked(timer);
}

int64_t TimerService::NextDue() {
  std::lock_guard<std::mutex> lock(mutex_);
  return by_due_.empty() ? kNoDeadline : by_due_.begin()->first;
}

// A periodic timer that has fallen behind expires once for each missed period: with a 10 ms period
// and 35 ms past its first due time, it expires for 0, 10, 20 and 30 and then waits for 40.
void TimerService::ExpireDue(int64_t now) {
  while (ExpireNext(now)) {
  }
}

bool TimerService::ExpireNext(int64_t now) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (by_due_.empty() || by_due_.begin()->first > now) return false;
  Entry entry = by_due_.begin()->second;
  if (entry.timer) {
    Timer* timer = entry.timer;
    RemoveLocked(timer);
    if (timer->period > 0) {
      // Counted from the old due time and not from now, so late expiry does not make the period
      // drift.
      timer->due_time += int64_t{timer->period} * kTicksPerMs;
      timer->inserted = 1;
      by_timer_[timer] = by_due_.emplace(timer->due_time, Entry{timer, nullptr});
    }
    // Under the lock: a cancel that finds the timer gone must find it
    // signalled and its DPC queued, and the memory may be freed right after.
    kernel_->Signal(&timer->header, 1);
    // If the DPC is still queued from an earlier expiry, this insert does nothing, so several
    // expiries can share one run.
    if (timer->dpc) kernel_->dpcs().Insert(timer->dpc, nullptr, nullptr);
    return true;
  }
  TimedWait* wait = entry.wait;
  by_due_.erase(by_wait_[wait]);
  by_wait_.erase(wait);
  wait->queued = false;
  // Set before the wake below, so a waiter that checks under the bucket lock finds it and leaves
  // its loop.
  wait->expired = true;
  // FinishWait takes this back. Waiting for zero below keeps the next entry from expiring before
  // this thread has left its wait.
  expired_waits_++;
  // Copied because `wait` lives on the waiter's stack and may be gone once the lock is released.
  const void* object = wait->object;
  lock.unlock();
  {
    WaitHub::Bucket& bucket = kernel_->waits().For(object);
    // Declared before the lock guard, so it is destroyed after the bucket is unlocked.
    WaitHub::Wakes wakes;
    std::lock_guard<std::mutex> bucket_lock(bucket.mutex);
    bucket.Wake(object, false, wakes);
  }
  lock.lock();
  // Bounded: a waiter leaves as soon as it runs.
  wait_left_.wait_for(lock, std::chrono::seconds(20), [this] { return expired_waits_ == 0; });
  return true;
}

// No notify is needed: waits are queued only on the manual clock, where no timer thread sleeps on
// changed_.
void TimerService::AddWait(TimedWait* wait, int64_t due) {
  std::lock_guard<std::mutex> lock(mutex_);
  wait->queued = true;
  by_wait_[wait] = by_due_.emplace(due, Entry{nullptr, wait});
}

void TimerService::FinishWait(TimedWait* wait) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Still queued means something other than the time-out ended the wait, so the entry is removed
    // here and no expiry is counted.
    if (wait->queued) {
      by_due_.erase(by_wait_[wait]);
      by_wait_.erase(wait);
      wait->queued = false;
      return;
    }
    if (!wait->expired) return;
    expired_waits_--;
  }
  wait_left_.notify_all();
}

bool TimerService::DefuseIn(const void* begin, const void* end, const Timer** found) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The map is ordered by address, so the first timer at or after `begin` is the only candidate to
  // test. One call removes one timer.
  auto it = by_timer_.lower_bound(static_cast<Timer*>(const_cast<void*>(begin)));
  if (it == by_timer_.end() || static_cast<const void*>(it->first) >= end) return false;
  *found = it->first;
  RemoveLocked(it->first);
  return true;
}

int TimerService::CountFor(uint32_t image_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  for (auto& [timer, position] : by_timer_) count += timer->image_id == image_id ? 1 : 0;
  return count;
}

void TimerService::CancelFor(uint32_t image_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = by_timer_.begin(); it != by_timer_.end();) {
    // Steps on before the removal, which invalidates the iterator to the erased entry.
    Timer* timer = (it++)->first;
    if (timer->image_id == image_id) RemoveLocked(timer);
  }
}

void TimerService::Run() {
  platform::thread::SetThreadName("ksim-timers");
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    int64_t next = by_due_.empty() ? kNoDeadline : by_due_.begin()->first;
    if (next <= kernel_->clock().Now()) {
      // ExpireNext takes the mutex itself. The loop then starts afresh, since the queue or
      // stopping_ may have changed meanwhile.
      lock.unlock();
      ExpireDue(kernel_->clock().Now());
      lock.lock();
      continue;
    }
    kernel_->clock().WaitUntil(changed_, lock, next);
  }
}

namespace ke {

// Must not be used on a queued DPC: the reset clears `queued` while the engine still holds the
// pointer. The image recorded here is the one the routine runs for, whoever inserts it.
void InitializeDpc(Dpc* dpc, DeferredRoutine routine, void* context) {
  *dpc = Dpc{};
  dpc->type = 19;
  dpc->routine = routine;
  dpc->deferred_context = context;
  dpc->image_id = CurrentImageId();
}

bool InsertQueueDpc(Dpc* dpc, void* argument1, void* argument2) {
  return Kernel::Current()->dpcs().Insert(dpc, argument1, argument2);
}

bool RemoveQueueDpc(Dpc* dpc) { return Kernel::Current()->dpcs().Remove(dpc); }

void InitializeTimer(Timer* timer) {
  *timer = Timer{};
  timer->header.type = DispatcherType::kTimer;
  timer->image_id = CurrentImageId();
}

bool SetTimerEx(Timer* timer, int64_t due_time, int32_t period_ms, Dpc* dpc) {
  Kernel* kernel = Kernel::Current();
  int64_t now = kernel->clock().Now();
  // Negative is relative: -50 at time 1000 is due at 1050. Zero and above are absolute, so a time
  // already past is due at once.
  int64_t due = due_time < 0 ? now - due_time : due_time;
  timer->dpc = dpc;
  return kernel->timers().Set(timer, due, period_ms);
}

bool SetTimer(Timer* timer, int64_t due_time, Dpc* dpc) {
  return SetTimerEx(timer, due_time, 0, dpc);
}

// A DPC that the expiry has already queued stays queued; RemoveQueueDpc takes that out.
bool CancelTimer(Timer* timer) { return Kernel::Current()->timers().Cancel(timer); }

bool ReadStateTimer(const Timer* timer) {
  // A wait does not consume a timer's signal; Set clears it.
  return __atomic_load_n(&timer->header.signal_state, __ATOMIC_SEQ_CST) != 0;
}

}  // namespace ke
}  // namespace ksim
