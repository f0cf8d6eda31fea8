#include "daemon/win/NodeRegistration.h"

#include <json/value.h>

#include <cstdio>

#include "common/Core/Config/Config.h"
#include "common/Core/MachineId/HardwareIdCache.h"
#include "common/Core/Logging.h"
#include "common/Core/MachineId/HardwareIdCache.h"
#include "common/Core/Semaphore.h"
#include "common/Core/Settings/User.h"
#include "common/Core/System/SystemInfo.h"
#include "common/JSON/Helpers.h"
#include "common/Net/SSLContext.h"
#include "common/Net/https/HTTPS.h"
#include "common/Net/https/HTTPSForm.h"
#include "common/Net/identity/NodeIdentity.h"

namespace tarvo::Entry {
namespace {

constexpr char kHttpsPort[] = "8063";
constexpr char kRegisterPath[] = "/nodes/add";

struct Reply {
  Core::Semaphore done;
  unsigned status = 0;
  std::string body;
  std::string error;
};

// Registers one node; true when its identity was saved.
bool RegisterNode(const std::string& email, const std::string& password, const std::string& suffix) {
  TARVO_LOGGER(logger);
  const std::string node_name = Core::Tools::GetHostName() + suffix;
  const std::string hardware_id = Core::Tools::GetHardwareId() + suffix;
  std::string request, key;
  SSL::GenerateCSR(2048, hardware_id, "_", request, key);

  Net::HTTPS::Fields fields{{"ver", "1"},           {"email", email},        {"password", password},
                            {"platform", Core::Tools::GetOSName()}, {"name", node_name}, {"hid", hardware_id},
                            {"csr", request},        {"timestamp", Net::GetTimestampString()}};
  Net::SignRequestParams(fields);
  const std::string host = Core::Config::GetUtf8CStr("master_host", "localhost");
  auto reply = std::make_shared<Reply>();
  std::shared_ptr<Net::HTTPS> https = Net::HTTPS::Create(host, kHttpsPort, kRegisterPath, fields);
  const bool launched = https->Launch(
      [reply](unsigned status, const std::string& body) {
        reply->status = status;
        reply->body = body;
        reply->done.Post();
      },
      [reply](const std::string& error) {
        reply->error = error.empty() ? "error" : error;
        reply->done.Post();
      });
  if (!launched) {
    logger.Error("failed to send HTTPS POST request while registering %s", node_name.c_str());
    return false;
  }
  reply->done.Wait();
  Json::Value answer;
  if (!reply->error.empty()) {
    logger.Error("error while registering %s: %s", node_name.c_str(), reply->error.c_str());
  } else if (reply->status != 200) {
    logger.Error("failed to register %s: %d", node_name.c_str(), static_cast<int>(reply->status));
  } else if (!JSON::Parse(reply->body, answer) || !answer.isObject()) {
    logger.Error("failed to parse response on registration request of %s: %s", node_name.c_str(), reply->body.c_str());
  } else if (JSON::MemberText(answer, "certificate").empty()) {
    logger.Debug("%s response: %s", node_name.c_str(), JSON::ToString(answer).c_str());
    logger.Error("no certificate in response to request of %s", node_name.c_str());
  } else {
    logger.Debug("%s response: %s", node_name.c_str(), JSON::ToString(answer).c_str());
    std::shared_ptr<Settings::User> user = Settings::User::Get(Core::Tools::GetConsoleUser() + suffix, "");
    user->SetEmail(email);
    user->SetHid(hardware_id);
    user->SetIdent(JSON::MemberText(answer, "certificate") + key);
    return user->Save();
  }
  return false;
}

}  // namespace

void CreateNodes(const std::string& email, const std::string& password, int count) {
  SSL::Initialize();
  for (int index = 0; index < count; ++index) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%.10d", index);
    RegisterNode(email, password, suffix);
  }
}

}  // namespace tarvo::Entry
