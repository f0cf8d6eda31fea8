/*
 * Adds one virtual device to the virtual hub driver and gives that driver the two block pools that
 * records travel through. Startup opens the control device, sends the add record, waits, then
 * hands over the read pool and the write pool; Shutdown sends the remove record, frees the pools
 * and closes the handle. The number drawn at construction goes into both records, so the removal
 * names the device that was added. Adding and removing both take lock_ before the lock from
 * DeviceLock(), and the two must keep the same order to avoid a deadlock.
 */
#include "tolmusb/win/usb/ClientUsbTranslator.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "common/Core/Logging.h"
#include "tolmusb/win/drivers/DriverLinks.h"

namespace tarvo::USB {
namespace {

namespace win = platform::win32;

constexpr uint32_t kAddDevice = 0x220000;
constexpr uint32_t kRemoveDevice = 0x220004;
constexpr uint32_t kSetupReadPool = 0x22001B;
constexpr uint32_t kSetupWritePool = 0x220023;

// VIRTUAL_DEVICE_ADD as this translator fills it.
struct VIRTUAL_DEVICE_ADD {
  uint32_t Address;
  uint32_t Port;
  uint32_t UsbPort;
};
// The struct goes to the driver as raw bytes, so it has to stay three 32-bit fields without
// padding.
static_assert(sizeof(VIRTUAL_DEVICE_ADD) == 12);

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// With the last number at 5000, two calls at tick 5000 give 5001 and then 5002: the signed
// differences are 0 and -1, so the number counts up by one until the clock overtakes it.
uint32_t ClientUsbTranslator::NextDeviceNumber() {
  static std::atomic<uint32_t> last{0};
  uint32_t previous = last.load();
  uint32_t next;
  // A failed exchange loads the newer number into previous, and the next pass computes from that,
  // so two threads cannot take the same number.
  do {
    const uint32_t tick = win::GetTickCount();
    // Later than the last number (by the tick, or else by one), wrapping
    // as the tick count does.
    next = static_cast<int32_t>(tick - previous) > 0 ? tick : previous + 1;
  } while (!last.compare_exchange_weak(previous, next));
  return next;
}

ClientUsbTranslator::ClientUsbTranslator() : device_number_(NextDeviceNumber()) {}

bool ClientUsbTranslator::CheckDrivers() {
  TARVO_LOGGER(logger);
  return Driver::CheckVirtualHub(logger);
}

bool ClientUsbTranslator::OpenDriver() {
  TARVO_LOGGER(logger);
  return OpenControl(logger, CheckDrivers(), Driver::kVirtualHubControl);
}

bool ClientUsbTranslator::CloseDriver() {
  return CloseControl();
}

int ClientUsbTranslator::Startup() {
  TARVO_LOGGER(logger);
  if (!OpenDriver()) {
    logger.Error("failed to open driver");
    return MissingOrFailed();
  }
  const int result = CreateVirtualDevice();
  if (result != kOk) logger.Error("failed to create virtual device");
  return result;
}

// The removal needs the open handle, so it comes before CloseDriver.
int ClientUsbTranslator::Shutdown() {
  RemoveVirtualDevice();
  CloseDriver();
  return kOk;
}

uint32_t ClientUsbTranslator::SendDeviceRecord(uint32_t code, win::HANDLE event,
                                               bool* was_pending) {
  VIRTUAL_DEVICE_ADD record{0, 0, device_number_};
  win::OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  win::DWORD returned = 0;
  *was_pending = false;
  if (win::DeviceIoControl(driver(), code, &record, sizeof(record), nullptr, 0, &returned,
                           &overlapped)) {
    return 0;
  }
  if (win::GetLastError() != win::ERROR_IO_PENDING) return win::GetLastError();
  *was_pending = true;
  // The last argument makes the call wait for completion. record and overlapped live in this stack
  // frame, so returning while the request is pending would leave it pointing at dead memory.
  return win::GetOverlappedResult(driver(), &overlapped, &returned, 1) ? 0 : win::GetLastError();
}

int ClientUsbTranslator::CreateVirtualDevice() {
  TARVO_LOGGER(logger);
  if (driver() == win::INVALID_HANDLE_VALUE) {
    logger.Error("invalid handle.");
    return MissingOrFailed();
  }
  win::HANDLE event = win::CreateEventW(nullptr, 1, 0, nullptr);
  int result = kOk;
  {
    std::unique_lock<std::mutex> own(lock_);
    std::unique_lock<std::mutex> devices(DeviceLock());
    logger.Info("creating: %lu", static_cast<unsigned long>(device_number_));
    bool was_pending = false;
    if (uint32_t error = SendDeviceRecord(kAddDevice, event, &was_pending)) {
      logger.Error("error %lu.", static_cast<unsigned long>(error));
      result = kDriverRequestFailed;
    } else {
      if (was_pending) logger.Debug("device successfully added.");
      // The driver takes pools only for a device that has started.
      Sleep(1000);
      // The lock from DeviceLock() covers the add and the wait after it, but not the pool
      // hand-over; lock_ stays held to the end of the block.
      devices.unlock();
      if (!InitPoolList(driver(), kSetupReadPool, read_pool_)) {
        logger.Error("failed to init read pool list");
        result = kPoolNotHandedOver;
      } else if (!InitPoolList(driver(), kSetupWritePool, write_pool_)) {
        logger.Error("failed to init write pool list");
        result = kPoolNotHandedOver;
      } else {
        Sleep(1000);
        logger.Info("created: %lu", static_cast<unsigned long>(device_number_));
      }
    }
  }
  if (event) win::CloseHandle(event);
  return result;
}

int ClientUsbTranslator::RemoveVirtualDevice() {
  TARVO_LOGGER(logger);
  if (driver() == win::INVALID_HANDLE_VALUE) {
    logger.Error("invalid handle.");
    return MissingOrFailed();
  }
  win::HANDLE event = win::CreateEventW(nullptr, 1, 0, nullptr);
  // A transport thread waiting in GetDataFromDriver returns at once.
  read_pool_.Close();
  int result = kOk;
  {
    std::unique_lock<std::mutex> own(lock_);
    std::unique_lock<std::mutex> devices(DeviceLock());
    logger.Info("deleting: %lu", static_cast<unsigned long>(device_number_));
    bool was_pending = false;
    if (uint32_t error = SendDeviceRecord(kRemoveDevice, event, &was_pending)) {
      logger.Info("error %lu.", static_cast<unsigned long>(error));
      result = kDriverRequestFailed;
    } else {
      if (was_pending) logger.Debug("device successfully removed.");
      // Here it is lock_ that is given up before the wait, while the lock from DeviceLock() is
      // held through it.
      own.unlock();
      Sleep(2000);
      logger.Info("deleted: %lu", static_cast<unsigned long>(device_number_));
    }
  }
  // The pools go last, after the remove request and, when it succeeded, the wait. They are freed
  // on the error path too.
  read_pool_.Free();
  write_pool_.Free();
  if (event) win::CloseHandle(event);
  return result;
}

}  // namespace tarvo::USB
