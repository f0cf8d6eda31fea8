/*
 * Runs a worker routine on one or more system threads that take items from a shared list. Start
 * begins the first thread and AddThread adds more, with m_RunningCount counting them under m_Lock.
 * The last one to end sets m_StoppedEvent, which Start tests and the destructor waits for.
 */
#include "drivers/common/SyncList.h"

#include "drivers/common/KernelUtils.h"

using namespace ksim;

// The event begins set, so a list that was never started can be started, or destroyed without a
// wait.
CSyncList::CSyncList()
    : m_RunningCount(0),
      m_StoppedEvent(EventType::kNotification, true),
      m_Routine(nullptr),
      m_Context(nullptr) {}

CSyncList::~CSyncList() {
  AddTail(nullptr);
  m_StoppedEvent.Wait(-1);
  DelayMs(0);
}

bool CSyncList::Start(SyncListRoutine routine, void* context) {
  m_Lock.Lock(0);
  if (!m_StoppedEvent.Wait(0)) {
    m_Lock.Unlock();
    return false;
  }
  // The stop item the last thread passed on would end the new thread at
  // once: a restarted list begins without it.
  while (m_List.GetCount() != 0 && m_List.GetAt(0) == nullptr) m_List.RemoveHead();
  m_StoppedEvent.Clear();
  m_RunningCount = 1;
  m_Lock.Unlock();
  m_Routine = routine;
  m_Context = context;
  StartSystemThread(&CSyncList::WorkerThread, this);
  return true;
}

void CSyncList::AddTail(void* item) {
  m_Lock.Lock(0);
  m_List.AddTail(item);
  m_Lock.Unlock();
}

void* CSyncList::WaitRemoveHead() {
  m_Lock.Lock(0);
  while (m_List.GetCount() == 0) {
    m_Lock.Unlock();
    m_List.WaitNotEmpty();
    m_Lock.Lock(0);
  }
  void* item = m_List.RemoveHead();
  m_Lock.Unlock();
  return item;
}

bool CSyncList::TakeLeftover(void** item) {
  m_Lock.Lock(0);
  bool taken = m_List.GetCount() != 0;
  *item = taken ? m_List.RemoveHead() : nullptr;
  m_Lock.Unlock();
  return taken;
}

void CSyncList::WorkerThread(void* context) {
  auto* list = static_cast<CSyncList*>(context);
  list->m_Routine(list, list->m_Context);
  list->AddTail(nullptr);
  list->m_Lock.Lock(0);
  list->m_RunningCount--;
  if (list->m_RunningCount == 0) {
    // Unlocked first: once the event is set, the destructor may go on and the lock may be gone.
    list->m_Lock.Unlock();
    list->m_StoppedEvent.Set();
  } else {
    list->m_Lock.Unlock();
  }
}

bool CSyncList::AddThread() {
  m_Lock.Lock(0);
  if (m_StoppedEvent.Wait(0)) {
    m_Lock.Unlock();
    return false;
  }
  // Counted before it starts, so the event stays clear if the other threads end first.
  m_RunningCount++;
  m_Lock.Unlock();
  StartSystemThread(&CSyncList::WorkerThread, this);
  return true;
}
