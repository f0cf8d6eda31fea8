// kesmet's entry, AddDevice and unload, the unique numbers of its child
// filters and the driver-wide helpers.

#include "drivers/kesmet/Kesmet.h"

#include <cstdint>

#include "drivers/common/DeviceBase.h"
#include "drivers/common/KernelUtils.h"
#include "drivers/common/RegistryKey.h"
#include "drivers/kesmet/ControlDevice.h"
#include "drivers/kesmet/HubFilter.h"
#include "drivers/kesmet/Text.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/Pool.h"

using namespace ksim;

namespace kesmet {
namespace {

// Sets up and tears down what the driver's objects share, and decides which devices get a hub
// filter. DriverEntry fills the globals and Unload empties them again. FilterAddDevice reads the
// id lists of a new device and attaches a filter when one of them names a hub. Unique numbers are
// kept as a list of used values under a spin lock.
constexpr uint32_t kFirstUniqueNumber = 100;
constexpr uint32_t kIdBufferBytes = 400;

// The hub tests of AddDevice on one of the device's id lists.
bool PropertyNamesHub(DeviceObject* physical_device, int32_t property) {
  // 400 bytes make 200 characters; the two extra ones stay zero and end the list even when the
  // property fills the whole size offered.
  Wchar ids[kIdBufferBytes / sizeof(Wchar) + 2] = {};
  uint32_t length = 0;
  if (!NtSuccess(io::GetDeviceProperty(physical_device, property, kIdBufferBytes, ids, &length))) {
    return false;
  }
  return property == DeviceProperty::kHardwareId ? HardwareIdsNameHub(ids)
                                                 : CompatibleIdsNameHub(ids);
}

void Unload(DriverObject*) {
  DriverGlobals& globals = Globals();
  DebugLog(nullptr, 3, "ClearListPdo");
  if (CFilterControlDevice* control = globals.control) {
    // The wait on the hub list comes before the control device and the numbers go, since a child
    // filter's destructor returns its number through the globals.
    control->m_HubList.WaitEmpty();
    control->DeleteDevice();
    // Waits for users of the control object before the reference taken in DriverEntry is dropped.
    control->m_IoLock.ReleaseAndWait();
    globals.control = nullptr;
    control->Release();
  }
  if (globals.numbers) globals.numbers->Release();
  globals.numbers = nullptr;
  if (globals.registry_path_copied && globals.registry_path) globals.registry_path->Release();
  globals.registry_path = nullptr;
  globals.registry_path_copied = false;
  globals.driver = nullptr;
}

}  // namespace

DriverGlobals& Globals() {
  static DriverGlobals globals;
  return globals;
}

// With 100, 101 and 103 in use this returns 102. Search and entry share one lock hold, so two
// callers cannot draw the same number.
uint32_t CUniqueNumbers::Draw() {
  m_Lock.Lock(0);
  uint32_t candidate = kFirstUniqueNumber;
  while (InUse(candidate)) ++candidate;
  // The number itself is stored as the pointer value; there is no memory behind it to free.
  m_Numbers.AddTail(reinterpret_cast<void*>(static_cast<uintptr_t>(candidate)));
  m_Lock.Unlock();
  return candidate;
}

// A number that is not in the list is ignored.
void CUniqueNumbers::Return(uint32_t number) {
  m_Lock.Lock(0);
  for (int32_t i = 0; i < m_Numbers.GetCount(); ++i) {
    if (reinterpret_cast<uintptr_t>(m_Numbers.GetAt(i)) == number) {
      m_Numbers.RemoveAt(i);
      break;
    }
  }
  m_Lock.Unlock();
}

// The caller must hold m_Lock.
bool CUniqueNumbers::InUse(uint32_t number) {
  for (int32_t i = 0; i < m_Numbers.GetCount(); ++i) {
    if (reinterpret_cast<uintptr_t>(m_Numbers.GetAt(i)) == number) return true;
  }
  return false;
}

NtStatus DriverEntry(DriverObject* driver, const UnicodeString* registry_path) {
  InstallDispatchStubs(driver);
  DriverGlobals& globals = Globals();
  globals.driver = driver;
  // The system's string is valid only during DriverEntry, and ReadHideDevice needs the path later.
  globals.registry_path = new (kStringTag) CUString(*registry_path);
  if (globals.registry_path) {
    globals.registry_path->AddRef();
    globals.registry_path_copied = true;
  }
  driver->driver_extension->add_device = &FilterAddDevice;
  driver->driver_unload = &Unload;

  NtStatus result = status::kInsufficientResources;
  auto* control = new (kControlTag) CFilterControlDevice();
  if (control) {
    control->AddRef();
    result = control->CreateDevice(driver);
    if (NtSuccess(result)) {
      globals.control = control;
    } else {
      control->Release();
    }
  }
  globals.numbers = new (kNumbersTag) CUniqueNumbers();
  if (globals.numbers) globals.numbers->AddRef();
  return result;
}

NtStatus FilterAddDevice(DriverObject* driver, DeviceObject* physical_device) {
  // Success without attaching is how a device is declined; an error could keep its stack from
  // starting.
  if (IsVirtualHubDevice(physical_device)) return status::kSuccess;
  if (!PropertyNamesHub(physical_device, DeviceProperty::kHardwareId) &&
      !PropertyNamesHub(physical_device, DeviceProperty::kCompatibleIds)) {
    return status::kSuccess;
  }
  auto* hub = new (kHubTag) CHubFilterDevice();
  if (!hub) return status::kInsufficientResources;
  hub->AddRef();
  NtStatus result = hub->AttachToDevice(driver, physical_device);
  // On success the reference stays with the attached filter.
  if (!NtSuccess(result)) hub->Release();
  return result;
}

CFilterControlDevice* GetControlExtension() {
  DriverObject* driver = Globals().driver;
  if (!driver) return nullptr;
  for (DeviceObject* device = driver->device_object; device; device = device->next_device) {
    // Hub and child filters can be in the same device list, so the type is checked before the
    // cast. The pointer is returned without an added reference.
    if (device->device_type == DeviceType::kControl) {
      return static_cast<CFilterControlDevice*>(DeviceObjectOwner(device));
    }
  }
  return nullptr;
}

bool ReadHideDevice(int32_t* value) {
  return ReadParameterDword(Globals().registry_path, u"HideDevice", value, kStringTag);
}

}  // namespace kesmet
