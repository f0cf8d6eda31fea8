#pragma once

// The isochronous transfers of one virtual device. Answered ones complete
// in the order they were answered, on one worker thread of the device.
// Once an OUT transfer has been answered, the OUT transfers still waiting
// complete one per interval (5 ms at first; the service's notice changes
// it), oldest first, without waiting for their own answers: an audio or
// video stream keeps its pace however the network delays the answers. An
// answer that comes after its transfer was completed so finds no record.

#include <cstdint>

#include "drivers/common/SyncList.h"
#include "drivers/common/Timer.h"

namespace pemk {

class CUsbDevToTcp;
struct IRP_NUMBER;

class CIsochPacing {
 public:
  explicit CIsochPacing(CUsbDevToTcp* bridge);

  // Completes the record on the worker (started at the first use).
  void HandOff(IRP_NUMBER* record);
  // An OUT transfer was answered: the oldest waiting one completes one
  // interval from now (a tick already due moves). Call before the answered
  // record is handed off.
  void AnsweredOut();
  // The service's pace, in ms (at least 1).
  void SetInterval(uint32_t ms);
  // The bridge stops: no more ticks, and the worker ends once it completed
  // what it was given.
  void Stop();
  // After the bridge's threads ended: completes what came too late for the
  // worker.
  void CompleteLeftovers();

  static constexpr int32_t kDefaultIntervalMs = 5;

 private:
  // Starts the worker thread the first time.
  void StartWorker();
  static void TickDpc(ksim::Dpc* dpc, void* context, void*, void*);
  static void Worker(CSyncList* list, void* context);

  CUsbDevToTcp* m_pBridge;
  CTimer m_Timer;
  CSyncList m_Queue;
  volatile int32_t m_IntervalMs;
  volatile int32_t m_WorkerStarted;
};

}  // namespace pemk
