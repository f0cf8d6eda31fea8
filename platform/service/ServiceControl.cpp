/*
 * Starts, controls and queries services, and runs the service's own side of that exchange. The two
 * sides meet in files named after the service: the dispatcher appends each status it is given to
 * the ".status" file and answers controls on the ".ctl" Unix socket. StartService launches the
 * program, then polls the status file for RUNNING. ControlService sends a control code and reads
 * back a result followed by a ServiceStatus, so both ends must agree on that order and layout.
 * Kernel drivers use neither file and go through the machine's kernel host.
 */
#include "platform/service/ServiceControl.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/service/ServiceWatch.h"
#include "platform/service/StartLock.h"
#include "platform/text/Unicode.h"
#include "platform/win32/HostLink.h"

namespace platform::service {
namespace {

using namespace registry;

constexpr char16_t kServicesPath[] = u"SYSTEM\\CurrentControlSet\\Services\\";
constexpr int kControlTimeoutSeconds = 60;

sockaddr_un ControlAddress(const std::u16string& name, bool& fits) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = ServiceFilePath(name, ".ctl");
  // Strictly less, which leaves room for the closing zero that the cleared structure already
  // holds. A path that does not fit leaves sun_path empty, and the callers give up on `fits`.
  fits = path.size() < sizeof address.sun_path;
  if (fits) path.copy(address.sun_path, path.size());
  return address;
}

std::string StatusLine(const ServiceStatus& status) {
  std::ostringstream line;
  // QueryStatusHistory reads the fields back in this order, so the two must change together.
  line << status.state << ' ' << status.checkpoint << ' ' << status.wait_hint << ' ' << status.controls_accepted
       << ' ' << status.exit_code << '\n';
  return line.str();
}

// A stream socket may hand over a message in pieces, so this reads on until `length` bytes are in.
// End of stream, an error or a receive timeout before that gives false.
bool ReadAll(int fd, void* data, size_t length) {
  auto* bytes = static_cast<char*>(data);
  while (length > 0) {
    const ssize_t count = read(fd, bytes, length);
    if (count <= 0) return false;
    bytes += count;
    length -= static_cast<size_t>(count);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t length) {
  return write(fd, data, length) == static_cast<ssize_t>(length);
}

bool IsRunning(const std::u16string& name) {
  ServiceState state = ServiceState::kStopped;
  return QueryServiceState(name, state) == ERROR_SUCCESS && state == ServiceState::kRunning;
}

// Whether the service reported itself stopped and its process, still
// ending, is gone by `deadline`. A service is stopped from its STOPPED report
// on, so a start right after a stop must not find it running only because
// its process has not left yet.
bool StoppedProcessEndsBy(const std::u16string& name, std::chrono::steady_clock::time_point deadline) {
  // A service that has not reported STOPPED is truly running, so the caller learns that at once
  // instead of waiting for the deadline.
  if (!ReportedStopped(name)) return false;
  while (IsRunning(name)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

Status OpenServiceKey(const std::u16string& name, Key& key) {
  // A separator in the name would open a key deeper than the service's own.
  if (name.empty() || name.find_first_of(u"/\\") != std::u16string::npos) return ERROR_SERVICE_DOES_NOT_EXIST;
  return Key::Open(Hive::kLocalMachine, kServicesPath + name, KEY_ALL_ACCESS, key) == ERROR_SUCCESS
             ? ERROR_SUCCESS
             : ERROR_SERVICE_DOES_NOT_EXIST;
}

bool IsKernelDriver(const Key& key) {
  uint32_t type = 0;
  return key.GetDword(u"Type", type) == ERROR_SUCCESS && type == SERVICE_KERNEL_DRIVER;
}

// A kernel driver is loaded and unloaded by the machine's kernel host,
// which answers with the Win32 result in its text.
Status DriverCommand(const std::string& verb, const std::u16string& name, Status without_host) {
  win32::HostLink link;
  std::string text;
  const uint32_t status = link.Machine(verb + " " + text::Utf16ToUtf8(name), &text);
  // A host that cannot serve the request (or no host) loads nothing.
  char* end = nullptr;
  const unsigned long result = std::strtoul(text.c_str(), &end, 10);
  // The whole text must be a number: "1056" is passed on as 1056, while "1056 x" stops at the
  // space and counts as no answer. Empty text needs its own test, as it would parse as 0, which is
  // success.
  if (status != 0 || text.empty() || *end != 0) return without_host;
  return static_cast<Status>(result);
}

}  // namespace

Status StartService(const std::u16string& name, uint32_t timeout_ms) {
  Key key;
  if (const Status status = OpenServiceKey(name, key)) return status;
  // One deadline covers the wait for the lock, for an old process to leave, for the launch and for
  // the RUNNING report.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  StartLock lock(name);
  // The lock comes before the running check, so that a start holding it is done with it before
  // this one looks.
  if (!lock.AcquireBy(deadline)) return ERROR_SERVICE_REQUEST_TIMEOUT;
  if (IsRunning(name) && !StoppedProcessEndsBy(name, deadline)) return ERROR_SERVICE_ALREADY_RUNNING;
  if (IsKernelDriver(key)) return DriverCommand("start-driver", name, ERROR_FILE_NOT_FOUND);
  std::string program;
  QueryServiceProgram(name, program);
  if (!LaunchWatchedService(name, program, lock, lock.BeginStart(), deadline)) return ERROR_ACCESS_DENIED;
  lock.Release();

  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<ServiceStatus> history;
    QueryStatusHistory(name, history);
    // Only the last report counts. Any state but RUNNING keeps the wait going, and a timeout does
    // not mean the program was ended: it may still come up later.
    if (!history.empty() && history.back().state == SERVICE_RUNNING) return ERROR_SUCCESS;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ERROR_SERVICE_REQUEST_TIMEOUT;
}

// Reaches the service through its control socket alone, so a service whose
// record was just deleted can still be stopped.
Status ControlService(const std::u16string& name, uint32_t control, ServiceStatus& status) {
  Key key;
  if (OpenServiceKey(name, key) == ERROR_SUCCESS && IsKernelDriver(key)) {
    status = ServiceStatus{};
    if (control != SERVICE_CONTROL_STOP) return ERROR_INVALID_SERVICE_CONTROL;
    return DriverCommand("stop-driver", name, ERROR_SERVICE_NOT_ACTIVE);
  }
  bool fits = false;
  const sockaddr_un address = ControlAddress(name, fits);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!fits || fd < 0) {
    if (fd >= 0) close(fd);
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  const timeval timeout{kControlTimeoutSeconds, 0};
  // Limits each read, not the whole exchange. A handler that stays silent for 60 seconds makes
  // ReadAll fail, and the caller gets a timeout.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // No dispatcher listening on the socket means that the service is not active, whatever its
  // record or status file says.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  uint32_t result = ERROR_CALL_NOT_IMPLEMENTED;
  const bool answered = WriteAll(fd, &control, sizeof control) && ReadAll(fd, &result, sizeof result) &&
                        ReadAll(fd, &status, sizeof status);
  close(fd);
  if (!answered) return ERROR_SERVICE_REQUEST_TIMEOUT;
  // The handler's own error number is not passed on: any result but 0 becomes
  // ERROR_INVALID_SERVICE_CONTROL, with `status` filled all the same.
  return result == 0 ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
}

Status QueryStatusHistory(const std::u16string& name, std::vector<ServiceStatus>& history) {
  history.clear();
  std::ifstream file(ServiceFilePath(name, ".status"));
  if (!file) return ERROR_SERVICE_DOES_NOT_EXIST;
  ServiceStatus status;
  // Reading ends at the first entry without five numbers, and the entries before it are still
  // returned as success. An empty file thus gives success with an empty history, which callers
  // must check before using back().
  while (file >> status.state >> status.checkpoint >> status.wait_hint >> status.controls_accepted >>
         status.exit_code) {
    history.push_back(status);
  }
  return ERROR_SUCCESS;
}

bool ReportedStopped(const std::u16string& name) {
  std::vector<ServiceStatus> history;
  return QueryStatusHistory(name, history) == ERROR_SUCCESS && !history.empty() &&
         history.back().state == SERVICE_STOPPED;
}

Status ChangeStartType(const std::u16string& name, uint32_t start_type) {
  Key key;
  if (const Status status = OpenServiceKey(name, key)) return status;
  return key.SetDword(u"Start", start_type);
}

Status ServiceDispatcher::Run(const std::u16string& name, const ServiceMain& service_main) {
  const char* started_for = std::getenv(kServiceStartVariable);
  // The variable has to name this very service; a program run without it is turned away before it
  // registers or touches the socket.
  if (!started_for || text::Utf8ToUtf16(started_for) != name) return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  std::unique_ptr<ServiceProcess> process;
  if (const Status status = ServiceProcess::Register(name, process)) return status;

  bool fits = false;
  const sockaddr_un address = ControlAddress(name, fits);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A socket file left by an earlier run would make bind fail.
  unlink(address.sun_path);
  if (!fits || listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0) {
    if (listener >= 0) close(listener);
    return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  }
  ServiceDispatcher dispatcher(name);
  // service_main gets a thread of its own, as this one stays in the loop below to answer controls.
  std::thread main_thread([&dispatcher, &service_main] { service_main(dispatcher); });
  for (;;) {
    {
      std::lock_guard guard(dispatcher.lock_);
      if (dispatcher.stopped_) break;
    }
    // Waits at most 100 ms, so that a STOPPED report ends the loop even when no control arrives.
    pollfd entry{listener, POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    uint32_t control = 0;
    if (ReadAll(connection, &control, sizeof control)) {
      ControlHandler handler;
      {
        std::lock_guard guard(dispatcher.lock_);
        // Copied so that the handler runs without the lock: it may call SetStatus, which takes the
        // same lock.
        handler = dispatcher.handler_;
      }
      const uint32_t result = handler ? handler(control) : ERROR_CALL_NOT_IMPLEMENTED;
      // Taken after the handler has run, so the answer carries a status the handler has just set.
      const ServiceStatus status = dispatcher.status();
      WriteAll(connection, &result, sizeof result);
      WriteAll(connection, &status, sizeof status);
    }
    close(connection);
  }
  // STOPPED may be reported while service_main is still running. It uses `dispatcher`, which lives
  // on this stack, so the thread must end before the return.
  main_thread.join();
  close(listener);
  unlink(address.sun_path);
  return ERROR_SUCCESS;
}

void ServiceDispatcher::RegisterHandler(ControlHandler handler) {
  std::lock_guard guard(lock_);
  handler_ = std::move(handler);
}

void ServiceDispatcher::SetStatus(ServiceStatus status) {
  // These states have no progress to report, so leftover values from a pending state are cleared.
  if (status.state == SERVICE_STOPPED || status.state == SERVICE_RUNNING) {
    status.checkpoint = 0;
    status.wait_hint = 0;
  }
  std::lock_guard guard(lock_);
  status_ = status;
  // Written under the lock, so that lines from several threads keep the order in which status_
  // changed; appending keeps the earlier reports as history.
  std::ofstream(ServiceFilePath(name_, ".status"), std::ios::app) << StatusLine(status);
  if (status.state == SERVICE_STOPPED) stopped_ = true;
}

ServiceStatus ServiceDispatcher::status() {
  std::lock_guard guard(lock_);
  return status_;
}

}  // namespace platform::service
