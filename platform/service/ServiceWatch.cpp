#include "platform/service/ServiceWatch.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/machine/MachineRoot.h"
#include "platform/service/FailureCount.h"
#include "platform/service/ServiceControl.h"
#include "platform/service/ServiceManager.h"
#include "platform/text/Unicode.h"

namespace platform::service {
namespace {

using Clock = std::chrono::steady_clock;

// A restart has no caller to give it a time; it waits as StartService does
// by default.
constexpr auto kRestartTimeout = std::chrono::seconds(30);
constexpr auto kReportPollInterval = std::chrono::milliseconds(10);
// How soon a watch waiting out its delay sees its service or machine go.
constexpr auto kDelayStep = std::chrono::milliseconds(100);

bool MachineRootExists() {
  struct stat info {};
  return stat(MachineRoot().c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The service's record on a machine that is still there, and its program.
bool IsInstalled(const std::u16string& name, std::string& program) {
  return MachineRootExists() && QueryServiceProgram(name, program) == registry::ERROR_SUCCESS;
}

bool IsInstalled(const std::u16string& name) {
  std::string program;
  return IsInstalled(name, program);
}

std::vector<ServiceStatus> StatusHistory(const std::u16string& name) {
  std::vector<ServiceStatus> history;
  QueryStatusHistory(name, history);
  return history;
}

bool HasEnded(pid_t process) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(process), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == process;
}

void Reap(pid_t process) {
  while (waitpid(process, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The service's image run without arguments, told which service it runs.
pid_t SpawnServiceProcess(const std::u16string& name, const std::string& program) {
  const std::string service = text::Utf16ToUtf8(name);
  const pid_t process = fork();
  if (process == 0) {
    setenv(kServiceStartVariable, service.c_str(), 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return process;
}

// The watcher's own state, free of what the caller set for itself: every
// signal back to its default and none blocked, so the watcher sees its
// children end and can be ended, and the service starts as from the
// manager.
void ResetSignals() {
  for (int number = 1; number < NSIG; ++number) signal(number, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Whether the service's delay ran out with the service and its machine
// still there.
bool WaitOutDelay(const std::u16string& name, std::chrono::milliseconds delay) {
  const auto end = Clock::now() + delay;
  while (Clock::now() < end) {
    if (!IsInstalled(name)) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(kDelayStep, end - Clock::now()));
  }
  return IsInstalled(name);
}

// After the delay, with the lock held: whether the restart is still the
// watcher's to make, and with what program.
bool RestartIsDue(const std::u16string& name, const StartLock& lock, uint64_t start, std::string& program) {
  ServiceState state = ServiceState::kStopped;
  return lock.Starts() == start && IsInstalled(name, program) &&
         QueryServiceState(name, state) == registry::ERROR_SUCCESS && state == ServiceState::kStopped;
}

// The delay of the action the record gives for this failure, counted now;
// none when the watch ends here.
std::optional<std::chrono::milliseconds> RestartDelay(const std::u16string& name) {
  uint32_t reset_period_seconds = 0;
  std::vector<FailureAction> actions;
  if (!MachineRootExists() || QueryFailureActions(name, reset_period_seconds, actions) != registry::ERROR_SUCCESS) {
    return std::nullopt;
  }
  const std::optional<FailureAction> action = ActionForFailure(actions, CountFailure(name, reset_period_seconds));
  if (!action || action->kind != FailureAction::Kind::kRestart) return std::nullopt;
  return std::chrono::milliseconds(action->delay_ms);
}

[[noreturn]] void Watch(const std::u16string& name, std::string program, StartLock& lock, uint64_t start,
                        Clock::time_point deadline) {
  for (;;) {
    const pid_t process = SpawnServiceProcess(name, program);
    if (process < 0) _exit(0);
    while (StatusHistory(name).empty() && !HasEnded(process) && Clock::now() < deadline) {
      std::this_thread::sleep_for(kReportPollInterval);
    }
    lock.Release();
    Reap(process);
    // A process that never reported did not run as the service; one that
    // reported STOPPED ended as the service meant to.
    if (StatusHistory(name).empty() || ReportedStopped(name)) _exit(0);
    const std::optional<std::chrono::milliseconds> delay = RestartDelay(name);
    if (!delay || !WaitOutDelay(name, *delay)) _exit(0);
    deadline = Clock::now() + kRestartTimeout;
    if (!lock.AcquireBy(deadline) || !RestartIsDue(name, lock, start, program)) _exit(0);
    start = lock.BeginStart();
  }
}

}  // namespace

bool LaunchWatchedService(const std::u16string& name, const std::string& program, StartLock& lock, uint64_t start,
                          Clock::time_point deadline) {
  const pid_t child = fork();
  if (child == 0) {
    setsid();
    if (fork() == 0) {
      ResetSignals();
      lock.KeepAsOnlyDescriptor();
      Watch(name, program, lock, start, deadline);
    }
    _exit(0);
  }
  if (child < 0) return false;
  Reap(child);
  return true;
}

}  // namespace platform::service
