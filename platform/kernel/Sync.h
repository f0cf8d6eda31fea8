#pragma once

// IRQL, spin locks, events, waits and interlocked operations (ke::).
// Everything here may be embedded in driver structures allocated from pool:
// the records are plain data, initialised by their ke:: call.

#include <cstdint>

#include "platform/kernel/Types.h"

namespace ksim {

// Common head of every object a thread can wait on.
struct DispatcherHeader {
  uint8_t type;  // DispatcherType
  uint8_t reserved;
  // Threads looking at the object before they sleep (Kernel::Signal).
  uint16_t spinning;
  int32_t signal_state;
};
static_assert(sizeof(DispatcherHeader) == 8);

struct DispatcherType {
  enum : uint8_t {
    kNotificationEvent = 0,
    kSynchronizationEvent = 1,
    kTimer = 8,
    kThread = 6,
    // Events of a user process, backed by an eventfd (UserEvent.h).
    kUserNotificationEvent = 0x20,
    kUserSynchronizationEvent = 0x21,
  };
};

// EVENT_TYPE.
struct EventType {
  enum : int32_t { kNotification = 0, kSynchronization = 1 };
};

// KEVENT.
struct Event {
  DispatcherHeader header;
  uint64_t reserved[2];
};
static_assert(sizeof(Event) <= 24);

// KSPIN_LOCK: the owning thread's token while held, 0 while free.
struct SpinLock {
  uint64_t owner;
};
static_assert(sizeof(SpinLock) == 8);

// KWAIT_REASON values drivers pass (kept for fidelity, not used).
struct WaitReason {
  enum : int32_t { kExecutive = 0 };
};

namespace ke {

Irql GetCurrentIrql();
// Reports a lower `new_irql`.
void RaiseIrql(Irql new_irql, Irql* old_irql);
// Reports a higher `new_irql`.
void LowerIrql(Irql new_irql);
Irql RaiseIrqlToDpcLevel();

void InitializeSpinLock(SpinLock* lock);
void AcquireSpinLock(SpinLock* lock, Irql* old_irql);
Irql AcquireSpinLockRaiseToDpc(SpinLock* lock);
void ReleaseSpinLock(SpinLock* lock, Irql old_irql);
void AcquireSpinLockAtDpcLevel(SpinLock* lock);
void ReleaseSpinLockFromDpcLevel(SpinLock* lock);

void InitializeEvent(Event* event, int32_t type, bool state);
// Returns the previous state (always 0 for a user process's event, whose
// previous state is not known). `increment` and `wait` are accepted for fidelity.
int32_t SetEvent(Event* event, int32_t increment, bool wait);
void ClearEvent(Event* event);
int32_t ResetEvent(Event* event);
int32_t ReadStateEvent(const Event* event);

// KeWaitForSingleObject on any dispatcher object (event, timer, thread).
// `timeout`: null = none; 0 = poll; negative = relative, positive = absolute,
// both in 100-ns units. Returns kSuccess or kTimeout. A wait that could block
// above APC_LEVEL is reported and becomes a poll.
NtStatus WaitForSingleObject(void* object, int32_t wait_reason, int8_t wait_mode,
                             bool alertable, const int64_t* timeout);

// KeDelayExecutionThread: `interval` as for WaitForSingleObject.
NtStatus DelayExecutionThread(int8_t wait_mode, bool alertable, const int64_t* interval);

void QuerySystemTime(int64_t* now);
// Interrupt time: the same clock (100-ns units).
uint64_t QueryInterruptTime();
void QueryTickCount(int64_t* ticks);
uint32_t QueryTimeIncrement();

}  // namespace ke

int32_t InterlockedIncrement(int32_t volatile* target);
int32_t InterlockedDecrement(int32_t volatile* target);
int32_t InterlockedExchange(int32_t volatile* target, int32_t value);
int32_t InterlockedExchangeAdd(int32_t volatile* target, int32_t value);
int32_t InterlockedCompareExchange(int32_t volatile* target, int32_t exchange, int32_t comparand);
int32_t InterlockedOr(int32_t volatile* target, int32_t value);
int32_t InterlockedAnd(int32_t volatile* target, int32_t value);
int64_t InterlockedIncrement64(int64_t volatile* target);
int64_t InterlockedDecrement64(int64_t volatile* target);
void* InterlockedExchangePointer(void* volatile* target, void* value);
void* InterlockedCompareExchangePointer(void* volatile* target, void* exchange, void* comparand);

}  // namespace ksim
