/*
 * Sets up and removes a USB stub driver and a virtual hub. The stub step goes from repairing the
 * class key, through copying the INF and installing the class, to creating the service; the hub
 * step needs a device node first and then installs the driver for its hardware ID. Both look for
 * what is already there, so a repeated run makes no second service or node. The removals go by
 * service name and hardware ID alone and need nothing remembered from the installation.
 */
#include "setup/driver-setup/StubAndHub.h"

#include <chrono>
#include <thread>
#include <vector>

#include "platform/registry/Registry.h"
#include "platform/service/ServiceManager.h"
#include "platform/setupapi/DeviceSetup.h"
#include "platform/win32/DeviceIo.h"
#include "setup/common/Console.h"
#include "setup/common/Devices.h"
#include "setup/common/Paths.h"
#include "setup/common/Services.h"

namespace rigwell {
namespace {

namespace registry = platform::registry;
namespace setupapi = platform::setupapi;
using platform::win32::SetLastError;

constexpr auto kBeforeStubService = std::chrono::milliseconds(300);

std::u16string InfPath(const char16_t* name) {
  std::u16string folder;
  setup::GetModuleDirectory(folder);
  return folder + u"\\" + name;
}

// A class key with fewer than two values is what an interrupted install
// leaves: it goes, and only its upper filter list is kept for the fresh
// key. A key with sub-keys stays.
std::vector<std::u16string> DropIncompleteStubClassKey() {
  registry::Key classes;
  registry::Key stub;
  std::vector<std::u16string> saved;
  // Without the class key there is nothing to repair, and the empty result makes
  // RestoreStubFilters do nothing.
  if (registry::Key::Open(registry::Hive::kLocalMachine, setupapi::kClassKey, registry::KEY_READ, classes) != 0 ||
      classes.OpenSubKey(kStubClass, registry::KEY_ALL_ACCESS, stub) != 0) {
    return saved;
  }
  std::vector<registry::ValueInfo> values;
  // A key holding only UPPERFILTERS counts 1 and is dropped; with one more value it counts 2 and
  // is left as it is.
  if (stub.EnumValues(values) != 0 || values.size() >= 2) return saved;
  registry::ValueInfo filters;
  if (stub.GetValue(u"UPPERFILTERS", filters) == 0 && filters.type == registry::REG_MULTI_SZ &&
      filters.data.size() <= 1024) {
    saved = registry::TextsFromData(filters.data);
  }
  // The handle is closed before the deletion: on Windows a deleted key with an open handle
  // lingers, and the key could not be created anew meanwhile.
  stub.Close();
  classes.DeleteSubKey(kStubClass);
  return saved;
}

// Create also opens a key that exists, so a key that stayed because of its sub-keys just gets its
// own list written again.
void RestoreStubFilters(const std::vector<std::u16string>& saved) {
  registry::Key stub;
  if (saved.empty() ||
      registry::Key::Create(registry::Hive::kLocalMachine,
                            std::u16string(setupapi::kClassKey) + u"\\" + kStubClass, registry::KEY_ALL_ACCESS,
                            stub) != 0) {
    return;
  }
  stub.SetMultiString(u"UPPERFILTERS", saved);
}

// Existence is asked first so that a missing service is told apart from a deletion that failed.
Removal RemoveService(const std::u16string& name) {
  setup::ServiceManager services;
  if (!services.Exists(name)) return Removal::kAbsent;
  return services.Delete(name) ? Removal::kRemoved : Removal::kFailed;
}

}  // namespace

bool InstallUsbStub() {
  bool ok = true;
  const std::u16string inf = InfPath(u"UsbStub.inf");
  const std::vector<std::u16string> saved = DropIncompleteStubClassKey();
  if (setupapi::CopyOemInf(inf) != setupapi::ERROR_SUCCESS) {
    setup::Print(u"Cannot copy UsbStub.inf");
    ok = false;
  }
  // The filters go back before the class is installed, so the class installation finds them in the
  // key.
  RestoreStubFilters(saved);
  if (setupapi::InstallClass(inf) != setupapi::ERROR_SUCCESS) {
    setup::Print(u"Cannot install USB stub class");
    ok = false;
  }
  setup::ServiceManager services;
  // An installed service makes the step succeed whatever came before.
  if (services.Exists(kStubService)) return true;
  // The pause is spent only when a service has to be created, as an existing one has returned
  // above.
  std::this_thread::sleep_for(kBeforeStubService);
  namespace service = platform::service;
  const service::ServiceConfig config{kStubService,
                                      u"Usb Stub (Quillon software)",
                                      u"System32\\DRIVERS\\qusbstub.sys",
                                      service::SERVICE_KERNEL_DRIVER,
                                      service::SERVICE_DEMAND_START,
                                      service::SERVICE_ERROR_NORMAL,
                                      u"Extended Base"};
  const registry::Status created = service::CreateService(config);
  SetLastError(static_cast<uint32_t>(created));
  if (created != registry::ERROR_SUCCESS) {
    setup::Print(u"Cannot create \"QUILLON Usb Stub\" service");
    return false;
  }
  // Creating the service does not hide an earlier failure: if the INF copy or the class
  // installation failed, the step still reports false.
  return ok;
}

bool InstallVirtualHub(bool& restart) {
  // Cleared first, so that a caller sees false on each failing path.
  restart = false;
  const std::u16string inf = InfPath(u"ndrk.inf");
  std::u16string class_guid;
  std::u16string class_name;
  if (const setupapi::DWORD error = setupapi::GetInfClass(inf, class_guid, class_name)) {
    SetLastError(error);
    setup::Print(u"GetINFClass");
    return false;
  }
  setupapi::DeviceInfoList list(class_guid);
  // Set only once this call has registered a node; it decides whether a failed driver installation
  // may take the node away.
  bool registered = false;
  size_t node = 0;
  if (!setup::FindDeviceByHardwareId(kVirtualHubId)) {
    // The error is set after the printing, so that the caller finds this error whatever the
    // printing did to the last one.
    auto failed = [](const char16_t* label, setupapi::DWORD error) {
      setup::Print(label);
      SetLastError(error);
      return false;
    };
    if (const setupapi::DWORD error = list.CreateRootDevice(class_name, class_guid, node)) {
      return failed(u"CreateDeviceInfo", error);
    }
    if (const setupapi::DWORD error = list.SetHardwareIds(node, {kVirtualHubId})) {
      return failed(u"SetDeviceRegistryProperty", error);
    }
    if (const setupapi::DWORD error = list.RegisterDevice(node)) {
      return failed(u"CallClassInstaller(REGISTERDEVICE)", error);
    }
    registered = true;
  }
  bool reboot = false;
  const setupapi::DWORD error = setupapi::UpdateDriverForPlugAndPlayDevices(kVirtualHubId, inf, reboot);
  if (error == setupapi::ERROR_SUCCESS) {
    restart = reboot;
    return true;
  }
  setup::Print(u"UpdateDriverForPlugAndPlayDevices");
  // A node that was there before the call is left alone. The removal comes before SetLastError, so
  // the caller reads why the driver installation failed, not how the clean-up went.
  if (registered && list.RemoveDevice(node) != setupapi::ERROR_SUCCESS) setup::Print(u"CallClassInstaller(REMOVE)");
  SetLastError(error);
  return false;
}

Removal UninstallUsbStub() { return RemoveService(kStubService); }

Removal UninstallVirtualHub() {
  const setup::Removal removal = setup::RemoveDevicesByHardwareId(kVirtualHubId);
  // The hub's service bears the same name as its hardware ID. It is kept when the device removal
  // was cut short, since nodes that use it may remain.
  if (removal.removed && !removal.cut_short) RemoveService(kVirtualHubId);
  if (removal.removed) return Removal::kRemoved;
  // Nodes found but not removed, or a search cut short, mean failure; only a full search that
  // found none means absent.
  return removal.found || removal.cut_short ? Removal::kFailed : Removal::kAbsent;
}

}  // namespace rigwell
