#pragma once

// A CPtrList served by one or more system threads. A null item is the stop
// item: each worker routine loops on WaitRemoveHead until it returns null,
// then returns; the worker passes the stop item on to the next thread.

#include <cstdint>

#include "drivers/common/Event.h"
#include "drivers/common/Locks.h"
#include "drivers/common/PtrList.h"
#include "drivers/common/RefObject.h"

class CSyncList;
using SyncListRoutine = void (*)(CSyncList* list, void* context);

class CSyncList : public virtual CObjectBase {
 public:
  CSyncList();
  // Posts a stop item and waits (no time-out) until every thread has ended.
  ~CSyncList() override;

  // Starts the first thread; false when threads already run.
  bool Start(SyncListRoutine routine, void* context);
  // `item` must not be null (null is the stop item).
  void AddTail(void* item);
  // Waits until an item is there; null = stop.
  void* WaitRemoveHead();
  // For what was queued after the workers ended: takes the head without
  // waiting into `item` (null for a stop item); false when the list is empty.
  bool TakeLeftover(void** item);
  // One more thread; false when none runs.
  bool AddThread();

  int32_t m_RunningCount;
  CPtrList m_List;
  CSpinLock m_Lock;
  CEvent m_StoppedEvent;
  SyncListRoutine m_Routine;
  void* m_Context;

 private:
  static void WorkerThread(void* context);
};
