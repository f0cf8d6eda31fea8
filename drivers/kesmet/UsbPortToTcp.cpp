// The shared-port record's own state: what it shares, its stub, its
// presence, the service's wait request and its deletion.

#include "drivers/kesmet/UsbPortToTcp.h"

#include <cstring>

#include "drivers/common/KernelUtils.h"
#include "drivers/kesmet/ControlDevice.h"
#include "drivers/kesmet/Kesmet.h"
#include "drivers/kesmet/PdoStub.h"
#include "drivers/kesmet/Text.h"
#include "platform/kernel/Io.h"

using namespace ksim;

namespace kesmet {
namespace {

// Must not exceed the size of the record's two name arrays, which are filled and compared with
// this limit.
constexpr size_t kNameCharacters = 200;
constexpr int32_t kDeleteDelayMs = 5000;

void WorkItmDeleteUsbDev(DeviceObject*, WORK_ITEM_RECORD* record) {
  auto* port = static_cast<CUsbPortToTcp*>(record->param);
  DebugLog(port, 3, "WorkItmDeleteUsbDev delay");
  port->m_pForwarding->WakeReader();
  DelayMs(kDeleteDelayMs);
  // The work item's reference and the shared-port list's.
  port->Release();
  port->Release();
}

}  // namespace

CUsbPortToTcp::CUsbPortToTcp()
    : m_HubName{},
      m_DeviceAddress(0),
      m_DevIdent{},
      m_pStub(nullptr),
      m_bIsPresent(0),
      m_ListPosition(nullptr),
      m_pWaitIrp(nullptr),
      m_bRelationsPending(0),
      m_bDelayedDelete(0),
      m_bAdditionDel(0),
      m_bRemoving(0),
      m_bRunning(1),
      m_bDeleteQueued(false),
      m_Removals(0),
      m_pForwarding(nullptr) {}

CUsbPortToTcp::~CUsbPortToTcp() {
  if (m_pStub) m_pStub->Release();
  if (m_pForwarding) m_pForwarding->Release();
}

// A nonzero address means the name is a hub's and the address its port; with 0 the name is the
// device's identity. Only one name array is filled, and m_DeviceAddress later tells which way the
// record was named.
bool CUsbPortToTcp::InitPdo(const USB_DEV_SHARE& share) {
  if (share.DeviceAddress) {
    CopyText(m_HubName, kNameCharacters, share.Name);
    m_DeviceAddress = share.DeviceAddress;
  } else {
    CopyText(m_DevIdent, kNameCharacters, share.Name);
  }
  DebugLog(this, 3, "HubDriverKeyName - %S", m_HubName);
  DebugLog(this, 3, "DevIndef - %S", m_DevIdent);
  DebugLog(this, 3, "DeviceAddress - %d", m_DeviceAddress);
  m_pForwarding = CreatePortForwarding(this);
  return m_pForwarding && m_pForwarding->Start();
}

bool CUsbPortToTcp::NamesPort(const Wchar* hub_name, uint32_t port) const {
  return m_DeviceAddress && m_DeviceAddress == port && SameText(m_HubName, hub_name, kNameCharacters);
}

bool CUsbPortToTcp::NamesDevice(const Wchar* identity) const {
  // An empty identity matches nothing; otherwise it would equal a record whose own identity is
  // empty.
  return !m_DeviceAddress && identity[0] && SameText(m_DevIdent, identity, kNameCharacters);
}

void CUsbPortToTcp::SetStub(CPdoStubExtension* stub) {
  // The new reference comes before the old one is dropped, so setting the same stub again cannot
  // free it. The old stub is released outside the lock, since its last release may run a
  // destructor.
  stub->AddRef();
  m_StateLock.Lock(0);
  CPdoStubExtension* old = m_pStub;
  m_pStub = stub;
  m_StateLock.Unlock();
  if (old) old->Release();
}

void CUsbPortToTcp::StartTcpServer() {
  m_StateLock.Lock(0);
  m_bAdditionDel = 0;
  DebugLog(this, 3, "StartTcpServer");
  bool was_present = m_bIsPresent;
  m_bIsPresent = 1;
  // Whoever takes the wait out of the field under the lock is the one to complete it, so a start,
  // a stop and a cancel cannot complete the same request twice.
  Irp* wait = m_pWaitIrp;
  m_pWaitIrp = nullptr;
  m_StateLock.Unlock();
  // The engine hears only of the change from absent to present; a repeated start merely ends a
  // wait.
  if (!was_present) m_pForwarding->OnPresent();
  if (wait) {
    DebugLog(this, 3, "IoComplitionWorkItmWaitIrp");
    CompleteWaitIrp(wait, status::kSuccess);
  }
}

void CUsbPortToTcp::StopTcpServer() { StopFor(nullptr, true); }

void CUsbPortToTcp::StopTcpServer(CPdoStubExtension* old_stub) { StopFor(old_stub, false); }

void CUsbPortToTcp::StopRemovedStub(CPdoStubExtension* stub) { StopFor(stub, true); }

bool CUsbPortToTcp::BeginStubRemoval(CPdoStubExtension* stub) {
  m_StateLock.Lock(0);
  const bool current = m_pStub == stub;
  if (current) {
    m_bAdditionDel = 1;
    m_bRemoving = 1;
    ++m_Removals;
  }
  m_StateLock.Unlock();
  return current;
}

uint32_t CUsbPortToTcp::BeginRestart() {
  m_StateLock.Lock(0);
  m_bAdditionDel = 1;
  const uint32_t removals = m_Removals;
  m_StateLock.Unlock();
  return removals;
}

void CUsbPortToTcp::CancelRestart(uint32_t removals) {
  m_StateLock.Lock(0);
  // If BeginRestart returned 2 and a removal has since raised the count to 3, the flag now belongs
  // to that removal and stays set.
  if (m_Removals == removals) m_bAdditionDel = 0;
  m_StateLock.Unlock();
}

// With `current` set, the record's own stub is stopped and forgotten, and a non-null `stub` must
// still be that one. Without it, `stub` is an old one being replaced, and the record's stub field
// stays as it is.
void CUsbPortToTcp::StopFor(CPdoStubExtension* stub, bool current) {
  DebugLog(this, 3, "StopTcpServer");
  m_StateLock.Lock(0);
  if (current && stub && m_pStub != stub) {
    // A removed stub that a new one replaced: the new binding stopped it.
    m_StateLock.Unlock();
    DebugLog(this, 3, "StopTcpServer of a replaced stub");
    return;
  }
  // A device leaving while the record restarts (or while its removal is
  // under way) comes back as the stub: the service's wait is for that
  // return, so it stays. The share's end and the handle's cleanup end it.
  Irp* wait = nullptr;
  if (!m_bAdditionDel) {
    wait = m_pWaitIrp;
    m_pWaitIrp = nullptr;
  }
  m_bIsPresent = 0;
  if (current) stub = m_pStub;
  // This extra reference keeps the stub alive while the lock is open and after the record's own
  // reference is dropped below.
  if (stub) stub->AddRef();
  m_StateLock.Unlock();
  if (wait) CompleteWaitIrp(wait, status::kUnsuccessful);
  if (stub) {
    m_pForwarding->OnStubStopping(stub);
    m_StateLock.Lock(0);
    // The lock was open during the engine call, so both links are checked again: the stub may be
    // bound elsewhere, and SetStub may have put another in the field, which must not be cleared.
    if (stub->m_pTcp == this) stub->Unbind();
    CPdoStubExtension* forgotten = nullptr;
    if (current && m_pStub == stub) {
      forgotten = m_pStub;
      m_pStub = nullptr;
      DebugLog(this, 3, "CUsbPortToTcp::StopTcpServer clear");
    }
    m_StateLock.Unlock();
    if (forgotten) forgotten->Release();
    stub->Release();
    m_pForwarding->WaitForIdle();
  }
  // Stopping a replaced stub never deletes the record, which goes on serving the new one.
  if (current && m_bDelayedDelete) DelayedDelete();
}

NtStatus CUsbPortToTcp::SetWaitIrp(Irp* irp) {
  m_StateLock.Lock(0);
  // During a restart the device can still count as present, so the flag is tested too; otherwise
  // the wait would succeed before the device had left and returned.
  if (m_bIsPresent && !m_bAdditionDel) {
    m_StateLock.Unlock();
    DebugLog(this, 3, "Wait ok");
    return status::kSuccess;
  }
  if (m_pWaitIrp) {
    // One wait at a time: a second one is refused at once.
    m_StateLock.Unlock();
    return status::kInvalidParameter;
  }
  m_pWaitIrp = irp;
  io::SetCancelRoutine(irp, &CancelWaitIrp);
  // Marked before the lock opens, because from then on another thread can take the request and
  // complete it.
  io::MarkIrpPending(irp);
  m_StateLock.Unlock();
  DebugLog(this, 3, "Wait PENDING");
  return status::kPending;
}

void CUsbPortToTcp::CompletePendingWait(NtStatus result) {
  m_StateLock.Lock(0);
  Irp* wait = m_pWaitIrp;
  m_pWaitIrp = nullptr;
  m_StateLock.Unlock();
  if (wait) CompleteWaitIrp(wait, result);
}

// The caller must already have taken the request out of m_pWaitIrp. The cancel routine is cleared
// first, as the request must not be touched once it is completed.
void CUsbPortToTcp::CompleteWaitIrp(Irp* irp, NtStatus result) {
  io::SetCancelRoutine(irp, nullptr);
  irp->io_status.status = result;
  irp->io_status.information = 0;
  io::CompleteRequest(irp, kIoNoIncrement);
  if (CFilterControlDevice* control = GetControlExtension()) control->m_IoLock.Release();
}

void CUsbPortToTcp::DelayedDelete() {
  m_StateLock.Lock(0);
  bool queued = m_bDeleteQueued;
  m_bDeleteQueued = true;
  m_StateLock.Unlock();
  if (queued) return;
  CFilterControlDevice* control = GetControlExtension();
  WORK_ITEM_RECORD* record = control ? AllocWorkItem(control->m_pDeviceObject) : nullptr;
  // With no work item to be had, the list's reference is dropped at once, without waking the
  // reader or waiting.
  if (!record) {
    Release();
    return;
  }
  // Taken before queueing, since the item may run at once; its routine drops this reference and
  // the list's.
  AddRef();
  record->routine = &WorkItmDeleteUsbDev;
  AddWorkItemParam(record, this);
  io::QueueWorkItem(record->item, &WorkItemRoutine, WorkQueueType::kDelayed, record);
}

void CancelWaitIrp(DeviceObject*, Irp* irp) {
  CUsbPortToTcp* port = BoundRecord(irp);
  if (!port) {
    io::ReleaseCancelSpinLock(irp->cancel_irql);
    DebugLog(nullptr, 3, "CancelWaitIrp without a record");
    return;
  }
  port->m_StateLock.Lock(0);
  // If the field no longer holds this request, another path has taken it and completes it, so this
  // routine only gives up the cancel lock.
  bool taken = port->m_pWaitIrp == irp;
  if (taken) port->m_pWaitIrp = nullptr;
  port->m_StateLock.Unlock();
  io::ReleaseCancelSpinLock(irp->cancel_irql);
  // Completion waits until both locks are released, since it can run other drivers' code.
  if (taken) CUsbPortToTcp::CompleteWaitIrp(irp, status::kUnsuccessful);
}

}  // namespace kesmet
