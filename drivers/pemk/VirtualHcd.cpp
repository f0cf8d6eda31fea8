// The virtual host controller's device: attach, dispatch, start, removal
// and its bus relations (the hub stub and the control device).

#include "drivers/pemk/VirtualHcd.h"

#include <cstring>

#include "drivers/common/FilterDeviceBase.h"
#include "drivers/pemk/ControlDevice.h"
#include "drivers/pemk/Nodrak.h"
#include "drivers/pemk/StorageFilter.h"
#include "drivers/pemk/StubDevice.h"
#include "drivers/pemk/UsbPdo.h"
#include "platform/kernel/DeviceInterfaces.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Security.h"
#include "platform/kernel/Strings.h"

using namespace ksim;

namespace pemk {
namespace {

// GUID_DEVINTERFACE_USB_HOST_CONTROLLER.
constexpr Guid kHostControllerInterface = {
    0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};
// GUID_DEVINTERFACE_DISK.
constexpr Guid kDiskInterface = {
    0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// A 32-bit actual length, then the wide name: the two-step answer of the
// name requests. `name_bytes` counts the terminator.
NtStatus AnswerName(Irp* irp, const Wchar* name, uint32_t name_bytes) {
  // The length is written even when the name does not fit, so a caller can ask with 6 bytes, read
  // the size and ask again. For "VHubStub", 18 bytes with its terminator, the size is 24: an
  // output of 6 to 23 bytes gets the length alone, one of 24 gets the name.
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  uint32_t output = stack->parameters.device_io_control.output_buffer_length;
  auto* buffer = static_cast<uint8_t*>(irp->system_buffer);
  uint32_t actual = 6 + name_bytes;
  if (!buffer || output < 6) return status::kInvalidParameter;
  memcpy(buffer, &actual, 4);
  if (output < actual) {
    irp->io_status.information = 6;
    return status::kSuccess;
  }
  uint32_t characters = actual / 2;
  auto* text = reinterpret_cast<Wchar*>(buffer + 4);
  uint32_t copied = 0;
  // Three limits apply: room for the terminator, the given byte count and the name's own
  // terminator. "VHubStub" ends by the last one after 8 characters, and an empty name leaves just
  // the terminator.
  for (; copied + 1 < characters && copied * 2 < name_bytes && name[copied]; ++copied) {
    text[copied] = name[copied];
  }
  text[copied] = 0;
  irp->io_status.information = actual;
  return status::kSuccess;
}

}  // namespace

CVirtualHcd::CVirtualHcd()
    : m_pLowerDevice(nullptr),
      m_pPhysicalDevice(nullptr),
      m_DosLinkName{0, sizeof(m_DosLinkBuffer), m_DosLinkBuffer},
      m_DeviceName(MakeUnicodeString(u"\\Device\\VQHCD")),
      m_InterfaceLink{0, 0, nullptr},
      m_pHubStub(nullptr),
      m_pControl(nullptr),
      m_bLinkCreated(0),
      m_bLinkMade(0),
      m_bInsulation(1),
      m_hDiskNotification(nullptr),
      m_HighestPort(0),
      m_RemovalEvent(0, false),
      m_StorageTimer(kHcdTag) {
  m_State = m_PrevState = NotStarted;
  memset(m_DosLinkBuffer, 0, sizeof(m_DosLinkBuffer));
  const char16_t kLink[] = u"\\DosDevices\\HCD0";
  memcpy(m_DosLinkBuffer, kLink, sizeof(kLink));
  // The length leaves out the terminator: 16 characters make 32 bytes. CreateDosLink relies on
  // this to find the digit at the end.
  m_DosLinkName.length = static_cast<uint16_t>(sizeof(kLink) - sizeof(Wchar));
  m_pHubStub = new (kHcdTag) CStubDevice(this);
  // This reference lasts until the destructor, so the pointer stays valid after the stub's device
  // object is gone. A failed allocation leaves null, which later users of both children test for.
  if (m_pHubStub) m_pHubStub->AddRef();
  m_pControl = new (kHcdTag) CControlDevice(this);
  if (m_pControl) m_pControl->AddRef();
  m_StorageWorker.Start(&StorageScanThread, this);
  int32_t insulation = 0;
  // Insulation stays on when the parameter cannot be read; a stored 0 turns it off.
  if (TryReadParameterDword(u"EnableInsulation", &insulation)) m_bInsulation = insulation != 0;
}

CVirtualHcd::~CVirtualHcd() {
  // A scan in progress ends before the members it reads go.
  m_StorageWorker.AddTail(nullptr);
  m_StorageWorker.m_StoppedEvent.Wait(-1);
  // The children are released only after the worker has stopped, as a running scan may still use
  // this object.
  if (m_pHubStub) m_pHubStub->Release();
  if (m_pControl) m_pControl->Release();
}

NtStatus CVirtualHcd::AttachToDevice(DriverObject* driver, DeviceObject* physical_device) {
  DeviceObject* device = nullptr;
  NtStatus result = io::CreateDevice(driver, sizeof(void*), &m_DeviceName, DeviceType::kUnknown,
                                     DeviceCharacteristics::kSecureOpen, false, &device);
  if (!NtSuccess(result)) {
    DebugLog(this, 1, "Could not create FDO");
    return result;
  }
  // The owner is set before attaching, because requests can reach the device object as soon as it
  // is part of the stack.
  SetDeviceObjectOwner(device, this);
  m_pLowerDevice = io::AttachDeviceToDeviceStack(device, physical_device);
  if (!m_pLowerDevice) {
    // Undoes the steps in reverse; m_pDeviceObject has not been set yet, so no member refers to
    // the deleted object.
    SetDeviceObjectOwner(device, nullptr);
    io::DeleteDevice(device);
    return status::kUnsuccessful;
  }
  m_pDeviceObject = device;
  m_State = m_PrevState = NotStarted;
  // A device object created outside the driver's entry routine refuses opens until the driver
  // clears this flag itself.
  device->flags &= ~DeviceFlags::kDeviceInitializing;
  m_pPhysicalDevice = physical_device;
  return status::kSuccess;
}

NtStatus CVirtualHcd::DispatchCreate(DeviceObject*, Irp* irp) {
  return CompleteOpenOrClose(m_IoLock, irp, status::kSuccess);
}

NtStatus CVirtualHcd::DispatchClose(DeviceObject* device, Irp* irp) {
  return DispatchCreate(device, irp);
}

NtStatus CVirtualHcd::DispatchDevCtrl(DeviceObject*, Irp* irp) {
  m_IoLock.Acquire();
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  // Stands for unknown control codes; the known ones overwrite it.
  NtStatus result = status::kInvalidParameter;
  switch (stack->parameters.device_io_control.io_control_code) {
    case IOCTL_USB_GET_ROOT_HUB_NAME: {
      static const Wchar kRootHub[] = u"VHubStub";
      result = AnswerName(irp, kRootHub, sizeof(kRootHub));
      break;
    }
    case IOCTL_GET_HCD_DRIVERKEY_NAME: {
      uint32_t bytes = 0;
      // The first call passes no buffer and just learns the size; the second fetches the key name.
      io::GetDeviceProperty(m_pPhysicalDevice, DeviceProperty::kDriverKeyName, 0, nullptr, &bytes);
      auto* name = static_cast<Wchar*>(PoolAlloc(PoolType::kPaged, bytes + 2, kIdStringTag));
      if (!name) {
        result = status::kInsufficientResources;
        break;
      }
      // The extra zeroed character keeps the name terminated whatever the second call writes
      // within its size.
      memset(name, 0, bytes + 2);
      io::GetDeviceProperty(m_pPhysicalDevice, DeviceProperty::kDriverKeyName, bytes, name, &bytes);
      result = AnswerName(irp, name, bytes);
      ex::FreePool(name);
      break;
    }
    default:
      DebugLog(this, 1, "IOCTL not supported");
      break;
  }
  // The request may be gone once completed, so the return value comes from the local copy. The I/O
  // lock is held past completion so that removal waits for this dispatch.
  CompleteIrp(irp, result);
  m_IoLock.Release();
  return result;
}

NtStatus CVirtualHcd::DispatchIntrenalDevCtrl(DeviceObject* device, Irp* irp) {
  return DispatchDefault(device, irp);
}

NtStatus CVirtualHcd::DispatchDefault(DeviceObject*, Irp* irp) {
  m_IoLock.Acquire();
  NtStatus result = CompleteIrp(irp, status::kNotSupported);
  m_IoLock.Release();
  return result;
}

// Skipping the stack location means no completion routine runs here and the request must not be
// touched afterwards. It needs m_pLowerDevice, so removal calls it before detaching.
NtStatus CVirtualHcd::PassDown(Irp* irp) {
  io::SkipCurrentIrpStackLocation(irp);
  return io::CallDriver(m_pLowerDevice, irp);
}

NtStatus CVirtualHcd::DispatchPower(DeviceObject*, Irp* irp) {
  // Older Windows versions hold back the next power request until this call, so it comes first,
  // even when the device is already removed.
  po::StartNextPowerIrp(irp);
  if (m_State == Removed) return CompleteIrp(irp, status::kNoSuchDevice);
  m_IoLock.Acquire();
  io::SkipCurrentIrpStackLocation(irp);
  NtStatus result = po::CallDriver(m_pLowerDevice, irp);
  m_IoLock.Release();
  return result;
}

NtStatus CVirtualHcd::DispatchSystemControl(DeviceObject*, Irp* irp) {
  m_IoLock.Acquire();
  NtStatus result = PassDown(irp);
  m_IoLock.Release();
  return result;
}

NtStatus CVirtualHcd::DispatchPnp(DeviceObject*, Irp* irp) {
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  // Removal waits for the I/O lock to drain, so it must branch off before this dispatch takes a
  // count of its own, or it would wait for itself.
  if (stack->minor_function == PnpMinor::kRemoveDevice) return RemoveDevice(irp);
  m_IoLock.Acquire();
  NtStatus result;
  switch (stack->minor_function) {
    case PnpMinor::kStartDevice:
      // StartDevice completes the request itself, so it must not reach the pass-down at the end.
      result = StartDevice(irp);
      m_IoLock.Release();
      return result;
    case PnpMinor::kQueryRemoveDevice:
      SetState(RemovePending);
      irp->io_status.status = status::kSuccess;
      break;
    case PnpMinor::kCancelRemoveDevice:
      // A cancel can arrive without this driver having seen the query; the state is then left as
      // it is.
      if (m_State == RemovePending) RestorePreviousState();
      irp->io_status.status = status::kSuccess;
      break;
    case PnpMinor::kStopDevice:
      // This dispatch gives up its own count before waiting, otherwise the lock could never become
      // idle. It takes it again because the common exit releases it.
      m_IoLock.Release();
      m_IoLock.WaitIdle();
      m_IoLock.Acquire();
      SetState(Stopped);
      irp->io_status.status = status::kSuccess;
      break;
    case PnpMinor::kQueryStopDevice:
      SetState(StopPending);
      irp->io_status.status = status::kSuccess;
      break;
    case PnpMinor::kCancelStopDevice:
      if (m_State == StopPending) RestorePreviousState();
      irp->io_status.status = status::kSuccess;
      break;
    case PnpMinor::kQueryDeviceRelations:
      // Other relation types go down with their status unchanged, which tells plug and play that
      // this driver did not handle them.
      if (stack->parameters.query_device_relations.type == DeviceRelationType::kBusRelations &&
          !NtSuccess(RelationsPdos(irp))) {
        result = CompleteIrp(irp, status::kInsufficientResources);
        m_IoLock.Release();
        return result;
      }
      break;
    case PnpMinor::kQueryInterface:
      DebugLog(this, 1, "DispatchPnp - no support");
      break;
    case PnpMinor::kSurpriseRemoval:
      // RemoveDevice reads this state and leaves the DOS link to its later cleanup step.
      SetState(SurpriseRemoved);
      irp->io_status.status = status::kSuccess;
      break;
    default:
      break;
  }
  result = PassDown(irp);
  m_IoLock.Release();
  return result;
}

NtStatus CVirtualHcd::StartDevice(Irp* irp) {
  // The lower drivers must have started before this one uses the device. The request comes back
  // here afterwards, so it is completed at the end and not passed down.
  NtStatus result = SendDownAndWait(m_pLowerDevice, irp);
  // The link survives a stop, so a restart enables the same interface again without registering it
  // twice.
  if (!m_InterfaceLink.buffer) {
    result = io::RegisterDeviceInterface(m_pPhysicalDevice, &kHostControllerInterface, nullptr,
                                         &m_InterfaceLink);
  }
  if (m_InterfaceLink.buffer) io::SetDeviceInterfaceState(&m_InterfaceLink, true);
  if (m_bInsulation) StartStorageInsulation();
  // The children need device objects before the next bus relations query, since RelationsPdos
  // leaves out a child without one.
  if (m_pHubStub) m_pHubStub->CreateDevice();
  if (m_pControl) {
    m_pControl->CreateDevice();
    // Comes after CreateDevice, as it concerns the device object made there.
    m_pControl->Secure();
  }
  if (NtSuccess(result)) SetState(Started);
  return CompleteIrp(irp, result);
}

NtStatus CVirtualHcd::RemoveDevice(Irp* irp) {
  m_IoLock.Acquire();
  if (m_State != SurpriseRemoved && m_bLinkMade) {
    io::DeleteSymbolicLink(&m_DosLinkName);
    m_bLinkMade = 0;
  }
  SetState(Removed);
  if (m_InterfaceLink.buffer) io::SetDeviceInterfaceState(&m_InterfaceLink, false);
  // Dropping the own count first lets the wait end once the other dispatches have finished. The
  // members they use are torn down only after that.
  m_IoLock.Release();
  m_IoLock.WaitIdle();
  irp->io_status.status = status::kSuccess;
  NtStatus result = PassDown(irp);
  if (m_InterfaceLink.buffer) {
    io::SetDeviceInterfaceState(&m_InterfaceLink, false);
    rtl::FreeUnicodeString(&m_InterfaceLink);
  }
  // Reached with the link still present after a surprise removal, where the first deletion was
  // skipped.
  if (m_bLinkMade) io::DeleteSymbolicLink(&m_DosLinkName);
  m_bLinkMade = 0;
  // The request has already gone down, so the lower device is no longer needed through this stack.
  io::DetachDevice(m_pLowerDevice);
  // Clearing the owner before deletion keeps the device object from leading back to this
  // controller, which may be freed below.
  SetDeviceObjectOwner(m_pDeviceObject, nullptr);
  StopStorageInsulation();
  DebugLog(this, 1, "Deleting Virtual Usb Hub");
  io::DeleteDevice(m_pDeviceObject);
  m_pDeviceObject = nullptr;
  DeleteChild(m_pHubStub);
  DeleteChild(m_pControl);
  // This may free the controller, so no member is touched afterwards and the result is returned
  // from a local.
  Release();
  return result;
}

void CVirtualHcd::StartStorageInsulation() {
  // A restart after a stop finds the registration still in place and keeps it.
  if (m_hDiskNotification) return;
  // The timer must be ready before registering: existing disks are asked for too, so the callback
  // can run during the registration call.
  m_StorageTimer.SetDpc(&StorageTimerDpc, this);
  io::RegisterPlugPlayNotification(PnpNotifyCategory::kDeviceInterfaceChange,
                                   kNotifyIncludeExisting, const_cast<Guid*>(&kDiskInterface),
                                   Globals().driver, &Detect_NewStorage, this,
                                   &m_hDiskNotification);
}

void CVirtualHcd::StopStorageInsulation() {
  if (m_hDiskNotification) {
    io::UnregisterPlugPlayNotification(m_hDiskNotification);
    m_hDiskNotification = nullptr;
  }
  // Cancelling the timer does not take back a DPC that has already been queued, so that is removed
  // separately. The DPC pointer is null if insulation never started.
  m_StorageTimer.Cancel();
  if (m_StorageTimer.m_pDpc) ke::RemoveQueueDpc(m_StorageTimer.m_pDpc);
}

void CVirtualHcd::DeleteChild(CStubDevice* child) {
  // A child that plug and play has not removed yet keeps its device object, because its own
  // removal is still to come.
  if (child && child->m_State == Removed) child->DeleteDevice();
}

// Builds a new list from the entries drivers above have already added, followed by this
// controller's children. On failure the old list stays in the request untouched.
NtStatus CVirtualHcd::RelationsPdos(Irp* irp) {
  auto* old = reinterpret_cast<DeviceRelations*>(irp->io_status.information);
  uint32_t existing = old ? old->count : 0;
  uint32_t children = 0;
  for (CStubDevice* child : {m_pHubStub, static_cast<CStubDevice*>(m_pControl)}) {
    if (child && child->m_pDeviceObject) ++children;
  }
  auto* relations = static_cast<DeviceRelations*>(
      PoolAlloc(PoolType::kPaged, 8 + 8 * (existing + children), kStubRelationsTag));
  if (!relations) return status::kInsufficientResources;
  relations->count = 0;
  for (uint32_t i = 0; i < existing; ++i) relations->objects[relations->count++] = old->objects[i];
  for (CStubDevice* child : {m_pHubStub, static_cast<CStubDevice*>(m_pControl)}) {
    if (child && child->m_pDeviceObject) {
      // Plug and play drops one reference for each object reported, so each child needs its own.
      // The copied entries bring theirs along from the old list.
      ob::ReferenceObject(child->m_pDeviceObject);
      relations->objects[relations->count++] = child->m_pDeviceObject;
    }
  }
  // The old list may go only now that its entries have been copied; the new one belongs to whoever
  // handles the request next.
  if (old) ex::FreePool(old);
  irp->io_status.information = reinterpret_cast<uint64_t>(relations);
  irp->io_status.status = status::kSuccess;
  return status::kSuccess;
}

// Tries HCD0 to HCD9 and keeps the first name that is free: with HCD0 and HCD1 taken, the link
// becomes HCD2. The name stays in m_DosLinkName for RemoveDevice to delete.
void CVirtualHcd::CreateDosLink() {
  if (m_bLinkCreated) return;
  // With a length of 32 bytes this is index 15, the digit that ends the name.
  size_t last = m_DosLinkName.length / sizeof(Wchar) - 1;
  for (Wchar digit = u'0'; digit <= u'9'; ++digit) {
    m_DosLinkBuffer[last] = digit;
    if (NtSuccess(io::CreateSymbolicLink(&m_DosLinkName, &m_DeviceName))) {
      m_bLinkMade = 1;
      break;
    }
  }
  // Set even when all ten names were taken, so there is one attempt; m_bLinkMade alone tells
  // whether a link exists.
  m_bLinkCreated = 1;
}

}  // namespace pemk
