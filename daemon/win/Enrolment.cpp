#include "daemon/win/Enrolment.h"

#include <boost/system/error_code.hpp>

#include "common/Control/ProxyCommands.h"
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
                     std::shared_ptr<JSON::Connection> connection, Finished on_finished)
    : user_name_(std::move(user_name)),
      connection_(std::move(connection)),
      user_(std::move(user)),
      on_finished_(std::move(on_finished)) {}

std::shared_ptr<Settings::User> Enrolment::user() {
  std::lock_guard guard(lock_);
  return user_;
}

bool Enrolment::Start() {
  TARVO_LOGGER(logger);
  const std::string hardware_id = Core::Tools::GetHardwareId();
  std::string request;
  {
    std::lock_guard guard(lock_);
    if (finished_) return true;  // cancelled already: the owner has the news
    TakeRequest(hardware_id, request, key_);
  }
  // The handlers run on the connection's receiving side, each holding this
  // object, until Release.
  std::shared_ptr<Enrolment> self = shared_from_this();
  const bool launched = connection_->Launch(
      [self](const std::string& cmd, const std::string&, const Json::Value& packet) { self->OnRequest(cmd, packet); },
      [self](const boost::system::error_code& error) { self->OnFailure(error.value(), error.message()); }, nullptr);
  if (!launched) {
    logger.Error("Failed to launch Client connection.");
    std::lock_guard guard(lock_);
    finished_ = true;
    on_finished_ = nullptr;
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
  return true;
}

void Enrolment::Release() { connection_->Launch(nullptr, nullptr, nullptr); }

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
  TARVO_LOGGER(logger);
  const std::string certificate = JSON::GetString(request, "certificate", "");
  const std::string email = JSON::GetString(request, "email", "");
  if (certificate.empty() || email.empty()) {
    // Stored, it would be an identity without a certificate, or one under
    // no e-mail that no session starts for, and the request's key would be
    // forgotten: the client is told, and the enrolment goes on.
    logger.Warning("A certificate without its text or its e-mail is refused.");
    JSON::SendResponse("client", connection_, request, "bad_parameter", Json::Value(Json::objectValue));
    return;
  }
  bool saved = false;
  {
    std::lock_guard guard(lock_);
    if (finished_) return;
    std::shared_ptr<Settings::User> enrolled = Settings::User::Get(user_name_, email);
    enrolled->SetEmail(email);
    enrolled->SetIdent(certificate + key_);
    saved = enrolled->Save();
    if (saved) user_ = std::move(enrolled);
  }
  if (!saved) {
    // Answering "OK" would start a node whose identity is gone at its next
    // start, its key forgotten: the enrolment goes on with its request and
    // key, so that the client may send the certificate again.
    logger.Error("The node identity of '%s' could not be saved: its certificate is refused.", email.c_str());
    JSON::SendResponse("client", connection_, request, "internal_error", Json::Value(Json::objectValue));
    return;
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
  // The news goes out under the lock, so that whoever ends the enrolment
  // second returns only after the owner has it.
  std::lock_guard guard(lock_);
  if (finished_) return;
  finished_ = true;
  Finished on_finished = std::move(on_finished_);
  if (on_finished) on_finished(shared_from_this());
}

}  // namespace tarvo::Control::Host
