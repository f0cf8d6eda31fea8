/*
 * Places a device on top of another in a stack, forwards requests to it and follows its PnP state.
 * Attaching stores the object in the new device's extension, after which the driver's stubs
 * deliver requests here. Dispatch methods take a count on m_IoLock on entry, and the ordinary
 * paths return it once the lower driver's call is back. Remove waits for outstanding counts before
 * it detaches and deletes the object. Start is the one request completed here; the others are left
 * to the driver below.
 */
#include "drivers/common/FilterDeviceBase.h"

#include "platform/kernel/Io.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/Security.h"
#include "platform/kernel/Sync.h"

using namespace ksim;

namespace {
constexpr uint32_t kCopiedFlags =
    DeviceFlags::kBufferedIo | DeviceFlags::kDirectIo | DeviceFlags::kPowerPagable;
constexpr uint32_t kExtensionSize = 8;
}  // namespace

CFilterDeviceBase::CFilterDeviceBase() : m_NextLowerDriver(nullptr) {}

// Stops completion so that SendDownAndWait gets the IRP back. Without a pending return nobody
// waits on the event, so it is not set.
NtStatus FilterStartCompletionRoutine(DeviceObject*, Irp* irp, void* event) {
  if (irp->pending_returned) ke::SetEvent(static_cast<Event*>(event), 0, false);
  return status::kMoreProcessingRequired;
}

// From WDM 1.0x20 on, the caller's type is used unchanged; otherwise it is read from the top
// device of the stack, under a reference that is then dropped.
uint32_t CFilterDeviceBase::DeviceTypeFor(DeviceObject* physical_device, uint32_t wdm_type) {
  if (io::IsWdmVersionAvailable(1, 0x20)) return wdm_type;
  DeviceObject* top = io::GetAttachedDeviceReference(physical_device);
  uint32_t device_type = top->device_type;
  ob::DereferenceObject(top);
  return device_type;
}

NtStatus CFilterDeviceBase::AttachToDevice(DriverObject* driver, DeviceObject* physical_device) {
  uint32_t device_type = DeviceTypeFor(physical_device, DeviceType::kUnknown);
  DeviceObject* device = nullptr;
  NtStatus status = io::CreateDevice(driver, kExtensionSize, nullptr, device_type,
                                     DeviceCharacteristics::kSecureOpen, false, &device);
  if (!NtSuccess(status)) return status;
  return AttachCreatedDevice(device, physical_device);
}

NtStatus CFilterDeviceBase::AttachCreatedDevice(DeviceObject* device, DeviceObject* physical_device) {
  // Set before attaching, since requests can arrive from then on and a null owner would refuse
  // them.
  SetDeviceObjectOwner(device, this);
  DeviceObject* lower = io::AttachDeviceToDeviceStack(device, physical_device);
  if (!lower) {
    SetDeviceObjectOwner(device, nullptr);
    io::DeleteDevice(device);
    return status::kUnsuccessful;
  }
  m_NextLowerDriver = lower;
  // The buffering flags must match the lower device's, because requests go down with their buffers
  // as prepared for this one.
  device->flags |= lower->flags & kCopiedFlags;
  device->device_type = lower->device_type;
  device->characteristics = lower->characteristics;
  m_State = m_PrevState = NotStarted;
  m_pDeviceObject = device;
  device->flags &= ~DeviceFlags::kDeviceInitializing;
  return status::kSuccess;
}

// Unlike Remove, this neither waits on m_IoLock nor deletes the object, so the caller must know
// that no request is in progress.
NtStatus CFilterDeviceBase::DetachFromDevice() {
  if (!m_NextLowerDriver) return status::kUnsuccessful;
  SetDeviceObjectOwner(m_pDeviceObject, nullptr);
  io::DetachDevice(m_NextLowerDriver);
  io::DeleteDevice(m_pDeviceObject);
  m_NextLowerDriver = nullptr;
  m_pDeviceObject = nullptr;
  return status::kSuccess;
}

// Expects m_IoLock to be acquired and releases it. The IRP may already be completed when
// CallDriver returns, so it is not read again.
NtStatus CFilterDeviceBase::PassDown(Irp* irp) {
  io::SkipCurrentIrpStackLocation(irp);
  NtStatus status = io::CallDriver(m_NextLowerDriver, irp);
  m_IoLock.Release();
  return status;
}

NtStatus CFilterDeviceBase::DispatchPassThrough(DeviceObject*, Irp* irp) {
  m_IoLock.Acquire();
  return PassDown(irp);
}

NtStatus CFilterDeviceBase::DispatchDefault(DeviceObject* device, Irp* irp) {
  return DispatchPassThrough(device, irp);
}

NtStatus CFilterDeviceBase::DispatchPower(DeviceObject*, Irp* irp) {
  m_IoLock.Acquire();
  // Must run while the current stack location is still this driver's, hence before the skip.
  po::StartNextPowerIrp(irp);
  io::SkipCurrentIrpStackLocation(irp);
  NtStatus status = po::CallDriver(m_NextLowerDriver, irp);
  m_IoLock.Release();
  return status;
}

NtStatus SendDownAndWait(DeviceObject* lower, Irp* irp) {
  Event event;
  ke::InitializeEvent(&event, EventType::kNotification, false);
  // Copied, not skipped, because the completion routine needs a stack location of its own.
  io::CopyCurrentIrpStackLocationToNext(irp);
  io::SetCompletionRoutine(irp, &FilterStartCompletionRoutine, &event, true, true, true);
  NtStatus status = io::CallDriver(lower, irp);
  // The event is on this stack frame, so the function must not return before the completion
  // routine has signalled it.
  if (status == status::kPending) {
    ke::WaitForSingleObject(&event, WaitReason::kExecutive, ProcessorMode::kKernel, false,
                            nullptr);
    status = irp->io_status.status;
  }
  return status;
}

NtStatus CFilterDeviceBase::ForwardStart(Irp* irp) {
  NtStatus status = SendDownAndWait(m_NextLowerDriver, irp);
  if (NtSuccess(status)) {
    SetState(Started);
    if (m_NextLowerDriver->characteristics & DeviceCharacteristics::kRemovableMedia) {
      m_pDeviceObject->characteristics |= DeviceCharacteristics::kRemovableMedia;
    }
  }
  // The completion routine halted completion, so it has to be started again here. A failed start
  // leaves the state unchanged.
  irp->io_status.status = status;
  io::CompleteRequest(irp, kIoNoIncrement);
  m_IoLock.Release();
  return status;
}

NtStatus CFilterDeviceBase::Remove(Irp* irp) {
  // With nothing else in flight the count goes from 2 to 1 here, then to 0, and the wait ends at
  // once.
  m_IoLock.Release();
  m_IoLock.ReleaseAndWait();
  io::SkipCurrentIrpStackLocation(irp);
  NtStatus status = io::CallDriver(m_NextLowerDriver, irp);
  SetState(Removed);
  SetDeviceObjectOwner(m_pDeviceObject, nullptr);
  io::DetachDevice(m_NextLowerDriver);
  io::DeleteDevice(m_pDeviceObject);
  m_NextLowerDriver = nullptr;
  m_pDeviceObject = nullptr;
  // Deletes this object, so only the local status may be used afterwards.
  DestroyRemoved();
  return status;
}

void CFilterDeviceBase::DestroyRemoved() { delete this; }

NtStatus CFilterDeviceBase::DispatchPnp(DeviceObject*, Irp* irp) {
  // One acquire serves all cases; ForwardStart, PassDown and Remove each release it.
  m_IoLock.Acquire();
  switch (io::GetCurrentIrpStackLocation(irp)->minor_function) {
    case PnpMinor::kStartDevice:
      return ForwardStart(irp);
    case PnpMinor::kQueryRemoveDevice:
      SetState(RemovePending);
      irp->io_status.status = status::kSuccess;
      return PassDown(irp);
    case PnpMinor::kRemoveDevice:
      SetState(Removed);
      return Remove(irp);
    case PnpMinor::kCancelRemoveDevice:
      // A cancel can come without a query before it. Restoring unconditionally would turn a
      // freshly Started device back to NotStarted.
      if (m_State == RemovePending) RestorePreviousState();
      irp->io_status.status = status::kSuccess;
      return PassDown(irp);
    case PnpMinor::kStopDevice:
      SetState(Stopped);
      irp->io_status.status = status::kSuccess;
      return PassDown(irp);
    case PnpMinor::kQueryStopDevice:
      SetState(StopPending);
      irp->io_status.status = status::kSuccess;
      return PassDown(irp);
    case PnpMinor::kCancelStopDevice:
      if (m_State == StopPending) RestorePreviousState();
      irp->io_status.status = status::kSuccess;
      return PassDown(irp);
    case PnpMinor::kSurpriseRemoval:
      SetState(SurpriseRemoved);
      irp->io_status.status = status::kSuccess;
      return PassDown(irp);
    default:
      return PassDown(irp);
  }
}
