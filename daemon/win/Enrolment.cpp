#include "daemon/win/Enrolment.h"

#include "common/Control/ProxyCommands.h"
#include "common/Core/MachineId/HardwareIdCache.h"
#include "common/Core/Logging.h"
#include "common/Core/MachineId/HardwareIdCache.h"
#include "common/Core/Settings/User.h"
#include "common/Core/System/SystemInfo.h"
#include "common/JSON/Connection.h"
#include "common/JSON/Helpers.h"
#include "common/Net/identity/NodeIdentity.h"

namespace tarvo::Control::Host {
namespace {

constexpr int kKeyBits = 2048;

// The request and key sent to every unenrolled client until a certificate
// is stored; kept in memory only.
struct CachedRequest {
  std::mutex lock;
  std::string request;
  std::string key;
};

CachedRequest& GetCachedRequest() {
  static CachedRequest* cached = new CachedRequest;
  return *cached;
}

// The cached pair, made first when either half is missing.
void TakeRequest(const std::string& hardware_id, std::string& request, std::string& key) {
  CachedRequest& cached = GetCachedRequest();
  std::lock_guard guard(cached.lock);
  if (cached.request.empty() || cached.key.empty()) {
    SSL::GenerateCSR(kKeyBits, hardware_id, "_", cached.request, cached.key);
  }
  request = cached.request;
  key = cached.key;
}

}  // namespace

void ForgetCachedRequest() {
  CachedRequest& cached = GetCachedRequest();
  std::lock_guard guard(cached.lock);
  cached.request.clear();
  cached.key.clear();
}

Enrolment::Enrolment(std::string user_name, std::shared_ptr<Settings::User> user,
                     std::shared_ptr<JSON::Connection> connection)
    : user_name_(std::move(user_name)), connection_(std::move(connection)), user_(std::move(user)) {}

std::shared_ptr<Settings::User> Enrolment::user() {
  std::lock_guard guard(lock_);
  return user_;
}

bool Enrolment::Run() {
  TARVO_LOGGER(logger);
  const std::string hardware_id = Core::Tools::GetHardwareId();
  std::string request;
  {
    std::lock_guard guard(lock_);
    TakeRequest(hardware_id, request, key_);
  }
  // The handlers run on the connection's receiving side while this thread
  // waits, each holding this object.
  std::shared_ptr<Enrolment> self = shared_from_this();
  const bool launched = connection_->Launch(
      [self](const std::string& cmd, const std::string&, const Json::Value& packet) { self->OnRequest(cmd, packet); },
      [self](const boost::system::error_code& error) { self->OnFailure(error.value(), error.message()); }, nullptr);
  if (!launched) {
    logger.Error("Failed to launch Client connection.");
    return false;
  }
  std::string node_name = user()->GetNodeName();
  if (node_name.empty()) node_name = Core::Tools::GetHostName();

  Json::Value login(Json::objectValue);
  login["cmd"] = "request_login";
  login["name"] = node_name;
  login["platform"] = Core::Tools::GetOSName();
  login["hid"] = hardware_id;
  login["csr"] = request;
  login["server_error"] = Settings::User::TakeLogoutReason(user_name_);
  JSON::SendRequest("client", connection_, login, nullptr, nullptr);

  finished_signal_.Wait();
  // Releases the handlers (and their hold on this object) until the session
  // launches the connection with its own.
  connection_->Launch(nullptr, nullptr, nullptr);
  return true;
}

void Enrolment::OnRequest(const std::string& cmd, const Json::Value& request) {
  if (cmd == "set_certificate") {
    OnCertificate(request);
  } else if (cmd == "set_proxy_settings") {
    JSON::SendResponse("client", connection_, request, SetProxySettings(request), Json::Value(Json::objectValue));
  } else if (cmd == "get_proxy_settings") {
    JSON::SendResponse("client", connection_, request, "OK", GetProxySettings());
  } else {
    JSON::SendResponse("client", connection_, request, "error", Json::Value(Json::objectValue));
  }
}

void Enrolment::OnCertificate(const Json::Value& request) {
  const std::string certificate = JSON::MemberText(request, "certificate");
  const std::string email = JSON::MemberText(request, "email");
  {
    std::lock_guard guard(lock_);
    if (finished_) return;
    user_ = Settings::User::Get(user_name_, email);
    user_->SetEmail(email);
    user_->SetIdent(certificate + key_);
    user_->Save();
  }
  ForgetCachedRequest();
  JSON::SendResponse("client", connection_, request, "OK", Json::Value(Json::objectValue));
  Finish();
}

void Enrolment::OnFailure(int code, const std::string& text) {
  TARVO_LOGGER(logger);
  logger.Debug("Client connection failed %d: %s", code, text.c_str());
  Cancel();
}

void Enrolment::Cancel() {
  connection_->Close();
  Finish();
}

void Enrolment::Finish() {
  {
    std::lock_guard guard(lock_);
    if (finished_) return;
    finished_ = true;
  }
  finished_signal_.Post();
}

}  // namespace tarvo::Control::Host
