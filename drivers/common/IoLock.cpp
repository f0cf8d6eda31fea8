#include "drivers/common/IoLock.h"

#include "platform/kernel/Sync.h"

using namespace ksim;

CIoLock::CIoLock()
    : m_RemovedEvent(EventType::kSynchronization, false),
      m_IdleEvent(EventType::kSynchronization, true),
      m_Count(1) {}

void CIoLock::Acquire() {
  if (InterlockedIncrement(&m_Count) == 2) m_IdleEvent.Clear();
}

void CIoLock::Release() {
  int32_t count = InterlockedDecrement(&m_Count);
  if (count == 1) m_IdleEvent.Set();
  if (count == 0) m_RemovedEvent.Set();
}

bool CIoLock::WaitIdle() { return m_IdleEvent.Wait(-1); }

void CIoLock::ReleaseAndWait() {
  Release();
  if (ke::GetCurrentIrql() == kPassiveLevel) {
    int64_t timeout = -100000000;
    if (ke::WaitForSingleObject(&m_RemovedEvent.m_Event, WaitReason::kExecutive,
                                ProcessorMode::kKernel, false, &timeout) == status::kSuccess) {
      return;
    }
  }
  m_RemovedEvent.Wait(-1);
}
