#pragma once

// The SetupAPI calls of the setup programs, on the machine's device
// database: device nodes are the keys "Enum\<instance path>" of the machine
// registry (the kernel records the nodes it makes there too), setup classes
// the keys "Control\Class\{class}", installed INF files the machine's
// "Windows\INF" folder, driver files its "System32\drivers" folder, and a
// driver's service the record of the service manager stand-in. When the
// machine's kernel host runs, a registered, re-bound or removed root node is
// handed to it too, so the change takes effect at once; otherwise the host
// finds it when it starts. Results are Win32 errors (0: done).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"

namespace platform::setupapi {

using DWORD = uint32_t;

inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_FLAGS = 1004;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_INVALID_CLASS = 0xE0000209;
inline constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;
inline constexpr DWORD ERROR_DEVINST_ALREADY_EXISTS = 0xE0000207;
inline constexpr DWORD ERROR_NO_DRIVER_SELECTED = 0xE0000203;
inline constexpr DWORD ERROR_SECTION_NOT_FOUND = 0xE0000101;

inline constexpr char16_t kEnumKey[] = u"SYSTEM\\CurrentControlSet\\Enum";
inline constexpr char16_t kClassKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Class";

// SetupCopyOEMInfW: the INF joins the store as "oem<N>.inf", unless the same
// text is stored already.
DWORD CopyOemInf(const std::u16string& inf_path);
// SetupDiGetINFClassW: the [Version] class GUID and name.
DWORD GetInfClass(const std::u16string& inf_path, std::u16string& class_guid, std::u16string& class_name);
// SetupDiInstallClassW: the class key with its name ("Class") and the
// [ClassInstall32] AddReg lines that write the key itself ("HKR").
DWORD InstallClass(const std::u16string& inf_path);
// SetupDiOpenClassRegKey: the class key; ERROR_INVALID_CLASS when the
// class is not installed.
DWORD OpenClassKey(const std::u16string& class_guid, registry::Access access, registry::Key& key);

// The state changes of DIF_PROPERTYCHANGE and their scopes.
inline constexpr DWORD DICS_ENABLE = 1;
inline constexpr DWORD DICS_DISABLE = 2;
inline constexpr DWORD DICS_PROPCHANGE = 3;
inline constexpr DWORD DICS_START = 4;
inline constexpr DWORD DICS_STOP = 5;
inline constexpr DWORD DICS_FLAG_GLOBAL = 1;
inline constexpr DWORD DICS_FLAG_CONFIGSPECIFIC = 2;

// A device information set (HDEVINFO): the nodes found or made through it.
class DeviceInfoList {
 public:
  // SetupDiCreateDeviceInfoList: an empty set of the class.
  explicit DeviceInfoList(std::u16string class_guid = {});
  // SetupDiGetClassDevsW(DIGCF_ALLCLASSES | DIGCF_PRESENT).
  static DWORD AllPresent(DeviceInfoList& list);

  // SetupDiEnumDeviceInfo: ERROR_NO_MORE_ITEMS past the end.
  DWORD Enum(size_t index) const;
  const std::u16string& InstancePath(size_t index) const { return nodes_[index].instance_path; }
  // SPDRP_HARDWAREID; ERROR_INVALID_DATA when the node has none.
  DWORD HardwareIds(size_t index, std::vector<std::u16string>& ids) const;
  // SPDRP_DRIVER; ERROR_INVALID_DATA when the node has none.
  DWORD DriverKey(size_t index, std::u16string& key) const;
  // SetupDiSetClassInstallParamsW and SetupDiCallClassInstaller
  // (DIF_PROPERTYCHANGE) with the DICS_ state and scope, then
  // SetupDiGetDeviceInstallParamsW: the running kernel stops (DICS_STOP,
  // DICS_DISABLE), starts (DICS_START, DICS_ENABLE) or restarts
  // (DICS_PROPCHANGE) the node. A stop a handle or driver refuses, or a
  // start that fails, is done at the next restart: `needs_reboot`
  // (DI_NEEDREBOOT). Starting and stopping have only the configuration's
  // scope (ERROR_INVALID_FLAGS); a node the kernel does not hold is
  // ERROR_NO_SUCH_DEVINST.
  DWORD ChangeState(size_t index, DWORD state, DWORD scope, bool& needs_reboot) const;

  // SetupDiCreateDeviceInfoW(DICD_GENERATE_ID): a new root node
  // "ROOT\<CLASS NAME>\NNNN", not yet registered.
  DWORD CreateRootDevice(const std::u16string& class_name, const std::u16string& class_guid, size_t& index);
  // SetupDiSetDeviceRegistryPropertyW(SPDRP_HARDWAREID) on a new node.
  DWORD SetHardwareIds(size_t index, const std::vector<std::u16string>& ids);
  // SetupDiCallClassInstaller(DIF_REGISTERDEVICE).
  DWORD RegisterDevice(size_t index);
  // SetupDiCallClassInstaller(DIF_REMOVE): the node and its driver key go.
  DWORD RemoveDevice(size_t index);

 private:
  struct Node {
    std::u16string instance_path;
    std::vector<std::u16string> hardware_ids;
    bool registered = false;
  };
  std::u16string class_guid_;
  std::vector<Node> nodes_;
};

// UpdateDriverForPlugAndPlayDevicesW(INSTALLFLAG_FORCE): installs the INF's
// driver for every present node with the hardware id (compared ignoring
// case): the INF into the store, the install section's CopyFiles into the
// drivers folder, its AddService, and the node's class, service and driver
// key. `reboot` tells whether a file in use waits for the restart.
DWORD UpdateDriverForPlugAndPlayDevices(const std::u16string& hardware_id, const std::u16string& inf_path,
                                        bool& reboot);

}  // namespace platform::setupapi
