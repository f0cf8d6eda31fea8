#pragma once

// The watcher of the machine's shareable devices: it keeps the list of USB
// devices and COM ports (keyed by location), refreshes it at once when the
// system reports a device change and then periodically with a back-off
// (10, 20, ... 60 s apart), tells a claimed device's owner when the device
// goes or comes back, and hands the whole list, keyed by device id, to one
// listener 1.5 s after the last change of a burst.
//
// Refreshes never overlap: a change reported while one runs is read by
// another right after it. The listener is called on the "usb:notes" loop.
// No lock is held while another is taken, while an owner or the listener is
// called, or while a refresh runs.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/Core/WorkLoop.h"
#include "tolmusb/win/devices/BaseDevice.h"

namespace platform::win32 {
class DeviceNoticeQueue;
}

namespace tarvo::USB {

class Notifications : public std::enable_shared_from_this<Notifications> {
 public:
  using Listener = std::function<void(DeviceMap)>;
  // The machine's devices keyed by location.
  using Enumerator = std::function<DeviceMap()>;
  struct Timing {
    uint64_t first_notify_ms = 500;
    uint64_t notify_delay_ms = 1500;
    uint64_t period_step_ms = 10000;
  };
  static constexpr int kLargestBackoff = 6;

  // The process's watcher, enumerating the machine, made on first use; it
  // lives until the process ends.
  static std::shared_ptr<Notifications> Get();
  static std::shared_ptr<Notifications> Create(Timing timing, Enumerator enumerate);
  // Stops the watcher (Stop).
  ~Notifications();

  // Refreshes once on the calling thread, starts watching the system's
  // device notices and the periodic refresh, and stores the listener (an
  // empty one hears nothing); the listener gets the first list soon after.
  // Only the first call does anything.
  void Launch(Listener listener);
  // Resets the back-off and refreshes now; returns when the refresh is done,
  // or at once when one runs (it reads the machine again when it ends) or
  // the watcher stopped.
  void OnDeviceChange();
  // Ends the watching for good: returns once the notice thread, the
  // periodic refresh and the listener's loop are joined and no refresh runs
  // on any other thread, so neither the enumeration nor the listener is
  // called any more. Any thread but the watcher's own (the listener's
  // included); a second call does nothing.
  void Stop();

  // The machine's USB devices (by the USB tree) and COM ports (from
  // SERIALCOMM and the Ports class), keyed by location.
  static DeviceMap EnumerateMachine();

 private:
  // The tests' way to call a step bound to a loop from another thread.
  friend struct NotificationsTestPeer;

  Notifications(Timing timing, Enumerator enumerate);

  void RefreshWithBackoff();
  // The first refresh leaves the longest period to the timer; a later one
  // backs off by one step.
  enum class RefreshKind { kFirst, kBackedOff };
  // With `refreshing_` set: refreshes until no change was reported during
  // the last refresh, then clears `refreshing_` and re-arms the timer.
  void RefreshUntilCurrent(RefreshKind kind);
  void RefreshDevices();
  void UpdateDeviceList(DeviceMap fresh);
  void AddDevice(const std::shared_ptr<BaseDevice>& device);
  void RemoveDevice(const std::string& key);
  void ScheduleNotify(uint64_t delay_ms);
  // On "usb:notes".
  void Notify();
  void WatchNotices(std::shared_ptr<platform::win32::DeviceNoticeQueue> notices);

  const Timing timing_;
  const Enumerator enumerate_;
  const std::shared_ptr<Core::WorkLoop> loop_;   // "usb:notes": notifications
  const std::shared_ptr<Core::WorkLoop> timer_;  // the periodic refresh

  // Guards the device list (by location) and the listener.
  std::mutex list_lock_;
  DeviceMap devices_;
  Listener listener_;

  std::mutex notify_lock_;  // guards the pending notification's handle
  Core::WorkLoop::Handle pending_notify_ = 0;

  // Guards the refresh's state below, the back-off and the periodic
  // refresh's handle.
  std::mutex backoff_lock_;
  // A refresh runs; Stop waits on `refresh_done_` for its end.
  bool refreshing_ = false;
  // A change was reported while a refresh ran.
  bool refresh_again_ = false;
  std::condition_variable refresh_done_;
  int backoff_ = kLargestBackoff;
  Core::WorkLoop::Handle refresh_timer_ = 0;

  std::mutex launch_lock_;  // held by Launch and Stop throughout
  std::atomic<bool> launched_{false};
  std::atomic<bool> stopping_{false};
  std::thread notice_thread_;
};

// COM ports into `devices` under their names: SERIALCOMM's ports (a port
// named only by "VSerial" values is not listed), named by the Ports class
// devices' friendly names unless the virtual serial driver made them.
void EnumerateComPorts(DeviceMap& devices);

}  // namespace tarvo::USB
