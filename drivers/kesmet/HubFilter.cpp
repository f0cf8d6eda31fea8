// The hub filter device: its attach, its plug and play handling, the
// processing of bus relations and the attach of each child.

#include "drivers/kesmet/HubFilter.h"

#include <cstring>

#include "drivers/common/KernelUtils.h"
#include "drivers/kesmet/ControlDevice.h"
#include "drivers/kesmet/Kesmet.h"
#include "drivers/kesmet/PdoStub.h"
#include "drivers/kesmet/Text.h"
#include "drivers/kesmet/UsbPortToTcp.h"
#include "platform/kernel/Io.h"

using namespace ksim;

namespace kesmet {
namespace {

// Matches the 100 characters of m_HubName. InitName asks for one character less, so the last
// element keeps the zero from the constructor and the name stays terminated.
constexpr uint32_t kHubNameBytes = 200;
constexpr uint32_t kHighestHubPort = 128;

// Runs on the way back up of a bus relations request, whether it succeeded, failed or was
// cancelled. It must reach the Release on every path, because DispatchPnp leaves m_IoLock held for
// it.
NtStatus FilterStartCompletionRoutineRelations(DeviceObject*, Irp* irp, void* context) {
  auto* hub = static_cast<CHubFilterDevice*>(context);
  if (irp->pending_returned) io::MarkIrpPending(irp);
  // A successful request may still carry no list; then the children stay as they are and no waiter
  // is signalled.
  if (NtSuccess(irp->io_status.status) && irp->io_status.information) {
    hub->QueryRelations(reinterpret_cast<const DeviceRelations*>(irp->io_status.information));
  }
  if (!(hub->m_NextLowerDriver->flags & DeviceFlags::kPowerPagable)) {
    hub->m_pDeviceObject->flags &= ~DeviceFlags::kPowerPagable;
  }
  hub->m_IoLock.Release();
  return status::kSuccess;
}

}  // namespace

CHubFilterDevice::CHubFilterDevice()
    : m_HubListPosition(nullptr),
      m_bListed(false),
      m_HubName{},
      m_HubPdo(nullptr),
      m_pHubTarget(nullptr),
      m_bRelationsChanged(0) {}

CHubFilterDevice::~CHubFilterDevice() {
  if (m_pHubTarget) m_pHubTarget->Release();
}

NtStatus CHubFilterDevice::AttachToDevice(DriverObject* driver, DeviceObject* physical_device) {
  NtStatus result = CFilterDeviceBase::AttachToDevice(driver, physical_device);
  if (!NtSuccess(result)) return result;
  InitName(physical_device);
  if (CFilterControlDevice* control = GetControlExtension()) {
    m_HubListPosition = control->AddHub(this);
    // PnpRemove takes the hub off the control device's list only when AddHub gave a position here.
    m_bListed = m_HubListPosition != nullptr;
  }
  m_HubPdo = physical_device;
  // This stub is not attached to a stack; it borrows the hub's own device pointers, so the base
  // attach must have set m_NextLowerDriver first. Without memory it stays null and the attach
  // still succeeds.
  m_pHubTarget = new (kChildTag) CPdoStubExtension(this);
  if (m_pHubTarget) {
    m_pHubTarget->AddRef();
    m_pHubTarget->m_PhysicalDeviceObject = physical_device;
    m_pHubTarget->m_NextLowerDriver = m_NextLowerDriver;
  }
  return status::kSuccess;
}

void CHubFilterDevice::InitName(DeviceObject* physical_device) {
  // A name once read is kept. After a failed read the first character is zero, so the call in
  // VerifyShared tries again.
  if (m_HubName[0]) return;
  uint32_t length = 0;
  if (!NtSuccess(io::GetDeviceProperty(physical_device, DeviceProperty::kDriverKeyName,
                                       kHubNameBytes - sizeof(Wchar), m_HubName, &length))) {
    m_HubName[0] = 0;
  }
}

NtStatus CHubFilterDevice::DispatchPnp(DeviceObject* device, Irp* irp) {
  // Every path gives this acquisition back: the completion routine for bus relations, PnpRemove
  // for a removal, the branches below for the rest.
  m_IoLock.Acquire();
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  switch (stack->minor_function) {
    case PnpMinor::kRemoveDevice:
      return PnpRemove(irp);
    case PnpMinor::kQueryDeviceRelations: {
      DeviceObject* above = m_pDeviceObject->attached_device;
      if (!above || (above->flags & DeviceFlags::kPowerPagable)) {
        m_pDeviceObject->flags |= DeviceFlags::kPowerPagable;
      }
      if (stack->parameters.query_device_relations.type == DeviceRelationType::kBusRelations) {
        io::CopyCurrentIrpStackLocationToNext(irp);
        io::SetCompletionRoutine(irp, &FilterStartCompletionRoutineRelations, this, true, true, true);
        return io::CallDriver(m_NextLowerDriver, irp);
      }
      io::SkipCurrentIrpStackLocation(irp);
      NtStatus result = io::CallDriver(m_NextLowerDriver, irp);
      m_IoLock.Release();
      return result;
    }
    default:
      m_IoLock.Release();
      return CFilterDeviceBase::DispatchPnp(device, irp);
  }
}

// The order matters: children let go first, the request goes down, and the wait for other requests
// ends before the detach. The status is kept in a local because DestroyRemoved may free this
// object.
NtStatus CHubFilterDevice::PnpRemove(Irp* irp) {
  DebugLog(this, 3, "Waiting for outstanding requests");
  ReleaseRemovedChildren();
  io::SkipCurrentIrpStackLocation(irp);
  NtStatus result = io::CallDriver(m_NextLowerDriver, irp);
  m_IoLock.Release();
  m_IoLock.ReleaseAndWait();
  SetState(Removed);
  DetachFromDevice();
  if (m_bListed) {
    if (CFilterControlDevice* control = GetControlExtension()) control->RemoveHub(m_HubListPosition);
    m_bListed = false;
  }
  DestroyRemoved();
  return result;
}

void CHubFilterDevice::DestroyRemoved() { Release(); }

// Takes one child per pass: it is picked and unlisted under m_Lock, then detached with the lock
// free. The extra reference keeps it alive once the list has dropped it.
void CHubFilterDevice::ReleaseRemovedChildren() {
  for (;;) {
    CPdoStubExtension* child = nullptr;
    m_Lock.Lock(0);
    for (int32_t i = 0; i < m_Array.GetCount() && !child; ++i) {
      auto* candidate = static_cast<CPdoStubExtension*>(m_Array[i]);
      if (candidate->m_State == Removed && candidate->m_pDeviceObject) {
        child = candidate;
        child->AddRef();
        RemovePdoAt(i, false);
      }
    }
    m_Lock.Unlock();
    if (!child) return;
    child->DetachFromDevice();
    child->DestroyRemoved();
    child->Release();
  }
}

void CHubFilterDevice::QueryRelations(const DeviceRelations* relations) {
  // The child list is updated before the waiters wake, so they find the new children.
  CPdoList::QueryRelations(relations);
  ClearEvent();
}

void CHubFilterDevice::ClearEvent() {
  m_Lock.Lock(0);
  while (void* waiter = m_RelationsWaiters.RemoveHead()) static_cast<CEvent*>(waiter)->Set();
  m_Lock.Unlock();
}

bool CHubFilterDevice::AddRelationsWaiter(CEvent* event) {
  m_Lock.Lock(0);
  bool added = m_RelationsWaiters.AddTail(event) != nullptr;
  m_Lock.Unlock();
  return added;
}

// The list holds bare pointers, so a waiter that gives up must call this before its event goes
// away. An event ClearEvent already dropped is simply not found.
void CHubFilterDevice::RemoveRelationsWaiter(CEvent* event) {
  m_Lock.Lock(0);
  for (int32_t i = 0; i < m_RelationsWaiters.GetCount(); ++i) {
    if (m_RelationsWaiters.GetAt(i) == event) {
      m_RelationsWaiters.RemoveAt(i);
      break;
    }
  }
  m_Lock.Unlock();
}

COwnedObject* CHubFilterDevice::AddPdo(DeviceObject* physical_device) {
  auto* child = new (kChildTag) CPdoStubExtension(this);
  if (!child) return nullptr;
  child->AddRef();
  // The port and the sharing are settled before the attach. Only an attached child enters m_Array,
  // with a second reference for the list; after a failed attach the child is returned unlisted.
  child->m_bHubChild = 1;
  child->Key = physical_device;
  VerifyShared(child, physical_device);
  if (Globals().numbers) child->m_UniqueNumber = Globals().numbers->Draw();
  NtStatus attached = child->AttachToDevice(Globals().driver, physical_device);
  if (NtSuccess(attached)) {
    m_Lock.Lock(0);
    child->Owner = this;
    child->Registered = 1;
    child->AddRef();
    m_Array.Add(child);
    m_Lock.Unlock();
  }
  return child;
}

bool CHubFilterDevice::VerifyShared(CPdoStubExtension* child, DeviceObject* physical_device) {
  if (child->m_uDeviceAddress == 0) {
    InitName(m_HubPdo ? m_HubPdo : physical_device);
    uint32_t port = GetUsbDeviceAddressFromHub(physical_device, true);
    if (port >= 1 && port <= kHighestHubPort) {
      child->m_uDeviceAddress = port;
    } else {
      port = GetUsbDeviceAddress(physical_device);
      // Unknown (0xFFFFFFFF) and 0 both end as 0, meaning no port. Such a child starts as a plain
      // filter, but a record found further down can still bind it.
      child->m_uDeviceAddress = port == 0xFFFFFFFF ? 0 : port;
      if (child->m_uDeviceAddress == 0) {
        child->Unbind();
        child->m_bIsFilter = 1;
      }
    }
    child->BuildDevId();
  }
  if (ChildIsHub(physical_device)) {
    child->Unbind();
    child->m_bIsFilter = 1;
    DebugLog(this, 3, "VerifyShared: device is hub");
    return false;
  }
  CFilterControlDevice* control = GetControlExtension();
  // A child that already has a record keeps it.
  if (!control || child->m_pTcp || !physical_device) return false;
  CUsbPortToTcp* port = control->GetUsbPortToTcp(child);
  if (!port) return false;
  // Held until the new stub is set, so the exchange of stubs is one step for others taking this
  // lock.
  port->m_DeleteLock.Lock(0);
  child->Bind(port);
  child->m_bIsFilter = 0;
  DebugLog(this, 3, "VerifyShared: device shared %d", child->m_uDeviceAddress);
  CPdoStubExtension* old_stub = nullptr;
  // Held just long enough to read the old stub and reference it; StopTcpServer runs after it is
  // released.
  port->m_StateLock.Lock(0);
  if (port->m_pStub && port->m_pStub != child) {
    old_stub = port->m_pStub;
    old_stub->AddRef();
  }
  port->m_StateLock.Unlock();
  if (old_stub) {
    port->StopTcpServer(old_stub);
    old_stub->Release();
  }
  // A record marked for deletion takes no new stub, so the bind above is undone.
  if (port->m_bDelayedDelete) {
    child->Unbind();
    child->m_bIsFilter = 1;
  } else {
    port->SetStub(child);
  }
  DebugLog(this, 3, "Add Stub Pdo");
  port->m_DeleteLock.Unlock();
  port->Release();
  return true;
}

// Pass false for `lock` only with m_Lock already held. The reference is taken inside the lock, and
// the caller must release it. Children without a port hold 0, so asking for 0 returns the first of
// those.
CPdoStubExtension* CHubFilterDevice::FindDevice(uint32_t port, bool lock) {
  CPdoStubExtension* found = nullptr;
  if (lock) m_Lock.Lock(0);
  for (int32_t i = 0; i < m_Array.GetCount(); ++i) {
    auto* child = static_cast<CPdoStubExtension*>(m_Array[i]);
    if (child->m_uDeviceAddress == port) {
      found = child;
      found->AddRef();
      break;
    }
  }
  if (lock) m_Lock.Unlock();
  return found;
}

}  // namespace kesmet
