#include <cstdio>
#include <thread>

#include "common/Core/Logging.h"
#include "common/Core/System/DataFolder.h"
#include "common/Core/System/SystemInfo.h"
#include "common/Core/Tools.h"
#include "common/Core/WorkLoop.h"
#include "daemon/win/CrashHandler.h"
#include "daemon/win/Daemon.h"
#include "daemon/win/Entry.h"
#include "daemon/win/Verbs.h"
#include "tolmusb/win/notes/Notifications.h"
#include "platform/service/ServiceControl.h"

namespace tarvo::Entry {
namespace {

using platform::service::ServiceDispatcher;
using platform::service::ServiceStatus;

constexpr char16_t kServiceName[] = u"velmora";
// Stop, shutdown and session change.
constexpr uint32_t kAcceptedControls = 0x85;
constexpr uint32_t kStopWaitHintMs = 300000;
// SERVICE_CONTROL_DEVICEEVENT: the device list changed.
constexpr uint32_t kDeviceEvent = 11;
constexpr int kStopWaitPasses = 100;

void ReportStatus(ServiceDispatcher& dispatcher, uint32_t state, uint32_t checkpoint = 0, uint32_t wait_hint = 0) {
  ServiceStatus status;
  status.state = state;
  status.checkpoint = checkpoint;
  status.wait_hint = wait_hint;
  status.controls_accepted = kAcceptedControls;
  dispatcher.SetStatus(status);
}

// The service's "main" thread: runs the main loop until a stop quits it.
void MainThread() {
  Core::Tools::SetThreadName("main");
  Daemon::SetupLogging();
  Core::WorkLoop::Main()->Post([] {
    TARVO_LOGGER(logger);
    logger.Info("------------------------------------------------------------");
    logger.Info("%s service version %s", "Velmora", Core::Tools::GetAppVersion().c_str());
    logger.Info("Launching at '%s'...", Core::Tools::GetHostName().c_str());
    if (!Daemon::Instance().Start()) {
      logger.Info("Failed to start the daemon");
      Core::WorkLoop::QuitMain(-1);
    } else {
      Daemon::Instance().WatchDevices();
    }
  });
  Core::WorkLoop::RunMain();
}

// Stop and shutdown: the daemon stops on its own loop; the wait for the
// loop to end is bounded (100 passes of 100 ms).
void OnStop(ServiceDispatcher& dispatcher) {
  std::shared_ptr<Core::WorkLoop> main_loop = Core::WorkLoop::Main();
  main_loop->Post([] { Daemon::Instance().Stop(); });
  Core::WorkLoop::QuitMain(0);
  for (int pass = 0; pass < kStopWaitPasses && main_loop->IsActive(); ++pass) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ReportStatus(dispatcher, platform::service::SERVICE_STOP_PENDING);
  ReportStatus(dispatcher, platform::service::SERVICE_STOP_PENDING, 1, kStopWaitHintMs);
  ReportStatus(dispatcher, platform::service::SERVICE_STOPPED);
}

uint32_t HandleControl(ServiceDispatcher& dispatcher, uint32_t control) {
  if (control == platform::service::SERVICE_CONTROL_STOP || control == platform::service::SERVICE_CONTROL_SHUTDOWN) {
    OnStop(dispatcher);
    return 0;
  }
  if (control == kDeviceEvent) {
    USB::Notifications::Get()->OnDeviceChange();
    return 0;
  }
  return platform::service::ERROR_CALL_NOT_IMPLEMENTED;
}

void ServiceMain(ServiceDispatcher& dispatcher) {
  dispatcher.RegisterHandler([&dispatcher](uint32_t control) { return HandleControl(dispatcher, control); });
  ReportStatus(dispatcher, platform::service::SERVICE_START_PENDING);
  CrashHandler::InstallProcessHandlers(Core::Tools::GetDataFolder(true));
  CrashHandler::InstallThreadHandlers();
  std::thread(MainThread).detach();
  ReportStatus(dispatcher, platform::service::SERVICE_RUNNING);
}

}  // namespace

int RunServiceApplication(const Arguments& arguments) {
  Core::Tools::GetDataFolder(Core::Tools::IsRunningAsService());
  if (arguments.size() >= 2) {
    // The printed line tells the outcome; the exit code is the same for all.
    Verbs::RunVerb(arguments);
    return -1;
  }
  // 1 when the process was not started by the service manager.
  return ServiceDispatcher::Run(kServiceName, ServiceMain) == 0 ? 0 : 1;
}

}  // namespace tarvo::Entry
