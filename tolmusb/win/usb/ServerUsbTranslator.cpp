/*
 * Drives a hub filter driver through overlapped device requests to take one physical USB device,
 * hand over the base's two block pools, and later give the device back. Startup opens the driver
 * and claims; Shutdown releases and closes, in that order because the release still sends requests
 * through the handle. Claim and release both lean on RestartDevice, which runs the replaceable
 * RestartSteps on a thread of its own and may leave that thread running after a timeout. A thread
 * left behind uses the driver handle and this object, so closing, destruction and the next restart
 * join it first.
 */
#include "tolmusb/win/usb/ServerUsbTranslator.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "common/Core/Buffer.h"
#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "drivers/kesmet/KesmetControl.h"
#include "platform/kernel/usb/UrbChecks.h"
#include "tolmusb/win/drivers/DriverLinks.h"
#include "tolmusb/win/usb/DeviceControl.h"
#include "tolmusb/win/translators/PoolRecords.h"
#include "tolmusb/win/usbtree/CUsbDevInfo.h"

namespace tarvo::USB {
namespace {

namespace win = platform::win32;
using kesmet::USB_DEV_SHARE;

constexpr int kWaitAttempts = 3;
constexpr int kRestartAttempts = 3;
constexpr uint8_t kInternalDeviceControl = 15;
constexpr uint32_t kSubmitUrb = 0x220003;
// A transfer's answer must fit in a record, with room for its URB.
constexpr uint32_t kMaxTransferBytes = kMaxRecordBytes - 4096;

// Blocks the calling thread, with whatever locks it holds at that moment.
void Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Folds A to Z and leaves other characters as they are, which is enough for the fixed strings it
// is compared with here.
std::u16string Lower(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return text;
}

std::string Narrow(const std::u16string& text) { return Core::Tools::Utf16StringToUtf8(text); }

// The system's restarts: the filter's port cycle, then the device (found
// by the device tree's driver key or the filter's instance id) through the
// device installer and the configuration manager.
class SystemSteps : public ServerUsbTranslator::RestartSteps {
 public:
  // The callbacks in peer_ capture `this`, so the object has to stay at one address;
  // SystemRestartSteps creates it in place with make_shared. The translator is a plain pointer
  // because it holds these steps in steps_ itself, and a shared pointer back would keep both
  // alive. The translator must therefore outlive any thread that runs the steps, which its
  // JoinRestart calls see to.
  SystemSteps(ServerUsbTranslator* translator, std::shared_ptr<WinDevice> device, uint32_t after_stop)
      : translator_(translator), device_(std::move(device)) {
    peer_.get_device_relations = [translator] { return translator->GetDeviceRelations(); };
    peer_.fresh_instance_id = [this] { return GetInstanceId(); };
    peer_.fresh_driver_key = [this] { return GetDevName(); };
    peer_.after_stop_ms = after_stop;
  }
  bool CycleUsbPort() override { return translator_->DeviceRestartIoctl(); }
  std::u16string GetDevName() override {
    // Required by the call but not used: RunRestartSteps decides by whether the name is empty.
    bool connected = false;
    return CUsbDevInfo::GetPortDeviceName(device_->GetHubDriverKey(), device_->GetPortNumber(), 1,
                                          connected);
  }
  bool RestartHub(const std::u16string& driver_key) override {
    return device_control::RestartHub(driver_key, peer_);
  }
  std::u16string GetInstanceId() override {
    return translator_->GetDeviceInstanceId(device_->GetHubDriverKey(), device_->GetPortNumber());
  }
  bool RestartOnInstanceId(const std::u16string& instance_id) override {
    bool needs_reboot = false;
    return device_control::RestartDeviceByInstanceId(instance_id, needs_reboot, peer_);
  }

 private:
  ServerUsbTranslator* translator_;
  std::shared_ptr<WinDevice> device_;
  device_control::Peer peer_;
};

// A restart's outcome, shared by the thread that runs it and the caller
// that waits for it.
struct RestartState {
  // Guards both flags, which the restart thread sets together, so a waiter that sees `done` also
  // sees the final `succeeded`.
  std::mutex lock;
  std::condition_variable done_changed;
  bool done = false;
  bool succeeded = false;
};

}  // namespace

// One round tries the port cycle, then the hub by driver key, or the instance id when there is no
// driver key. A new round starts just when the name was missing or a bare "device parameters",
// that is, when the device could not be named yet. A failed restart with a usable name rests for
// `after_failure` and ends the whole attempt, so three rounds are the ceiling and not the usual
// count.
bool ServerUsbTranslator::RunRestartSteps(RestartSteps& steps, uint32_t after_failure) {
  TARVO_LOGGER(logger);
  for (int attempt = 0; attempt < kRestartAttempts; ++attempt) {
    logger.Info("CycleUsbPort");
    if (steps.CycleUsbPort()) return true;
    logger.Info("GetDevName");
    std::u16string name = steps.GetDevName();
    if (!name.empty()) {
      logger.Info("RestartHub");
      if (steps.RestartHub(name)) return true;
    } else {
      logger.Info("GetInstanceId");
      name = steps.GetInstanceId();
      // No name from either source: the next round begins with another port cycle, without a rest
      // in between.
      if (name.empty()) continue;
      logger.Info("RestartOnInstanceId");
      if (steps.RestartOnInstanceId(name)) return true;
    }
    // InstanceIdOfKeyPath can yield this: a path ending in "\Enum\Device Parameters" is cut after
    // "\enum\", and what is left has no leading backslash for the suffix removal to match. It
    // names no device, so the round is repeated.
    if (Lower(name) == u"device parameters") continue;
    Sleep(after_failure);
    return false;
  }
  return false;
}

ServerUsbTranslator::ServerUsbTranslator(std::shared_ptr<WinDevice> device, ServerTimings timings)
    : device_(std::move(device)), timings_(timings) {}

ServerUsbTranslator::~ServerUsbTranslator() { JoinRestart(); }

// A null pointer brings the system's steps back, since Steps() creates them whenever none are set.
// A restart already running keeps its own reference to the old ones.
void ServerUsbTranslator::SetRestartSteps(std::shared_ptr<RestartSteps> steps) {
  std::lock_guard<std::mutex> lock(restart_lock_);
  steps_ = std::move(steps);
}

std::shared_ptr<ServerUsbTranslator::RestartSteps> ServerUsbTranslator::Steps() {
  std::lock_guard<std::mutex> lock(restart_lock_);
  if (!steps_) steps_ = SystemRestartSteps();
  return steps_;
}

std::shared_ptr<ServerUsbTranslator::RestartSteps> ServerUsbTranslator::SystemRestartSteps() {
  return std::make_shared<SystemSteps>(this, device_, timings_.after_stop);
}

// Takes the thread out under restart_lock_ but joins it after letting go, so a long restart does
// not block Steps or SetRestartSteps. The join itself has no time limit.
void ServerUsbTranslator::JoinRestart() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(restart_lock_);
    thread = std::move(restart_thread_);
  }
  if (thread.joinable()) thread.join();
}

bool ServerUsbTranslator::CheckDrivers() {
  TARVO_LOGGER(logger);
  return Driver::CheckHubFilter(logger);
}

bool ServerUsbTranslator::OpenDriver() {
  TARVO_LOGGER(logger);
  return OpenControl(logger, CheckDrivers(), Driver::kHubFilterControl);
}

bool ServerUsbTranslator::CloseDriver() {
  // A restart still running uses the handle.
  JoinRestart();
  return CloseControl();
}

int ServerUsbTranslator::Startup() {
  TARVO_LOGGER(logger);
  if (!OpenDriver()) {
    logger.Error("failed to open driver");
    return kDriverMissing;
  }
  // A failed claim has already released the device, but the driver stays open until Shutdown or
  // CloseDriver.
  const int result = ClaimPhysicalDevice();
  if (result != kOk) logger.Error("failed to claim device");
  return result;
}

int ServerUsbTranslator::Shutdown() {
  TARVO_LOGGER(logger);
  logger.Debug("#driver shutdown");
  ReleasePhysicalDevice();
  CloseDriver();
  return kOk;
}

// Takes no lock itself: ClaimPhysicalDevice holds lock_ while it waits for the restart thread, and
// that thread comes through here for the port cycle. Locking lock_ here would stall the restart
// until its limit ran out.
uint32_t ServerUsbTranslator::Control(uint32_t code, bool with_share, void* out, uint32_t out_length,
                                      bool* was_pending) {
  USB_DEV_SHARE share{};
  const std::u16string hub = device_->GetHubDriverKey();
  // Copies at most one character less than Name holds; the zeroed record then supplies the
  // terminator, even for a key that is cut short.
  std::copy_n(hub.begin(), std::min<size_t>(hub.size(), std::size(share.Name) - 1), share.Name);
  share.DeviceAddress = static_cast<uint32_t>(device_->GetPortNumber());
  win::OVERLAPPED overlapped{};
  overlapped.hEvent = win::CreateEventW(nullptr, 1, 0, nullptr);
  win::DWORD returned = 0;
  uint32_t error = 0;
  *was_pending = false;
  if (!win::DeviceIoControl(driver(), code, with_share ? &share : nullptr,
                            with_share ? sizeof(share) : 0, out, out_length, &returned, &overlapped)) {
    error = win::GetLastError();
    if (error == win::ERROR_IO_PENDING) {
      *was_pending = true;
      // Waits without a limit, because `overlapped`, `share` and `out` belong to the caller's
      // stack or this one and must outlive the request.
      error = win::GetOverlappedResult(driver(), &overlapped, &returned, 1) ? 0 : win::GetLastError();
    }
  }
  if (overlapped.hEvent) win::CloseHandle(overlapped.hEvent);
  return error;
}

// Folds each error into false, so IsDevicePresent also answers false when the handle is closed or
// the request fails.
bool ServerUsbTranslator::Succeeds(uint32_t code, bool with_share) {
  if (driver() == win::INVALID_HANDLE_VALUE) return false;
  bool was_pending = false;
  return Control(code, with_share, nullptr, 0, &was_pending) == 0;
}

bool ServerUsbTranslator::IsDevicePresent() { return Succeeds(kesmet::IOCTL_USBHUB_DEVICE_PRESENT, false); }

bool ServerUsbTranslator::DeviceRestartIoctl() { return Succeeds(kesmet::IOCTL_USBHUB_DEVICE_RESTART, true); }

bool ServerUsbTranslator::GetDeviceRelations() {
  return Succeeds(kesmet::IOCTL_USBHUB_DEVICE_RELATIONS, true);
}

bool ServerUsbTranslator::InitUsbDescriptors() { return Succeeds(kesmet::IOCTL_USBHUB_INIT_USB_DESC, false); }

// Keeps what follows the first "\enum\", in lower case and without "\device parameters". For
// example "\Registry\Machine\System\CurrentControlSet\Enum\USB\VID_1234&PID_5678\6&1\Device
// Parameters" becomes "usb\vid_1234&pid_5678\6&1". A path without "\enum\" keeps its beginning.
std::u16string ServerUsbTranslator::InstanceIdOfKeyPath(std::u16string path) {
  path = Lower(std::move(path));
  const std::u16string kEnum = u"\\enum\\";
  const std::u16string kParameters = u"\\device parameters";
  if (size_t at = path.find(kEnum); at != std::u16string::npos) path = path.substr(at + kEnum.size());
  for (size_t at; (at = path.find(kParameters)) != std::u16string::npos;) path.erase(at, kParameters.size());
  return path;
}

std::u16string ServerUsbTranslator::GetDeviceInstanceId(const std::u16string& hub_driver_key, int port) {
  if (driver() == win::INVALID_HANDLE_VALUE) return {};
  USB_DEV_SHARE share{};
  std::copy_n(hub_driver_key.begin(), std::min<size_t>(hub_driver_key.size(), std::size(share.Name) - 1),
              share.Name);
  share.DeviceAddress = static_cast<uint32_t>(port);
  win::OVERLAPPED overlapped{};
  overlapped.hEvent = win::CreateEventW(nullptr, 1, 0, nullptr);
  win::DWORD returned = 0;
  // The same record is input and output: the hub key in Name is replaced by the registry path of
  // the device.
  bool done = win::DeviceIoControl(driver(), kesmet::IOCTL_USBHUB_DEVICE_INSTANCE_ID, &share, sizeof(share),
                                   &share, sizeof(share), &returned, &overlapped) != 0;
  if (!done && win::GetLastError() == win::ERROR_IO_PENDING) {
    done = win::GetOverlappedResult(driver(), &overlapped, &returned, 1) != 0;
  }
  if (overlapped.hEvent) win::CloseHandle(overlapped.hEvent);
  if (!done) return {};
  // The path is terminated inside the record, whatever the filter wrote.
  share.Name[std::size(share.Name) - 1] = 0;
  return InstanceIdOfKeyPath(std::u16string(share.Name));
}

bool ServerUsbTranslator::WaitDevice(uint32_t milliseconds) {
  TARVO_LOGGER(logger);
  if (driver() == win::INVALID_HANDLE_VALUE) return false;
  win::OVERLAPPED overlapped{};
  overlapped.hEvent = win::CreateEventW(nullptr, 1, 0, nullptr);
  win::DWORD returned = 0;
  bool result = false;
  if (win::DeviceIoControl(driver(), kesmet::IOCTL_USBHUB_WAIT_INSERT_DEV, nullptr, 0, nullptr, 0, &returned,
                           &overlapped)) {
    result = true;
  } else if (win::GetLastError() == win::ERROR_IO_PENDING) {
    // Unlike Control, this wait has a limit, since the request stays pending until the filter
    // reports a device.
    if (win::WaitForSingleObject(overlapped.hEvent, milliseconds) == win::WAIT_OBJECT_0) {
      result = win::GetOverlappedResult(driver(), &overlapped, &returned, 0) != 0;
      if (!result) logger.Error("error %lu.", static_cast<unsigned long>(win::GetLastError()));
    } else {
      logger.Error("WaitDevice timed out, canceling DeviceIoControl.");
      // Cancelling merely asks for the end of the request. The blocking GetOverlappedResult that
      // follows waits until the system is done with `overlapped` and its event, which are about to
      // go away with this frame.
      win::CancelIoEx(driver(), &overlapped);
      win::GetOverlappedResult(driver(), &overlapped, &returned, 1);
      logger.Error("DeviceIoControl canceled (%lu).", static_cast<unsigned long>(win::GetLastError()));
    }
  }
  if (overlapped.hEvent) win::CloseHandle(overlapped.hEvent);
  return result;
}

// Returns the outcome when the steps finish within restart_limit, and false when they do not,
// although the restart may still succeed later on its own thread.
bool ServerUsbTranslator::RestartDevice() {
  TARVO_LOGGER(logger);
  if (driver() == win::INVALID_HANDLE_VALUE) return false;
  logger.Info("restarting device ...");
  // A restart that outlived an earlier wait ends before a new one starts.
  JoinRestart();
  // Shared with the thread and not kept on this stack, because after a timeout the thread still
  // writes to it when this call has returned. The steps are held the same way.
  auto state = std::make_shared<RestartState>();
  std::shared_ptr<RestartSteps> steps = Steps();
  const uint32_t after_failure = timings_.after_failed_restart;
  std::thread thread([state, steps, after_failure] {
    const bool succeeded = RunRestartSteps(*steps, after_failure);
    std::lock_guard<std::mutex> lock(state->lock);
    state->succeeded = succeeded;
    state->done = true;
    state->done_changed.notify_all();
  });
  bool finished = false;
  bool succeeded = false;
  {
    std::unique_lock<std::mutex> lock(state->lock);
    // The predicate covers a restart that finishes before the wait begins as well as spurious
    // wakeups; the result is the value of `done`.
    finished = state->done_changed.wait_for(lock, std::chrono::milliseconds(timings_.restart_limit),
                                            [&] { return state->done; });
    succeeded = state->succeeded;
  }
  if (finished) {
    thread.join();
    logger.Info(succeeded ? "device restart succeeded." : "device restart failed.");
    return succeeded;
  }
  // It runs on alone; the translator joins it before its handle or itself
  // goes.
  {
    std::lock_guard<std::mutex> lock(restart_lock_);
    // Assigning to a std::thread that is still joinable terminates the process; the JoinRestart at
    // the top of this method emptied the member first.
    restart_thread_ = std::move(thread);
  }
  logger.Info("timed out.");
  return false;
}

// Shares the device with the filter, hands over both pools, restarts the device so that the filter
// can take it, then waits for it to be held. The first failing step sets `result` and the later
// ones are skipped. Failures past the handle check end in ReleasePhysicalDevice, which undoes
// whatever part was done.
int ServerUsbTranslator::ClaimPhysicalDevice() {
  TARVO_LOGGER(logger);
  if (driver() == win::INVALID_HANDLE_VALUE) {
    logger.Error("invalid handle.");
    return MissingOrFailed();
  }
  int result = kOk;
  const std::string hub = Narrow(device_->GetHubDriverKey());
  const auto port = static_cast<unsigned short>(device_->GetPortNumber());
  {
    std::unique_lock<std::mutex> own(lock_);
    // Taken after lock_, here and in ReleasePhysicalDevice; keep that order in both, or the two
    // can deadlock.
    std::unique_lock<std::mutex> devices(DeviceLock());
    logger.Info("sharing: hub %s, port %hu", hub.c_str(), port);
    USB_DEV_SHARE answer{};
    bool was_pending = false;
    if (uint32_t error = Control(kesmet::IOCTL_USBHUB_ADD_DEV, true, &answer, sizeof(answer), &was_pending)) {
      logger.Error("error %lu.", static_cast<unsigned long>(error));
      result = kDriverRequestFailed;
    } else {
      if (was_pending) logger.Debug("device successfully shared.");
      logger.Info("shared: hub %s, port %hu", hub.c_str(), port);
      if (!InitPoolList(driver(), kesmet::IOCTL_USBHUB_INIT_READ_POOL, read_pool_)) {
        logger.Error("failed to init read pool list");
        result = kPoolNotHandedOver;
      } else if (!InitPoolList(driver(), kesmet::IOCTL_USBHUB_INIT_WRITE_POOL, write_pool_)) {
        logger.Error("failed to init write pool list");
        result = kPoolNotHandedOver;
      }
    }
    if (result == kOk) {
      // Nothing is read from the device until the filter holds it.
      read_pool_.Close();
      // With no device present there is nothing to restart, and the claim goes on to wait for one.
      if (IsDevicePresent() && !RestartDevice()) {
        logger.Error("device restart failed.");
        result = kRestartFailed;
      }
    }
    if (result == kOk) {
      Sleep(timings_.after_share);
      // The waiting below can be long: with the default timings three failed rounds take 3 x
      // (15000 + 500) = 46500 ms before counting restarts. Other users of DeviceLock can go on
      // meanwhile, while lock_ stays held.
      devices.unlock();
      bool held = false;
      for (int attempt = 0; attempt < kWaitAttempts && !held; ++attempt) {
        held = WaitDevice(timings_.wait_device);
        if (held) break;
        logger.Warning("WaitDevice failed.");
        Sleep(timings_.between_waits);
        if (IsDevicePresent()) {
          // The result is ignored because the next WaitDevice decides. After the third failed wait
          // the restart still runs, and then the claim gives up.
          RestartDevice();
          Sleep(timings_.after_restart);
        }
      }
      if (!held) {
        logger.Error("WaitDevice timed out.");
        result = kNeverAvailable;
      } else {
        logger.Info("WaitDevice OK.");
        // Reopened once the filter holds the device, and before the descriptors are requested; the
        // pool was closed right after it was handed over.
        read_pool_.Reopen();
        InitUsbDescriptors();
      }
    }
  }
  // Has to stand outside the block above: ReleasePhysicalDevice locks lock_ again, and a
  // std::mutex cannot be locked twice by one thread.
  if (result != kOk) ReleasePhysicalDevice();
  return result;
}

int ServerUsbTranslator::ReleasePhysicalDevice() {
  TARVO_LOGGER(logger);
  if (driver() == win::INVALID_HANDLE_VALUE) {
    logger.Error("invalid handle.");
    return MissingOrFailed();
  }
  // The thread reading the pool returns before the device goes.
  read_pool_.Close();
  int result = kOk;
  const std::string hub = Narrow(device_->GetHubDriverKey());
  const auto port = static_cast<unsigned short>(device_->GetPortNumber());
  {
    std::unique_lock<std::mutex> own(lock_);
    std::unique_lock<std::mutex> devices(DeviceLock());
    logger.Info("unsharing: hub %s, port %hu", hub.c_str(), port);
    bool was_pending = false;
    // A refused removal is just logged. The restart and the freeing of the pools follow in either
    // case, and the return value reports the restart alone.
    if (uint32_t error = Control(kesmet::IOCTL_USBHUB_REMOVE_DEV, true, nullptr, 0, &was_pending)) {
      logger.Warning("error %lu.", static_cast<unsigned long>(error));
    } else if (was_pending) {
      logger.Debug("device successfully unshared.");
    }
    // From here lock_ is free while DeviceLock stays held through the restart and the rest after
    // it.
    own.unlock();
    if (!RestartDevice()) result = kRestartFailed;
    Sleep(timings_.after_release);
    logger.Info("unshared: hub %s, port %hu", hub.c_str(), port);
  }
  // Freed last, after the filter was told to drop the device and the restart was tried.
  read_pool_.Free();
  write_pool_.Free();
  return result;
}

// Adds a URB check in front of the base's own. It applies to records that are not cancels, carry
// the submit request and state exactly the length that follows the header; others go straight to
// the base, as do those that pass.
bool ServerUsbTranslator::Accepts(const Core::Logging::Logger& logger, const uint8_t* data, uint32_t length) {
  if (data && length >= sizeof(IRP_SAVE)) {
    // Copied out because the bytes in `data` need not be aligned for the structure.
    IRP_SAVE header;
    memcpy(&header, data, sizeof(header));
    const uint32_t data_length = length - sizeof(IRP_SAVE);
    if (!header.Cancel && header.MajorFunction == kInternalDeviceControl &&
        static_cast<uint32_t>(header.Parameters[2]) == kSubmitUrb && header.DataLength == data_length) {
      // The flag tells the check which pointer layout the URB was recorded in.
      if (const char* why = ksim::usb::UrbRefusal(data + sizeof(IRP_SAVE), data_length,
                                                  (header.Flags & IRP_SAVE_X64) != 0, kMaxTransferBytes)) {
        logger.Error("record refused (%s): request %u", why, header.IrpNumber);
        return false;
      }
    }
  }
  return BaseUsbTranslator::Accepts(logger, data, length);
}

// Asks the filter to turn a cancelled request into its answer. On false `urb` is empty; on true
// its size is the number of bytes the filter returned.
bool ServerUsbTranslator::CancelIrpToAnswer(const uint8_t* record, size_t length, CBuffer& urb) {
  urb.Clear();
  if (driver() == win::INVALID_HANDLE_VALUE || !record || length < sizeof(IRP_SAVE)) return false;
  IRP_SAVE header;
  memcpy(&header, record, sizeof(header));
  // The layout other than the record's.
  const uint8_t layout = (header.Flags & IRP_SAVE_X64) ? 0 : 1;
  // Twice the record's data, up to kMaxRecordBytes: a DataLength of 300 gives 600 bytes. The
  // 64-bit factor keeps a huge DataLength from wrapping to a small number before the cap applies.
  const uint64_t room = std::min<uint64_t>(2ull * header.DataLength, kMaxRecordBytes);
  if (urb.Resize(static_cast<size_t>(room)) != room) return false;
  win::OVERLAPPED overlapped{};
  overlapped.hEvent = win::CreateEventW(nullptr, 1, 0, nullptr);
  win::DWORD returned = 0;
  bool done = win::DeviceIoControl(driver(), kesmet::IOCTL_USBHUB_CANCEL_IRP_TO_ANSWER, &layout, 1, urb.GetData(),
                                   static_cast<win::DWORD>(room), &returned, &overlapped) != 0;
  if (!done && win::GetLastError() == win::ERROR_IO_PENDING) {
    done = win::GetOverlappedResult(driver(), &overlapped, &returned, 1) != 0;
  }
  if (overlapped.hEvent) win::CloseHandle(overlapped.hEvent);
  // A count above the buffer's size is refused, so the Resize below can shrink the buffer but not
  // extend it past what was written.
  if (!done || returned > room) {
    urb.Clear();
    return false;
  }
  urb.Resize(returned);
  return true;
}

}  // namespace tarvo::USB
