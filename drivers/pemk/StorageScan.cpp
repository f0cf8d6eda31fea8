// The storage scan: for each virtual device with a DOS device prefix, the
// disks of its tree ("\Device\HarddiskN" by the disk's device number), the
// volumes their partition links name, and the drive-letter links in
// "\GLOBAL??" that point to those volumes, which move under the prefix.

#include <cstring>

#include "drivers/common/KernelUtils.h"
#include "drivers/pemk/Nodrak.h"
#include "drivers/pemk/StorageFilter.h"
#include "drivers/pemk/UsbDevToTcp.h"
#include "drivers/pemk/UsbPdo.h"
#include "drivers/pemk/VirtualHcd.h"
#include "platform/kernel/DirectoryObjects.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/Security.h"
#include "platform/kernel/Strings.h"
#include "platform/kernel/Sync.h"

using namespace ksim;

namespace pemk {
namespace {

// Runs as a chain of nested enumerations. WalkStorageDevices finds a disk, EnumGlobalLinks takes
// the entries of the disk's object directory, MatchGlobalLink compares the global links with the
// volume an entry leads to, and EnunSymboleLink moves a match. A ScanContext on the stack carries
// the handler, the disk and the device down the chain. StorageScanThread starts a scan for an item
// put in its list, and a scan that finds a disk starts a timer that queues the next one, so scans
// repeat while a disk is present.
constexpr uint32_t kScanTag = 0x6E616353;  // "Scan"
constexpr uint32_t kGetDeviceNumber = 0x2D1080;  // IOCTL_STORAGE_GET_DEVICE_NUMBER
constexpr uint32_t kDeviceNumberBytes = 12;
// The answer is a STORAGE_DEVICE_NUMBER of three 32-bit fields: device type, device number,
// partition number. The second is the N of \Device\HarddiskN.
constexpr uint32_t kDeviceNumberOffset = 4;
constexpr int64_t kDeviceNumberWait = -500000;  // 50 ms
// One batch of directory entries; a larger directory takes several calls.
constexpr uint32_t kEntriesBytes = 1024;
constexpr uint16_t kNamesBytes = 2048;
// The greatest even number a 16-bit byte count can hold, so a link target of any length fits.
constexpr uint16_t kTargetBytes = 65534;
constexpr uint32_t kSymbolicLinkQuery = 0x0001;
constexpr int32_t kRescanMs = 1000;
constexpr size_t kDiskNameCharacters = 64;

using LinkHandler = void (*)(CUsbPdo* device, DeviceObject* disk, const UnicodeString* volume,
                             const UnicodeString* link);
using DirectoryCallback = bool (*)(void* context, const UnicodeString* name,
                                   const UnicodeString* type_name);

// What the directory callbacks of one disk carry: for the disk's directory
// `name` is the disk's, for "\GLOBAL??" the volume's.
struct ScanContext {
  LinkHandler handler;
  const UnicodeString* name;
  DeviceObject* disk;
  CUsbPdo* device;
};

// Returns an empty string with room for `bytes` bytes. When the allocation fails, the buffer is
// null and the maximum length 0, so callers test `buffer` before use; FreeString takes either
// result.
UnicodeString EmptyString(uint16_t bytes) {
  auto* buffer = static_cast<Wchar*>(PoolAlloc(PoolType::kPaged, bytes, kScanTag));
  return UnicodeString{0, static_cast<uint16_t>(buffer ? bytes : 0), buffer};
}

void FreeString(UnicodeString* string) {
  if (string->buffer) ex::FreePoolWithTag(string->buffer, kScanTag);
}

// The result points to `name`, which must outlive it. The kernel-handle flag keeps the handle out
// of the table of whatever process the thread runs in.
ObjectAttributes Attributes(const UnicodeString* name) {
  return ObjectAttributes{sizeof(ObjectAttributes), nullptr, name,
                          ObjAttribute::kCaseInsensitive | ObjAttribute::kKernelHandle, nullptr, nullptr};
}

bool QuerySymbolicLink(const UnicodeString* name, UnicodeString* target) {
  ObjectAttributes attributes = Attributes(name);
  Handle link = nullptr;
  // Directory entries that are not symbolic links fail here, which is how the callbacks pass over
  // them.
  if (!NtSuccess(zw::OpenSymbolicLinkObject(&link, kSymbolicLinkQuery, &attributes))) return false;
  NtStatus result = zw::QuerySymbolicLinkObject(link, target, nullptr);
  zw::Close(link);
  return NtSuccess(result);
}

// Calls `callback` with each entry's full name until one returns true.
bool EnumDirectoryObjects(const UnicodeString* directory, DirectoryCallback callback,
                          void* context) {
  auto* entries = static_cast<ObjectDirectoryInformation*>(
      PoolAlloc(PoolType::kPaged, kEntriesBytes, kScanTag));
  UnicodeString names = EmptyString(kNamesBytes);
  bool stopped = false;
  ObjectAttributes attributes = Attributes(directory);
  Handle handle = nullptr;
  if (entries && names.buffer &&
      NtSuccess(zw::OpenDirectoryObject(&handle, kDirectoryQuery, &attributes))) {
    uint32_t position = 0;
    // True for the first call only; if it stayed true, the loop would read the first batch for
    // ever.
    bool restart = true;
    static const Wchar kSeparator[] = u"\\";
    UnicodeString separator;
    rtl::InitUnicodeString(&separator, kSeparator);
    while (!stopped && NtSuccess(zw::QueryDirectoryObject(handle, entries, kEntriesBytes, false,
                                                          restart, &position, nullptr))) {
      restart = false;
      // A batch ends with a zeroed entry, so a null name buffer marks its end.
      for (ObjectDirectoryInformation* entry = entries; entry->name.buffer && !stopped; ++entry) {
        names.length = 0;
        // A full name that does not fit in the 2048 bytes is passed over, and the enumeration goes
        // on.
        if (rtl::UnicodeStringCopy(&names, directory) != status::kSuccess ||
            rtl::UnicodeStringCat(&names, &separator) != status::kSuccess ||
            rtl::UnicodeStringCat(&names, &entry->name) != status::kSuccess) {
          continue;
        }
        stopped = callback(context, &names, &entry->type_name);
      }
    }
    zw::Close(handle);
  }
  FreeString(&names);
  if (entries) ex::FreePoolWithTag(entries, kScanTag);
  return stopped;
}

bool MatchGlobalLink(void* context, const UnicodeString* name, const UnicodeString*) {
  auto* scan = static_cast<ScanContext*>(context);
  UnicodeString target = EmptyString(kTargetBytes);
  if (target.buffer && QuerySymbolicLink(name, &target) &&
      rtl::CompareUnicodeString(&target, scan->name, false) == 0) {
    scan->handler(scan->device, scan->disk, scan->name, name);
  }
  FreeString(&target);
  return false;
}

bool EnumGlobalLinks(void* context, const UnicodeString* name, const UnicodeString*) {
  auto* scan = static_cast<ScanContext*>(context);
  UnicodeString volume = EmptyString(kTargetBytes);
  if (volume.buffer && QuerySymbolicLink(name, &volume)) {
    static const Wchar kGlobal[] = u"\\GLOBAL??";
    UnicodeString global;
    rtl::InitUnicodeString(&global, kGlobal);
    ScanContext links{scan->handler, &volume, scan->disk, scan->device};
    EnumDirectoryObjects(&global, &MatchGlobalLink, &links);
  }
  FreeString(&volume);
  return false;
}

bool GetStorageDeviceNumber(DeviceObject* device, uint32_t* number) {
  DeviceObject* top = io::GetAttachedDeviceReference(device);
  uint8_t answer[kDeviceNumberBytes] = {};
  Event event;
  ke::InitializeEvent(&event, EventType::kNotification, false);
  IoStatusBlock io_status{};
  Irp* irp = io::BuildDeviceIoControlRequest(kGetDeviceNumber, top, answer, sizeof(answer), answer,
                                             sizeof(answer), false, &event, &io_status);
  if (!irp) {
    ob::DereferenceObject(top);
    return false;
  }
  NtStatus result = io::CallDriver(top, irp);
  if (result == status::kPending) {
    // A device that does not answer soon is taken for one that is no disk.
    int64_t timeout = kDeviceNumberWait;
    if (ke::WaitForSingleObject(&event, WaitReason::kExecutive, ProcessorMode::kKernel, false,
                                &timeout) == status::kTimeout) {
      io::CancelIrp(irp);
      // A cancelled request still has to complete, and its answer, event and status block are on
      // this stack, so the function may not return before the event is set. If the request
      // succeeds in spite of the cancel, its answer counts.
      ke::WaitForSingleObject(&event, WaitReason::kExecutive, ProcessorMode::kKernel, false,
                              nullptr);
    }
    result = io_status.status;
  }
  ob::DereferenceObject(top);
  if (!NtSuccess(result)) return false;
  memcpy(number, answer + kDeviceNumberOffset, sizeof(*number));
  return true;
}

// True when a disk was found in the tree below `list`.
bool WalkStorageDevices(CPdoList* list, LinkHandler handler, CUsbPdo* device) {
  bool found = false;
  for (int32_t index = 0;; ++index) {
    COwnedObject* child = ReferencedAt(list->m_Lock, list->m_Array, index);
    if (!child) break;
    auto* filter = static_cast<CStorageFilter*>(child);
    uint32_t number = 0;
    // A child that is not started is passed over with its whole subtree.
    if (filter->m_State == Started && filter->m_pDeviceObject) {
      // A device that gives a number is a disk, and the walk goes no deeper there; any other has
      // its children searched.
      if (GetStorageDeviceNumber(filter->m_pDeviceObject, &number)) {
        Wchar text[kDiskNameCharacters] = {};
        rtl::StringCchPrintf(text, kDiskNameCharacters, u"\\Device\\Harddisk%d", number);
        UnicodeString disk;
        rtl::InitUnicodeString(&disk, text);
        ScanContext scan{handler, &disk, filter->m_pDeviceObject, device};
        EnumDirectoryObjects(&disk, &EnumGlobalLinks, &scan);
        found = true;
      } else {
        // The walk stands left of the || so that it runs even when a disk was found before.
        found = WalkStorageDevices(filter, handler, device) || found;
      }
    }
    child->Release();
  }
  return found;
}

// Moves a drive-letter link to the device's prefix and records it.
void EnunSymboleLink(CUsbPdo* device, DeviceObject*, const UnicodeString* volume,
                     const UnicodeString* link) {
  size_t characters = link->length / sizeof(Wchar);
  CUsbDevToTcp* bridge = device->Bridge();
  // A link whose name does not end in a colon, such as a volume GUID link, stays where it is.
  if (characters == 0 || link->buffer[characters - 1] != u':' || !bridge) return;
  bridge->AcquireBusy();
  size_t last = characters;
  while (last > 0 && link->buffer[last - 1] != u'\\') --last;
  if (last == 0) {
    bridge->ReleaseBusy();
    return;
  }
  UnicodeString moved = EmptyString(kTargetBytes);
  UnicodeString prefix;
  rtl::InitUnicodeString(&prefix, bridge->dos_prefix());
  UnicodeString letter{static_cast<uint16_t>((characters - last + 1) * sizeof(Wchar)),
                       static_cast<uint16_t>((characters - last + 1) * sizeof(Wchar)),
                       link->buffer + last - 1};
  // The new name is complete before the old link is deleted, so a failed allocation leaves the
  // drive letter as it was.
  if (moved.buffer && NtSuccess(rtl::UnicodeStringCopy(&moved, &prefix)) &&
      NtSuccess(rtl::UnicodeStringCat(&moved, &letter))) {
    io::DeleteSymbolicLink(link);
    io::CreateSymbolicLink(&moved, volume);
    device->AddLink(volume, &moved);
  }
  FreeString(&moved);
  bridge->ReleaseBusy();
}

}  // namespace

NtStatus Detect_NewStorage(void*, void* context) {
  auto* hcd = static_cast<CVirtualHcd*>(context);
  // This scan takes the place of a timed one still pending.
  hcd->CancelStorageRescan();
  bool found = false;
  for (int32_t index = 0;; ++index) {
    CUsbPdo* device = hcd->ReferencedDevice(index);
    if (!device) break;
    CUsbDevToTcp* bridge = device->Bridge();
    // Any device's disks keep the re-scan going, not only the last one's.
    if (bridge && bridge->dos_prefix()[0]) {
      found = WalkStorageDevices(device, &EnunSymboleLink, device) || found;
    }
    device->Release();
  }
  if (found) hcd->RescanStorageIn(kRescanMs);
  return status::kSuccess;
}

void StorageScanThread(CSyncList* list, void* context) {
  while (list->WaitRemoveHead()) Detect_NewStorage(nullptr, context);
}

// A DPC runs at dispatch level, where the scan's waits and paged pool are not allowed, so it just
// queues the work.
void StorageTimerDpc(Dpc*, void* context, void*, void*) {
  static_cast<CVirtualHcd*>(context)->QueueStorageScan();
}

// The item carries no data. It is non-null because a null one would end the loop of
// StorageScanThread.
void CVirtualHcd::QueueStorageScan() { m_StorageWorker.AddTail(reinterpret_cast<void*>(1)); }

void CVirtualHcd::CancelStorageRescan() { m_StorageTimer.Cancel(); }

void CVirtualHcd::RescanStorageIn(int32_t milliseconds) { m_StorageTimer.Start(milliseconds); }

}  // namespace pemk
