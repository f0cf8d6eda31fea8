// The control device object: its names and access list, open and close,
// the cleanup of a bound handle, and the lists of shared ports and hubs.

#include "drivers/kesmet/ControlDevice.h"

#include <cstring>

#include "drivers/common/KernelUtils.h"
#include "drivers/common/Security.h"
#include "drivers/kesmet/HubFilter.h"
#include "drivers/kesmet/Kesmet.h"
#include "drivers/kesmet/PdoStub.h"
#include "drivers/kesmet/Text.h"
#include "drivers/kesmet/UsbPortToTcp.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pool.h"

using namespace ksim;

namespace kesmet {
namespace {

// Creates and deletes the control device with its symbolic link, answers open, close and cleanup,
// and searches the lists of shared ports and hubs. An open leaves one m_IoLock count behind that
// the matching close takes back, while cleanup ends the share still bound to the handle. The
// lookups walk a list under its lock and return a counted reference, or null, which the caller
// must Release. Where a hub's own m_Lock is needed too, it is taken inside m_HubListLock.
constexpr uint32_t kExtensionSize = 8;
constexpr size_t kNameCharacters = 200;

// Returns the argument instead of reading io_status back, because the IRP may already be freed
// once CompleteRequest has run.
NtStatus Complete(Irp* irp, NtStatus result) {
  irp->io_status.status = result;
  io::CompleteRequest(irp, kIoNoIncrement);
  return result;
}

FileObject* FileOf(Irp* irp) { return io::GetCurrentIrpStackLocation(irp)->file_object; }

}  // namespace

// Adds no reference. The pointer is kept alive by the handle's own reference, which lasts until
// unshare or cleanup clears fs_context.
CUsbPortToTcp* BoundRecord(Irp* irp) {
  FileObject* file = FileOf(irp);
  return file ? static_cast<CUsbPortToTcp*>(file->fs_context) : nullptr;
}

CFilterControlDevice::CFilterControlDevice() : m_pDacl(nullptr), m_bLinked(false) {
  memset(&m_SecurityDescriptor, 0, sizeof(m_SecurityDescriptor));
}

// Each record still listed holds the list's reference, dropped here. The access list is freed here
// too, not in DeleteDevice.
CFilterControlDevice::~CFilterControlDevice() {
  while (void* record = m_PortList.RemoveHead()) static_cast<CUsbPortToTcp*>(record)->Release();
  if (m_pDacl) ex::FreePool(m_pDacl);
}

NtStatus CFilterControlDevice::CreateDevice(DriverObject* driver) {
  UnicodeString name = MakeUnicodeString(kControlDeviceName);
  UnicodeString link = MakeUnicodeString(kControlLinkName);
  DeviceObject* device = nullptr;
  // With kSecureOpen the device's access list also governs opens that add a trailing path to the
  // device name, not just opens of the bare name.
  NtStatus result = io::CreateDevice(driver, kExtensionSize, &name, DeviceType::kControl,
                                     DeviceCharacteristics::kSecureOpen, false, &device);
  if (!NtSuccess(result)) {
    DebugLog(this, 1, "Did not create control device %S", kControlDeviceName);
    return result;
  }
  m_pDeviceObject = device;
  SetDeviceObjectOwner(device, this);
  result = io::CreateSymbolicLink(&link, &name);
  if (!NtSuccess(result)) {
    DebugLog(this, 1, "Did not create symbol link %S", kControlLinkName);
    SetDeviceObjectOwner(device, nullptr);
    io::DeleteDevice(device);
    m_pDeviceObject = nullptr;
    return result;
  }
  m_bLinked = true;
  Secure();
  // Cleared last, after Secure, because the I/O manager refuses opens while the flag is set.
  device->flags &= ~DeviceFlags::kDeviceInitializing;
  return status::kSuccess;
}

void CFilterControlDevice::Secure() {
  // Only LocalSystem (the service) and BUILTIN\Administrators (S-1-5-32-544,
  // the setup tool) may open the device: its requests reach into the USB
  // stack and map memory into the caller.
  const SeExportsTable* exports = se::Exports();
  const Sid* sids[] = {exports->local_system_sid, exports->aliases_admins_sid};
  m_pDacl = BuildDacl(sids, 2, &m_SecurityDescriptor);
  if (m_pDacl) ApplySecurityDescriptor(m_pDeviceObject, &m_SecurityDescriptor);
}

void CFilterControlDevice::DeleteDevice() {
  if (!m_pDeviceObject) return;
  UnicodeString link = MakeUnicodeString(kControlLinkName);
  NtStatus result = m_bLinked ? io::DeleteSymbolicLink(&link) : status::kSuccess;
  // When the link cannot be deleted, the device and m_bLinked stay as they were, so a later call
  // tries both again.
  if (!NtSuccess(result)) {
    DebugLog(this, 1, "IoDeleteSymbolicLink - 0x%x", static_cast<uint32_t>(result));
    return;
  }
  m_bLinked = false;
  SetDeviceObjectOwner(m_pDeviceObject, nullptr);
  io::DeleteDevice(m_pDeviceObject);
  m_pDeviceObject = nullptr;
}

// Takes two counts and releases one: the first covers this request, the second stays for as long
// as the file is open. DispatchClose releases that one along with its own.
NtStatus CFilterControlDevice::DispatchCreate(DeviceObject*, Irp* irp) {
  m_IoLock.Acquire();
  m_IoLock.Acquire();
  Complete(irp, status::kSuccess);
  m_IoLock.Release();
  return status::kSuccess;
}

NtStatus CFilterControlDevice::DispatchClose(DeviceObject*, Irp* irp) {
  m_IoLock.Acquire();
  Complete(irp, status::kSuccess);
  m_IoLock.Release();
  m_IoLock.Release();
  return status::kSuccess;
}

NtStatus CFilterControlDevice::DispatchDefault(DeviceObject*, Irp* irp) {
  return Complete(irp, status::kNotSupported);
}

// Runs when the last handle to the file is closed, before the close request. An unshare has
// already cleared fs_context by then, so its record is not torn down a second time.
NtStatus CFilterControlDevice::DispatchCleanup(DeviceObject*, Irp* irp) {
  m_IoLock.Acquire();
  FileObject* file = FileOf(irp);
  if (CUsbPortToTcp* bound = BoundRecord(irp)) {
    bool removed = false;
    m_PortListLock.Lock(0);
    for (int32_t i = 0; i < m_PortList.GetCount(); ++i) {
      if (m_PortList.GetAt(i) == bound) {
        removed = m_PortList.RemoveAt(i);
        break;
      }
    }
    m_PortListLock.Unlock();
    if (removed) {
      // The teardown comes after the unlock, since nothing may block under a spin lock. Whoever
      // still waits for the device gets kUnsuccessful, where an unshare answers kBufferOverflow.
      bound->m_bRunning = 0;
      bound->m_pForwarding->Stop();
      bound->CompletePendingWait(status::kUnsuccessful);
      if (bound->m_bIsPresent) bound->StopTcpServer();
      DebugLog(this, 3, "Delete pUsbPort - %S\\%d", bound->m_HubName, bound->m_DeviceAddress);
      bound->DelayedDelete();
    }
    file->fs_context = nullptr;
    bound->Release();
  }
  Complete(irp, status::kSuccess);
  m_IoLock.Release();
  return status::kSuccess;
}

// Runs two full passes so that a port match anywhere in the list wins over an identity match
// nearer its head. The reference is taken before the unlock; otherwise the record could be removed
// and freed before the caller gets it.
template <typename Match1, typename Match2>
CUsbPortToTcp* CFilterControlDevice::FindRecord(Match1 by_port, Match2 by_identity) {
  CUsbPortToTcp* found = nullptr;
  m_PortListLock.Lock(0);
  for (int32_t pass = 0; pass < 2 && !found; ++pass) {
    for (int32_t i = 0; i < m_PortList.GetCount() && !found; ++i) {
      auto* record = static_cast<CUsbPortToTcp*>(m_PortList.GetAt(i));
      if (pass == 0 ? by_port(record) : by_identity(record)) found = record;
    }
  }
  if (found) found->AddRef();
  m_PortListLock.Unlock();
  return found;
}

CUsbPortToTcp* CFilterControlDevice::GetUsbPortToTcp(const USB_DEV_SHARE& share) {
  return FindRecord(
      [&](CUsbPortToTcp* r) { return share.DeviceAddress && r->NamesPort(share.Name, share.DeviceAddress); },
      [&](CUsbPortToTcp* r) { return r->NamesDevice(share.Name); });
}

CUsbPortToTcp* CFilterControlDevice::GetUsbPortToTcp(CPdoStubExtension* child) {
  const Wchar* hub_name = child->m_pBus ? child->m_pBus->m_HubName : u"";
  return FindRecord(
      [&](CUsbPortToTcp* r) { return child->m_uDeviceAddress && r->NamesPort(hub_name, child->m_uDeviceAddress); },
      [&](CUsbPortToTcp* r) { return r->NamesDevice(child->m_DevIdent); });
}

// The list takes no reference on the hub, so the hub has to be removed with the returned position
// before it is destroyed.
PTR_LIST_NODE* CFilterControlDevice::AddHub(CHubFilterDevice* hub) {
  m_HubListLock.Lock(0);
  PTR_LIST_NODE* position = m_HubList.AddTail(hub);
  m_HubListLock.Unlock();
  return position;
}

void CFilterControlDevice::RemoveHub(PTR_LIST_NODE* position) {
  m_HubListLock.Lock(0);
  m_HubList.Remove(position);
  m_HubListLock.Unlock();
}

int32_t CFilterControlDevice::HubCount() {
  m_HubListLock.Lock(0);
  int32_t count = m_HubList.GetCount();
  m_HubListLock.Unlock();
  return count;
}

CHubFilterDevice* CFilterControlDevice::FindHub(const Wchar* name) {
  CHubFilterDevice* found = nullptr;
  m_HubListLock.Lock(0);
  for (int32_t i = 0; i < m_HubList.GetCount() && !found; ++i) {
    auto* hub = static_cast<CHubFilterDevice*>(m_HubList.GetAt(i));
    if (SameText(hub->m_HubName, name, kNameCharacters)) found = hub;
  }
  if (found) found->AddRef();
  m_HubListLock.Unlock();
  return found;
}

CPdoStubExtension* CFilterControlDevice::FindPdoUsbPort(const USB_DEV_SHARE& share) {
  CHubFilterDevice* hub = FindHub(share.Name);
  if (!hub) return nullptr;
  CPdoStubExtension* child = hub->FindDevice(share.DeviceAddress, true);
  // The hub is needed just for the search, as the child comes back with a reference of its own.
  hub->Release();
  return child;
}

CPdoStubExtension* CFilterControlDevice::FindPdoUsbDev(const USB_DEV_SHARE& share) {
  CPdoStubExtension* found = nullptr;
  m_HubListLock.Lock(0);
  for (int32_t i = 0; i < m_HubList.GetCount() && !found; ++i) {
    auto* hub = static_cast<CHubFilterDevice*>(m_HubList.GetAt(i));
    hub->m_Lock.Lock(0);
    for (int32_t j = 0; j < hub->m_Array.GetCount() && !found; ++j) {
      auto* child = static_cast<CPdoStubExtension*>(hub->m_Array[j]);
      // An empty name matches no device, even a child whose identity is empty too.
      if (share.Name[0] && SameText(child->m_DevIdent, share.Name, kNameCharacters)) found = child;
    }
    if (found) found->AddRef();
    hub->m_Lock.Unlock();
  }
  m_HubListLock.Unlock();
  return found;
}

// The port number decides what Name means: with port 3 it is the hub's name, with port 0 it is the
// identity of a device on whichever hub has it.
CPdoStubExtension* CFilterControlDevice::FindChild(const USB_DEV_SHARE& share) {
  return share.DeviceAddress ? FindPdoUsbPort(share) : FindPdoUsbDev(share);
}

}  // namespace kesmet
