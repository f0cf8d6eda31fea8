#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/service/ServiceManager.h"

// Starting, controlling and dispatching services of the simulated machine.
// A started service is its image run without arguments in a process of its
// own, with the environment variable VELMORA_SERVICE_START naming the
// service, and watched by a process of the manager that applies its
// failure actions (ServiceWatch.h); its dispatcher answers controls on the
// Unix socket "<machine root>/services/<name>.ctl" and keeps every status
// it reports in "<name>.status" (one line each: state, checkpoint, wait
// hint, accepted controls, exit code), which the manager reads.
namespace platform::service {

inline constexpr Status ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr Status ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr Status ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr Status ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr Status ERROR_CALL_NOT_IMPLEMENTED = 120;

inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;

inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;

struct ServiceStatus {
  uint32_t state = SERVICE_STOPPED;
  uint32_t checkpoint = 0;
  uint32_t wait_hint = 0;
  uint32_t controls_accepted = 0;
  uint32_t exit_code = 0;
};

// Starts the installed service: ERROR_SERVICE_ALREADY_RUNNING when it runs
// (a service that reported STOPPED is waited for while its process ends),
// ERROR_SERVICE_REQUEST_TIMEOUT when it has not reported RUNNING within
// `timeout_ms`, also while another start of it holds on.
Status StartService(const std::u16string& name, uint32_t timeout_ms = 30000);
// Sends a control and gives the status the service reported after
// handling it; ERROR_SERVICE_NOT_ACTIVE when it does not run,
// ERROR_INVALID_SERVICE_CONTROL when it does not accept the control.
Status ControlService(const std::u16string& name, uint32_t control, ServiceStatus& status);
// Every status the service reported in its current or last run, in order.
Status QueryStatusHistory(const std::u16string& name, std::vector<ServiceStatus>& history);
// Whether the last status the service reported is SERVICE_STOPPED: its run
// ended as it meant to, whether or not its process has left yet.
bool ReportedStopped(const std::u16string& name);
Status ChangeStartType(const std::u16string& name, uint32_t start_type);

// The service's side, run by the program the manager started.
class ServiceDispatcher {
 public:
  // (control) -> Win32 result: 0 handled, ERROR_CALL_NOT_IMPLEMENTED otherwise.
  using ControlHandler = std::function<uint32_t(uint32_t control)>;
  using ServiceMain = std::function<void(ServiceDispatcher& dispatcher)>;

  // Runs `service_main` on a thread of its own and answers controls with
  // the registered handler until the service reports STOPPED.
  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when this process was not
  // started by the manager for `name`.
  static Status Run(const std::u16string& name, const ServiceMain& service_main);

  void RegisterHandler(ControlHandler handler);
  // Reports a status; in STOPPED, RUNNING (and paused) states the checkpoint
  // and wait hint are 0, as the manager keeps them.
  void SetStatus(ServiceStatus status);
  ServiceStatus status();

 private:
  explicit ServiceDispatcher(std::u16string name) : name_(std::move(name)) {}

  std::u16string name_;
  std::mutex lock_;  // guards the members below
  ControlHandler handler_;
  ServiceStatus status_;
  bool stopped_ = false;
};

}  // namespace platform::service
