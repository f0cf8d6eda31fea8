#include "drivers/common/Locks.h"

#include "drivers/common/KernelUtils.h"

using namespace ksim;

CEventLock::CEventLock() { ke::InitializeEvent(&m_Event, EventType::kSynchronization, true); }

bool CEventLock::Lock(int32_t tag) {
  if (ke::GetCurrentIrql() == kPassiveLevel) {
    ke::WaitForSingleObject(&m_Event, WaitReason::kExecutive, ProcessorMode::kKernel, false,
                            nullptr);
    Tag = tag;
    return true;
  }
  int64_t poll = 0;
  if (ke::WaitForSingleObject(&m_Event, WaitReason::kExecutive, ProcessorMode::kKernel, false,
                              &poll) == status::kSuccess) {
    Tag = tag;
    return true;
  }
  DebugLog(this, 1, "CEventLock::Lock could not lock Tag=%x", tag);
  return false;
}

bool CEventLock::Unlock() {
  Tag = 0;
  ke::SetEvent(&m_Event, 0, false);
  return true;
}

CSpinLock::CSpinLock() : m_SpinLock{0}, m_OldIrql(0) {}

bool CSpinLock::Lock(int32_t tag) {
  m_OldIrql = ke::AcquireSpinLockRaiseToDpc(&m_SpinLock);
  Tag = tag;
  return true;
}

bool CSpinLock::Unlock() {
  Tag = 0;
  ke::ReleaseSpinLock(&m_SpinLock, m_OldIrql);
  return true;
}
