// The child filter: pass-through and stub mode, its start and removal, its
// identity for the service.

#include "drivers/kesmet/PdoStub.h"

#include <cstring>

#include "drivers/common/KernelUtils.h"
#include "drivers/kesmet/HubFilter.h"
#include "drivers/kesmet/Kesmet.h"
#include "drivers/kesmet/Text.h"
#include "drivers/kesmet/UsbPortToTcp.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Strings.h"

using namespace ksim;

namespace kesmet {
namespace {

// Sits on a hub's child device, either passing requests down or, with m_bIsFilter at 0, acting as
// a stub whose requests go to the forwarding engine of the bound port. Attaching builds the
// device's identity from the hub's answers, starting reads the descriptors and starts the port's
// TCP server, and removal undoes this. m_IoLock counts the PnP requests under way, so that removal
// can wait for them. Removal also chooses the mode anew, by whether a port is still bound.
constexpr uint32_t kGetDescriptorFromNodeConnection = 0x220410;
constexpr uint32_t kHubAnswerBytes = 1024;
constexpr size_t kIdentityCharacters = 200;
constexpr uint8_t kStringDescriptor = 3;
constexpr uint16_t kEnglishLanguage = 0x0409;
// The answer buffer less the bytes before the data: 1024 - 12 = 1012.
constexpr uint16_t kSerialRequestLength = 1012;
constexpr size_t kSetupOffset = 4;
// The 4-byte port number and the 8-byte setup packet come first.
constexpr size_t kDataOffset = 12;

uint16_t Word(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

}  // namespace

CPdoStubExtension::CPdoStubExtension(CHubFilterDevice* hub)
    : m_pBus(hub),
      m_uDeviceAddress(0),
      m_pTcp(nullptr),
      m_bIsFilter(1),
      m_bHubChild(0),
      m_eventRemove(0, false),
      m_DevIdent{},
      m_PhysicalDeviceObject(nullptr),
      m_UniqueNumber(0),
      m_ClassCodes{},
      m_bClassKnown(0),
      m_DeviceDescriptor{} {}

CPdoStubExtension::~CPdoStubExtension() {
  Unbind();
  // Zero means no number was drawn, as the numbers begin at 100.
  if (m_UniqueNumber && Globals().numbers) Globals().numbers->Return(m_UniqueNumber);
}

// The new reference is taken before the old one is dropped, so binding the same port again cannot
// free it.
void CPdoStubExtension::Bind(CUsbPortToTcp* port) {
  port->AddRef();
  CUsbPortToTcp* old = m_pTcp;
  m_pTcp = port;
  if (old) old->Release();
}

void CPdoStubExtension::Unbind() {
  CUsbPortToTcp* old = m_pTcp;
  m_pTcp = nullptr;
  if (old) old->Release();
}

NtStatus CPdoStubExtension::AttachToDevice(DriverObject* driver, DeviceObject* physical_device) {
  NtStatus result = CFilterDeviceBase::AttachToDevice(driver, physical_device);
  if (NtSuccess(result)) m_PhysicalDeviceObject = physical_device;
  BuildDevId();
  return result;
}

void CPdoStubExtension::BuildDevId() {
  DebugLog(this, 4, "BuildDevId");
  // The port number and the hub must be set before attaching, or the identity stays empty.
  if (!m_uDeviceAddress || !m_pBus) return;
  auto* answer = static_cast<uint8_t*>(PoolAlloc(PoolType::kNonPaged, kHubAnswerBytes, kQueryTag));
  if (!answer) return;
  if (m_pBus->NodeConnection(m_uDeviceAddress, answer) && answer[31]) {
    uint8_t descriptor[18];
    // Copied out because the serial number request reuses the answer buffer.
    memcpy(descriptor, answer + 4, sizeof(descriptor));
    rtl::StringCchPrintf(m_DevIdent, kIdentityCharacters, u"USB\\VID_%04x&PID_%04x&REV_%04x",
                         Word(descriptor + 8), Word(descriptor + 10), Word(descriptor + 12));
    uint8_t serial_index = descriptor[16];
    if (serial_index) {
      memset(answer, 0, kHubAnswerBytes);
      memcpy(answer, &m_uDeviceAddress, sizeof(m_uDeviceAddress));
      uint8_t* setup = answer + kSetupOffset;
      // Standard device-to-host request. The descriptor index and type form the low and high byte
      // of the value field, followed by the language and the length.
      setup[0] = 0x80;
      setup[1] = 6;  // GET_DESCRIPTOR
      setup[2] = serial_index;
      setup[3] = kStringDescriptor;
      memcpy(setup + 4, &kEnglishLanguage, 2);
      memcpy(setup + 6, &kSerialRequestLength, 2);
      const uint8_t* string = answer + kDataOffset;
      if (m_pBus->HubRequest(kGetDescriptorFromNodeConnection, answer) &&
          string[1] == kStringDescriptor && string[0] % 2 == 0) {
        size_t length = TextLength(m_DevIdent, kIdentityCharacters);
        // Half of the string's characters, as the service expects.
        size_t characters = (string[0] - 2u) / 4u;
        if (length + 1 < kIdentityCharacters) m_DevIdent[length++] = u'\\';
        // A length byte of 26 stands for 12 characters, of which (26 - 2) / 4 = 6 are copied.
        // After the 30 characters of the id and a backslash, the identity is 37 long. The bound
        // leaves room for the closing null.
        for (size_t i = 0; i < characters && length + 1 < kIdentityCharacters; ++i) {
          m_DevIdent[length++] = static_cast<Wchar>(Word(string + 2 + 2 * i));
        }
        m_DevIdent[length] = 0;
      }
    }
  }
  ex::FreePoolWithTag(answer, kQueryTag);
}

// When DispatchStubRequest returns true, the request is in the engine's hands and must not be
// touched here. Otherwise it is completed here with the status in `result`, which is not supported
// unless the engine changed it.
NtStatus CPdoStubExtension::DispatchDefault(DeviceObject* device, Irp* irp) {
  if (m_bIsFilter) return DispatchPassThrough(device, irp);
  NtStatus result = status::kNotSupported;
  if (m_pTcp && m_pTcp->m_pForwarding &&
      m_pTcp->m_pForwarding->DispatchStubRequest(this, irp, &result)) {
    return result;
  }
  irp->io_status.status = result;
  io::CompleteRequest(irp, kIoNoIncrement);
  return result;
}

NtStatus CPdoStubExtension::DispatchIntrenalDevCtrl(DeviceObject* device, Irp* irp) {
  return DispatchPassThrough(device, irp);
}

NtStatus CPdoStubExtension::DispatchSystemControl(DeviceObject* device, Irp* irp) {
  return DispatchPassThrough(device, irp);
}

// Returns with the m_IoLock hold from DispatchPnp still in place, since the request may be under
// way. The routine gets this object as context and is called on success, error and cancellation
// alike.
NtStatus CPdoStubExtension::PassWithCompletion(Irp* irp, CompletionRoutine routine) {
  DeviceObject* above = m_pDeviceObject->attached_device;
  // The device is marked power pagable when it is topmost or the one above it is, the usual rule
  // for filters.
  if (!above || (above->flags & DeviceFlags::kPowerPagable)) {
    m_pDeviceObject->flags |= DeviceFlags::kPowerPagable;
  }
  io::CopyCurrentIrpStackLocationToNext(irp);
  io::SetCompletionRoutine(irp, routine, this, true, true, true);
  return io::CallDriver(m_NextLowerDriver, irp);
}

NtStatus CPdoStubExtension::DispatchPnp(DeviceObject* device, Irp* irp) {
  // Start and removal give this hold back themselves; the default path does so before the base
  // class takes over.
  m_IoLock.Acquire();
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  DebugLog(this, 4, "DispatchPnp");
  switch (stack->minor_function) {
    case PnpMinor::kStartDevice:
      return PnpStart(irp);
    case PnpMinor::kRemoveDevice:
      return PnpRemove(irp);
    default:
      break;
  }
  if (!m_bIsFilter) {
    switch (stack->minor_function) {
      case PnpMinor::kQueryCapabilities:
        return PassWithCompletion(irp, &CompletionRoutineDeviceCaps);
      case PnpMinor::kQueryDeviceText:
        return PassWithCompletion(irp, &CompletionRoutineDeviceText);
      case PnpMinor::kQueryId:
        // Written before the id query goes down, so the entries are there by the time the ids are
        // answered.
        WriteStubRegistryEntries(m_UniqueNumber);
        return PassWithCompletion(irp, &CompletionRoutineDeviceId);
      case PnpMinor::kQueryPnpDeviceState:
        return PassWithCompletion(irp, &CompletionRoutinePnpState);
      default:
        break;
    }
  }
  m_IoLock.Release();
  return CFilterDeviceBase::DispatchPnp(device, irp);
}

NtStatus CPdoStubExtension::PnpStart(Irp* irp) {
  DebugLog(this, 3, "PnpStart");
  // A start works from the bottom up: the lower drivers must have handled it before this one reads
  // descriptors from the device.
  SendDownAndWait(m_NextLowerDriver, irp);
  SetState(Started);
  InitDeviceDesc();
  if (CUsbPortToTcp* port = m_pTcp) {
    // Read before the device is announced present, so that the service's
    // first requests already find the class codes.
    ReadandSelectDescriptors();
    port->m_StateLock.Lock(0);
    port->m_bAdditionDel = 0;
    port->m_StateLock.Unlock();
    port->StartTcpServer();
  }
  irp->io_status.status = status::kSuccess;
  io::CompleteRequest(irp, kIoNoIncrement);
  m_IoLock.Release();
  return status::kSuccess;
}

void CPdoStubExtension::StopBound() {
  if (CUsbPortToTcp* port = m_pTcp) {
    // Keeps the port alive through the call even if the stub's own reference is dropped meanwhile.
    port->AddRef();
    port->StopRemovedStub(this);
    port->Release();
  }
}

NtStatus CPdoStubExtension::PnpRemove(Irp* irp) {
  DebugLog(this, 3, "PnpRemove");
  m_eventRemove.Set();
  m_bClassKnown = 0;
  CUsbPortToTcp* port = m_pTcp;
  if (port) {
    // The port is used again after Unbind below, which may drop the stub's reference to it.
    port->AddRef();
    // A late removal of a stub that a new one replaced touches neither the
    // record nor the engine the new stub shares.
    if (port->BeginStubRemoval(this)) {
      port->m_pForwarding->OnStubRemoving(this);
      DebugLog(this, 3, "DispatchPnp Cancel irp shared decices");
      port->m_bRemoving = 0;
      if (port->m_bDelayedDelete) {
        DebugLog(this, 3, "DispatchPnp Delete UsbToTcp");
        port->StopTcpServer();
      }
    }
  }
  DebugLog(this, 3, "ClearDeviceDesc");
  memset(m_DeviceDescriptor, 0, sizeof(m_DeviceDescriptor));
  // Two holds are given up: the one DispatchPnp took for this request, then the lock's own first
  // count, waiting for the others to finish. Without the first release the wait would be for this
  // very request.
  m_IoLock.Release();
  m_IoLock.ReleaseAndWait();
  io::SkipCurrentIrpStackLocation(irp);
  NtStatus result = io::CallDriver(m_NextLowerDriver, irp);
  SetState(Removed);

  if (port && port->m_bDelayedDelete) {
    DebugLog(this, 3, "PnpRemove pTcp->m_bDelayedDelete");
    Unbind();
  }
  if (port) port->Release();
  // A device that is not shared keeps its own driver at the next
  // enumeration, whatever is known of its port.
  m_bIsFilter = m_pTcp ? 0 : 1;

  // The result serves as a yes or no, so its reference is dropped at once and the pointer is not
  // followed afterwards.
  COwnedObject* listed = m_pBus ? m_pBus->IsExistPdo(m_PhysicalDeviceObject) : nullptr;
  if (listed) listed->Release();
  // The hub still lists the device and nothing lies between it and this filter, so the object
  // stays attached for a later start. The next lines return the lock to its initial count of 1 and
  // clear the removal events, undoing the drain above.
  if (listed && m_NextLowerDriver == m_PhysicalDeviceObject) {
    DebugLog(this, 3, "PnpRemove DispatchPnp stop device");
    m_IoLock.m_Count = 1;
    m_IoLock.m_RemovedEvent.Clear();
    m_IoLock.m_IdleEvent.Set();
    m_eventRemove.Clear();
    return result;
  }
  StopBound();
  if (listed) {
    DebugLog(this, 3, "PnpRemove DispatchPnp m_PhysicalDeviceObject != m_NextLowerDriver");
    m_pBus->m_bRelationsChanged = 1;
    m_pBus->RemovePdo(m_PhysicalDeviceObject);
  } else {
    DebugLog(this, 3, "PnpRemove DispatchPnp remove device");
  }
  DetachFromDevice();
  // Comes last because it may free this object; the result returned is a local copy.
  DestroyRemoved();
  return result;
}

void CPdoStubExtension::DestroyRemoved() {
  if (Registered) {
    // Cleared before Release, so the registration's reference is dropped once and no member is
    // touched after a possible delete.
    Registered = 0;
    Release();
  }
}

}  // namespace kesmet
