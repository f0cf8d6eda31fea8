#pragma once

// Counts requests in progress on an object. The count is 1 while nothing
// is in progress (the owner's own reference); removal waits for 0.

#include <cstdint>

#include "drivers/common/Event.h"
#include "drivers/common/RefObject.h"

class CIoLock : public virtual CObjectBase {
 public:
  CIoLock();

  void Acquire();
  void Release();
  // PASSIVE_LEVEL: waits until the count is back to 1.
  bool WaitIdle();
  // The owner gives up its own reference and returns once the count is 0.
  void ReleaseAndWait();

  CEvent m_RemovedEvent;
  CEvent m_IdleEvent;
  int32_t m_Count;
};
