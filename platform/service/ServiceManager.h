#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"

// The service control manager of the simulated machine, as far as it is
// built yet: service records live in the registry under HKLM
// "SYSTEM\CurrentControlSet\Services\<name>" (values "Type", "Start",
// "ErrorControl", "ImagePath", "DisplayName", and "ObjectName" for a service
// of a SERVICE_WIN32 type); a service is running while its process holds
// the lock file "<machine root>/services/<name>.run", which also holds its
// process id. A process that dies lets go of the lock, so a crashed service
// counts as stopped at once.
namespace platform::service {

using registry::Status;

inline constexpr Status ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr Status ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr Status ERROR_SERVICE_EXISTS = 1073;

inline constexpr uint32_t SERVICE_KERNEL_DRIVER = 0x01;
inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr uint32_t SERVICE_WIN32 = 0x30;

inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_DEMAND_START = 3;

inline constexpr uint32_t SERVICE_ERROR_IGNORE = 0;
inline constexpr uint32_t SERVICE_ERROR_NORMAL = 1;

enum class ServiceState : uint32_t {
  kStopped = 1,  // SERVICE_STOPPED
  kRunning = 4,  // SERVICE_RUNNING
};

struct ServiceConfig {
  std::u16string name;  // no '/' or '\'
  std::u16string display_name;
  std::u16string image_path;
  uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
  uint32_t start_type = SERVICE_DEMAND_START;
  uint32_t error_control = SERVICE_ERROR_NORMAL;
  std::u16string load_order_group = {};  // "Group"; not written when empty
  // "ObjectName", the account a service of a SERVICE_WIN32 type runs as;
  // not written for drivers. See ServiceAccount.h.
  std::u16string account = u"LocalSystem";
};

struct ServiceStatusProcess {
  std::u16string name;
  std::u16string display_name;
  uint32_t service_type = 0;
  ServiceState state = ServiceState::kStopped;
  uint32_t process_id = 0;  // 0 unless running
};

// "<machine root>/services/<lower-case name><extension>": the files a
// service's process and the manager share.
std::string ServiceFilePath(const std::u16string& name, const std::string& extension);

// Writes the service's record, replacing an older one of the same name.
Status InstallService(const ServiceConfig& config);

// Writes a new service's record, as CreateServiceW does: ERROR_SERVICE_EXISTS
// when one of that name is installed already.
Status CreateService(const ServiceConfig& config);
// Removes the service's record; ERROR_SERVICE_DOES_NOT_EXIST when none.
Status DeleteService(const std::u16string& name);

// What the manager does when the service's process fails: restart it, or
// nothing, after a delay.
struct FailureAction {
  enum class Kind { kNone, kRestart };
  Kind kind = Kind::kNone;
  uint32_t delay_ms = 0;
  bool operator==(const FailureAction&) const = default;
};
// Stored with the record, as ChangeServiceConfig2W(SERVICE_CONFIG_FAILURE_ACTIONS).
// Failures count from the first one after the reset period began; the
// period starts again with the first failure after it ran out.
Status SetFailureActions(const std::u16string& name, uint32_t reset_period_seconds,
                         const std::vector<FailureAction>& actions);
// What SetFailureActions stored, as QueryServiceConfig2W gives it: no
// actions and a period of 0 for a record that has none;
// ERROR_SERVICE_DOES_NOT_EXIST when not installed.
Status QueryFailureActions(const std::u16string& name, uint32_t& reset_period_seconds,
                           std::vector<FailureAction>& actions);
// The action for the `failure`-th failure within the reset period (1 for
// the first): its own entry of the list, the last entry for every failure
// past the list's end, and none for an empty list.
std::optional<FailureAction> ActionForFailure(const std::vector<FailureAction>& actions, uint32_t failure);

// The system's message for an error code ("The specified service already
// exists."); empty when it has none.
std::string ErrorMessage(Status code);

// Every installed service of a SERVICE_WIN32 type with its state, like
// EnumServicesStatusExW(SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
// SERVICE_STATE_ALL). An error when the registry cannot be read; no services
// at all is success with an empty list.
Status EnumServices(std::vector<ServiceStatusProcess>& services);

// The state of one installed service of any type (a kernel driver
// included), as QueryServiceStatusEx does; ERROR_SERVICE_DOES_NOT_EXIST when
// it is not installed.
Status QueryServiceState(const std::u16string& name, ServiceState& state);

// The account the installed service `name` runs as, as QueryServiceConfigW
// gives it (lpServiceStartName): its record's "ObjectName", "LocalSystem"
// when the record has none; ERROR_SERVICE_DOES_NOT_EXIST when not installed.
Status QueryServiceAccount(const std::u16string& name, std::u16string& account);

// The program that runs the installed service `name`: its record's
// "ImagePath" without the quotes around it; ERROR_SERVICE_DOES_NOT_EXIST
// when not installed.
Status QueryServiceProgram(const std::u16string& name, std::string& program);

// The calling process, as the process of the installed service `name`: the
// service runs with this process's id while the object lives. What the
// service dispatcher does when the manager started the process.
class ServiceProcess {
 public:
  // ERROR_SERVICE_DOES_NOT_EXIST when not installed, ERROR_SERVICE_ALREADY_RUNNING
  // when another process runs it.
  static Status Register(const std::u16string& name, std::unique_ptr<ServiceProcess>& process);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

 private:
  explicit ServiceProcess(int lock_fd);
  int lock_fd_;
};

}  // namespace platform::service
