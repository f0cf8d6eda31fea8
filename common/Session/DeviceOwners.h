#pragma once

#include <memory>
#include <string>

namespace tarvo {
class SessionImpl;

// Which session of the service serves each local device to a remote node.
// One table for the whole service; an entry whose session has ended is
// free. Any thread.
class DeviceOwners {
 public:
  DeviceOwners() = delete;

  // False while a session of another node serves the device.
  static bool SetDeviceOwner(const std::string& device_id, const std::shared_ptr<SessionImpl>& session);
  static void ClearDeviceOwner(const std::string& device_id);
  // The live session serving the device; empty when none.
  static std::shared_ptr<SessionImpl> GetDeviceOwner(const std::string& device_id);
};

}  // namespace tarvo
