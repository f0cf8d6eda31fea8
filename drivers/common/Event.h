#pragma once

#include <cstdint>

#include "drivers/common/RefObject.h"
#include "platform/kernel/Sync.h"

// A kernel event.
class CEvent : public virtual CObjectBase {
 public:
  // `type`: 0 notification, 1 synchronization.
  CEvent(int32_t type, bool state);

  // `ms` -1: no time-out; else relative, and above PASSIVE_LEVEL a finite
  // time-out becomes a poll. True only when the event was signalled.
  bool Wait(int32_t ms);
  void Set();
  void Clear();

  ksim::Event m_Event;
};
