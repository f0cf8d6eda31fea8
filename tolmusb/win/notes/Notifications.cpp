/*
 * Keeps a device list in step with the machine and reports it to a listener. Launch does the first
 * refresh on its caller's thread; after that, system notices and a timer both lead to
 * RefreshWithBackoff, which admits one refresh at a time. A refresh enumerates, merges the result
 * through AddDevice and RemoveDevice, and puts off the pending Notify, so a burst of changes ends
 * in one report. Posted tasks hold weak pointers, but the notice thread uses a plain `this`, so
 * Stop must join it before the object goes.
 */
#include "tolmusb/win/notes/Notifications.h"

#include <chrono>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "platform/win32/DeviceNotices.h"
#include "platform/win32/KernelLink.h"
#include "tolmusb/win/usbtree/CUsbDevInfo.h"

namespace tarvo::USB {
namespace {

// How often the notice thread looks whether it should end.
constexpr auto kNoticePoll = std::chrono::milliseconds(200);

bool IsDeviceChange(uint32_t event) {
  return event == platform::win32::DBT_DEVNODES_CHANGED || event == platform::win32::DBT_DEVICEARRIVAL ||
         event == platform::win32::DBT_DEVICEREMOVECOMPLETE;
}

}  // namespace

std::shared_ptr<Notifications> Notifications::Get() {
  static const std::shared_ptr<Notifications> watcher = Create(Timing{}, &Notifications::EnumerateMachine);
  return watcher;
}

std::shared_ptr<Notifications> Notifications::Create(Timing timing, Enumerator enumerate) {
  // The constructor is private, so std::make_shared cannot call it. A shared owner is required,
  // because the posted tasks get their pointers from weak_from_this.
  return std::shared_ptr<Notifications>(new Notifications(timing, std::move(enumerate)));
}

Notifications::Notifications(Timing timing, Enumerator enumerate)
    : timing_(timing),
      enumerate_(std::move(enumerate)),
      loop_(Core::WorkLoop::Create("usb:notes")),
      timer_(Core::WorkLoop::Create("usb:refresh")) {}

Notifications::~Notifications() { Stop(); }

void Notifications::Stop() {
  // Waits for a running Launch to end, so the notice thread is either fully started or will not be
  // started at all.
  std::lock_guard<std::mutex> launching(launch_lock_);
  {
    // A refresh started on another thread (a device event of the system)
    // enumerates and hands its list on: it ends before the loops go.
    std::unique_lock<std::mutex> hold(backoff_lock_);
    // Set under the lock that RefreshWithBackoff checks it under: a refresh either sees the flag
    // and gives up, or has set `refreshing_` and is waited for.
    stopping_ = true;
    refresh_done_.wait(hold, [this] { return !refreshing_; });
  }
  if (notice_thread_.joinable()) notice_thread_.join();
  timer_->Terminate(true);
  loop_->Terminate(true);
}

DeviceMap Notifications::EnumerateMachine() {
  DeviceMap devices;
  CUsbDevInfo().Enumerate(devices);
  EnumerateComPorts(devices);
  return devices;
}

void Notifications::Launch(Listener listener) {
  std::lock_guard<std::mutex> launching(launch_lock_);
  if (stopping_) return;
  if (launched_.exchange(true)) {
    TARVO_LOGGER(logger);
    logger.Warning("the device watcher runs already");
    return;
  }
  {
    std::lock_guard<std::mutex> hold(backoff_lock_);
    // Claims the refresh before anything else can start one; an OnDeviceChange from another thread
    // now only sets `refresh_again_`.
    refreshing_ = true;
  }
  timer_->Launch(1);
  // Subscribed before the first refresh: a device that arrives while it
  // reads the machine leaves a notice for the thread to act on.
  std::shared_ptr<platform::win32::DeviceNoticeQueue> notices =
      platform::win32::CurrentKernelLink().RegisterDeviceNotification(nullptr);
  // Its notifications are dropped: the loop does not run yet.
  RefreshUntilCurrent(RefreshKind::kFirst);
  if (notices) {
    notice_thread_ = std::thread([this, notices] { WatchNotices(notices); });
  } else {
    TARVO_LOGGER(logger);
    logger.Warning("device notices cannot be had; the list is refreshed only periodically");
  }
  loop_->Launch(1);
  bool notify = false;
  {
    std::lock_guard<std::mutex> hold(list_lock_);
    listener_ = std::move(listener);
    notify = static_cast<bool>(listener_);
  }
  // Replaces a notification already pending. A refresh that ends before this one fires starts the
  // wait anew with the longer `notify_delay_ms`.
  if (notify) ScheduleNotify(timing_.first_notify_ms);
}

void Notifications::WatchNotices(std::shared_ptr<platform::win32::DeviceNoticeQueue> notices) {
  while (!stopping_) {
    std::optional<platform::win32::DeviceNotice> notice = notices->Next(kNoticePoll);
    if (notice && IsDeviceChange(notice->event)) OnDeviceChange();
  }
}

void Notifications::OnDeviceChange() {
  {
    std::lock_guard<std::mutex> hold(backoff_lock_);
    // Zero, because the refresh adds a step before it arms the timer: 0 becomes 1, and 1 * 10000
    // ms gives the default 10 s.
    backoff_ = 0;
  }
  RefreshWithBackoff();
}

void Notifications::RefreshWithBackoff() {
  {
    std::lock_guard<std::mutex> hold(backoff_lock_);
    if (stopping_) return;
    if (refreshing_) {
      // The running refresh may have read the machine before this change:
      // it reads it once more when it ends, and re-arms the timer.
      refresh_again_ = true;
      return;
    }
    refreshing_ = true;
  }
  RefreshUntilCurrent(RefreshKind::kBackedOff);
}

void Notifications::RefreshUntilCurrent(RefreshKind kind) {
  for (;;) {
    RefreshDevices();
    std::lock_guard<std::mutex> hold(backoff_lock_);
    // Read under the lock that RefreshWithBackoff sets it under, so no change is lost: it is
    // either seen here, or finds `refreshing_` cleared and starts its own refresh.
    const bool again = refresh_again_ && !stopping_;
    refresh_again_ = false;
    if (again) continue;
    refreshing_ = false;
    // The lock stays held until the timer is re-armed, so Stop, though woken here, cannot
    // terminate the timer loop in between.
    refresh_done_.notify_all();
    // Drops the periodic refresh armed earlier, whose handle is about to be overwritten, so that
    // timers do not pile up.
    timer_->Cancel(refresh_timer_);
    if (kind == RefreshKind::kFirst) {
      backoff_ = kLargestBackoff;
    } else if (backoff_ < kLargestBackoff) {
      ++backoff_;
    }
    std::weak_ptr<Notifications> weak = weak_from_this();
    refresh_timer_ = timer_->PostDelayed(static_cast<uint64_t>(backoff_) * timing_.period_step_ms, [weak] {
      if (auto self = weak.lock()) self->RefreshWithBackoff();
    });
    return;
  }
}

void Notifications::RefreshDevices() {
  DeviceMap fresh = enumerate_();
  // Counted now, since the map is moved away on the next line.
  const size_t count = fresh.size();
  UpdateDeviceList(std::move(fresh));
  // The listener hears 1.5 s after the last of these lines in a row.
  TARVO_LOGGER(logger);
  logger.Debug("the device list was refreshed (%zu devices)", count);
}

void Notifications::UpdateDeviceList(DeviceMap fresh) {
  std::vector<std::string> removed;
  {
    std::lock_guard<std::mutex> hold(list_lock_);
    for (const auto& [key, device] : devices_) {
      // Keys are only collected here. RemoveDevice takes `list_lock_` itself, which is not
      // recursive, and may call an owner.
      if (!fresh.count(key)) removed.push_back(key);
    }
  }
  // Devices already listed go through AddDevice too, so the owner of a claimed device hears
  // OnDeviceAttached on every refresh that finds it, not just when it returns.
  for (const auto& [key, device] : fresh) AddDevice(device);
  for (const std::string& key : removed) RemoveDevice(key);
  ScheduleNotify(timing_.notify_delay_ms);
}

void Notifications::AddDevice(const std::shared_ptr<BaseDevice>& device) {
  const std::string location = device->GetLocation();
  std::shared_ptr<BaseDevice> keep_record = device;
  bool keep = false;
  std::shared_ptr<BaseDevice> listed;
  {
    std::lock_guard<std::mutex> hold(list_lock_);
    auto found = devices_.find(location);
    if (found != devices_.end()) listed = found->second;
  }
  if (listed) {
    if (const std::shared_ptr<BaseDevice::Owner> owner = listed->GetOwner()) {
      // A claimed device keeps the record its owner holds.
      keep_record = listed;
      owner->OnDeviceAttached(keep);
    }
  }
  // With `keep` set the list is left as it is and no notification is scheduled from here.
  if (keep) return;
  {
    std::lock_guard<std::mutex> hold(list_lock_);
    // An unclaimed device gets the fresh record in place of the old one. For a claimed one this
    // writes the listed record back, which also restores it if it was erased during the owner's
    // call.
    devices_[location] = keep_record;
  }
  ScheduleNotify(timing_.notify_delay_ms);
}

void Notifications::RemoveDevice(const std::string& key) {
  std::shared_ptr<BaseDevice> listed;
  {
    std::lock_guard<std::mutex> hold(list_lock_);
    auto found = devices_.find(key);
    if (found == devices_.end()) return;
    listed = found->second;
  }
  if (const std::shared_ptr<BaseDevice::Owner> owner = listed->GetOwner()) {
    // The record stays listed until the owner has let the device go.
    std::weak_ptr<Notifications> weak = weak_from_this();
    owner->OnDeviceDetached([weak, key] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard<std::mutex> hold(self->list_lock_);
        self->devices_.erase(key);
      }
      // Lists the device again if it came back in the meantime. When the owner calls back during a
      // running refresh, this only asks for another pass.
      self->OnDeviceChange();
    });
    return;
  }
  {
    std::lock_guard<std::mutex> hold(list_lock_);
    devices_.erase(key);
  }
  ScheduleNotify(timing_.notify_delay_ms);
}

void Notifications::ScheduleNotify(uint64_t delay_ms) {
  std::weak_ptr<Notifications> weak = weak_from_this();
  std::lock_guard<std::mutex> hold(notify_lock_);
  // Each call restarts the wait: with a delay of 1500 ms, calls at 0 and 1000 ms give a single
  // notification at 2500 ms.
  loop_->Cancel(pending_notify_);
  pending_notify_ = loop_->PostDelayed(delay_ms, [weak] {
    if (auto self = weak.lock()) self->Notify();
  });
}

void Notifications::Notify() {
  TARVO_CHECK_ON_LOOP(loop_);
  Listener listener;
  DeviceMap by_id;
  {
    std::lock_guard<std::mutex> hold(list_lock_);
    listener = listener_;
    // The map is rebuilt with ids as keys, so of two locations whose devices share an id only the
    // later one visited is reported. The listener is copied as well, so that it can run after the
    // lock is released.
    for (const auto& [key, device] : devices_) by_id[device->GetId()] = device;
  }
  if (listener) listener(std::move(by_id));
}

}  // namespace tarvo::USB
