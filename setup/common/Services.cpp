/*
 * Wraps the platform's service calls so that each returns a bool and leaves its status as the last
 * error, by way of Done. Create, Start, Stop and Delete go through the service functions, while
 * SetServiceBootFlags writes straight into the service's registry key and so needs the service to
 * exist first.
 */
#include "setup/common/Services.h"

#include <chrono>
#include <thread>

#include "platform/registry/Registry.h"
#include "platform/service/ServiceControl.h"
#include "platform/service/ServiceManager.h"
#include "platform/win32/DeviceIo.h"
#include "setup/common/Paths.h"

namespace setup {
namespace {

namespace service = platform::service;
namespace registry = platform::registry;

// Counted in UTF-16 units with the terminating NUL, so the longest path Create accepts has 259.
constexpr size_t kMaxBinaryPath = 260;

bool Done(registry::Status status) {
  platform::win32::SetLastError(static_cast<uint32_t>(status));
  return status == registry::ERROR_SUCCESS;
}

}  // namespace

bool ServiceManager::Exists(const std::u16string& name) {
  service::ServiceState state;
  return Done(service::QueryServiceState(name, state));
}

bool ServiceManager::Create(const std::u16string& name, const std::u16string& display_name, uint32_t service_type,
                            uint32_t start_type, const std::u16string& binary_path, uint32_t error_control) {
  std::u16string path = binary_path;
  // GetModuleFilePath has set the last error itself when it fails.
  if (path.empty() && !GetModuleFilePath(path)) return false;
  if (path.size() + 1 > kMaxBinaryPath) return Done(registry::ERROR_INVALID_PARAMETER);
  service::ServiceConfig config{name, display_name, path, service_type, start_type, error_control, {}};
  return Done(service::CreateService(config));
}

bool ServiceManager::Start(const std::u16string& name) { return Done(service::StartService(name)); }

bool ServiceManager::Stop(const std::u16string& name) {
  service::ServiceStatus status;
  const registry::Status result = service::ControlService(name, service::SERVICE_CONTROL_STOP, status);
  if (result == registry::ERROR_SUCCESS) {
    // Sleeps once for the time the service asked for and does not query the state again, so true
    // means that the stop request was accepted.
    std::this_thread::sleep_for(std::chrono::milliseconds(status.wait_hint));
    return Done(result);
  }
  // A service that was not running gives true, yet ERROR_SERVICE_NOT_ACTIVE stays behind as the
  // last error.
  Done(result);
  return result == service::ERROR_SERVICE_NOT_ACTIVE;
}

bool ServiceManager::Delete(const std::u16string& name) {
  // The result is ignored: deletion is tried even after a failed stop, and the last error is then
  // that of DeleteService.
  Stop(name);
  return Done(service::DeleteService(name));
}

bool SetServiceBootFlags(const std::u16string& name, uint32_t flags) {
  registry::Key key;
  // The && keeps the last error of the step that failed, as the write is not tried when the open
  // fails.
  return Done(registry::Key::Open(registry::Hive::kLocalMachine, u"SYSTEM\\CurrentControlSet\\services\\" + name,
                                  0x2001F, key)) &&
         Done(key.SetDword(u"BootFlags", flags));
}

}  // namespace setup
