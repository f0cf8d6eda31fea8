// The stub devices' plug and play: their names, ids, bus information and
// capabilities, and the hub stub's relations timer.

#include "drivers/pemk/StubDevice.h"

#include <cstring>

#include "drivers/common/StubInstall.h"
#include "drivers/pemk/Nodrak.h"
#include "drivers/pemk/VirtualHcd.h"
#include "platform/kernel/DeviceInterfaces.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Security.h"
#include "platform/kernel/Strings.h"
#include "platform/kernel/Sync.h"

using namespace ksim;

namespace pemk {
namespace {

// GUID_DEVINTERFACE_USB_HUB, also the stubs' bus type.
constexpr Guid kHubInterface = {
    0xF18A0E88, 0xC30C, 0x11D0, {0x88, 0x15, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0xD8}};
constexpr int32_t kPnpBus = 15;

using namespace capability;
// Numbered as the kernel's DEVICE_POWER_STATE and, below, SYSTEM_POWER_STATE: device_state is
// indexed by system state and holds device states.
enum : uint32_t { kPowerUnspecified = 0, kD0 = 1, kD3 = 4 };
enum : uint32_t { kSystemWorking = 1, kSystemSleeping1 = 2, kSystemSleeping3 = 4 };

}  // namespace

// Starts with the hub stub's names; a derived class can set others with SetNames before
// CreateDevice uses them. The DPC gets `this` as its context, so the object must outlive a queued
// DPC.
CStubDevice::CStubDevice(CVirtualHcd* owner)
    : m_DosLinkName{0, 0, nullptr},
      m_DeviceName{0, 0, nullptr},
      m_pOwner(owner),
      m_InstanceNumber(0),
      m_InterfaceLink{0, 0, nullptr} {
  m_State = m_PrevState = NotStarted;
  m_Description.SetOwner(owner);
  SetNames(u"\\Device\\VHubStub", u"\\DosDevices\\VHubStub");
  ke::InitializeTimer(&m_RelationsTimer);
  ke::InitializeDpc(&m_RelationsDpc, &CStubDevice::DeviceRelationsDpc, this);
}

// The timer is cancelled before the DPC leaves its queue; in the other order it could expire in
// between and queue the DPC again.
CStubDevice::~CStubDevice() {
  ke::CancelTimer(&m_RelationsTimer);
  ke::RemoveQueueDpc(&m_RelationsDpc);
  if (m_InterfaceLink.buffer) rtl::FreeUnicodeString(&m_InterfaceLink);
}

// Not to be called while the device exists, since DeleteDevice deletes the link by the name stored
// here.
void CStubDevice::SetNames(const Wchar* device_name, const Wchar* dos_link_name) {
  m_DeviceName = MakeUnicodeString(device_name);
  m_DosLinkName = MakeUnicodeString(dos_link_name);
}

// A call while the device exists succeeds and changes nothing. m_pDeviceObject is set after the
// DOS link is made, so a failure leaves it null and the call can be repeated.
NtStatus CStubDevice::CreateDevice() {
  if (m_pDeviceObject) return status::kSuccess;
  DeviceObject* device = nullptr;
  NtStatus result = io::CreateDevice(Globals().driver, sizeof(void*), &m_DeviceName,
                                     DeviceType::kBus, DeviceCharacteristics::kSecureOpen, false,
                                     &device);
  if (!NtSuccess(result)) {
    DebugLog(this, 1, "Did not create to FDO");
    return result;
  }
  SetDeviceObjectOwner(device, this);
  if (!NtSuccess(io::CreateSymbolicLink(&m_DosLinkName, &m_DeviceName))) {
    SetDeviceObjectOwner(device, nullptr);
    io::DeleteDevice(device);
    return status::kUnsuccessful;
  }
  m_pDeviceObject = device;
  m_State = m_PrevState = NotStarted;
  // The I/O manager clears this flag itself just for devices made in DriverEntry, and it refuses
  // opens while the flag is set.
  device->flags &= ~DeviceFlags::kDeviceInitializing;
  m_Description.StandForHubStub(device);
  return status::kSuccess;
}

// Removes the link first, so that no new open finds the device through it, then the owner, then
// the object. Without a device it does nothing.
void CStubDevice::DeleteDevice() {
  if (!m_pDeviceObject) return;
  io::DeleteSymbolicLink(&m_DosLinkName);
  SetDeviceObjectOwner(m_pDeviceObject, nullptr);
  io::DeleteDevice(m_pDeviceObject);
  m_pDeviceObject = nullptr;
  m_Description.StandForHubStub(nullptr);
}

NtStatus CStubDevice::DispatchCreate(DeviceObject*, Irp* irp) {
  return CompleteOpenOrClose(m_IoLock, irp, status::kSuccess);
}

NtStatus CStubDevice::DispatchClose(DeviceObject* device, Irp* irp) {
  return DispatchCreate(device, irp);
}

// m_IoLock is held until HubRequest returns, so that the WaitIdle of a remove waits for it.
NtStatus CStubDevice::DispatchDevCtrl(DeviceObject*, Irp* irp) {
  m_IoLock.Acquire();
  NtStatus result = HubRequest(irp);
  m_IoLock.Release();
  return result;
}

NtStatus CStubDevice::DispatchIntrenalDevCtrl(DeviceObject* device, Irp* irp) {
  return DispatchDefault(device, irp);
}

NtStatus CStubDevice::DispatchDefault(DeviceObject*, Irp* irp) {
  return CompleteIrp(irp, status::kNotSupported);
}

// The link string stays over a stop and a new start and marks that the registration is done. The
// interface is not enabled here but by kStartDevice.
bool CStubDevice::RegisterInterface() {
  if (m_InterfaceLink.buffer) return true;
  return NtSuccess(
      io::RegisterDeviceInterface(m_pDeviceObject, &kHubInterface, nullptr, &m_InterfaceLink));
}

// Completes power requests here, with nothing passed down. A minor other than set or query keeps
// the status it came with.
NtStatus CStubDevice::DispatchPower(DeviceObject*, Irp* irp) {
  m_IoLock.Acquire();
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  if (stack->minor_function == PowerMinor::kSetPower) {
    // A device power change is reported to the power manager; a system power change is just
    // accepted.
    if (stack->parameters.power.type == PowerStateType::kDevice) {
      po::SetPowerState(m_pDeviceObject, PowerStateType::kDevice, stack->parameters.power.state);
    }
    irp->io_status.status = status::kSuccess;
  } else if (stack->minor_function == PowerMinor::kQueryPower) {
    irp->io_status.status = status::kSuccess;
  }
  po::StartNextPowerIrp(irp);
  // Read before completion, after which the request may be freed.
  NtStatus result = irp->io_status.status;
  io::CompleteRequest(irp, kIoNoIncrement);
  m_IoLock.Release();
  return result;
}

NtStatus CStubDevice::DispatchPnp(DeviceObject*, Irp* irp) {
  m_IoLock.Acquire();
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  // Plug and play expects a minor that is not handled to be completed with its status unchanged,
  // so the result starts from it.
  NtStatus result = irp->io_status.status;
  switch (stack->minor_function) {
    case PnpMinor::kStartDevice:
      // A failed registration does not fail the start; the stub then has no interface to enable.
      RegisterInterface();
      if (m_InterfaceLink.buffer) io::SetDeviceInterfaceState(&m_InterfaceLink, true);
      result = status::kSuccess;
      break;
    case PnpMinor::kQueryRemoveDevice:
      SetState(RemovePending);
      result = status::kSuccess;
      break;
    case PnpMinor::kRemoveDevice:
      SetState(Removed);
      if (m_InterfaceLink.buffer) io::SetDeviceInterfaceState(&m_InterfaceLink, false);
      // This request's own hold would keep the lock from getting idle, so it is given up for the
      // wait, then taken again to balance the Release at the end.
      m_IoLock.Release();
      m_IoLock.WaitIdle();
      m_IoLock.Acquire();
      result = status::kSuccess;
      break;
    case PnpMinor::kCancelRemoveDevice:
      // A cancel can arrive when no query has changed the state; the check then leaves the state
      // alone.
      if (m_State == RemovePending) RestorePreviousState();
      result = status::kSuccess;
      break;
    case PnpMinor::kStopDevice:
      SetState(Stopped);
      result = status::kSuccess;
      break;
    case PnpMinor::kQueryStopDevice:
      SetState(StopPending);
      result = status::kSuccess;
      break;
    case PnpMinor::kCancelStopDevice:
      if (m_State == StopPending) RestorePreviousState();
      result = status::kSuccess;
      break;
    case PnpMinor::kQueryDeviceRelations:
      if (stack->parameters.query_device_relations.type == DeviceRelationType::kBusRelations) {
        result = RelationsPdos(irp);
      }
      break;
    case PnpMinor::kQueryInterface:
      DebugLog(this, 1, "DispatchPnp - no support");
      break;
    case PnpMinor::kQueryCapabilities:
      result = QueryDeviceCaps(irp);
      break;
    case PnpMinor::kQueryId:
      result = QueryDeviceId(irp);
      break;
    case PnpMinor::kQueryBusInformation:
      result = QueryBusInformation(irp);
      break;
    case PnpMinor::kSurpriseRemoval:
      SetState(SurpriseRemoved);
      result = status::kSuccess;
      break;
    default:
      break;
  }
  CompleteIrp(irp, result);
  m_IoLock.Release();
  return result;
}

// Builds the id in `text` and hands a copy back through io_status.information, which the plug and
// play manager frees. `bytes` includes the terminating nulls. An id type not listed here leaves
// the status as it was.
NtStatus CStubDevice::QueryDeviceId(Irp* irp) {
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  Wchar text[32] = {};
  uint32_t bytes = 0;
  switch (stack->parameters.query_id.id_type) {
    case BusQueryId::kDeviceId: {
      // 16 characters and a null, 34 bytes. With instance id 0000 it gives the registry key
      // Enum\UsbQStub\Devices\0000.
      static const Wchar kDeviceId[] = u"UsbQStub\\Devices";
      memcpy(text, kDeviceId, sizeof(kDeviceId));
      bytes = sizeof(kDeviceId);
      break;
    }
    case BusQueryId::kHardwareIds: {
      // Hardware ids are a list of strings closed by an empty one: the written \0 and the
      // literal's own null make 8 + 2 characters, 20 bytes.
      static const Wchar kHardwareIds[] = u"UsbQStub\0";
      memcpy(text, kHardwareIds, sizeof(kHardwareIds));
      bytes = sizeof(kHardwareIds);
      break;
    }
    case BusQueryId::kCompatibleIds: {
      static const Wchar kCompatibleIds[] = u"*NembrisCompatibleStub\0";
      memcpy(text, kCompatibleIds, sizeof(kCompatibleIds));
      bytes = sizeof(kCompatibleIds);
      break;
    }
    case BusQueryId::kInstanceId: {
      // Instance 0 gives 0000, which is 5 characters with the null, so 10 bytes.
      rtl::StringCchPrintf(text, 32, u"%04d", m_InstanceNumber);
      bytes = static_cast<uint32_t>(std::char_traits<char16_t>::length(text) + 1) * sizeof(Wchar);
      break;
    }
    default:
      return irp->io_status.status;
  }
  Wchar* copy = CopyIdString(text, bytes);
  if (!copy) return status::kInsufficientResources;
  irp->io_status.information = reinterpret_cast<uint64_t>(copy);
  return status::kSuccess;
}

NtStatus CStubDevice::QueryBusInformation(Irp* irp) {
  // On success the buffer passes to the plug and play manager, which frees it.
  auto* information = static_cast<PnpBusInformation*>(
      PoolAlloc(PoolType::kPaged, sizeof(PnpBusInformation), kBusInformationTag));
  if (!information) return status::kInsufficientResources;
  information->bus_type_guid = kHubInterface;
  information->legacy_bus_type = kPnpBus;
  information->bus_number = 0;
  irp->io_status.information = reinterpret_cast<uint64_t>(information);
  return status::kSuccess;
}

// Sends a query of its own to the top of the stack the host controller is attached to, and waits
// for the answer. It must run where waiting is allowed.
NtStatus CStubDevice::GetDeviceCapabilities(DeviceCapabilities* capabilities) {
  memset(capabilities, 0, sizeof(*capabilities));
  capabilities->size = sizeof(*capabilities);
  capabilities->version = 1;
  capabilities->address = 0xFFFFFFFF;
  capabilities->ui_number = 0xFFFFFFFF;
  DeviceObject* top = io::GetAttachedDeviceReference(m_pOwner->LowerDevice());
  Event done;
  ke::InitializeEvent(&done, EventType::kNotification, false);
  IoStatusBlock iosb{};
  Irp* query = io::BuildSynchronousFsdRequest(MajorFunction::kPnp, top, nullptr, 0, nullptr, &done,
                                              &iosb);
  NtStatus result = status::kInsufficientResources;
  if (query) {
    // A plug and play request has to start as not supported, so that this is the result when no
    // driver answers it.
    query->io_status.status = status::kNotSupported;
    IoStackLocation* next = io::GetNextIrpStackLocation(query);
    next->minor_function = PnpMinor::kQueryCapabilities;
    next->parameters.device_capabilities.capabilities = capabilities;
    result = io::CallDriver(top, query);
    if (result == status::kPending) {
      // There is no timeout, because the event, the status block and the caller's record must stay
      // valid until the request completes.
      ke::WaitForSingleObject(&done, WaitReason::kExecutive, ProcessorMode::kKernel, false, nullptr);
      result = iosb.status;
    }
  }
  ob::DereferenceObject(top);
  return result;
}

NtStatus CStubDevice::QueryDeviceCaps(Irp* irp) {
  auto* c = static_cast<DeviceCapabilities*>(
      io::GetCurrentIrpStackLocation(irp)->parameters.device_capabilities.capabilities);
  // Another version or a shorter record is refused before anything is written to it.
  if (c->version != 1 || c->size < sizeof(DeviceCapabilities)) return status::kUnsuccessful;
  DeviceCapabilities parent;
  NtStatus result = GetDeviceCapabilities(&parent);
  if (!NtSuccess(result)) return result;
  memcpy(c->device_state, parent.device_state, sizeof(c->device_state));
  c->device_state[kSystemWorking] = kD0;
  // Indexes 2 to 4 are S1 to S3. D1 and D2 are not offered, so a parent's D0, D2, D3 becomes D0,
  // D3, D3.
  for (uint32_t state = kSystemSleeping1; state <= kSystemSleeping3; ++state) {
    if (c->device_state[state] != kD0) c->device_state[state] = kD3;
  }
  // Flags named in neither list stay as the caller sent them, kNoDisplayInUi among them.
  c->flags &= ~(kDeviceD1 | kDeviceD2 | kEjectSupported | kWakeFromD0 | kWakeFromD1 |
                kWakeFromD2 | kWakeFromD3 | kHardwareDisabled);
  c->flags |= kRemovable | kUniqueId | kSilentInstall | kSurpriseRemovalOk;
  c->system_wake = kPowerUnspecified;
  c->device_wake = kPowerUnspecified;
  c->d1_latency = c->d2_latency = c->d3_latency = 0;
  c->address = 0xFFFFFFFF;
  // Runs again for each capabilities query that gets this far; a failed parent query returns
  // before it.
  WriteStubInstallEntries(m_InstanceNumber, u"3.0.380", u"Nembris, Inc.");
  c->ui_number = m_InstanceNumber;
  int32_t hide = 0;
  // Without the value, kRemovable stays set and the display bit is as it came. With it, kRemovable
  // goes in either case: 0 leaves both bits clear, 1 leaves just kNoDisplayInUi set.
  if (TryReadParameterDword(u"HideDevice", &hide)) {
    c->flags &= ~(kRemovable | kNoDisplayInUi);
    if (hide != 0) c->flags |= kNoDisplayInUi;
  }
  return status::kSuccess;
}

// Starting over on each call turns a burst of changes into one DPC, 500 ms after the last. The due
// time is -5000000 units of 100 ns, negative because it counts from now.
void CStubDevice::SetDeviceRelationsTimer() {
  ke::CancelTimer(&m_RelationsTimer);
  ke::SetTimer(&m_RelationsTimer, -500 * 10000LL, &m_RelationsDpc);
}

void CStubDevice::DeviceRelationsDpc(Dpc*, void* context, void*, void*) {
  auto* stub = static_cast<CStubDevice*>(context);
  // DeleteDevice does not stop the timer, so the DPC can find no device object.
  if (stub->m_pDeviceObject) {
    // May be called at dispatch level. The plug and play manager then sends kQueryDeviceRelations,
    // which DispatchPnp answers through RelationsPdos.
    io::InvalidateDeviceRelations(stub->m_pDeviceObject, DeviceRelationType::kBusRelations);
  }
}

}  // namespace pemk
