#pragma once

// The state of one forwarded request that the read-ahead and the interrupt
// order keeper work on (the bridge's request record carries it), and what
// they need from the bridge.

#include <cstdint>

#include "platform/kernel/Irp.h"

namespace pemk {

struct ForwardRecord {
  ksim::Irp* Irp;
  uint32_t Number;  // the record's IrpNumber
  uint8_t Synchronous;
  uint8_t ManualPending;
  uint8_t AutoRepeat;
  uint8_t AutoCompleted;
  uint8_t CompleteWhenFirst;
  void* OrderQueue;  // the interrupt-order queue the record is in
};

class ForwardBridge {
 public:
  virtual ~ForwardBridge() = default;
  // Queues a record for the service (GetIrpToRing3).
  virtual void GetIrpToRing3(ForwardRecord* record) = 0;
  // Another record for the same request and device (NewIrpNumber).
  virtual ForwardRecord* NewIrpNumber(ForwardRecord* like) = 0;
  // Builds the record's advance copy (FillIrpSave); it becomes AutoCompleted.
  virtual void FillIrpSave(ForwardRecord* record) = 0;
  // The record waits for the next answer with its number (cancel routine
  // set, in the list of records waiting for answers).
  virtual void WaitForAnswer(ForwardRecord* record) = 0;
  // Completes the request on a worker (CCompletionPool::Post).
  virtual void Post(ForwardRecord* record) = 0;
  // Hands the record to the device's completion threads.
  virtual void SetCompleteIrpWorkItm(ForwardRecord* record) = 0;
};

}  // namespace pemk
