// The root hub's list of virtual devices: adding and removing them for the
// control device's handles, their ports and unique instance ids, the
// user's SID and the pool set-up.

#include <cstring>

#include "drivers/common/Security.h"
#include "drivers/pemk/ControlDevice.h"
#include "drivers/pemk/Nodrak.h"
#include "drivers/pemk/StubDevice.h"
#include "drivers/pemk/UsbDevToTcp.h"
#include "drivers/pemk/UsbPdo.h"
#include "drivers/pemk/VirtualHcd.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Security.h"
#include "platform/kernel/Strings.h"
#include "platform/kernel/Work.h"

using namespace ksim;

namespace pemk {
namespace {

// Keeps the virtual devices and ties each to the control handle that added it. AddNewPdo stores
// the device in the handle's fs_context, HandleDevice finds it there for later requests, and
// RemovePdo takes it away only through that same handle. m_AddRemoveLock is held through a whole
// add or remove, waits included, while m_ListLock guards the two device lists for short scans and
// is taken inside it, so the opposite order could deadlock. A removed device moves from
// m_DeviceList to m_RemovedList and stays there until ForgetRemoved. User and pool settings pass
// through the device to its bridge.
constexpr int32_t kStartingWaits = 10;
constexpr int32_t kStartingWaitMs = 500;
constexpr int32_t kBridgeDeleteDelayMs = 5000;
constexpr size_t kSecurityTextMax = 199;

// What a control handle's second context names once the handle is closed.
char kHandleClosed;

size_t WideLength(const Wchar* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

}  // namespace

// Takes no reference, unlike the lookups that search the lists. Null means that the request has no
// file object, or that its handle has no device now.
CUsbPdo* CVirtualHcd::HandleDevice(Irp* irp) {
  FileObject* file = io::GetCurrentIrpStackLocation(irp)->file_object;
  return file ? static_cast<CUsbPdo*>(file->fs_context) : nullptr;
}

void CVirtualHcd::MarkHandleClosed(Irp* irp) {
  FileObject* file = io::GetCurrentIrpStackLocation(irp)->file_object;
  if (!file) return;
  // Under the add lock: an add already under way ends first, and its
  // device is the one the closing handle removes.
  m_AddRemoveLock.Lock(0);
  // Only the address of kHandleClosed counts, not its content: AddNewPdo compares against it and
  // refuses the add with kInvalidParameter.
  file->fs_context2 = &kHandleClosed;
  m_AddRemoveLock.Unlock();
}

// The caller holds m_ListLock, as this takes no lock itself, and must release the reference that
// comes with a device found.
CUsbPdo* CVirtualHcd::FindPdo(const VIRTUAL_DEVICE_ADD* record) {
  for (int32_t i = 0; i < m_DeviceList.GetCount(); ++i) {
    CUsbPdo* device = m_DeviceList[i];
    if (device->HasIdentity(*record)) {
      device->AddRef();
      return device;
    }
  }
  return nullptr;
}

// Despite its name this takes the device out of the chosen list. The caller holds m_ListLock; the
// device's reference count is not touched here, and false is returned when the device is not
// listed.
bool CVirtualHcd::FindPdo(CUsbPdo* device, bool removed_list) {
  CPtrArray<CUsbPdo>& list = removed_list ? m_RemovedList : m_DeviceList;
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    if (list[i] == device) return list.RemoveAt(i);
  }
  return false;
}

// Compares addresses only and never looks into `device`, so a pointer to a device that may be gone
// can be asked about.
bool CVirtualHcd::Lists(const CUsbPdo* device) {
  bool listed = false;
  m_ListLock.Lock(0);
  for (int32_t i = 0; i < m_DeviceList.GetCount() && !listed; ++i) listed = m_DeviceList[i] == device;
  m_ListLock.Unlock();
  return listed;
}

void CVirtualHcd::ForgetRemoved(CUsbPdo* device) {
  m_ListLock.Lock(0);
  FindPdo(device, true);
  m_ListLock.Unlock();
}

CUsbPdo* CVirtualHcd::ReferencedDevice(int32_t index) {
  return ReferencedAt(m_ListLock, m_DeviceList, index);
}

// A snapshot: the list may change as soon as the lock is released, so an index below this count
// can be out of range later.
int32_t CVirtualHcd::DeviceCount() {
  m_ListLock.Lock(0);
  int32_t count = m_DeviceList.GetCount();
  m_ListLock.Unlock();
  return count;
}

uint32_t CVirtualHcd::CountInHubRelations() {
  uint32_t count = 0;
  m_ListLock.Lock(0);
  for (int32_t i = 0; i < m_DeviceList.GetCount(); ++i) {
    if (m_DeviceList[i]->IsInHubRelations()) ++count;
  }
  m_ListLock.Unlock();
  return count;
}

// Appends at relations->count, which the caller must have set. `room` bounds the additions because
// the list may have grown since CountInHubRelations ran under its own hold of the lock: with room
// for 2 and three devices to report, two are added. Each object gets a reference, which plug and
// play drops when it has read the relations.
void CVirtualHcd::AddHubRelations(DeviceRelations* relations, uint32_t room) {
  uint32_t added = 0;
  m_ListLock.Lock(0);
  for (int32_t i = 0; i < m_DeviceList.GetCount() && added < room; ++i) {
    CUsbPdo* device = m_DeviceList[i];
    if (device->IsInHubRelations()) {
      ob::ReferenceObject(device->m_pDeviceObject);
      relations->objects[relations->count++] = device->m_pDeviceObject;
      ++added;
    }
  }
  m_ListLock.Unlock();
}

void CVirtualHcd::SetUsbPort(CUsbPdo* device) {
  uint32_t port = 1;
  for (int32_t i = 0; i < m_DeviceList.GetCount(); ++i) {
    if (m_DeviceList[i]->Port() == port) ++port;
  }
  device->AssignPort(port);
  if (m_HighestPort < port) m_HighestPort = port;
}

// Port 0 matches nothing. The reference is taken before the lock goes, so the device cannot vanish
// in between; the caller releases it.
CUsbPdo* CVirtualHcd::GetDevByPort(uint32_t port) {
  CUsbPdo* found = nullptr;
  m_ListLock.Lock(0);
  for (int32_t i = 0; i < m_DeviceList.GetCount() && port != 0 && !found; ++i) {
    if (m_DeviceList[i]->Port() == port) found = m_DeviceList[i];
  }
  if (found) found->AddRef();
  m_ListLock.Unlock();
  return found;
}

// Returns a pool copy of the instance id, with a "1" appended for as long as a listed device has
// the same ids: "7" in 4 bytes becomes "71" in 6, then "711" in 8. `*bytes` must count the
// terminator, since WideLength searches the copy for it, and is updated only on success. Null
// means that memory ran out. The caller owns the copy.
Wchar* CVirtualHcd::CreateUnicInstanceID(const Wchar* hardware_ids, const Wchar* instance_id,
                                         uint32_t* bytes) {
  uint32_t length = *bytes;
  auto* copy = static_cast<Wchar*>(PoolAlloc(PoolType::kNonPaged, length, kIdStringTag));
  if (!copy) return nullptr;
  memcpy(copy, instance_id, length);
  for (bool again = true; again;) {
    again = false;
    m_ListLock.Lock(0);
    for (int32_t i = 0; i < m_DeviceList.GetCount(); ++i) {
      if (m_DeviceList[i]->HasInstanceIdOf(hardware_ids, copy)) {
        again = true;
        break;
      }
    }
    // The lock is let go before the longer copy is allocated, and the next round scans the list
    // afresh.
    m_ListLock.Unlock();
    if (!again) break;
    auto* longer =
        static_cast<Wchar*>(PoolAlloc(PoolType::kNonPaged, length + sizeof(Wchar), kIdStringTag));
    if (!longer) {
      ex::FreePool(copy);
      return nullptr;
    }
    size_t characters = WideLength(copy);
    memset(longer, 0, length + sizeof(Wchar));
    memcpy(longer, copy, characters * sizeof(Wchar));
    longer[characters] = u'1';
    ex::FreePool(copy);
    copy = longer;
    length += sizeof(Wchar);
  }
  *bytes = length;
  return copy;
}

// Searches both lists under one hold of the lock, so a device being moved by RemovePdo is not
// missed. With several twins the last one found wins, one from m_RemovedList before one from
// m_DeviceList. The caller releases it.
CUsbPdo* CVirtualHcd::FindDoublePdo(CUsbPdo* device) {
  CUsbPdo* found = nullptr;
  m_ListLock.Lock(0);
  for (CPtrArray<CUsbPdo>* list : {&m_DeviceList, &m_RemovedList}) {
    for (int32_t i = 0; i < list->GetCount(); ++i) {
      if (device->IsTwinOf(*(*list)[i])) found = (*list)[i];
    }
  }
  if (found) found->AddRef();
  m_ListLock.Unlock();
  return found;
}

NtStatus CVirtualHcd::AddNewPdo(Irp* irp, const VIRTUAL_DEVICE_ADD* record) {
  m_AddRemoveLock.Lock(0);
  CreateDosLink();
  FileObject* file = io::GetCurrentIrpStackLocation(irp)->file_object;
  NtStatus result = status::kInvalidParameter;
  // A closed handle's queued add would leave a device nothing removes.
  const bool free_handle = file && !file->fs_context && file->fs_context2 != &kHandleClosed;
  m_ListLock.Lock(0);
  CUsbPdo* existing = free_handle ? FindPdo(record) : nullptr;
  m_ListLock.Unlock();
  if (!free_handle) {
    m_AddRemoveLock.Unlock();
    return result;
  }
  if (existing) {
    DebugLog(this, 1, "PDO with parameters: %x:%d USB port %d already exists", record->Address,
             record->Port, record->UsbPort);
    existing->Release();
    m_AddRemoveLock.Unlock();
    return result;
  }
  auto* device = new (kUsbPdoTag) CUsbPdo();
  if (!device) {
    m_AddRemoveLock.Unlock();
    return status::kInsufficientResources;
  }
  // This reference covers the function's own use and is dropped at the end. If CreateDevice fails,
  // the device is neither listed nor tied to the handle, which may then try another add.
  device->AddRef();
  result = device->CreateDevice(record);
  if (NtSuccess(result)) {
    m_ListLock.Lock(0);
    SetUsbPort(device);
    m_DeviceList.Add(device);
    m_ListLock.Unlock();
    device->SetOwner(this);
    file->fs_context = device;
    auto* bridge = new (kBridgeTag) CUsbDevToTcp(this);
    if (bridge) bridge->AddRef();
    WORK_ITEM_RECORD* work = bridge ? AllocWorkItem(m_pDeviceObject) : nullptr;
    if (!work) {
      // The device stays listed and its handle keeps it: a remove or the
      // handle's close takes it away.
      if (bridge) bridge->Release();
      result = status::kInvalidParameter;
    } else {
      // The bridge's reference is not released on this path: bridge and work item go over to the
      // id fetch.
      device->StartIdFetch(bridge, work);
    }
  }
  device->Release();
  m_AddRemoveLock.Unlock();
  return result;
}

NtStatus CVirtualHcd::RemovePdo(Irp* irp, const VIRTUAL_DEVICE_ADD* record) {
  m_AddRemoveLock.Lock(0);
  FileObject* file = io::GetCurrentIrpStackLocation(irp)->file_object;
  m_ListLock.Lock(0);
  CUsbPdo* device = FindPdo(record);
  // Only the handle that added the device may take it away: a remove from
  // another handle leaves it present.
  if (device && file && file->fs_context == device) device->MarkRemovedByService();
  m_ListLock.Unlock();
  if (!device) {
    m_RemovalEvent.Set();
    DebugLog(this, 1, "Could not find PDO with parameters: %x:%d USB port %d", record->Address,
             record->Port, record->UsbPort);
    m_AddRemoveLock.Unlock();
    return status::kInvalidParameter;
  }
  if (!file || file->fs_context != device) {
    DebugLog(this, 1, "FsContext != pPdo, 0x%x != 0x%x", file ? file->fs_context : nullptr,
             device);
    device->Release();
    m_AddRemoveLock.Unlock();
    return status::kInvalidParameter;
  }
  DebugLog(this, 1, "RemovePdo - Found PDO 0x%x", device);
  // From here HandleDevice finds nothing for this handle, and unless the handle is closed it may
  // add a new device.
  file->fs_context = nullptr;
  CUsbDevToTcp* bridge = device->Bridge();
  if (bridge) {
    bridge->AcquireBusy();
    bridge->StopWorking();
  }
  // Both list changes happen under one hold of the lock, so a scan of the two lists that takes it
  // finds the device in one of them.
  m_ListLock.Lock(0);
  device->MarkRemovedByService();
  m_RemovedList.Add(device);
  FindPdo(device, false);
  m_ListLock.Unlock();
  po::SetPowerState(m_pDeviceObject, PowerStateType::kDevice, 4);
  DelayMs(10);
  if (bridge) {
    bridge->ReleaseBusy();
    DebugLog(this, 1, "RemovePdo - Cancaling");
    bridge->CancelIrp();
    DebugLog(this, 1, "RemovePdo - Cancaled");
  }
  if (device->m_State == NotStarted || device->m_State == Removed) {
    // Plug and play never saw it, or removed it already (while the service
    // still wanted it) and will not remove it again: it goes now, with its
    // bridge.
    DebugLog(this, 1, "Deleting PDO no started");
    ForgetRemoved(device);
    device->DeleteUnstarted();
    m_RemovalEvent.Set();
    DebugLog(this, 1, "Deleted PDO");
  } else {
    device->SignalWhenDeleted(&m_RemovalEvent);
    // Waits up to 10 times 500 ms, 5 seconds in all, for a start under way to end before the hub's
    // relations are reported as changed. Other adds and removes wait meanwhile, as m_AddRemoveLock
    // is still held.
    for (int i = 0; i < kStartingWaits && device->m_State == Starting; ++i) {
      DelayMs(kStartingWaitMs);
    }
    if (m_pHubStub) CStubDevice::DeviceRelationsDpc(nullptr, m_pHubStub, nullptr, nullptr);
  }
  DebugLog(this, 1, "Deleting PDO ok");
  device->Release();
  m_AddRemoveLock.Unlock();
  return status::kSuccess;
}

// Blocks its worker for 5 seconds before stopping the bridge. The device is read from the bridge
// and forgotten before Release, because the bridge may be gone after it.
void CVirtualHcd::WorkItmDeleteUsbDev(DeviceObject*, WORK_ITEM_RECORD* record) {
  auto* bridge = static_cast<CUsbDevToTcp*>(record->param);
  DelayMs(kBridgeDeleteDelayMs);
  bridge->Stop();
  CUsbPdo* device = bridge->device();
  if (device && device->Owner()) device->Owner()->ForgetRemoved(device);
  bridge->Release();
}

NtStatus CVirtualHcd::SetUserSid(Irp* irp, const uint8_t* input) {
  CUsbPdo* device = HandleDevice(irp);
  if (!device || !device->IsPresent()) return status::kInvalidParameter;
  CUsbDevToTcp* bridge = device->Bridge();
  if (!bridge) return status::kSuccess;
  const auto* text = reinterpret_cast<const Wchar*>(input);
  size_t characters = 0;
  // Leaves one character for the terminator, so that the binary SID's offset computed below stays
  // within the record even when no zero is found.
  size_t limit = (kSidRecordBytes / sizeof(Wchar)) - 1;
  while (characters < limit && text[characters]) ++characters;
  // "D:P(A;;GA;;;SY)(A;;GR;;;<sid>)", cut at 199 characters (SIDs are ASCII).
  static const char kHead[] = "D:P(A;;GA;;;SY)(A;;GR;;;";
  // The head takes 24 characters, so up to 174 characters of SID text fit together with the
  // closing parenthesis.
  char security_text[kSecurityTextMax + 1];
  size_t out = 0;
  auto put = [&](char c) {
    if (out < kSecurityTextMax) security_text[out++] = c;
  };
  for (const char* c = kHead; *c; ++c) put(*c);
  for (size_t i = 0; i < characters; ++i) put(static_cast<char>(text[i]));
  put(')');
  security_text[out] = 0;
  // The binary SID follows the text's terminator directly: after 8 characters of text it starts at
  // byte 18.
  const uint8_t* sid_bytes = input + (characters + 1) * sizeof(Wchar);
  size_t room = kSidRecordBytes - (characters + 1) * sizeof(Wchar);
  const auto* sid = reinterpret_cast<const Sid*>(sid_bytes);
  // A SID has 8 fixed bytes and 4 for each sub-authority, so 5 of them need 28. The order matters:
  // the count is read only once the fixed part is known to fit, and ValidSid runs only when the
  // whole SID does. Otherwise the bridge gets the text alone and no access list is applied.
  if (room < 8 || room < 8 + 4u * sid->sub_authority_count || !rtl::ValidSid(sid)) {
    bridge->SetUser(security_text, nullptr);
    return status::kSuccess;
  }
  if (!bridge->SetUser(security_text, sid)) return status::kSuccess;
  device->ApplyUserSecurity();
  return status::kSuccess;
}

// Needs a present device that already has its bridge. The control code goes along with the
// buffers, so the bridge can tell which request it serves.
NtStatus CVirtualHcd::SetupPoolList(Irp* irp) {
  CUsbPdo* device = HandleDevice(irp);
  if (!device || !device->IsPresent() || !device->Bridge()) return status::kInvalidParameter;
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  return device->Bridge()->SetupPool(stack->parameters.device_io_control.io_control_code,
                                   stack->parameters.device_io_control.type3_input_buffer,
                                   stack->parameters.device_io_control.output_buffer_length,
                                   irp->user_buffer);
}

}  // namespace pemk
