#include "tolmusb/win/drivers/DriverLinks.h"

#include "platform/serial/Ports.h"
#include "platform/service/ServiceManager.h"
#include "platform/win32/DeviceIo.h"

namespace tarvo {
namespace USB::Driver {
namespace {

namespace win = platform::win32;

constexpr char16_t kStubService[] = u"qustub";

bool CheckControl(Core::Logging::Logger& logger, const char16_t* control, const char* missing) {
  // Opened as the service opens it for its requests, through the kernel.
  win::HANDLE handle = win::CreateFileW(control, win::GENERIC_ALL, 0, nullptr, win::OPEN_EXISTING, 0, nullptr);
  const bool driver_ok = handle != win::INVALID_HANDLE_VALUE;
  if (driver_ok) win::CloseHandle(handle);
  const bool stub_ok = IsStubRunning();
  if (!driver_ok) logger.Warning("%s", missing);
  if (!stub_ok) logger.Warning("qusbstub.sys is not loaded");
  return driver_ok && stub_ok;
}

}  // namespace

int Launch() { return 0; }

void Terminate() {}

bool IsStubRunning() {
  platform::service::ServiceState state = platform::service::ServiceState::kStopped;
  return platform::service::QueryServiceState(kStubService, state) == 0 &&
         state == platform::service::ServiceState::kRunning;
}

bool CheckVirtualHub(Core::Logging::Logger& logger) {
  return CheckControl(logger, kVirtualHubControl, "nodrak.sys is not loaded");
}

bool CheckHubFilter(Core::Logging::Logger& logger) {
  return CheckControl(logger, kHubFilterControl, "kesmet.sys is not loaded");
}

bool Check() {
  TARVO_LOGGER(logger);
  return CheckVirtualHub(logger) && CheckHubFilter(logger);
}

}  // namespace USB::Driver

namespace COM::Driver {

int Launch() { return 0; }

bool Check() {
  TARVO_LOGGER(logger);
  if (platform::serial::virtual_driver::IsLoaded()) return true;
  logger.Error("tolmserial.sys is not loaded");
  return false;
}

}  // namespace COM::Driver
}  // namespace tarvo
