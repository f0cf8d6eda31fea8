#include "tolmusb/win/drivers/DriverLinks.h"

#include <string>

#include "common/Core/Logging.h"
#include "platform/device/DeviceOpen.h"
#include "platform/service/ServiceManager.h"

namespace tarvo {
namespace {

constexpr char kVirtualHubControl[] = "\\\\.\\NodrakControl";
constexpr char kHubFilterControl[] = "\\\\.\\KesmetControl";
constexpr char kSerialControl[] = "\\\\.\\TOLMSPD9";
constexpr char16_t kStubService[] = u"qustub";

// One driver with its control device, and the stub beside it.
bool CheckWithStub(const char* control_device, const char* driver_file) {
  TARVO_LOGGER(logger);
  const bool driver_ok = platform::device::CanOpenDevice(control_device);
  const bool stub_ok = USB::Driver::IsStubRunning();
  if (!driver_ok) logger.Warning("%s is not loaded", driver_file);
  if (!stub_ok) logger.Warning("qusbstub.sys is not loaded");
  return driver_ok && stub_ok;
}

}  // namespace

namespace USB::Driver {

int Launch() { return 0; }

void Terminate() {}

bool IsStubRunning() {
  platform::service::ServiceState state = platform::service::ServiceState::kStopped;
  return platform::service::QueryServiceState(kStubService, state) == 0 &&
         state == platform::service::ServiceState::kRunning;
}

bool Check() {
  return CheckWithStub(kVirtualHubControl, "nodrak.sys") && CheckWithStub(kHubFilterControl, "kesmet.sys");
}

}  // namespace USB::Driver

namespace COM::Driver {

int Launch() { return 0; }

bool Check() {
  TARVO_LOGGER(logger);
  if (platform::device::CanOpenDevice(kSerialControl)) return true;
  logger.Error("tolmserial.sys is not loaded");
  return false;
}

}  // namespace COM::Driver
}  // namespace tarvo
