/*
 * Passes finished isochronous records through one queue to one worker thread, which completes
 * their IRPs. An answered OUT transfer arms the timer; its tick takes the oldest waiting OUT
 * record, marks it successful, queues it and arms the timer again. The worker and the armed timer
 * each have their own hold on the bridge's busy lock, and whatever ends one of them must give that
 * hold back. Stop cancels the timer and queues a null to end the worker, after which
 * CompleteLeftovers empties the queue.
 */
#include "drivers/pemk/IsochPacing.h"

#include "drivers/common/KernelUtils.h"
#include "drivers/pemk/Nodrak.h"
#include "drivers/pemk/UsbDevToTcp.h"
#include "drivers/usbforward/UrbMarshal.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/usb/Urb.h"

using namespace ksim;

namespace pemk {
namespace {

constexpr uint32_t kPacingTag = MakeTag("Isoc");

}  // namespace

CIsochPacing::CIsochPacing(CUsbDevToTcp* bridge)
    : m_pBridge(bridge),
      m_Timer(kPacingTag),
      m_IntervalMs(kDefaultIntervalMs),
      m_WorkerStarted(0) {
  m_Timer.SetDpc(&CIsochPacing::TickDpc, this);
}

void CIsochPacing::StartWorker() {
  // The exchange returns the old value, so only the first of several concurrent callers goes on to
  // start the thread.
  if (InterlockedExchange(&m_WorkerStarted, 1)) return;
  // The worker holds the busy lock, so the bridge's stop waits for it.
  m_pBridge->AcquireBusy();
  if (!m_Queue.Start(&CIsochPacing::Worker, this)) m_pBridge->ReleaseBusy();
}

void CIsochPacing::HandOff(IRP_NUMBER* record) {
  StartWorker();
  m_Queue.AddTail(record);
}

void CIsochPacing::Worker(CSyncList* list, void* context) {
  auto* self = static_cast<CIsochPacing*>(context);
  while (void* item = list->WaitRemoveHead()) {
    self->m_pBridge->CompleteIrp(static_cast<IRP_NUMBER*>(item));
  }
  self->m_pBridge->ReleaseBusy();
}

// The field is signed, so a value such as 0x80000000 would turn negative; it becomes 1, just as 0
// does. A timer already armed keeps its old interval.
void CIsochPacing::SetInterval(uint32_t ms) {
  // 0 would tick without pause.
  InterlockedExchange(&m_IntervalMs, ms == 0 || ms > 0x7FFFFFFF ? 1 : static_cast<int32_t>(ms));
}

void CIsochPacing::AnsweredOut() {
  StartWorker();  // here, so the ticks never start a thread
  // The armed timer holds the busy lock; moving a waiting one keeps its hold.
  m_pBridge->AcquireBusy();
  bool usable = m_Timer.m_pTimer && m_Timer.m_pDpc && m_pBridge->IsWorking();
  // Start returns true when the timer was already waiting. That timer has its own hold, so the one
  // just taken is surplus.
  if (!usable || m_Timer.Start(m_IntervalMs)) m_pBridge->ReleaseBusy();
}

void CIsochPacing::TickDpc(Dpc*, void* context, void*, void*) {
  auto* self = static_cast<CIsochPacing*>(context);
  CUsbDevToTcp* bridge = self->m_pBridge;
  IRP_NUMBER* record = bridge->IsWorking() ? bridge->TakeOldestIsochronousOut() : nullptr;
  if (record) {
    Irp* irp = record->Irp;
    // The IRP is about to be completed, so a cancel must no longer reach it.
    io::SetCancelRoutine(irp, nullptr);
    SubmittedUrb(irp)->hdr.status = usb::UsbdStatus::kSuccess;
    irp->io_status.status = status::kSuccess;
    self->HandOff(record);
    // False means the timer was newly armed, and this tick's hold passes to it. True means
    // AnsweredOut armed it in the meantime with a hold of its own, so this one is released below.
    if (bridge->IsWorking() && !self->m_Timer.Start(self->m_IntervalMs)) return;  // keeps the hold
  }
  bridge->ReleaseBusy();
}

void CIsochPacing::Stop() {
  // A cancelled tick will not run, so its hold is released here; a tick that already started
  // releases its own.
  if (m_Timer.Cancel()) m_pBridge->ReleaseBusy();
  m_Queue.AddTail(nullptr);  // ends the worker
}

void CIsochPacing::CompleteLeftovers() {
  void* item = nullptr;
  while (m_Queue.TakeLeftover(&item)) {
    // The null from Stop can still be in the queue and has no record to complete.
    if (item) m_pBridge->CompleteIrp(static_cast<IRP_NUMBER*>(item));
  }
}

}  // namespace pemk
