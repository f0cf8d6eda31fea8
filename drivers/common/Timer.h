#pragma once

// A one-shot kernel timer with its DPC, both 64-byte nonpaged blocks.

#include <cstdint>

#include "drivers/common/RefObject.h"
#include "platform/kernel/Timers.h"

class CTimer : public virtual CObjectBase {
 public:
  explicit CTimer(uint32_t tag);
  // Cancels, then frees both blocks.
  ~CTimer() override;

  // Replaces any previous DPC (cancelling the timer first).
  bool SetDpc(ksim::DeferredRoutine routine, void* context);
  // True when the timer was already waiting; false without timer or DPC.
  bool Start(int32_t ms);
  // True when the timer was waiting.
  bool Cancel();

  ksim::Timer* m_pTimer;
  ksim::Dpc* m_pDpc;
  uint32_t m_Tag;
};
