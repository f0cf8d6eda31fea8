#pragma once

// Timers and deferred procedure calls (ke::). DPCs run on the kernel's
// "processor" threads at DISPATCH_LEVEL; timers expire on the kernel clock.

#include <cstdint>

#include "platform/kernel/Sync.h"
#include "platform/kernel/Types.h"

namespace ksim {

struct Dpc;
using DeferredRoutine = void (*)(Dpc* dpc, void* context, void* argument1, void* argument2);

// KDPC.
struct Dpc {
  uint8_t type;
  uint8_t importance;
  uint16_t number;
  uint32_t image_id;  // the image that initialised it runs the routine
  DeferredRoutine routine;
  void* deferred_context;
  void* system_argument1;
  void* system_argument2;
  int32_t queued;
  uint32_t reserved0;
  uint64_t reserved[2];
};
static_assert(sizeof(Dpc) <= 64);

// KTIMER.
struct Timer {
  DispatcherHeader header;
  int64_t due_time;  // absolute, on the kernel clock, while inserted
  Dpc* dpc;
  int32_t period;  // ms, 0 = one-shot
  uint32_t image_id;
  int32_t inserted;
  uint32_t reserved0;
  uint64_t reserved[3];
};
static_assert(sizeof(Timer) <= 64);

namespace ke {

void InitializeDpc(Dpc* dpc, DeferredRoutine routine, void* context);
// False when the DPC is already queued.
bool InsertQueueDpc(Dpc* dpc, void* argument1, void* argument2);
// True when the DPC was queued and is now removed.
bool RemoveQueueDpc(Dpc* dpc);

void InitializeTimer(Timer* timer);
// `due_time`: negative = relative, positive = absolute (100-ns units).
// Returns true when the timer was already waiting (it is re-armed).
bool SetTimer(Timer* timer, int64_t due_time, Dpc* dpc);
bool SetTimerEx(Timer* timer, int64_t due_time, int32_t period_ms, Dpc* dpc);
// True when the timer was waiting.
bool CancelTimer(Timer* timer);
bool ReadStateTimer(const Timer* timer);

}  // namespace ke
}  // namespace ksim
