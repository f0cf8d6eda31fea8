#pragma once

// Interrupt transfers on one pipe complete strictly in the order they were
// submitted, whatever the order of their answers: each pipe has a queue of
// its records; a record answered out of turn waits until it is at the head.

#include <cstdint>

#include "drivers/common/Locks.h"
#include "drivers/common/PtrList.h"
#include "drivers/usbforward/ForwardRecord.h"
#include "drivers/usbforward/InterfaceTable.h"

namespace pemk {

class CInterruptOrder {
 public:
  CInterruptOrder(CInterfaceTable* interfaces, ForwardBridge* bridge);
  ~CInterruptOrder();

  // An interrupt transfer joins its pipe's queue and pends (Synchronous
  // cleared); anything else is left alone.
  void CheckInBulkAuto(ForwardRecord* record);
  // True when the record is at the head of its queue (or alone); else it
  // is marked to complete when it gets there.
  bool MayComplete(ForwardRecord* record);
  // The record completed: the next one completes now if its answer came.
  void Completed(ForwardRecord* record);

 private:
  struct Group;
  CInterfaceTable* m_pInterfaces;
  ForwardBridge* m_pBridge;
  CSpinLock m_Lock;
  CPtrList m_Groups;
};

}  // namespace pemk
