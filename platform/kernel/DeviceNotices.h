#pragma once

// Device-change notices for user mode, as RegisterDeviceNotification
// delivers them: an interface of a class arriving or going
// (DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE with the class and the link
// name), and DBT_DEVNODES_CHANGED for any change of the device tree. Each
// subscriber has its own queue; a subscriber gone (its process dead or its
// registration dropped) hears nothing more.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/Pnp.h"

namespace ksim {

struct DeviceNotice {
  enum : uint32_t {
    kDevNodesChanged = 0x0007,
    kDeviceArrival = 0x8000,
    kDeviceRemoveComplete = 0x8004,
  };
  uint32_t event;
  Guid interface_class;  // zero for kDevNodesChanged
  std::u16string name;   // the interface's link; empty for kDevNodesChanged
};

class DeviceNoticeQueue {
 public:
  // `interface_class` null: every class, and the tree changes.
  explicit DeviceNoticeQueue(const Guid* interface_class);

  // The next notice, waiting up to `timeout` (real time) for one.
  std::optional<DeviceNotice> Next(std::chrono::milliseconds timeout);

  bool Wants(const DeviceNotice& notice) const;
  void Push(const DeviceNotice& notice);

 private:
  bool all_;
  Guid interface_class_{};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<DeviceNotice> notices_;
};

class DeviceNotices {
 public:
  // The queue stays subscribed while the caller holds it.
  std::shared_ptr<DeviceNoticeQueue> Subscribe(const Guid* interface_class);
  void Post(const DeviceNotice& notice);

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<DeviceNoticeQueue>> queues_;
};

}  // namespace ksim
