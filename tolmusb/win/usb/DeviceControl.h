#pragma once

// The server USB translator's device-control routines: stopping, starting
// and restarting a device (found by its instance id or its driver key)
// through the system's device installer and configuration manager, for
// when the filter's port cycle did not restart it. Systems up to 6.1 are
// "old": they restart a device in one step; newer ones stop it, refresh its
// driver key or instance id, and start it. The routines leave their error
// as the thread's last Win32 error.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/setupapi/DeviceSetup.h"

namespace tarvo::USB::device_control {

inline constexpr uint32_t DEVICE_CTL_START = 1;
inline constexpr uint32_t DEVICE_CTL_STOP = 2;
inline constexpr uint32_t DEVICE_CTL_RESTART = 4;  // stop, then start
inline constexpr uint32_t DEVICE_CTL_PROPCHANGE = 8;

// The system version (major x 256 + minor) is at most 6.1; read once.
bool IsOldSystem();

// What the routines ask of the translator whose device they restart; an
// empty function is skipped.
struct Peer {
  // The filter's refresh of the hub's relations, after a stop.
  std::function<bool()> get_device_relations;
  // The device's instance id and the driver key of the device on its port,
  // as they are now.
  std::function<std::u16string()> fresh_instance_id;
  std::function<std::u16string()> fresh_driver_key;
  uint32_t after_stop_ms = 500;
  bool old_system = IsOldSystem();
};

// DIF_PROPERTYCHANGE with `state` on device `index` of `set`.
bool ChangeDeviceState(const platform::setupapi::DeviceInfoList& set, size_t index, uint32_t state,
                       bool& needs_reboot);
// Property change (flag 8), stop (2 or 4) with the relations refresh and a
// pause, start (1 or 4) of the first present device with the instance id.
bool ControlDeviceByInstanceId(const std::u16string& instance_id, uint32_t flags, const Peer& peer,
                               bool& needs_reboot);
// The stop and start through the configuration manager, then the same as
// ControlDeviceByInstanceId on the device with the driver key when the
// device installer finds it.
bool ControlDeviceByDriverKey(const std::u16string& driver_key, uint32_t flags, const Peer& peer,
                              bool& needs_reboot);
bool RestartDeviceByDriverKey(const std::u16string& driver_key, bool& needs_reboot, const Peer& peer);
// True when the restart succeeded and needs no reboot.
bool RestartHub(const std::u16string& driver_key, const Peer& peer);
bool RestartDeviceByInstanceId(const std::u16string& instance_id, bool& needs_reboot, const Peer& peer);
// The configuration manager's enable or disable of the first node in the
// tree whose driver key is `driver_key` (ignoring case).
bool EnableDevNodeByDriverKey(const std::u16string& driver_key, bool enable);

}  // namespace tarvo::USB::device_control
