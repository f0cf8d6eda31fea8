#include "daemon/win/Verbs.h"

#include <json/value.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Control/ServiceLink.h"
#include "common/Core/Semaphore.h"
#include "common/Core/Settings/User.h"
#include "common/Core/System/SystemInfo.h"
#include "common/JSON/Connection.h"
#include "common/JSON/Helpers.h"
#include "common/Net/SSLContext.h"
#include "platform/service/ServiceControl.h"
#include "platform/service/ServiceManager.h"
#include "platform/text/Unicode.h"

namespace tarvo::Verbs {
namespace {

constexpr char16_t kServiceName[] = u"velmora";
constexpr char16_t kDisplayName[] = u"Nembris Velmora";
constexpr int kInvalidParameter = 87;
constexpr int kInvalidFunction = 1;
constexpr int kNetworkUnreachable = 1231;
constexpr uint64_t kLogoutWaitMs = 10000;
constexpr std::chrono::milliseconds kStopPollInterval{100};

// "(error 1073) The specified service already exists.", or the code alone.
void PrintError(const char* format, int code) {
  const std::string message = platform::service::ErrorMessage(static_cast<platform::service::Status>(code));
  const std::string text =
      message.empty() ? std::to_string(code) : "(error " + std::to_string(code) + ") " + message;
  std::printf(format, text.c_str());
}

bool BeginsWithVerb(const std::string& argument, const std::string& verb) {
  if (argument.size() < verb.size()) return false;
  for (size_t index = 0; index < verb.size(); ++index) {
    if (std::tolower(static_cast<unsigned char>(argument[index])) != verb[index]) return false;
  }
  return true;
}

// The logout client's wait: the answer to its request or the link's failure
// ends it.
struct LogoutWait {
  Core::Semaphore answered;
  std::mutex lock;
  // What the service answered in place of "OK"; empty while it did not.
  std::string refusal;
};

// The verb's code for the service's answer: a node without a link to the
// account server ("offline") or one the service would not log out (before
// enrolment, or refused by the server) was not logged out.
int LogoutResult(const std::string& refusal) {
  if (refusal.empty()) return 0;
  return refusal == "offline" ? kNetworkUnreachable : kInvalidFunction;
}

// Sends the stop control; a service still stopping is given the time its
// wait hint asks for, and the wait ends early once it has stopped.
int StopService() {
  platform::service::ServiceStatus status;
  const auto stopped = platform::service::ControlService(kServiceName, platform::service::SERVICE_CONTROL_STOP, status);
  if (stopped != 0) return static_cast<int>(stopped);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(status.wait_hint);
  while (std::chrono::steady_clock::now() < deadline && !platform::service::ReportedStopped(kServiceName)) {
    std::this_thread::sleep_for(kStopPollInterval);
  }
  return 0;
}

// Ends the logout client's use of TLS, then passes the code on.
int CleanUp(int code) {
  SSL::Uninitialize();
  return code;
}

}  // namespace

int Install() {
  platform::service::ServiceConfig config;
  config.name = kServiceName;
  config.display_name = kDisplayName;
  config.image_path = u"\"" + platform::text::Utf8ToUtf16(std::filesystem::read_symlink("/proc/self/exe").string()) + u"\"";
  config.service_type = platform::service::SERVICE_WIN32_OWN_PROCESS;
  config.start_type = platform::service::SERVICE_DEMAND_START;
  if (const auto status = platform::service::CreateService(config)) return static_cast<int>(status);
  using Action = platform::service::FailureAction;
  // A failure here does not undo the installation.
  platform::service::SetFailureActions(kServiceName, 3600,
                                       {{Action::Kind::kRestart, 5000}, {Action::Kind::kRestart, 5000},
                                        {Action::Kind::kNone, 5000}});
  return 0;
}

// Deleted first, then stopped (the stop's outcome does not count).
int Uninstall() {
  const int deleted = static_cast<int>(platform::service::DeleteService(kServiceName));
  if (deleted == 0) StopService();
  return deleted;
}

int Enable() {
  if (const auto status = platform::service::StartService(kServiceName)) return static_cast<int>(status);
  return static_cast<int>(platform::service::ChangeStartType(kServiceName, platform::service::SERVICE_AUTO_START));
}

int Disable() {
  const int stopped = StopService();
  // A service that does not run is as stopped as it gets.
  if (stopped != 0 && stopped != platform::service::ERROR_SERVICE_NOT_ACTIVE) return stopped;
  return static_cast<int>(platform::service::ChangeStartType(kServiceName, platform::service::SERVICE_DEMAND_START));
}

int Pause(long milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  return 0;
}

int LogoutNode() {
  std::shared_ptr<Settings::User> user = Settings::User::Get(Core::Tools::GetConsoleUser(), "");
  if (!user) return kInvalidParameter;
  SSL::Initialize();
  std::shared_ptr<JSON::Connection> connection =
      Control::ConnectToService(
          "logout", [](Control::LinkStep, const std::string& line) { std::printf("%s\n", line.c_str()); });
  if (!connection) return CleanUp(kInvalidParameter);
  auto wait = std::make_shared<LogoutWait>();
  Json::Value request(Json::objectValue);
  request["cmd"] = "node_logout";
  request["nid"] = user->GetNodeId();
  request["tag"] = "logout-node";
  // Only the answer to this very request ends the wait: the service's own
  // notifications (the status it sends every new client) do not.
  connection->Launch([](const std::string&, const std::string&, const Json::Value&) {},
                     [wait](const boost::system::error_code&) { wait->answered.Post(); }, nullptr);
  connection->SendRequest(
      request, [wait](const Json::Value&) { wait->answered.Post(); },
      [wait](const std::string& error, const Json::Value& answer) {
        // A link that died leaves no answer: the request went out, which is
        // all the verb can tell then.
        if (answer.isMember("err")) {
          std::lock_guard guard(wait->lock);
          wait->refusal = error;
        }
        wait->answered.Post();
      });
  wait->answered.TimedWait(kLogoutWaitMs);
  connection->Close();
  std::lock_guard guard(wait->lock);
  return CleanUp(LogoutResult(wait->refusal));
}

bool RunVerb(const std::vector<std::string>& arguments) {
  const std::string verb = arguments.size() >= 2 ? arguments[1] : std::string();
  struct Entry {
    const char* name;
    const char* success;
    const char* failure;
  };
  static const Entry kEntries[] = {
      {"install", "Service was installed successfully\n", "Error: Cannot install the service: %s\n"},
      {"uninstall", "Service was uninstalled successfully\n", "Error: Cannot uninstall the service: %s\n"},
      {"enable", "Service is enabled\n", "Error: Cannot enable the service: %s\n"},
      {"disable", "Service is disabled\n", "Error: Service cannot be disabled: %s\n"},
      {"logout", "Node has been logged out\n", "Error: Node cannot be logged out: %s\n"},
  };
  for (const Entry& entry : kEntries) {
    if (!BeginsWithVerb(verb, entry.name)) continue;
    const std::string name = entry.name;
    const int code = name == "install"     ? Install()
                     : name == "uninstall" ? Uninstall()
                     : name == "enable"    ? Enable()
                     : name == "disable"   ? Disable()
                                           : LogoutNode();
    if (code == 0) {
      std::printf("%s", entry.success);
    } else {
      PrintError(entry.failure, code);
    }
    return code == 0;
  }
  if (BeginsWithVerb(verb, "pause")) {
    if (arguments.size() != 3) {
      std::printf("Error: you should specify pause in ms.\n");
      return false;
    }
    return Pause(std::strtol(arguments[2].c_str(), nullptr, 10)) == 0;
  }
  std::printf("velmora.exe [install] [uninstall] [enable] [disable]\n");
  return true;
}

}  // namespace tarvo::Verbs
