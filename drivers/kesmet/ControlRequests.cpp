// The device I/O control requests of the control device.

#include <cstring>

#include "drivers/common/KernelUtils.h"
#include "drivers/kesmet/ControlDevice.h"
#include "drivers/kesmet/HubFilter.h"
#include "drivers/kesmet/Kesmet.h"
#include "drivers/kesmet/PdoStub.h"
#include "drivers/kesmet/Text.h"
#include "drivers/kesmet/UsbPortToTcp.h"
#include "platform/kernel/DirectoryObjects.h"
#include "platform/kernel/Mdl.h"
#include "platform/kernel/Seh.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/Security.h"
#include "platform/kernel/Strings.h"

using namespace ksim;

namespace kesmet {
namespace {

// Serves the device I/O control requests. DispatchDevCtrl picks a handler by code; the handler
// returns a status and sets the count of bytes to return, and the dispatcher then completes the
// IRP and gives back its m_IoLock count, so handlers must not complete it themselves. The
// exception is a wait that stays pending. AddUsbPortToTcp binds a record to the handle through
// fs_context, RemoveUsbPortToTcp undoes that, and several other requests act on the bound record.
// The rest find their hub, port or device by the share record in the request.
constexpr size_t kNameCharacters = 200;
// Counts characters without the terminator. Name has room for 200, so a cut path still ends in
// nulls.
constexpr size_t kInstanceIdCharacters = 99;
constexpr uint32_t kKeyNameBytes = 1000;
constexpr uint32_t kDirectoryBytes = 512;
constexpr size_t kDriverPathCharacters = 256;
constexpr uint32_t kDriverKeyBytes = 256;
// Ten minutes, the longest a relations request waits for its pass.
constexpr int32_t kRelationsWaitMs = 600 * 1000;
constexpr int32_t kRemoveWaitMs = 4000;
constexpr uint32_t kKeyRead = 0x20019;
constexpr uint32_t kPoolHeaderBytes = 53;
// The count takes bytes 36 to 39, inside the 53 bytes checked before it is read.
constexpr size_t kBlockCountOffset = 36;
constexpr uint32_t kIoctlInternalCyclePort = 0x22001F;

// Used for the log alone. A code can show as unknown here and still be served by DispatchDevCtrl,
// as the pool and version requests are.
const char* RequestName(uint32_t code) {
  switch (code) {
    case IOCTL_USBHUB_ADD_DEV: return "IOCTL_USBHUB_ADD_DEV";
    case IOCTL_USBHUB_REMOVE_DEV: return "IOCTL_USBHUB_REMOVE_DEV";
    case IOCTL_USBHUB_WAIT_INSERT_DEV: return "IOCTL_USBHUB_WAIT_INSERT_DEV";
    case IOCTL_USBHUB_IRP_TO_0_RING: return "IOCTL_USBHUB_IRP_TO_0_RING";
    case IOCTL_USBHUB_IRP_TO_3_RING: return "IOCTL_USBHUB_IRP_TO_3_RING";
    case IOCTL_USBHUB_DEVICE_PRESENT: return "IOCTL_USBHUB_DEVICE_PRESENT";
    case IOCTL_USBHUB_CANCEL: return "IOCTL_USBHUB_CANCEL";
    case IOCTL_USBHUB_INIT_USB_DESC: return "IOCTL_USBHUB_INIT_USB_DESC";
    case IOCTL_USBHUB_GET_DEV_ID: return "IOCTL_USBHUB_GET_DEV_ID";
    case IOCTL_USBHUB_ATTACH_TO_HUB: return "IOCTL_USBHUB_ATTACH_TO_HUB";
    case IOCTL_USBHUB_DEVICE_RELATIONS: return "IOCTL_USBHUB_DEVICE_RELATIONS";
    case IOCTL_USBHUB_DEVICE_INSTANCE_ID: return "IOCTL_USBHUB_DEVICE_INSTANCE_ID";
    default: return "unknown";
  }
}

// The share record of a buffered request whose input is exactly one.
USB_DEV_SHARE* ShareRecord(Irp* irp) {
  auto& parameters = io::GetCurrentIrpStackLocation(irp)->parameters.device_io_control;
  // Input and output of a buffered request share system_buffer, so what a handler writes into the
  // record goes back to the caller once the byte count is set.
  if (parameters.input_buffer_length != sizeof(USB_DEV_SHARE) || !irp->system_buffer) return nullptr;
  return static_cast<USB_DEV_SHARE*>(irp->system_buffer);
}

uint32_t OutputLength(Irp* irp) {
  return io::GetCurrentIrpStackLocation(irp)->parameters.device_io_control.output_buffer_length;
}

// IOCTL_INTERNAL_USB_CYCLE_PORT to the device, waited for.
NtStatus CycleUsbPort(DeviceObject* physical_device) {
  // The event and the status block live on this stack and are written when the request completes,
  // so the function must not return while it is pending.
  Event done;
  ke::InitializeEvent(&done, EventType::kNotification, false);
  IoStatusBlock iosb{};
  Irp* irp = io::BuildDeviceIoControlRequest(kIoctlInternalCyclePort, physical_device, nullptr, 0,
                                             nullptr, 0, true, &done, &iosb);
  if (!irp) return status::kInsufficientResources;
  NtStatus result = io::CallDriver(physical_device, irp);
  // A request finished at once gives its status as the return value. After kPending the final
  // status is found in iosb alone. The I/O manager frees an IRP built this way, so it is not freed
  // here.
  if (result == status::kPending) {
    ke::WaitForSingleObject(&done, WaitReason::kExecutive, ProcessorMode::kKernel, false, nullptr);
    result = iosb.status;
  }
  return result;
}

}  // namespace

NtStatus CFilterControlDevice::DispatchDevCtrl(DeviceObject*, Irp* irp) {
  m_IoLock.Acquire();
  uint32_t code = io::GetCurrentIrpStackLocation(irp)->parameters.device_io_control.io_control_code;
  DebugLog(this, 3, "%s", RequestName(code));
  // With a count of 0 nothing is copied back, so only handlers that fill the buffer raise it.
  irp->io_status.information = 0;
  CUsbPortToTcp* bound = BoundRecord(irp);
  // The default answer for unknown codes and for requests that need a bound record on a handle
  // without one; those cases simply leave it alone.
  NtStatus result = status::kInvalidParameter;
  switch (code) {
    case IOCTL_USBHUB_ADD_DEV: result = AddUsbPortToTcp(irp); break;
    case IOCTL_USBHUB_REMOVE_DEV: result = RemoveUsbPortToTcp(irp); break;
    case IOCTL_USBHUB_WAIT_INSERT_DEV:
      // After kPending the IRP belongs to whoever completes the wait and may already be gone, so
      // the code returns without touching it.
      if (bound) result = bound->SetWaitIrp(irp);
      // A pending wait keeps its count until it is completed.
      if (result == status::kPending) return result;
      break;
    case IOCTL_USBHUB_IRP_TO_0_RING:
    case IOCTL_USBHUB_IRP_TO_3_RING: result = status::kNotSupported; break;
    case IOCTL_USBHUB_DEVICE_PRESENT:
      // During a restart m_bAdditionDel is set, and the device does not count as present even if
      // m_bIsPresent still is.
      if (bound && bound->m_bIsPresent && !bound->m_bAdditionDel) result = status::kSuccess;
      break;
    case IOCTL_USBHUB_CANCEL:
      if (bound && bound->m_bIsPresent) {
        bound->m_pForwarding->CancelAll();
        result = status::kSuccess;
      }
      break;
    case IOCTL_USBHUB_INIT_USB_DESC:
      if (bound) result = status::kSuccess;
      break;
    case IOCTL_USBHUB_GET_DEV_ID: result = GetDeviceId(irp); break;
    case IOCTL_USBHUB_ATTACH_TO_HUB: result = AttachToUsbHub(irp); break;
    case IOCTL_USBHUB_DEVICE_RELATIONS: result = BusDeviceRelations(irp); break;
    case IOCTL_USBHUB_DEVICE_INSTANCE_ID: result = GetInstanceId(irp); break;
    case IOCTL_USBHUB_DEVICE_RESTART: result = DeviceRestart(irp); break;
    case IOCTL_USBHUB_INIT_READ_POOL: result = PoolRequest(irp, true); break;
    case IOCTL_USBHUB_INIT_WRITE_POOL: result = PoolRequest(irp, false); break;
    case IOCTL_USBHUB_RESET_READ_POOL:
    case IOCTL_USBHUB_RESET_WRITE_POOL:
      if (bound) {
        bound->m_pForwarding->ResetPool(code == IOCTL_USBHUB_RESET_READ_POOL);
        result = status::kSuccess;
      }
      break;
    case IOCTL_USBHUB_DETECT_DEVICE:
      // Replaces the default, so here a record of the wrong size gets the same answer as a port
      // that is not shared.
      result = status::kUnsuccessful;
      if (USB_DEV_SHARE* share = ShareRecord(irp)) {
        if (CUsbPortToTcp* found = GetUsbPortToTcp(*share)) {
          // Just the existence of the record matters, so the lookup's reference goes back at once.
          found->Release();
          result = status::kSuccess;
        }
      }
      break;
    case IOCTL_USBHUB_GET_VERSION:
      if (OutputLength(irp) >= sizeof(kKesmetInterfaceVersion) && irp->system_buffer) {
        memcpy(irp->system_buffer, &kKesmetInterfaceVersion, sizeof(kKesmetInterfaceVersion));
        irp->io_status.information = sizeof(kKesmetInterfaceVersion);
        result = status::kSuccess;
      }
      break;
    case IOCTL_USBHUB_CANCEL_IRP_TO_ANSWER:
      if (bound && irp->system_buffer) result = bound->m_pForwarding->CancelIrpToAnswer(irp);
      break;
    default:
      break;
  }
  // The count is released after the completion, so the lock covers the whole life of the request.
  irp->io_status.status = result;
  io::CompleteRequest(irp, kIoNoIncrement);
  m_IoLock.Release();
  return result;
}

NtStatus CFilterControlDevice::AddUsbPortToTcp(Irp* irp) {
  USB_DEV_SHARE* share = ShareRecord(irp);
  FileObject* file = io::GetCurrentIrpStackLocation(irp)->file_object;
  // One handle carries at most one share: a second request on a bound handle is refused before any
  // lookup.
  if (!share || !file || file->fs_context) return status::kInvalidParameter;
  // The text comes from the caller and may lack a terminator. Ending it at index 199 keeps the
  // string functions below inside the record.
  share->Name[kNameCharacters - 1] = 0;
  DebugLog(this, 3, "AddUsbPortToTcp %S %d %d", share->Name, share->DeviceAddress, share->Reserved);
  // The lookup tries port and identity, so a device already shared by identity is a duplicate too.
  if (CUsbPortToTcp* existing = GetUsbPortToTcp(*share)) {
    existing->Release();
    return status::kUnsuccessful;
  }
  auto* port = new (kPortTag) CUsbPortToTcp();
  if (!port) return status::kInsufficientResources;
  port->AddRef();
  if (!port->InitPdo(*share)) {
    port->Release();
    return status::kInsufficientResources;
  }
  // Written into the caller's record, which is returned if the output buffer is exactly one record
  // long.
  share->Shared = 1;
  m_PortListLock.Lock(0);
  // The list's reference.
  port->AddRef();
  // The position is kept so that an unshare can remove the record without searching the list.
  port->m_ListPosition = m_PortList.AddTail(port);
  m_PortListLock.Unlock();
  // Makes the next relations request for this port run one pass even if the hub reports no change.
  port->m_bRelationsPending = 1;
  // The handle's reference is the one taken at creation.
  file->fs_context = port;
  // A device already plugged in is bound right away. With none, the share still succeeds and the
  // record stays absent, so a wait on it can pend.
  if (CPdoStubExtension* child = FindChild(*share)) {
    // FindChild returned one reference and this adds a second. The second stays with m_pStub, and
    // the first is released at the end of the block.
    child->AddRef();
    port->m_StateLock.Lock(0);
    child->Bind(port);
    port->m_bIsPresent = 1;
    CPdoStubExtension* old = port->m_pStub;
    if (old) DebugLog(this, 3, "m_listPdoStub list clear");
    port->m_pStub = child;
    port->m_StateLock.Unlock();
    // Released after the unlock, so that a destructor set off by the last reference does not run
    // under m_StateLock.
    if (old) old->Release();
    child->Release();
  }
  if (OutputLength(irp) == sizeof(USB_DEV_SHARE)) irp->io_status.information = sizeof(USB_DEV_SHARE);
  return status::kSuccess;
}

NtStatus CFilterControlDevice::RemoveUsbPortToTcp(Irp* irp) {
  DebugLog(this, 3, "RemoveUsbPortToTcp");
  USB_DEV_SHARE* share = ShareRecord(irp);
  FileObject* file = io::GetCurrentIrpStackLocation(irp)->file_object;
  CUsbPortToTcp* bound = BoundRecord(irp);
  CUsbPortToTcp* port = share ? GetUsbPortToTcp(*share) : nullptr;
  // A handle may unshare just its own record. A port shared through another handle is found, but
  // differs from bound and is refused, and the lookup's reference is returned.
  if (!port || port != bound) {
    DebugLog(this, 3, "FsContext != pPdo, 0x%x != 0x%x", bound, port);
    if (port) port->Release();
    return status::kInvalidParameter;
  }
  port->m_DeleteLock.Lock(0);
  // Cleared first, so the cleanup of this handle finds no record and does not tear it down again.
  file->fs_context = nullptr;
  // This status differs from the kUnsuccessful of a closed handle, so the waiting caller can tell
  // that the port was unshared.
  port->CompletePendingWait(status::kBufferOverflow);
  port->m_bRunning = 0;
  port->m_pForwarding->Stop();
  m_PortListLock.Lock(0);
  m_PortList.Remove(port->m_ListPosition);
  port->m_ListPosition = nullptr;
  m_PortListLock.Unlock();
  // A restart's record waits for its new stub; one whose device went
  // away for good has no stub to wait for.
  if (port->m_bAdditionDel && port->m_pStub) {
    DebugLog(this, 3, "pUsbPort->m_bAdditionDel");
    port->m_bDelayedDelete = 1;
  } else if (port->m_bIsPresent && port->m_pStub) {
    DebugLog(this, 3, "pUsbPort->m_bIsPresent && pUsbPort->m_listPdoStub.GetCount ()");
    port->m_bDelayedDelete = 1;
  }
  port->m_DeleteLock.Unlock();
  // The tests above postpone the deletion when there is a stub and the port is present or
  // restarting. With no stub, or with a stub and neither flag set, they leave m_bDelayedDelete as
  // it was.
  if (!port->m_bDelayedDelete) {
    DebugLog(this, 3, "Delete pUsbPort - %S\\%d", port->m_HubName, port->m_DeviceAddress);
    port->m_StateLock.Lock(0);
    // The stub is taken out under the lock and unbound after it, so another reader of m_pStub sees
    // either the stub or null.
    CPdoStubExtension* stub = port->m_pStub;
    port->m_pStub = nullptr;
    port->m_StateLock.Unlock();
    if (stub) {
      stub->Unbind();
      stub->Release();
    }
    // This method does not drop the list's reference itself; the two releases below cover just the
    // lookup and the handle.
    port->DelayedDelete();
  } else {
    DebugLog(this, 3, "pUsbPort->m_bDelayedDelete");
  }
  // The lookup's reference and the handle's.
  port->Release();
  port->Release();
  return status::kSuccess;
}

NtStatus CFilterControlDevice::GetDeviceId(Irp* irp) {
  CUsbPortToTcp* port = BoundRecord(irp);
  if (!port) return status::kInvalidParameter;
  NtStatus result = status::kInvalidParameter;
  // Held through the copy, so m_pStub cannot be exchanged by a share while its id is read.
  port->m_StateLock.Lock(0);
  CPdoStubExtension* stub = port->m_bIsPresent ? port->m_pStub : nullptr;
  if (stub) {
    const UnicodeString& id = stub->m_RealHardwareId.m_String;
    if (!id.buffer || !id.length) {
      // Its own status separates a present device whose id has not been captured from a handle
      // without a device.
      result = NtStatus{kStatusNoDeviceId};
    } else if (OutputLength(irp) < id.length || !irp->system_buffer) {
      result = status::kBufferTooSmall;
    } else {
      // Lengths are in bytes and no terminator is copied: an id of 10 characters needs 20 bytes of
      // output and reports 20.
      memcpy(irp->system_buffer, id.buffer, id.length);
      irp->io_status.information = id.length;
      result = status::kSuccess;
    }
  }
  port->m_StateLock.Unlock();
  return result;
}

// Name holds the hub's driver key here. The search goes through the objects of the Driver
// directory and the device objects of each driver until one with that key accepts the filter.
NtStatus CFilterControlDevice::AttachToUsbHub(Irp* irp) {
  USB_DEV_SHARE* share = ShareRecord(irp);
  if (!share) return status::kInvalidParameter;
  share->Name[kNameCharacters - 1] = 0;
  UnicodeString directory_name = MakeUnicodeString(u"\\Driver");
  ObjectAttributes attributes{sizeof(ObjectAttributes), nullptr, &directory_name, 0x240, nullptr, nullptr};
  Handle directory = nullptr;
  if (!NtSuccess(zw::OpenDirectoryObject(&directory, kDirectoryQuery, &attributes))) {
    return status::kUnsuccessful;
  }
  // Neither allocation is checked here: the loop does not start if one is null, and the shared
  // exit frees the other and closes the directory.
  auto* entries = static_cast<uint8_t*>(PoolAlloc(PoolType::kPaged, kDirectoryBytes, kQueryTag));
  auto* key_name = static_cast<Wchar*>(PoolAlloc(PoolType::kPaged, kDriverKeyBytes + sizeof(Wchar), kQueryTag));
  uint32_t context = 0;
  bool first = true;
  DeviceObject* attached = nullptr;
  while (entries && key_name && !attached) {
    uint32_t returned = 0;
    NtStatus listed = zw::QueryDirectoryObject(directory, entries, kDirectoryBytes, false, first,
                                               &context, &returned);
    // Just the first call starts from the beginning; later ones continue from context.
    first = false;
    // The end of the directory is reported as a failure status too, so this is also the normal way
    // out when nothing matched.
    if (!NtSuccess(listed)) break;
    // The system ends the batch with an entry of zeros, so a null name buffer marks its end.
    for (auto* entry = reinterpret_cast<ObjectDirectoryInformation*>(entries);
         entry->name.buffer && !attached; ++entry) {
      Wchar path[kDriverPathCharacters] = {};
      size_t characters = entry->name.length / sizeof(Wchar);
      // The 9 stands for the 8 characters of the prefix and a terminator. A name of 246 characters
      // gives 255 and fits; one of 247 gives 256 and is skipped.
      if (characters + 9 >= kDriverPathCharacters) continue;
      memcpy(path, u"\\Driver\\", 8 * sizeof(Wchar));
      memcpy(path + 8, entry->name.buffer, entry->name.length);
      DebugLog(this, 4, "%S", path);
      UnicodeString driver_name = MakeUnicodeString(path);
      void* object = nullptr;
      if (!NtSuccess(ob::ReferenceObjectByName(&driver_name, 0x40, nullptr, 0, io::DriverObjectType(),
                                               ProcessorMode::kKernel, nullptr, &object))) {
        continue;
      }
      ob::DereferenceObject(object);
      auto* driver = static_cast<DriverObject*>(object);
      for (DeviceObject* device = driver->device_object; device && !attached; device = device->next_device) {
        // Only a device node's PDO has device properties; asking any other
        // device object for them is a fault of the caller.
        if (!(device->flags & DeviceFlags::kBusEnumeratedDevice)) continue;
        uint32_t length = 0;
        // The buffer is one character larger than the size given to the query, so the zeroed tail
        // ends the key even when the property fills all 256 bytes.
        memset(key_name, 0, kDriverKeyBytes + sizeof(Wchar));
        if (!NtSuccess(io::GetDeviceProperty(device, DeviceProperty::kDriverKeyName, kDriverKeyBytes,
                                             key_name, &length))) {
          continue;
        }
        UnicodeString found = MakeUnicodeString(key_name);
        UnicodeString wanted = MakeUnicodeString(share->Name);
        // The last argument asks for a case-sensitive comparison.
        if (rtl::CompareUnicodeString(&found, &wanted, false) != 0) continue;
        // A filter that fails to attach leaves attached null, and the search goes on.
        if (NtSuccess(FilterAddDevice(Globals().driver, device))) attached = device;
      }
    }
  }
  if (entries) ex::FreePoolWithTag(entries, kQueryTag);
  if (key_name) ex::FreePoolWithTag(key_name, kQueryTag);
  zw::Close(directory);
  if (!attached) {
    DebugLog(this, 3, "%S not found", share->Name);
    return status::kUnsuccessful;
  }
  // Has the hub's children queried again, now with the filter in the device stack.
  io::InvalidateDeviceRelations(attached, DeviceRelationType::kBusRelations);
  return status::kSuccess;
}

NtStatus CFilterControlDevice::BusDeviceRelations(Irp* irp) {
  USB_DEV_SHARE* share = ShareRecord(irp);
  if (!share) return status::kInvalidParameter;
  share->Name[kNameCharacters - 1] = 0;
  CHubFilterDevice* hub = FindHub(share->Name);
  if (!hub) return status::kUnsuccessful;
  CUsbPortToTcp* port = GetUsbPortToTcp(*share);
  // Either a change on the hub or a new share calls for a pass. After a share the first request
  // runs it and succeeds; a repeat with nothing new answers kUnsuccessful.
  bool pending = hub->m_bRelationsChanged || (port && port->m_bRelationsPending);
  NtStatus result = status::kUnsuccessful;
  if (pending) {
    // Both flags are cleared before the pass, so a change flagged while it runs is kept for the
    // next request.
    hub->m_bRelationsChanged = 0;
    if (port) port->m_bRelationsPending = 0;
    auto* done = new (kQueryTag) CEvent(0, false);
    if (done) {
      done->AddRef();
      // The waiter is registered before the pass is requested; the other way round, the pass could
      // end before anyone listened.
      if (hub->AddRelationsWaiter(done)) {
        io::InvalidateDeviceRelations(hub->m_HubPdo, DeviceRelationType::kBusRelations);
        // The wait is withdrawn when it ends without a relations pass.
        if (!done->Wait(kRelationsWaitMs)) hub->RemoveRelationsWaiter(done);
      }
      done->Release();
    }
    result = status::kSuccess;
  }
  if (port) port->Release();
  hub->Release();
  return result;
}

NtStatus CFilterControlDevice::GetInstanceId(Irp* irp) {
  USB_DEV_SHARE* share = ShareRecord(irp);
  if (!share) return status::kInvalidParameter;
  share->Name[kNameCharacters - 1] = 0;
  DebugLog(this, 3, "GetInstanceId %S %d %d", share->Name, share->DeviceAddress, share->Reserved);
  CPdoStubExtension* child = FindPdoUsbPort(*share);
  if (!child) return status::kUnsuccessful;
  NtStatus result = status::kSuccess;
  if (child->m_PhysicalDeviceObject) {
    // From here on the request fails unless the key's name is actually copied.
    result = status::kUnsuccessful;
    Handle key = nullptr;
    void* object = nullptr;
    auto* name = static_cast<ObjectNameInformation*>(PoolAlloc(PoolType::kPaged, kKeyNameBytes, kQueryTag));
    if (name && NtSuccess(io::OpenDeviceRegistryKey(child->m_PhysicalDeviceObject,
                                                    DeviceRegistryKey::kDevice, kKeyRead, &key))) {
      // The key object is referenced so that its name can be queried, and the handle can then be
      // closed at once.
      NtStatus referenced = ob::ReferenceObjectByHandle(key, kKeyRead, nullptr, ProcessorMode::kKernel,
                                                        &object, nullptr);
      zw::Close(key);
      uint32_t length = 0;
      if (NtSuccess(referenced) && NtSuccess(ob::QueryNameString(object, name, kKeyNameBytes, &length))) {
        // Clears the caller's text first, so nothing of a longer hub name is left behind the path.
        memset(share->Name, 0, sizeof(share->Name));
        size_t characters = name->name.length / sizeof(Wchar);
        // A path of 130 characters is cut to 99, which copies 198 bytes.
        if (characters > kInstanceIdCharacters) characters = kInstanceIdCharacters;
        memcpy(share->Name, name->name.buffer, characters * sizeof(Wchar));
        result = status::kSuccess;
      }
      if (object) ob::DereferenceObject(object);
    }
    if (name) ex::FreePoolWithTag(name, kQueryTag);
  }
  // A smaller output buffer still gets success, but no bytes are returned.
  if (NtSuccess(result) && OutputLength(irp) >= sizeof(USB_DEV_SHARE)) {
    irp->io_status.information = sizeof(USB_DEV_SHARE);
  }
  child->Release();
  return result;
}

NtStatus CFilterControlDevice::DeviceRestart(Irp* irp) {
  DebugLog(this, 3, "DeviceRestart");
  USB_DEV_SHARE* share = ShareRecord(irp);
  if (!share) return status::kInvalidParameter;
  share->Name[kNameCharacters - 1] = 0;
  CPdoStubExtension* child = FindPdoUsbPort(*share);
  if (!child) {
    DebugLog(this, 3, "DeviceRestart not found");
    return status::kUnsuccessful;
  }
  // Null when the device is not shared; it is then cycled without any restart bookkeeping.
  CUsbPortToTcp* port = child->m_pTcp;
  uint32_t removals = 0;
  if (port) {
    port->AddRef();
    // Must come before the cycle, so that the removal it causes finds the record already marked as
    // restarting. The returned value goes back to CancelRestart if the restart fails.
    removals = port->BeginRestart();
    DebugLog(this, 3, "m_bAdditionDel = true");
  }
  NtStatus result = CycleUsbPort(child->m_PhysicalDeviceObject);
  bool removed = child->m_eventRemove.Wait(kRemoveWaitMs);
  DebugLog(this, 3, removed ? "WaitRemoveDevice true" : "WaitRemoveDevice false");
  // A cycle that reports success is not enough: if the child is not removed within 4000 ms, the
  // answer is kNotSupported and the restart is withdrawn below.
  if (!removed) result = status::kNotSupported;
  if (port) {
    if (!NtSuccess(result)) {
      port->CancelRestart(removals);
      DebugLog(this, 3, "m_bAdditionDel = false");
    }
    port->Release();
  }
  child->Release();
  return result;
}

// This request passes the caller's own pointers instead of a system buffer, so the header has to
// be read under an exception handler.
NtStatus CFilterControlDevice::PoolRequest(Irp* irp, bool read_pool) {
  CUsbPortToTcp* port = BoundRecord(irp);
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  auto& parameters = stack->parameters.device_io_control;
  const auto* header = static_cast<const uint8_t*>(parameters.type3_input_buffer);
  if (!port || !header || !irp->user_buffer || parameters.output_buffer_length < 8 ||
      parameters.input_buffer_length < kPoolHeaderBytes) {
    return status::kInvalidParameter;
  }
  // Both are volatile because they are set inside the guarded block and read after it, where an
  // exception could otherwise leave stale values.
  volatile uint32_t blocks = 0;
  volatile bool readable = false;
  // The caller can unmap its memory at any moment, so even a checked address may fault. The probe
  // is for user-mode callers alone.
  KSIM_TRY {
    if (irp->requestor_mode == ProcessorMode::kUser) ProbeForRead(header, kPoolHeaderBytes, 1);
    uint32_t count = 0;
    memcpy(&count, header + kBlockCountOffset, sizeof(count));
    blocks = count;
    readable = true;
  } KSIM_EXCEPT(code) {
    readable = false;
  } KSIM_END_TRY
  if (!readable || parameters.input_buffer_length < kPoolHeaderBytes + uint64_t{4} * blocks) {
    // The request needs 53 bytes plus 4 for each block, so 16 blocks take 117. The sum is done in
    // 64 bits because 0x40000000 blocks would wrap to 53 in 32 bits and pass.
    return status::kInvalidParameter;
  }
  return port->m_pForwarding->MapPool(read_pool, irp);
}

}  // namespace kesmet
