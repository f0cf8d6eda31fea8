/*
 * Stops, starts and restarts a device by two routes: state changes through the device installer on
 * a list of present devices, and enabling or disabling its node in the configuration manager's
 * tree. The restart routines pick the steps by peer.old_system, call the control routines with
 * flag bits, and fall back to a property change when the restart or the stop fails. The thread's
 * last error carries the reason between them, so a failed call must be followed directly by the
 * check that reads it. A final error of "no such device" counts as success for the restarts.
 */
#include "tolmusb/win/usb/DeviceControl.h"

#include <chrono>
#include <thread>

#include "platform/devnodes/ConfigManager.h"
#include "platform/system/SystemInfo.h"
#include "platform/text/Unicode.h"
#include "platform/win32/DeviceIo.h"

namespace tarvo::USB::device_control {
namespace {

namespace cm = platform::devnodes;
namespace setup = platform::setupapi;
using platform::win32::GetLastError;
using platform::win32::SetLastError;

// 6 * 256 + 1, the form IsOldSystem computes: version 6.1 gives 0x601 and is old, 6.2 gives 0x602
// and is not.
constexpr uint32_t kOldSystem = 0x601;
// What the routines compare of an instance id or a driver key.
constexpr size_t kCompared = 200;
// What the tree walk reads of a node's driver key.
constexpr uint32_t kDriverKeyBytes = 400;

// Letter case is ignored for ASCII only, and strings that differ only after the first 200
// characters count as the same.
bool SameKey(const std::u16string& a, const std::u16string& b) {
  return platform::text::AsciiUpper(a.substr(0, kCompared)) == platform::text::AsciiUpper(b.substr(0, kCompared));
}

// Turns an error code returned by the installer wrappers into the thread's last error, where
// NoSuchDevice and the callers look for it.
bool Failed(setup::DWORD error) {
  if (error == setup::ERROR_SUCCESS) return false;
  SetLastError(error);
  return true;
}

// The device-installer steps of `flags` on device `index` of `set`.
bool ControlDevice(const setup::DeviceInfoList& set, size_t index, uint32_t flags, const Peer& peer,
                   bool& needs_reboot) {
  // The flag bits are tested in a fixed order: property change, stop, start. DEVICE_CTL_RESTART
  // (4) enters both the stop and the start branch, while DEVICE_CTL_STOP (2) enters the first of
  // them and ends at the final return.
  if ((flags & DEVICE_CTL_PROPCHANGE) && !ChangeDeviceState(set, index, setup::DICS_PROPCHANGE, needs_reboot)) {
    return false;
  }
  if (flags & (DEVICE_CTL_STOP | DEVICE_CTL_RESTART)) {
    if (!ChangeDeviceState(set, index, setup::DICS_STOP, needs_reboot)) return false;
    if (peer.get_device_relations) peer.get_device_relations();
    std::this_thread::sleep_for(std::chrono::milliseconds(peer.after_stop_ms));
  }
  if (flags & (DEVICE_CTL_START | DEVICE_CTL_RESTART)) {
    return ChangeDeviceState(set, index, setup::DICS_START, needs_reboot);
  }
  return true;
}

// The first present device `matches` takes; false with the last error set
// when there is none.
template <typename Matches>
bool FindPresent(setup::DeviceInfoList& set, size_t* index, Matches&& matches) {
  if (Failed(setup::DeviceInfoList::AllPresent(set))) return false;
  for (size_t i = 0; set.Enum(i) == setup::ERROR_SUCCESS; ++i) {
    if (matches(i)) {
      *index = i;
      return true;
    }
  }
  // A search that finds nothing reports this error and not ERROR_NO_SUCH_DEVINST, so NoSuchDevice
  // does not take it for a device that has gone.
  SetLastError(setup::ERROR_NO_MORE_ITEMS);
  return false;
}

bool NoSuchDevice() { return GetLastError() == setup::ERROR_NO_SUCH_DEVINST; }

}  // namespace

bool IsOldSystem() {
  static const bool old = [] {
    platform::system::OsVersionInfo version;
    platform::system::GetVersionEx(version);
    return version.major_version * 256 + version.minor_version <= kOldSystem;
  }();
  return old;
}

// For enable, property change and start, the change is first made globally and its result ignored;
// the change for the current hardware profile decides success. needs_reboot is only ever raised
// here, so a request from an earlier step survives the later ones.
bool ChangeDeviceState(const setup::DeviceInfoList& set, size_t index, uint32_t state, bool& needs_reboot) {
  bool reboot = false;
  if (state == setup::DICS_ENABLE || state == setup::DICS_PROPCHANGE || state == setup::DICS_START) {
    set.ChangeState(index, state, setup::DICS_FLAG_GLOBAL, reboot);
  }
  bool specific_reboot = false;
  if (Failed(set.ChangeState(index, state, setup::DICS_FLAG_CONFIGSPECIFIC, specific_reboot))) return false;
  if (reboot || specific_reboot) needs_reboot = true;
  return true;
}

bool ControlDeviceByInstanceId(const std::u16string& instance_id, uint32_t flags, const Peer& peer,
                               bool& needs_reboot) {
  setup::DeviceInfoList set;
  size_t index = 0;
  if (!FindPresent(set, &index, [&](size_t i) { return SameKey(set.InstancePath(i), instance_id); })) return false;
  return ControlDevice(set, index, flags, peer, needs_reboot);
}

// Works in two passes: the configuration manager disables and enables the node, then the device
// installer repeats the steps. When the installer finds the device its result is returned;
// otherwise the first pass decides.
bool ControlDeviceByDriverKey(const std::u16string& driver_key, uint32_t flags, const Peer& peer,
                              bool& needs_reboot) {
  bool managed = true;
  if (flags & (DEVICE_CTL_STOP | DEVICE_CTL_RESTART)) {
    managed = EnableDevNodeByDriverKey(driver_key, false);
    if (peer.get_device_relations) peer.get_device_relations();
    std::this_thread::sleep_for(std::chrono::milliseconds(peer.after_stop_ms));
  }
  if (managed && (flags & (DEVICE_CTL_START | DEVICE_CTL_RESTART))) managed = EnableDevNodeByDriverKey(driver_key, true);
  setup::DeviceInfoList set;
  size_t index = 0;
  // Saved because the search below overwrites the last error when it finds no device.
  const setup::DWORD error = GetLastError();
  if (!FindPresent(set, &index, [&](size_t i) {
        std::u16string key;
        return set.DriverKey(i, key) == setup::ERROR_SUCCESS && SameKey(key, driver_key);
      })) {
    SetLastError(error);
    return managed;
  }
  return ControlDevice(set, index, flags, peer, needs_reboot);
}

// Newer systems stop the device and start it under the same key, and ask for a fresh key only if
// that start fails. Once the stop has succeeded the property change is no longer tried; it serves
// a failed stop, or a failed one-step restart on old systems.
bool RestartDeviceByDriverKey(const std::u16string& driver_key, bool& needs_reboot, const Peer& peer) {
  if (peer.old_system) {
    if (ControlDeviceByDriverKey(driver_key, DEVICE_CTL_RESTART, peer, needs_reboot)) return true;
  } else if (ControlDeviceByDriverKey(driver_key, DEVICE_CTL_STOP, peer, needs_reboot)) {
    if (ControlDeviceByDriverKey(driver_key, DEVICE_CTL_START, peer, needs_reboot)) return true;
    const std::u16string fresh = peer.fresh_driver_key ? peer.fresh_driver_key() : std::u16string();
    if (!fresh.empty() && ControlDeviceByDriverKey(fresh, DEVICE_CTL_START, peer, needs_reboot)) return true;
    return NoSuchDevice();
  }
  if (ControlDeviceByDriverKey(driver_key, DEVICE_CTL_PROPCHANGE, peer, needs_reboot)) return true;
  return NoSuchDevice();
}

bool RestartHub(const std::u16string& driver_key, const Peer& peer) {
  bool needs_reboot = false;
  // The restart has to run first, since it fills needs_reboot for the second test.
  return RestartDeviceByDriverKey(driver_key, needs_reboot, peer) && !needs_reboot;
}

bool RestartDeviceByInstanceId(const std::u16string& instance_id, bool& needs_reboot, const Peer& peer) {
  if (peer.old_system) {
    return ControlDeviceByInstanceId(instance_id, DEVICE_CTL_RESTART, peer, needs_reboot) ||
           ControlDeviceByInstanceId(instance_id, DEVICE_CTL_PROPCHANGE, peer, needs_reboot) || NoSuchDevice();
  }
  if (ControlDeviceByInstanceId(instance_id, DEVICE_CTL_STOP, peer, needs_reboot)) {
    // Unlike the driver key route, the fresh id is asked for before the first start and replaces
    // the old one; the old id is used only when the fresh one is empty.
    std::u16string id = peer.fresh_instance_id ? peer.fresh_instance_id() : std::u16string();
    if (id.empty()) id = instance_id;
    return ControlDeviceByInstanceId(id, DEVICE_CTL_START, peer, needs_reboot) || NoSuchDevice();
  }
  return ControlDeviceByInstanceId(instance_id, DEVICE_CTL_PROPCHANGE, peer, needs_reboot) || NoSuchDevice();
}

// Walks the tree depth first, parents before children, without comparing the root itself. With A
// (child A1) and B under the root, the order is A, A1, B: A1 has no sibling, so the walk climbs to
// A and takes its sibling. Climbing back to the root means that no node matched.
bool EnableDevNodeByDriverKey(const std::u16string& driver_key, bool enable) {
  cm::DEVINST root = 0;
  if (cm::CM_Locate_DevNodeW(&root, nullptr, 0) != cm::CR_SUCCESS) return false;
  cm::DEVINST node = root;
  for (;;) {
    cm::DEVINST next = 0;
    if (cm::CM_Get_Child(&next, node, 0) != cm::CR_SUCCESS) {
      // No child: the next sibling of this node or of the nearest parent
      // that has one.
      while (cm::CM_Get_Sibling(&next, node, 0) != cm::CR_SUCCESS) {
        if (cm::CM_Get_Parent(&node, node, 0) != cm::CR_SUCCESS || node == root) return false;
      }
    }
    node = next;
    char16_t key[kDriverKeyBytes / sizeof(char16_t)] = {};
    // The call overwrites the length with what it read, so it is set again for each node.
    uint32_t length = kDriverKeyBytes;
    if (cm::CM_Get_DevNode_Registry_PropertyW(node, cm::CM_DRP_DRIVER, nullptr, key, &length, 0) == cm::CR_SUCCESS &&
        SameKey(key, driver_key)) {
      // The first node with the key ends the walk, whether or not the change succeeds.
      return (enable ? cm::CM_Enable_DevNode(node, 0) : cm::CM_Disable_DevNode(node, cm::CM_DISABLE_UI_NOT_OK)) ==
             cm::CR_SUCCESS;
    }
  }
}

}  // namespace tarvo::USB::device_control
