// The forwarding rules of one virtual device, on nodrak's bridge.

#include "drivers/pemk/BridgeRules.h"

#include <cstring>
#include <new>

#include "drivers/common/KernelUtils.h"
#include "drivers/pemk/Nodrak.h"
#include "drivers/pemk/UsbDevToTcp.h"
#include "drivers/pemk/UsbPdo.h"
#include "drivers/usbforward/UrbMarshal.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/usb/Urb.h"

using namespace ksim;

namespace pemk {
namespace {

constexpr uint32_t kRulesTag = MakeTag("Rule");

template <class T, class... Args>
T* NewInPool(Args... args) {
  void* memory = PoolAlloc(PoolType::kNonPaged, sizeof(T), kRulesTag);
  return memory ? new (memory) T(args...) : nullptr;
}

template <class T>
void DeleteInPool(T* object) {
  if (!object) return;
  object->~T();
  ex::FreePoolWithTag(object, kRulesTag);
}

IRP_NUMBER* RecordOf(ForwardRecord* record) { return static_cast<IRP_NUMBER*>(record); }

}  // namespace

CBridgeRules::CBridgeRules(CUsbDevToTcp* bridge)
    : m_pBridge(bridge), m_pReadAhead(nullptr), m_pOrder(nullptr), m_Timer(kRulesTag) {
  if (Globals().registry_path) m_Tuning.Read(&Globals().registry_path->m_String);
  if (m_Tuning.m_bBulkAutoInRepeat) {
    m_pReadAhead =
        NewInPool<CReadAhead>(bridge->interfaces(), this, m_Tuning.m_iBulkAutoInRepeatCount);
  }
  if (m_Tuning.m_InterruptStictOrder) {
    m_pOrder = NewInPool<CInterruptOrder>(bridge->interfaces(), this);
  }
  m_Timer.SetDpc(&CBridgeRules::CountdownDpc, this);
}

CBridgeRules::~CBridgeRules() {
  DeleteInPool(m_pReadAhead);
  DeleteInPool(m_pOrder);
}

void CBridgeRules::StartCountdown() {
  // The armed timer holds the busy lock, so the bridge's stop waits for a
  // tick under way.
  m_pBridge->AcquireBusy();
  bool usable = m_Timer.m_pTimer && m_Timer.m_pDpc;
  // Already waiting: that tick holds the lock for itself.
  if (!usable || m_Timer.Start(kTickMs)) m_pBridge->ReleaseBusy();
}

void CBridgeRules::StopCountdown() {
  if (m_Timer.Cancel()) m_pBridge->ReleaseBusy();
}

void CBridgeRules::CountdownDpc(Dpc*, void* context, void*, void*) {
  auto* self = static_cast<CBridgeRules*>(context);
  CUsbDevToTcp* bridge = self->m_pBridge;
  if (bridge->CountDown()) {
    self->m_Timer.Start(kTickMs);  // keeps the timer's hold
  } else {
    bridge->ReleaseBusy();
  }
}

bool CBridgeRules::Apply(IRP_NUMBER* record, CUsbPdo* device) {
  Irp* irp = record->Irp;
  ForwardDevice rules_device{m_pBridge->interfaces(), m_pBridge->usb_version(),
                             device->IsSmartCardReader(), device->NeverAutoCompletes()};
  Irql irql = ke::GetCurrentIrql();
  PendingDecision decision = UrbPending(m_Tuning, rules_device, irp);
  record->Countdown = decision.Countdown;
  record->ManualPending = decision.ManualPending;
  record->Isochronous = decision.Isochronous;
  // Above PASSIVE_LEVEL the sender never waits.
  if (decision.Pend || irql > kPassiveLevel) record->Synchronous = 0;

  LocalCompletion local = VerifyAutoComplete(m_Tuning, rules_device, irp, irql);
  if (local != LocalCompletion::kNone) {
    usb::Urb* urb = SubmittedUrb(irp);
    uint8_t synchronous = record->Synchronous;
    uint32_t urb_status = urb->hdr.status;
    NtStatus irp_status = irp->io_status.status;
    if (local == LocalCompletion::kFrameNumber) {
      urb->get_current_frame_number.frame_number = m_pBridge->frame_clock().Read();
    }
    urb->hdr.status = usb::UsbdStatus::kSuccess;
    irp->io_status.status = status::kSuccess;
    record->Synchronous = 1;
    if (m_pBridge->FillIrpSave(record)) return false;  // completed by the sender, now
    // Without its copy the request cannot end before its data is taken:
    // it is forwarded as any other.
    urb->hdr.status = urb_status;
    irp->io_status.status = irp_status;
    record->Synchronous = synchronous;
    return record->Synchronous != 0;
  }
  // The order keeper takes the request first: the read-ahead may hand it to
  // the service, whose answer may complete it before the keeper has seen it.
  if (m_pOrder) m_pOrder->CheckInBulkAuto(record);
  if (m_pReadAhead && m_pReadAhead->CheckInBulkAuto(record)) return false;
  return record->Synchronous != 0;
}

bool CBridgeRules::MayComplete(IRP_NUMBER* record) {
  return !record->OrderQueue || !m_pOrder || m_pOrder->MayComplete(record);
}

void CBridgeRules::Completed(IRP_NUMBER* record) {
  if (record->OrderQueue && m_pOrder) m_pOrder->Completed(record);
}

void CBridgeRules::AnswerForNobody(const uint8_t* header, const uint8_t* data,
                                   uint32_t data_length) {
  if (!m_pReadAhead) return;
  IRP_SAVE answer;
  memcpy(&answer, header, sizeof(answer));
  answer.DataLength = data_length;
  m_pReadAhead->SaveBufferInBulkAuto(&answer, data);
}

void CBridgeRules::Cancelled(uint32_t number) {
  if (m_pReadAhead) m_pReadAhead->Drop(number);
}

void CBridgeRules::Refuse(IRP_NUMBER* record) {
  CUsbPdo::SetIrpStatus(record->Irp, status::kNoSuchDevice, usb::UsbdStatus::kCanceled);
  if (record->Synchronous) {
    ke::SetEvent(&record->Done, 0, false);
  } else {
    m_pBridge->PostCompletion(record);
  }
}

void CBridgeRules::GetIrpToRing3(ForwardRecord* forward) {
  IRP_NUMBER* record = RecordOf(forward);
  if (record->AutoCompleted) {
    // A read-ahead copy: the writer frees it once written.
    m_pBridge->QueueUrb(record);
    m_pBridge->ReleaseIrpNumber(record);  // its creator's
    return;
  }
  MarkPendingFirst(record);
  if (!m_pBridge->QueueUrb(record)) Refuse(record);
}

void CBridgeRules::MarkPendingFirst(IRP_NUMBER* record) {
  // Once listed, its answer may complete it at any moment.
  if (!record->Synchronous) io::MarkIrpPending(record->Irp);
}

ForwardRecord* CBridgeRules::NewIrpNumber(ForwardRecord* like) {
  IRP_NUMBER* record = m_pBridge->NewIrpNumber(like->Irp);
  if (record) record->Device = RecordOf(like)->Device;
  return record;
}

void CBridgeRules::FillIrpSave(ForwardRecord* record) { m_pBridge->FillIrpSave(RecordOf(record)); }

void CBridgeRules::WaitForAnswer(ForwardRecord* forward) {
  IRP_NUMBER* record = RecordOf(forward);
  MarkPendingFirst(record);
  if (!m_pBridge->QueueUrb(record, true)) Refuse(record);
}

void CBridgeRules::Post(ForwardRecord* record) { m_pBridge->PostCompletion(RecordOf(record)); }

void CBridgeRules::SetCompleteIrpWorkItm(ForwardRecord* record) {
  m_pBridge->PostCompletion(RecordOf(record));
}

}  // namespace pemk
