// The bridge between a virtual device and the service: records of its
// requests go into the read pool, the service's answers come back through
// the write pool and complete the requests.

#include "drivers/pemk/UsbDevToTcp.h"

#include <algorithm>
#include <cstring>

#include "drivers/common/KernelUtils.h"
#include "drivers/common/IrpSave.h"
#include "drivers/common/PoolLayout.h"
#include "drivers/common/Unaligned.h"
#include "drivers/pemk/BridgeRules.h"
#include "drivers/pemk/CompletionPool.h"
#include "drivers/pemk/ControlCodes.h"
#include "drivers/pemk/Nodrak.h"
#include "drivers/pemk/PortRequests.h"
#include "drivers/pemk/RecordCodec.h"
#include "drivers/pemk/UsbPdo.h"
#include "drivers/usbforward/RequestMarshal.h"
#include "drivers/usbforward/UrbMarshal.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Sync.h"

using namespace ksim;

namespace pemk {
namespace {

namespace layout = pool_layout;

constexpr uint32_t kUsbdCancelled = 0xC0010000;
constexpr uint32_t kUsbdDeviceGone = 0x80000300;
// USBD_STATUS_STALL_PID: what a request the service had been given but not
// answered ends with when the device goes.
constexpr uint32_t kUsbdStallPid = 0xC0000004;

// A paged block of `size` bytes that starts with the answer's bytes (as many
// as fit) and holds zeros after them; 0 when the answer is empty.
uint64_t CopyAnswer(const uint8_t* data, uint32_t length, uint32_t size) {
  if (length == 0) return 0;
  auto* copy = static_cast<uint8_t*>(PoolAlloc(PoolType::kPaged, size, kIdStringTag));
  if (!copy) return 0;
  const uint32_t copied = std::min(length, size);
  memcpy(copy, data, copied);
  memset(copy + copied, 0, size - copied);
  return reinterpret_cast<uint64_t>(copy);
}

// The system walks as many descriptors as a resource list's count says, so
// the copy never counts more than the sharing node's bytes hold; an answer
// too short for the count itself gives no list.
uint64_t CopyResourceList(const uint8_t* data, uint32_t length) {
  if (length < resource_list::kHeaderBytes) return 0;
  const uint64_t copy = CopyAnswer(data, length, length);
  if (!copy) return 0;
  const uint32_t held = resource_list::DescriptorsIn(length);
  auto* list = reinterpret_cast<uint8_t*>(copy);
  if (ReadAt<uint32_t>(list, 0) > held) WriteAt<uint32_t>(list, 0, held);
  return copy;
}

// Text gets two wide terminators after what the service sent (an odd byte
// rounded up), since nothing makes the service end its strings, and a device
// id is copied with two bytes past its terminator.
uint32_t TextRoom(uint32_t length) { return length + (length & 1) + 4; }

}  // namespace

CUsbDevToTcp::CUsbDevToTcp(CVirtualHcd* owner)
    : m_pOwner(owner),
      m_pDevice(nullptr),
      m_PoolReady(EventType::kNotification, false),
      m_bPoolUsed(0),
      m_bWork(1),
      m_NextNumber(0),
      m_SidSet(0),
      m_Stopped(0),
      m_Writing(0),
      m_UsbVersion(0x200),
      m_pRules(nullptr),
      m_pRecords(nullptr),
      m_CountdownArmed(0),
      m_Isoch(this) {
  memset(m_DosPrefix, 0, sizeof(m_DosPrefix));
  memset(m_SecurityText, 0, sizeof(m_SecurityText));
  memset(m_Sid, 0, sizeof(m_Sid));
  void* memory = PoolAlloc(PoolType::kNonPaged, sizeof(CBridgeRules), kBridgeTag);
  if (memory) m_pRules = new (memory) CBridgeRules(this);
  m_pRecords = new (kIrpNumberTag) CLookaside(0, sizeof(IRP_NUMBER), kIrpNumberTag);
  if (m_pRecords) m_pRecords->AddRef();
}

CUsbDevToTcp::~CUsbDevToTcp() {
  Stop();
  if (m_pRequestBuffer) m_pRequestBuffer->Release();
  if (m_pRules) {
    m_pRules->~CBridgeRules();
    ex::FreePool(m_pRules);
  }
  if (m_pRecords) m_pRecords->Release();
}

IRP_NUMBER* CUsbDevToTcp::TakeRecord() {
  auto* record = m_pRecords ? static_cast<IRP_NUMBER*>(m_pRecords->Alloc()) : nullptr;
  if (record) memset(record, 0, sizeof(*record));
  return record;
}

IRP_NUMBER* CUsbDevToTcp::NewIrpNumber(Irp* irp) {
  IRP_NUMBER* record = TakeRecord();
  if (!record) return nullptr;
  record->Irp = irp;
  record->Bridge = this;
  record->Device = m_pDevice;
  record->ReleaseCount = 1;
  record->X64 = 1;
  ke::InitializeEvent(&record->Done, EventType::kNotification, false);
  m_Lock.Lock(0);
  record->Number = NextNumber();
  m_Lock.Unlock();
  return record;
}

uint32_t CUsbDevToTcp::NextNumber() {
  // 0xFFFFFFFF marks a notice among the answers: no request carries it.
  if (++m_NextNumber == kIrpNumberNotice) ++m_NextNumber;
  return m_NextNumber;
}

void CUsbDevToTcp::ReleaseIrpNumber(IRP_NUMBER* record) {
  if (InterlockedDecrement(&record->ReleaseCount) != 0) return;
  if (record->SavedRecord) ex::FreePool(record->SavedRecord);
  m_pRecords->Free(record);
}

void CUsbDevToTcp::Renumber(IRP_NUMBER* record) {
  m_Lock.Lock(0);
  record->Number = NextNumber();
  m_Lock.Unlock();
}

bool CUsbDevToTcp::GetIrpToRing3(IRP_NUMBER* record, Writer writer) {
  InterlockedIncrement(&record->ReleaseCount);  // the writer's
  // The work flag is read under the list's lock, which Stop takes to clear
  // it: a record listed here is one CancelIrp finds.
  m_Lock.Lock(0);
  record->Cancelled = 0;
  bool listed = m_bWork && m_listIrpAnswer.AddTail(record) != nullptr;
  m_Lock.Unlock();
  if (!listed) {
    ReleaseIrpNumber(record);
    return false;
  }
  HandToWriter(record, writer);
  return true;
}

IRP_NUMBER* CUsbDevToTcp::TakeWaiting(uint32_t number, const Irp* irp, const IRP_NUMBER* wanted) {
  IRP_NUMBER* found = nullptr;
  m_Lock.Lock(0);
  for (PTR_LIST_NODE* node = m_listIrpAnswer.m_pHead; node; node = node->next) {
    auto* record = static_cast<IRP_NUMBER*>(node->pointer);
    // An answer to a request still going into the pool can only be a
    // guess of its number, and taking it would end a request whose bytes
    // the writer still reads.
    if (wanted ? record == wanted : irp ? record->Irp == irp : record->Number == number && record->Sent) {
      found = record;
      m_listIrpAnswer.Remove(node);
      break;
    }
  }
  m_Lock.Unlock();
  return found;
}

NtStatus CUsbDevToTcp::OutIrpToTcp(CUsbPdo* device, Irp* irp) {
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  if (stack->major_function != MajorFunction::kPnp) return ForwardUsbRequest(device, irp);
  IRP_NUMBER* record = NewIrpNumber(irp);
  if (!record) return pemk::CompleteIrp(irp, status::kInsufficientResources);
  record->Device = device;
  record->KeptInformation = irp->io_status.information;
  record->KeptStatus = irp->io_status.status;
  io::MarkIrpPending(irp);
  device->BeginRequest();
  if (!GetIrpToRing3(record, Writer::kSender)) {
    irp->io_status.status = status::kNoSuchDevice;
    CompleteIrp(record);
  }
  return status::kPending;
}

NtStatus CUsbDevToTcp::ForwardUsbRequest(CUsbPdo* device, Irp* irp) {
  IRP_NUMBER* record = NewIrpNumber(irp);
  if (!record) return pemk::CompleteIrp(irp, status::kInsufficientResources);
  record->Device = device;
  record->Synchronous = 1;
  UsbIdleCallbackInfo idle;
  if (IdleCallbackOf(io::GetCurrentIrpStackLocation(irp), &idle)) {
    m_IdleLock.Lock(0);
    m_IdleCallback = idle;
    m_IdleLock.Unlock();
  }
  InterlockedIncrement(&record->ReleaseCount);  // this routine's own
  device->BeginRequest();
  bool wait = m_pRules ? m_pRules->Apply(record, device) : false;
  if (!m_pRules) record->Synchronous = 0;
  // A read-ahead request went out, waits or was served inside the rules
  // (marked pending there, before its answer could complete it).
  if (!record->Synchronous && !record->AutoRepeat) io::MarkIrpPending(irp);
  if (!record->AutoRepeat && !QueueUrb(record, false, Writer::kSender) && !record->AutoCompleted) {
    CUsbPdo::SetIrpStatus(irp, status::kNoSuchDevice, kUsbdCancelled);
    wait = false;
    if (!record->Synchronous) {
      CompleteIrp(record);
      ReleaseIrpNumber(record);
      return status::kPending;
    }
  }
  if (wait) {
    ke::WaitForSingleObject(&record->Done, WaitReason::kExecutive, ProcessorMode::kKernel, false,
                            nullptr);
  }
  NtStatus result = status::kPending;
  if (record->Synchronous) {
    // Answered, completed here, cancelled or failed: this routine ends it.
    result = irp->io_status.status;
    record->ManualPending = 0;
    CompleteIrp(record);
  }
  ReleaseIrpNumber(record);
  return result;
}

bool CUsbDevToTcp::QueueUrb(IRP_NUMBER* record, bool answer_only, Writer writer) {
  Irp* irp = record->Irp;
  bool listed = !record->AutoCompleted;
  if (!answer_only) InterlockedIncrement(&record->ReleaseCount);  // the writer's
  // Listed before the cancel routine is set, so a cancel always finds it.
  m_Lock.Lock(0);
  bool working = m_bWork != 0;
  bool arm = false;
  if (working && listed) {
    working = m_listIrpAnswer.AddTail(record) != nullptr;
    if (working && answer_only) {
      record->Sent = 1;  // the service has its request: a read-ahead's
      arm = MarkWritten(record);
    }
  }
  m_Lock.Unlock();
  if (arm) m_pRules->StartCountdown();
  if (!working) {
    if (!answer_only) ReleaseIrpNumber(record);
    return false;
  }
  if (listed) {
    irp->driver_context[0] = this;
    io::SetCancelRoutine(irp, &CUsbDevToTcp::CancelUrb);
    if (irp->cancel && io::SetCancelRoutine(irp, nullptr)) {
      // Cancelled before its routine was set: nothing went to the service.
      if (TakeWaiting(0, nullptr, record)) {
        record->Cancelled = 1;
        SetCancelled(irp);
        FinishUrb(record);
      }
      if (!answer_only) ReleaseIrpNumber(record);
      return true;
    }
  }
  if (!answer_only) HandToWriter(record, writer);
  return true;
}

void CUsbDevToTcp::CancelUrb(DeviceObject*, Irp* irp) {
  io::ReleaseCancelSpinLock(irp->cancel_irql);
  static_cast<CUsbDevToTcp*>(irp->driver_context[0])->CancelWaiting(irp);
}

void CUsbDevToTcp::CancelWaiting(Irp* irp) {
  IRP_NUMBER* record = TakeWaiting(0, irp);
  if (!record) return;  // the answer (or another cancel) is completing it
  // Under the lock the writer takes a record with: one it has not taken
  // yet it will skip, so the service never hears of it; one whose bytes it
  // still reads it ends itself once it has read them.
  m_Lock.Lock(0);
  record->Cancelled = 1;
  bool written = record->Written != 0;
  bool left = LeaveToWriter(record, EndAfterWrite::kCancelled);
  m_Lock.Unlock();
  // A read-ahead's pipe starts afresh with its next request.
  if (record->AutoRepeat && m_pRules) m_pRules->Cancelled(record->Number);
  if (!left) EndCancelled(record, written);
}

bool CUsbDevToTcp::LeaveToWriter(IRP_NUMBER* record, EndAfterWrite end) {
  if (!record->Written || record->Sent) return false;
  record->EndWhenWritten = end;
  return true;
}

void CUsbDevToTcp::EndCancelled(IRP_NUMBER* record, bool given) {
  // Without the notice the service would keep the transfer pending and
  // hand its bytes to no one.
  if (given) QueueCancelNotice(record);
  SetCancelled(record->Irp);
  FinishUrb(record);
}

void CUsbDevToTcp::EndDeviceGone(IRP_NUMBER* record, bool given) {
  if (record->Waited) {
    ke::SetEvent(&record->Done, 0, false);
    return;
  }
  // The request failed, whether the service had it yet or not; the USBD
  // status tells which.
  CUsbPdo::SetIrpStatus(record->Irp, status::kUnsuccessful, given ? kUsbdStallPid : kUsbdCancelled);
  if (record->Synchronous) {
    ke::SetEvent(&record->Done, 0, false);
  } else {
    CompleteIrp(record);
  }
}

void CUsbDevToTcp::SetCancelled(Irp* irp) {
  // A cancelled transfer reports USBD_STATUS_CANCELED whatever its kind
  // (the device-gone statuses of bulk and isochronous do not apply).
  CUsbPdo::SetIrpStatus(irp, status::kCancelled, kUsbdCancelled);
  if (usb::Urb* urb = SubmittedUrb(irp)) urb->hdr.status = kUsbdCancelled;
}

void CUsbDevToTcp::FinishUrb(IRP_NUMBER* record) {
  if (record->Waited || record->Synchronous) {
    ke::SetEvent(&record->Done, 0, false);
  } else {
    PostCompletion(record);
  }
}

void CUsbDevToTcp::PostCompletion(IRP_NUMBER* record) {
  if (Globals().completion_pool) {
    Globals().completion_pool->Post(record);
  } else {
    CompleteIrp(record);
  }
}

void CUsbDevToTcp::QueueCancelNotice(const IRP_NUMBER* cancelled) {
  if (!m_bWork) return;
  IRP_NUMBER* notice = TakeRecord();
  if (!notice) return;
  notice->Bridge = this;
  // The device tells the service whether it was a hub request.
  notice->Device = cancelled->Device;
  notice->Number = cancelled->Number;
  notice->ReleaseCount = 1;  // the writer's
  notice->CancelNotice = 1;
  // A canceller holds none of the bridge's holds: the writer writes it.
  HandToWriter(notice, Writer::kThread);
}

void CUsbDevToTcp::CompleteIrp(IRP_NUMBER* record) {
  Irp* irp = record->Irp;
  CUsbPdo* device = record->Device;
  const bool sender_waits = record->ManualPending != 0;
  if (sender_waits) {
    // Its sender stops waiting and returns STATUS_PENDING.
    if (record->Synchronous) io::MarkIrpPending(irp);
    record->Synchronous = 0;
  }
  if (m_pRules && !m_pRules->MayComplete(record)) {  // completed in its turn
    if (sender_waits) ke::SetEvent(&record->Done, 0, false);
    return;
  }
  io::SetCancelRoutine(irp, nullptr);
  ForgetIdleCallback(irp);
  io::CompleteRequest(irp, kIoNoIncrement);
  // The sender only returns pending (its own count keeps the record): woken
  // before the completion, its wake-up would stand in the answer's way.
  if (sender_waits) ke::SetEvent(&record->Done, 0, false);
  device->EndRequest();
  if (m_pRules) m_pRules->Completed(record);
  ReleaseIrpNumber(record);
}

void CUsbDevToTcp::ForgetIdleCallback(Irp* irp) {
  UsbIdleCallbackInfo ended;
  if (!IdleCallbackOf(io::GetCurrentIrpStackLocation(irp), &ended)) return;
  m_IdleLock.Lock(0);
  // A later idle request's callback is kept.
  if (m_IdleCallback.IdleCallback == ended.IdleCallback && m_IdleCallback.IdleContext == ended.IdleContext) {
    m_IdleCallback = {};
  }
  m_IdleLock.Unlock();
}

void CUsbDevToTcp::FillHeader(const IRP_NUMBER* record, uint8_t* header, uint32_t data_length) {
  OutgoingRecord outgoing{};
  outgoing.number = record->Number;
  outgoing.no_answer = record->AutoCompleted && !record->AutoRepeat;
  outgoing.auto_repeat = record->AutoRepeat;
  // The hub stub's requests come through its description, which stands for
  // no device of its own.
  outgoing.hub_request = record->Device && record->Device->StandsForHub();
  outgoing.cancel_notice = record->CancelNotice;
  EncodeRecordHeader(outgoing, record->CancelNotice ? nullptr : record->Irp, data_length, header);
}

bool CUsbDevToTcp::FillIrpSave(IRP_NUMBER* record) {
  Irp* irp = record->Irp;
  usb::Urb* urb = SubmittedUrb(irp);
  if (!urb) return false;
  m_InterfaceLock.Lock(0);
  uint32_t size = UrbBufferSize(urb, &m_Interfaces, nullptr);
  m_InterfaceLock.Unlock();
  uint32_t length = layout::kRecordHeaderBytes + size;
  auto* saved = static_cast<uint8_t*>(PoolAlloc(PoolType::kNonPaged, length, kBridgeTag));
  if (!saved) return false;
  memset(saved, 0, length);
  // A copy of a read-ahead expects answers; any other completes here and
  // goes to the service only to be run.
  record->AutoCompleted = 1;
  if (!record->AutoRepeat) {
    urb->hdr.status = 0;
    irp->io_status.status = status::kSuccess;
  }
  FillHeader(record, saved, size);
  WriteAt<uint32_t>(saved, layout::kTotalLengthOffset, length);
  WriteAt<uint32_t>(saved, layout::kLengthOffset, length);
  UrbFillBuffer(urb, saved + layout::kRecordHeaderBytes, size);
  record->SavedRecord = saved;
  return true;
}

void CUsbDevToTcp::MarkSent(void* context) {
  auto* record = static_cast<IRP_NUMBER*>(context);
  CUsbDevToTcp* bridge = record->Bridge;
  bridge->m_Lock.Lock(0);
  record->Sent = 1;
  bridge->m_Lock.Unlock();
}

bool CUsbDevToTcp::WriteRecord(IRP_NUMBER* record) {
  // From the moment its last byte is copied, nothing reads its request.
  const RecordCopied sent{&CUsbDevToTcp::MarkSent, record};
  uint8_t header[layout::kRecordHeaderBytes];
  if (record->SavedRecord) {
    const uint8_t* saved = record->SavedRecord;
    memcpy(header, saved, layout::kRecordHeaderBytes);
    SetRecordNumber(header, record->Number);
    return m_poolToTcpRead.WriteRecord(header, saved + layout::kRecordHeaderBytes,
                                       RecordDataLength(saved), sent);
  }
  if (record->CancelNotice) {
    FillHeader(record, header, 0);
    return m_poolToTcpRead.WriteRecord(header, nullptr, 0, sent);
  }
  Irp* irp = record->Irp;
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  const uint8_t* data = nullptr;
  uint32_t data_length = 0;
  if (usb::Urb* urb = SubmittedUrb(irp)) {
    m_InterfaceLock.Lock(0);
    data_length = UrbBufferSize(urb, &m_Interfaces, nullptr);
    m_InterfaceLock.Unlock();
    // The URB and its bytes go into the pool from where they lie: a bulk
    // transfer's megabyte is not gathered into a buffer of its own first.
    const UrbRequestData pieces = UrbRequestPieces(urb, data_length);
    if (pieces.appended || !pieces.appended_length) {
      FillHeader(record, header, data_length);
      return m_poolToTcpRead.WriteRecord(header, pieces.urb, pieces.urb_length, pieces.appended,
                                         pieces.appended_length, sent);
    }
    // Bytes that cannot be read go as zeros.
    uint8_t* urb_data = RequestBuffer(data_length);
    if (!urb_data) return false;
    memset(urb_data, 0, data_length);
    UrbFillBuffer(urb, urb_data, data_length);
    data = urb_data;
  } else if (IsPortRequest(stack)) {
    data_length = PortRequestData(stack, &data);
  } else if ((data_length = RequestBufferSize(irp)) != 0) {
    uint8_t* request_data = RequestBuffer(data_length);
    if (!request_data) return false;
    RequestFillBuffer(irp, request_data, data_length);
    data = request_data;
  }
  FillHeader(record, header, data_length);
  return m_poolToTcpRead.WriteRecord(header, data, data_length, sent);
}

uint8_t* CUsbDevToTcp::RequestBuffer(uint32_t length) {
  if (length > 0x7FFFFFFF) return nullptr;
  if (!m_pRequestBuffer) {
    m_pRequestBuffer = new (kBridgeTag) CMemBuffer(PoolType::kNonPaged, 1024);
    if (!m_pRequestBuffer) return nullptr;
    m_pRequestBuffer->AddRef();
  }
  auto n = static_cast<int32_t>(length);
  if (n > m_pRequestBuffer->m_Capacity && m_pRequestBuffer->Grow(n) != n) return nullptr;
  return m_pRequestBuffer->m_pData;
}

void CUsbDevToTcp::Answer(const CMemBuffer& buffer) {
  AnswerRecord answer;
  if (buffer.m_Length < 0 ||
      !DecodeAnswer(buffer.m_pData, static_cast<uint32_t>(buffer.m_Length), &answer)) {
    return;
  }
  const uint8_t* data = answer.data;
  uint32_t data_length = answer.data_length;
  if (answer.IsNotice()) {
    // A notice other than the idle one sets the isochronous pace.
    if (!answer.IsIdleNotice()) {
      m_Isoch.SetInterval(static_cast<uint32_t>(answer.information));
      return;
    }
    // Called outside the lock: the callback may well send a request.
    m_IdleLock.Lock(0);
    UsbIdleCallbackInfo idle = m_IdleCallback;
    m_IdleLock.Unlock();
    if (idle.IdleCallback) {
      InterlockedIncrement(&m_CallingBack);
      idle.IdleCallback(idle.IdleContext);
      InterlockedDecrement(&m_CallingBack);
    }
    return;
  }
  // The status comes from the sharing node, and STATUS_PENDING ends
  // nothing: a request completed with it breaks the rules of I/O. The
  // request waits on for the answer that does end it.
  if (NtStatus{answer.status} == status::kPending) return;
  uint32_t number = answer.number;
  IRP_NUMBER* record = TakeWaiting(number);
  if (!record) {
    // More reading of a read-ahead pipe, or an answer come too late.
    if (m_pRules) m_pRules->AnswerForNobody(answer.header, data, data_length);
    return;
  }
  Irp* irp = record->Irp;
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  usb::Urb* urb = SubmittedUrb(irp);
  irp->io_status.status = NtStatus{answer.status};
  if (urb) {
    // The answer's URB and bytes go into the caller's URB (never past what
    // either holds); a selection also refreshes the interface table.
    io::SetCancelRoutine(irp, nullptr);
    m_InterfaceLock.Lock(0);
    UrbFillNewData(urb, data, data_length, &m_Interfaces, &m_UsbVersion);
    m_InterfaceLock.Unlock();
    irp->io_status.information = answer.information;
  } else if (IsPortRequest(stack)) {
    io::SetCancelRoutine(irp, nullptr);
    PortRequestFillNewData(stack, data, data_length);
    irp->io_status.information = answer.information;
  } else if (stack->major_function == kBusInterfaceCall) {
    FuncInterfaceFillNewData(stack, data, data_length);
  } else if (stack->major_function == MajorFunction::kDeviceControl) {
    io::SetCancelRoutine(irp, nullptr);
    // The I/O manager hands the caller as many bytes of its buffer as the
    // count says: never more than the answer put there.
    const uint32_t copied = UsbFillNewData(irp, data, data_length);
    irp->io_status.information = answer.information < copied ? answer.information : copied;
  } else {
    // The system frees the block of a request that succeeded and looks at
    // nothing of one that failed: a copy made for a failure would stay in
    // the pool for good, one more with every such answer.
    const bool succeeded = NtSuccess(irp->io_status.status);
    switch (stack->minor_function) {
      case PnpMinor::kQueryDeviceRelations:
        irp->io_status.information = record->KeptInformation;
        if (NtSuccess(irp->io_status.status) && !record->KeptInformation) {
          irp->io_status.status = record->KeptStatus;
        }
        break;
      case PnpMinor::kQueryInterface:
        QueryInterfaceFillNewData(record->Device, stack, data, data_length);
        break;
      case PnpMinor::kQueryCapabilities: {
        auto* capabilities =
            static_cast<DeviceCapabilities*>(stack->parameters.device_capabilities.capabilities);
        if (capabilities && data_length) {
          CapabilitiesFillNewData(capabilities, data, data_length);
          capabilities->address = record->Device->Port();
        } else {
          irp->io_status.information = 0;
        }
        break;
      }
      case PnpMinor::kQueryResources:
        irp->io_status.information = succeeded ? CopyResourceList(data, data_length) : 0;
        break;
      case PnpMinor::kQueryBusInformation:
        // Its caller reads the whole structure, whatever the sharing node sent.
        irp->io_status.information = succeeded ? CopyAnswer(data, data_length, sizeof(PnpBusInformation)) : 0;
        break;
      case PnpMinor::kQueryDeviceText:
      case PnpMinor::kQueryId:
        irp->io_status.information = succeeded ? CopyAnswer(data, data_length, TextRoom(data_length)) : 0;
        break;
      case PnpMinor::kQueryPnpDeviceState:
        irp->io_status.status = status::kSuccess;
        irp->io_status.information = answer.information;
        break;
      default:
        break;
    }
  }
  bool paced_out = record->Isochronous && urb &&
                   !(urb->isoch.transfer_flags & usb::TransferFlags::kDirectionIn);
  if (paced_out) m_Isoch.AnsweredOut();
  if (record->Waited || (record->Synchronous && !record->ManualPending)) {
    ke::SetEvent(&record->Done, 0, false);  // its sender completes it
  } else if (record->Isochronous && m_bPoolUsed) {
    m_Isoch.HandOff(record);
  } else {
    PostCompletion(record);
  }
}

bool CUsbDevToTcp::MarkWritten(IRP_NUMBER* record) {
  record->Written = 1;
  if (!m_pRules || !m_bWork || !record->Countdown || !record->Synchronous || m_CountdownArmed) {
    return false;
  }
  m_CountdownArmed = 1;
  return true;
}

bool CUsbDevToTcp::CountDown() {
  bool counting = false;
  m_Lock.Lock(0);
  for (PTR_LIST_NODE* node = m_listIrpAnswer.m_pHead; node; node = node->next) {
    auto* record = static_cast<IRP_NUMBER*>(node->pointer);
    if (!record->Written || !record->Countdown || !record->Synchronous) continue;
    if (--record->Countdown) {
      counting = true;
      continue;
    }
    // Waited long enough: the sender returns STATUS_PENDING and the answer
    // completes the request when it comes.
    io::MarkIrpPending(record->Irp);
    record->Synchronous = 0;
    record->ManualPending = 0;
    ke::SetEvent(&record->Done, 0, false);
  }
  counting = counting && m_bWork;
  if (!counting) m_CountdownArmed = 0;
  m_Lock.Unlock();
  return counting;
}

void CUsbDevToTcp::CancelIrp() {
  for (;;) {
    m_Lock.Lock(0);
    auto* record = static_cast<IRP_NUMBER*>(m_listIrpAnswer.RemoveHead());
    bool written = false;
    bool left = false;
    if (record) {
      record->Cancelled = 1;
      written = record->Written != 0;
      left = LeaveToWriter(record, EndAfterWrite::kDeviceGone);
    }
    m_Lock.Unlock();
    if (!record) return;
    if (!left) EndDeviceGone(record, written);
  }
}

void CUsbDevToTcp::Stop() {
  if (InterlockedExchange(&m_Stopped, 1)) return;
  m_Lock.Lock(0);
  m_bWork = 0;  // under the list's lock: nothing is listed after CancelIrp
  m_Lock.Unlock();
  if (m_pRules) m_pRules->StopCountdown();
  m_Isoch.Stop();
  m_PoolReady.Set();
  m_poolToTcpRead.Unmap();
  m_poolToTcpWrite.Unmap();
  CancelIrp();
  m_ToService.AddTail(nullptr);  // ends the writer
  m_BusyLock.ReleaseAndWait();
  DropUnwritten();
  m_Isoch.CompleteLeftovers();
}

void CUsbDevToTcp::DropUnwritten() {
  // A cancel notice (or a copy) queued as the bridge stopped came after the
  // writer's end marker: the writer is gone, so it is freed here.
  void* item = nullptr;
  while (m_ToService.TakeLeftover(&item)) {
    if (item) ReleaseIrpNumber(static_cast<IRP_NUMBER*>(item));
  }
}

NtStatus CUsbDevToTcp::SetupPool(uint32_t code, const void* header, uint32_t output_length,
                                 void* output) {
  m_bPoolUsed = 1;
  bool read_pool = code == IOCTL_NODRAK_SETUP_READ_POOL;
  CPoolList& pool = read_pool ? m_poolToTcpRead : m_poolToTcpWrite;
  if (pool.IsMapped() || output_length < 8 || !output || !m_bWork) return status::kInvalidParameter;
  void* user = pool.Map(header);
  if (!user) return status::kInvalidParameter;
  uint64_t address = reinterpret_cast<uint64_t>(user);
  memcpy(output, &address, sizeof(address));
  m_BusyLock.Acquire();
  bool started = read_pool ? m_ToService.Start(&CUsbDevToTcp::ItemWriteToService, this)
                           : NtSuccess(StartSystemThread(&CUsbDevToTcp::AnswerReader, this));
  if (!started) m_BusyLock.Release();
  m_PoolReady.Set();
  return status::kSuccess;
}

void CUsbDevToTcp::ResetPool(bool read_pool) {
  CPoolList& pool = read_pool ? m_poolToTcpRead : m_poolToTcpWrite;
  if (pool.IsMapped()) pool.Unmap();
}

void CUsbDevToTcp::WaitForPools() {
  m_PoolReady.Wait(-1);
  if (m_bPoolUsed) m_poolToTcpRead.WaitReady();
}

void CUsbDevToTcp::StopWorking() {
  m_PoolReady.Set();
  m_Lock.Lock(0);
  m_bWork = 0;
  m_Lock.Unlock();
}

void CUsbDevToTcp::SetDosPrefix(const Wchar* prefix, size_t max_characters) {
  size_t limit = sizeof(m_DosPrefix) / sizeof(m_DosPrefix[0]) - 1;
  if (max_characters < limit) limit = max_characters;
  size_t n = 0;
  for (; n < limit && prefix[n]; ++n) m_DosPrefix[n] = prefix[n];
  m_DosPrefix[n] = 0;
}

bool CUsbDevToTcp::SetUser(const char* security_text, const Sid* sid) {
  size_t n = 0;
  for (; n < sizeof(m_SecurityText) - 1 && security_text[n]; ++n) m_SecurityText[n] = security_text[n];
  m_SecurityText[n] = 0;
  if (!sid) return false;
  uint32_t length = rtl::LengthSid(sid);
  if (length > sizeof(m_Sid)) return false;
  memcpy(m_Sid, sid, length);
  m_SidSet = 1;
  return true;
}

const Sid* CUsbDevToTcp::user_sid() const {
  return m_SidSet ? reinterpret_cast<const Sid*>(m_Sid) : nullptr;
}

IRP_NUMBER* CUsbDevToTcp::TakeOldestIsochronousOut() {
  IRP_NUMBER* oldest = nullptr;
  PTR_LIST_NODE* oldest_node = nullptr;
  m_Lock.Lock(0);
  for (PTR_LIST_NODE* node = m_listIrpAnswer.m_pHead; node; node = node->next) {
    auto* record = static_cast<IRP_NUMBER*>(node->pointer);
    if (!record->Isochronous || !record->Sent) continue;
    usb::Urb* urb = SubmittedUrb(record->Irp);
    if (!urb || (urb->isoch.transfer_flags & usb::TransferFlags::kDirectionIn)) continue;
    if (!oldest || record->Number < oldest->Number) {
      oldest = record;
      oldest_node = node;
    }
  }
  if (oldest_node) m_listIrpAnswer.Remove(oldest_node);
  m_Lock.Unlock();
  return oldest;
}

void CUsbDevToTcp::HandToWriter(IRP_NUMBER* record, Writer writer) {
  // A forwarder at PASSIVE_LEVEL writes its record itself when the writer
  // has nothing queued and no record is being written: the hand-off to the
  // writer thread and back costs the request more than the write. Records
  // still go to the pool in the order they were queued, and before the
  // pools are there (no writer yet) they wait in the list. The level is
  // read before the list's lock raises it.
  bool write = writer == Writer::kSender && !m_CallingBack &&
               ke::GetCurrentIrql() == kPassiveLevel;
  m_ToService.m_Lock.Lock(0);
  if (write && !m_Writing && m_ToService.m_RunningCount != 0 &&
      m_ToService.m_List.GetCount() == 0) {
    m_Writing = 1;
  } else {
    write = false;
    m_ToService.m_List.AddTail(record);
  }
  m_ToService.m_Lock.Unlock();
  if (!write) return;
  WriteToService(record);
  // What came while this thread wrote waited for it: the writer goes on.
  if (EndWrite()) m_ToService.m_List.m_AddedEvent.Set();
}

bool CUsbDevToTcp::EndWrite() {
  m_ToService.m_Lock.Lock(0);
  m_Writing = 0;
  bool queued = m_ToService.m_List.GetCount() != 0;
  m_ToService.m_Lock.Unlock();
  return queued;
}

void* CUsbDevToTcp::NextToWrite() {
  m_ToService.m_Lock.Lock(0);
  while (m_Writing || m_ToService.m_List.GetCount() == 0) {
    m_ToService.m_Lock.Unlock();
    m_ToService.m_List.WaitNotEmpty();
    m_ToService.m_Lock.Lock(0);
  }
  void* item = m_ToService.m_List.RemoveHead();
  if (item) m_Writing = 1;
  m_ToService.m_Lock.Unlock();
  return item;
}

void CUsbDevToTcp::WriteToService(IRP_NUMBER* record) {
  // Its wait counts down from the moment it goes to the service.
  m_Lock.Lock(0);
  bool cancelled = record->Cancelled;
  bool arm = !cancelled && MarkWritten(record);
  m_Lock.Unlock();
  if (arm) m_pRules->StartCountdown();
  bool written = cancelled || WriteRecord(record);
  m_Lock.Lock(0);
  const EndAfterWrite end = record->EndWhenWritten;
  const bool given = record->Sent != 0;
  m_Lock.Unlock();
  if (end == EndAfterWrite::kCancelled) {
    EndCancelled(record, given);
  } else if (end == EndAfterWrite::kDeviceGone) {
    EndDeviceGone(record, given);
  } else if (!written && !record->CancelNotice && !record->AutoCompleted) {
    // The service cannot take it: the request ends as if the device left.
    if (IRP_NUMBER* taken = TakeWaiting(0, nullptr, record)) {
      CUsbPdo::SetIrpStatus(taken->Irp, status::kNoSuchDevice, kUsbdDeviceGone);
      FinishUrb(taken);
    }
  }
  ReleaseIrpNumber(record);
}

void CUsbDevToTcp::ItemWriteToService(CSyncList*, void* context) {
  auto* bridge = static_cast<CUsbDevToTcp*>(context);
  while (void* item = bridge->NextToWrite()) {
    bridge->WriteToService(static_cast<IRP_NUMBER*>(item));
    // The writer itself takes what waits, at its next turn.
    bridge->EndWrite();
  }
  bridge->m_BusyLock.Release();
}

void CUsbDevToTcp::AnswerReader(void* context) {
  auto* bridge = static_cast<CUsbDevToTcp*>(context);
  auto* buffer = new (kBridgeTag) CMemBuffer(PoolType::kNonPaged, 1024);
  if (buffer) {
    buffer->AddRef();
    while (bridge->m_bWork && bridge->m_poolToTcpWrite.ReadRecord(buffer)) {
      bridge->Answer(*buffer);
    }
    buffer->Release();
  }
  bridge->m_BusyLock.Release();
}

}  // namespace pemk
