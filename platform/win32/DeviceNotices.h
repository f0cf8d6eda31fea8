#pragma once

// Device-change notices as a user program receives them after
// RegisterDeviceNotification: an interface of a class arriving or going,
// with its link name, and changes of the device tree.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace platform::win32 {

inline constexpr uint32_t DBT_DEVNODES_CHANGED = 0x0007;
inline constexpr uint32_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;

// A GUID as its 16 bytes in memory.
using GuidBytes = std::array<uint8_t, 16>;

struct DeviceNotice {
  uint32_t event;
  GuidBytes interface_class;  // zero for DBT_DEVNODES_CHANGED
  std::u16string name;        // the interface's link
};

// The notices of one subscription, for as long as it is held. Any thread.
class DeviceNoticeQueue {
 public:
  virtual ~DeviceNoticeQueue() = default;
  // The next notice, waiting up to `timeout` for one.
  virtual std::optional<DeviceNotice> Next(std::chrono::milliseconds timeout) = 0;
};

// A queue that its link pushes notices into.
class PushedNotices : public DeviceNoticeQueue {
 public:
  void Push(DeviceNotice notice);
  std::optional<DeviceNotice> Next(std::chrono::milliseconds timeout) override;

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<DeviceNotice> notices_;
};

}  // namespace platform::win32
