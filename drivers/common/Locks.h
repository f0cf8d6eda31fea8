#pragma once

// Locks of the framework. `Tag` names the current holder (0 while free);
// it appears only in the failure print of CEventLock.

#include <cstdint>

#include "drivers/common/RefObject.h"
#include "platform/kernel/Sync.h"

class CLock : public virtual CObjectBase {
 public:
  CLock() : Tag(0) {}
  virtual bool Lock(int32_t tag) = 0;
  virtual bool Unlock() = 0;

  int32_t Tag;
};

// May be held across waits at PASSIVE_LEVEL. Above PASSIVE_LEVEL Lock only
// polls: false when the lock is held (the caller must then not Unlock).
class CEventLock : public CLock {
 public:
  CEventLock();
  bool Lock(int32_t tag) override;
  bool Unlock() override;

  ksim::Event m_Event;
};

// Raises to DISPATCH_LEVEL while held: no waits, no paged memory inside.
class CSpinLock : public CLock {
 public:
  CSpinLock();
  bool Lock(int32_t tag) override;
  bool Unlock() override;

  ksim::SpinLock m_SpinLock;
  ksim::Irql m_OldIrql;
};
