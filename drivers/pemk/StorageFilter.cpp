// The storage filter: attached above each device created below a virtual
// USB device, it follows that device's children through their bus
// relations and gives the device objects the virtual device's user access
// list.

#include "drivers/pemk/StorageFilter.h"

#include "drivers/common/KernelUtils.h"
#include "drivers/common/Security.h"
#include "drivers/pemk/Nodrak.h"
#include "drivers/pemk/UsbDevToTcp.h"
#include "drivers/pemk/UsbPdo.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Strings.h"

using namespace ksim;

namespace pemk {
namespace {

// Builds a tree of filter devices that mirrors the devices below one virtual USB device. Each
// filter watches the bus relations passing through it, and AddPdo attaches a further filter for a
// child, owned by this one but with the same virtual device as m_pParent. Through that parent a
// filter gets the user's access list, and on removal it has the links of its device deleted.
// Filters are counted references: an attached one also holds itself until DestroyRemoved.
constexpr uint32_t kFilterDeviceType = 0xA2;
constexpr uint32_t kMaxFilterNames = 100;
constexpr size_t kFilterNameCharacters = 50;
constexpr uint32_t kExtensionSize = 8;
constexpr uint32_t kPdoNameBytes = 1024;

}  // namespace

CStorageFilter::CStorageFilter(CUsbPdo* parent)
    : m_pParent(parent), m_bSecurityApplied(0), m_pPhysicalDevice(nullptr) {}

CStorageFilter* AttachStorageFilter(CUsbPdo* parent, CPdoList* owner, DeviceObject* physical_device) {
  auto* filter = new (kStorageFilterTag) CStorageFilter(parent);
  if (!filter) return nullptr;
  filter->Key = physical_device;
  filter->Owner = owner;
  filter->AddRef();
  filter->AttachToDevice(Globals().driver, physical_device);
  // The list's lock covers both the self-reference and the insertion, so whoever takes it finds
  // the filter fully registered.
  if (owner) owner->m_Lock.Lock(0);
  // Only an attached filter holds itself: its removal lets go. One that
  // found no free name is never removed, so it lives only in the list.
  if (!filter->Registered && filter->m_NextLowerDriver) {
    filter->Registered = 1;
    filter->AddRef();
  }
  if (owner) {
    owner->m_Array.Add(filter);
    owner->m_Lock.Unlock();
  }
  return filter;
}

COwnedObject* CStorageFilter::AddPdo(DeviceObject* physical_device) {
  DebugLog(this, 1, "AddPdo");
  return AttachStorageFilter(m_pParent, this, physical_device);
}

NtStatus CStorageFilter::AttachToDevice(DriverObject* driver, DeviceObject* physical_device) {
  // Set before anything can fail, so that even a filter left unattached knows its device.
  m_pPhysicalDevice = physical_device;
  uint32_t device_type = DeviceTypeFor(physical_device, kFilterDeviceType);
  const SecurityDescriptor* security = m_pParent->UserSecurity();
  DeviceObject* device = nullptr;
  // Tries the numbers 0 to 99 from the start each time, so a number freed by a removed filter is
  // used again. Any failure, not only a taken name, moves on to the next number.
  for (uint32_t n = 0; n < kMaxFilterNames && !device; ++n) {
    Wchar text[kFilterNameCharacters] = {};
    rtl::StringCchPrintf(text, kFilterNameCharacters, u"\\Device\\TESTnd-%lu", n);
    UnicodeString name;
    rtl::InitUnicodeString(&name, text);
    if (!NtSuccess(io::CreateDevice(driver, kExtensionSize, &name, device_type,
                                    DeviceCharacteristics::kSecureOpen, false, &device))) {
      device = nullptr;
    }
  }
  // Callers do not look at the result: a filter without a name stays
  // unattached.
  if (!device) return status::kSuccess;
  if (security) ApplySecurityDescriptor(device, security);
  return AttachCreatedDevice(device, physical_device);
}

NtStatus CStorageFilter::DispatchPnp(DeviceObject* device, Irp* irp) {
  m_IoLock.Acquire();
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  // Done before the request goes down, while the device below can still be asked for its name.
  if (stack->minor_function == PnpMinor::kRemoveDevice) DeleteLinks();
  // The filter sits below the device's function driver, which enters its children before passing
  // the query down, so the list is already here on the way down. Other requests use this field
  // differently; it is read as relations only after the checks below.
  auto* relations = reinterpret_cast<const DeviceRelations*>(irp->io_status.information);
  if (stack->minor_function == PnpMinor::kQueryDeviceRelations &&
      stack->parameters.query_device_relations.type == DeviceRelationType::kBusRelations &&
      relations) {
    QueryRelations(relations);
    // Applied once per filter. A query that comes before a user is set leaves the flag at 0, so
    // the first one after it does the work.
    if (m_pParent->HasUser() && !m_bSecurityApplied) {
      ApplyUserSecurity();
      m_bSecurityApplied = 1;
    }
  }
  m_IoLock.Release();
  return CFilterDeviceBase::DispatchPnp(device, irp);
}

void CStorageFilter::ApplyUserSecurity() {
  const SecurityDescriptor* security = m_pParent->UserSecurity();
  if (!security) return;
  if (m_pParent->m_pDeviceObject) ApplySecurityDescriptor(m_pParent->m_pDeviceObject, security);
  // Starts above this filter's own device object, which AttachToDevice handles when the user is
  // known by then.
  for (DeviceObject* above = m_pDeviceObject->attached_device; above;
       above = above->attached_device) {
    ApplySecurityDescriptor(above, security);
  }
}

void CStorageFilter::DeleteLinks() {
  auto* name = static_cast<Wchar*>(PoolAlloc(PoolType::kPaged, kPdoNameBytes, kStorageFilterTag));
  if (!name) return;
  uint32_t bytes = 0;
  // Two bytes are held back for the terminator: a name of the full 1022 bytes puts it at index
  // 511, the buffer's last character.
  if (NtSuccess(io::GetDeviceProperty(m_pPhysicalDevice, DeviceProperty::kPhysicalDeviceObjectName,
                                      kPdoNameBytes - sizeof(Wchar), name, &bytes))) {
    name[bytes / sizeof(Wchar)] = 0;
    UnicodeString key;
    rtl::InitUnicodeString(&key, name);
    m_pParent->DelLink(&key);
  }
  ex::FreePoolWithTag(name, kStorageFilterTag);
}

void CStorageFilter::DestroyRemoved() {
  // The flag makes a second call harmless and skips filters that never attached. Nothing may touch
  // the filter after Release, which can be its last reference.
  if (Registered) {
    Registered = 0;
    Release();
  }
}

}  // namespace pemk
