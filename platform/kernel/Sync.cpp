#include "platform/kernel/Sync.h"

#include <thread>

#include "platform/kernel/Kernel.h"
#include "platform/kernel/ThreadContext.h"
#include "platform/kernel/TimerService.h"
#include "platform/kernel/UserEvent.h"
#include "platform/kernel/Verifier.h"
#include "platform/kernel/WaitHub.h"
#include "platform/sync/BriefSpin.h"

namespace ksim {
namespace {

bool TryConsume(DispatcherHeader* header) {
  if (header->type == DispatcherType::kSynchronizationEvent) {
    int32_t expected = 1;
    return __atomic_compare_exchange_n(&header->signal_state, &expected, 0, false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  }
  return __atomic_load_n(&header->signal_state, __ATOMIC_SEQ_CST) != 0;
}

// Looks at the object for a while (BriefSpin); true when it was taken.
// While a thread looks, a signal of a synchronization event wakes no
// sleeper (Kernel::Signal). One that is there when the looking ends in
// vain is taken under the bucket's lock by the caller; one that comes
// after this thread took its own is passed on to a sleeper here.
bool LookBeforeSleeping(Kernel* kernel, DispatcherHeader* header, platform::sync::BriefSpin& spin) {
  const bool one = header->type == DispatcherType::kSynchronizationEvent;
  // A signal of a synchronization event is for one waiter: one looker
  // takes it, and a second (the idle workers of a pool) only takes the
  // processor from a thread with work. The others sleep at once.
  if (one) {
    uint16_t none = 0;
    if (!__atomic_compare_exchange_n(&header->spinning, &none, 1, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)) {
      return false;
    }
  } else {
    __atomic_add_fetch(&header->spinning, 1, __ATOMIC_SEQ_CST);
  }
  const bool taken = spin.Look([header] { return TryConsume(header); });
  __atomic_sub_fetch(&header->spinning, 1, __ATOMIC_SEQ_CST);
  if (!taken || !one) return taken;
  // The signaller may still hold the lock and look at the header: once it
  // has let go, the caller may free the event. It lets go within a few
  // instructions, so waiting for it in the kernel would cost more.
  WaitHub::Bucket& bucket = kernel->waits().For(header);
  WaitHub::Wakes wakes;
  if (!platform::sync::LookFor([&bucket] { return bucket.mutex.try_lock(); }, spin.kLooking)) {
    bucket.mutex.lock();
  }
  std::lock_guard<std::mutex> lock(bucket.mutex, std::adopt_lock);
  if (__atomic_load_n(&header->signal_state, __ATOMIC_SEQ_CST) != 0) bucket.Wake(header, true, wakes);
  return true;
}

// Absolute deadline on the kernel clock for a KeWait-style time-out.
int64_t DeadlineFor(const int64_t* timeout, int64_t now) {
  if (!timeout) return kNoDeadline;
  if (*timeout < 0) return now - *timeout;
  return *timeout;
}

}  // namespace

namespace ke {

Irql GetCurrentIrql() { return thread::CurrentIrql(); }

void RaiseIrql(Irql new_irql, Irql* old_irql) {
  Irql current = thread::CurrentIrql();
  if (new_irql < current) {
    verifier::Report(Check::kIrql, "KeRaiseIrql to %d from higher IRQL %d", new_irql, current);
  }
  *old_irql = current;
  thread::SetIrql(new_irql);
}

void LowerIrql(Irql new_irql) {
  Irql current = thread::CurrentIrql();
  if (new_irql > current) {
    verifier::Report(Check::kIrql, "KeLowerIrql to %d from lower IRQL %d", new_irql, current);
  }
  thread::SetIrql(new_irql);
}

Irql RaiseIrqlToDpcLevel() {
  Irql old = 0;
  RaiseIrql(kDispatchLevel, &old);
  return old;
}

void InitializeSpinLock(SpinLock* lock) { __atomic_store_n(&lock->owner, 0, __ATOMIC_SEQ_CST); }

void AcquireSpinLockAtDpcLevel(SpinLock* lock) {
  if (thread::CurrentIrql() < kDispatchLevel) {
    verifier::Report(Check::kIrql, "KeAcquireSpinLockAtDpcLevel at IRQL %d",
                     thread::CurrentIrql());
  }
  uint64_t me = thread::Token();
  if (__atomic_load_n(&lock->owner, __ATOMIC_SEQ_CST) == me) {
    verifier::Report(Check::kSpinLock, "spin lock %p acquired again by its owner", (void*)lock);
    thread::AdjustHeldSpinLocks(1);
    return;
  }
  uint64_t expected = 0;
  while (!__atomic_compare_exchange_n(&lock->owner, &expected, me, false, __ATOMIC_ACQUIRE,
                                      __ATOMIC_RELAXED)) {
    expected = 0;
    std::this_thread::yield();
  }
  thread::AdjustHeldSpinLocks(1);
}

void ReleaseSpinLockFromDpcLevel(SpinLock* lock) {
  uint64_t owner = __atomic_load_n(&lock->owner, __ATOMIC_SEQ_CST);
  if (owner != thread::Token()) {
    verifier::Report(Check::kSpinLock, "spin lock %p released by a thread that does not hold it",
                     (void*)lock);
    if (owner == 0) return;
  }
  __atomic_store_n(&lock->owner, 0, __ATOMIC_RELEASE);
  thread::AdjustHeldSpinLocks(-1);
}

void AcquireSpinLock(SpinLock* lock, Irql* old_irql) {
  RaiseIrql(kDispatchLevel, old_irql);
  AcquireSpinLockAtDpcLevel(lock);
}

Irql AcquireSpinLockRaiseToDpc(SpinLock* lock) {
  Irql old = 0;
  AcquireSpinLock(lock, &old);
  return old;
}

void ReleaseSpinLock(SpinLock* lock, Irql old_irql) {
  ReleaseSpinLockFromDpcLevel(lock);
  LowerIrql(old_irql);
}

void InitializeEvent(Event* event, int32_t type, bool state) {
  event->header = {};
  event->header.type = type == EventType::kSynchronization ? DispatcherType::kSynchronizationEvent
                                                           : DispatcherType::kNotificationEvent;
  event->header.signal_state = state ? 1 : 0;
  event->reserved[0] = event->reserved[1] = 0;
}

int32_t SetEvent(Event* event, int32_t, bool) {
  if (thread::CurrentIrql() > kDispatchLevel) {
    verifier::Report(Check::kIrql, "KeSetEvent at IRQL %d", thread::CurrentIrql());
  }
  if (user_event::Is(&event->header)) {
    user_event::Set(&event->header);
    return 0;
  }
  return Kernel::Current()->Signal(&event->header, 1);
}

void ClearEvent(Event* event) {
  if (user_event::Is(&event->header)) {
    user_event::Clear(&event->header);
    return;
  }
  __atomic_store_n(&event->header.signal_state, 0, __ATOMIC_SEQ_CST);
}

int32_t ResetEvent(Event* event) {
  if (user_event::Is(&event->header)) return user_event::Clear(&event->header);
  return __atomic_exchange_n(&event->header.signal_state, 0, __ATOMIC_SEQ_CST);
}

int32_t ReadStateEvent(const Event* event) {
  if (user_event::Is(&event->header)) return user_event::State(&event->header);
  return __atomic_load_n(&event->header.signal_state, __ATOMIC_SEQ_CST);
}

NtStatus WaitForSingleObject(void* object, int32_t, int8_t, bool, const int64_t* timeout) {
  auto* header = static_cast<DispatcherHeader*>(object);
  Kernel* kernel = Kernel::Current();
  bool poll = timeout && *timeout == 0;
  if (!poll && thread::CurrentIrql() > kApcLevel) {
    verifier::Report(Check::kBlockingWait, "KeWaitForSingleObject that may block at IRQL %d",
                     thread::CurrentIrql());
    poll = true;
  }
  if (user_event::Is(header)) {
    // Its time-out runs on real time: the other side is a real thread.
    int64_t timeout_ms = -1;
    if (poll) {
      timeout_ms = 0;
    } else if (timeout) {
      int64_t ticks = *timeout < 0 ? -*timeout : *timeout - kernel->clock().Now();
      timeout_ms = ticks > 0 ? ticks / kTicksPerMs : 0;
    }
    return user_event::Wait(header, timeout_ms);
  }
  if (TryConsume(header)) return status::kSuccess;
  if (poll) return status::kTimeout;
  // A wait without time-out is a worker's wait for its next request or a
  // sender's for its answer: where they come close together, looking for a
  // while saves the waker a notify and this thread a trip through the
  // scheduler. Waits with a time-out (delays among them) sleep at once.
  platform::sync::BriefSpin spin;
  if (!timeout && LookBeforeSleeping(kernel, header, spin)) return status::kSuccess;
  int64_t deadline = DeadlineFor(timeout, kernel->clock().Now());
  if (kernel->clock().Now() >= deadline) return status::kTimeout;
  // On the manual clock the time-out waits in the timers' queue, so that it
  // comes before a timer due later that would have ended the wait.
  TimedWait timed;
  timed.object = header;
  bool queued = deadline != kNoDeadline && kernel->clock().kind() == Clock::Kind::kManual;
  if (queued) kernel->timers().AddWait(&timed, deadline);
  WaitHub::Bucket& bucket = kernel->waits().For(header);
  // One for the thread's life: the notify of an earlier wait's wake may
  // still be on its way after this thread went on (WaitHub::Wakes); here
  // it finds a waiter that looks at its object again and sleeps on.
  thread_local WaitHub::Waiter waiter;
  waiter.object = header;
  std::unique_lock<std::mutex> lock(bucket.mutex);
  bucket.Add(&waiter);
  bool counted = false;
  NtStatus result = status::kTimeout;
  for (;;) {
    if (TryConsume(header)) {
      result = status::kSuccess;
      break;
    }
    if (queued ? timed.expired.load() : kernel->clock().Now() >= deadline) break;
    if (!counted) {
      // Counted under the bucket lock: a signal or an advance that follows
      // will notify.
      kernel->NoteBlockedWaiter(deadline != kNoDeadline, 1);
      counted = true;
    }
    waiter.woken = false;
    kernel->waits().NoteSleeping();
    kernel->clock().WaitUntil(waiter.cv, lock, deadline);
  }
  bucket.Remove(&waiter);
  lock.unlock();
  if (queued) kernel->timers().FinishWait(&timed);
  if (counted) kernel->NoteBlockedWaiter(deadline != kNoDeadline, -1);
  return result;
}

NtStatus DelayExecutionThread(int8_t wait_mode, bool alertable, const int64_t* interval) {
  if (thread::CurrentIrql() > kApcLevel) {
    verifier::Report(Check::kBlockingWait, "KeDelayExecutionThread at IRQL %d",
                     thread::CurrentIrql());
    return status::kSuccess;
  }
  if (interval && *interval == 0) {
    std::this_thread::yield();
    return status::kSuccess;
  }
  Event never;
  InitializeEvent(&never, EventType::kNotification, false);
  WaitForSingleObject(&never, WaitReason::kExecutive, wait_mode, alertable, interval);
  return status::kSuccess;
}

void QuerySystemTime(int64_t* now) { *now = Kernel::Current()->clock().Now(); }
uint64_t QueryInterruptTime() { return static_cast<uint64_t>(Kernel::Current()->clock().Now()); }
void QueryTickCount(int64_t* ticks) { *ticks = Kernel::Current()->clock().Now() / 156250; }
uint32_t QueryTimeIncrement() { return 156250; }

}  // namespace ke

int32_t InterlockedIncrement(int32_t volatile* target) {
  return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
int32_t InterlockedDecrement(int32_t volatile* target) {
  return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
int32_t InterlockedExchange(int32_t volatile* target, int32_t value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
int32_t InterlockedExchangeAdd(int32_t volatile* target, int32_t value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
int32_t InterlockedCompareExchange(int32_t volatile* target, int32_t exchange, int32_t comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
int32_t InterlockedOr(int32_t volatile* target, int32_t value) {
  return __atomic_fetch_or(target, value, __ATOMIC_SEQ_CST);
}
int32_t InterlockedAnd(int32_t volatile* target, int32_t value) {
  return __atomic_fetch_and(target, value, __ATOMIC_SEQ_CST);
}
int64_t InterlockedIncrement64(int64_t volatile* target) {
  return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
int64_t InterlockedDecrement64(int64_t volatile* target) {
  return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
void* InterlockedExchangePointer(void* volatile* target, void* value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
void* InterlockedCompareExchangePointer(void* volatile* target, void* exchange, void* comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}

}  // namespace ksim
