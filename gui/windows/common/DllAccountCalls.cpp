// The account-server calls of the service link: signed form posts over
// HTTPS, the sign-in requests, and the service's "request_login".
#include "common/Core/Config/Config.h"
#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Logging.h"
#include "common/JSON/Helpers.h"
#include "common/Net/https/HTTPS.h"
#include "common/Net/https/HTTPSForm.h"
#include "gui/windows/common/DllController.h"
#include "gui/windows/common/DllEvents.h"
#include "gui/windows/common/DllModel.h"
#include "gui/windows/common/LoginFsm.h"

namespace tarvo::control {

namespace {
constexpr char kHttpsPort[] = "8063";
constexpr char kHostSetting[] = "master_host";
constexpr char kDefaultHost[] = "localhost";
constexpr uint64_t kResultDelayMs = 100;
}  // namespace

// The email may not begin or end with a space, while the password may not hold one anywhere. The
// log line names the email it refuses but not the password.
bool CDllController::CheckEmailPasswd(const std::string& email, const std::string& password) {
  TARVO_LOGGER(logger);
  if (email.empty() || email.front() == ' ' || email.back() == ' ') {
    logger.Info("invalid email: `%s`", email.c_str());
    return false;
  }
  if (password.empty() || password.find(' ') != std::string::npos) {
    logger.Info("invalid passwd");
    return false;
  }
  return true;
}

// The return value tells only whether the request was launched. The outcome comes later through
// one of the two handlers, which both end in PostResult.
bool CDllController::SendHttpsRequest(const std::string& path, const std::map<std::string, std::string>& form,
                                      int32_t id, HttpsCallback callback) {
  const std::string host = Core::Config::GetUtf8CStr(kHostSetting, kDefaultHost);
  auto request = Net::HTTPS::Create(host, kHttpsPort, path, form);
  // A weak pointer, so that a request under way does not keep the controller alive; an answer that
  // comes after it is gone is dropped.
  std::weak_ptr<CDllController> weak = weak_from_this();
  return request->Launch(
      [weak, path, id, callback](unsigned status, const std::string& body) {
        if (auto controller = weak.lock()) controller->OnHTTPSResponse(path, id, callback, status, body);
      },
      [weak, path, id, callback](const std::string& text) {
        if (auto controller = weak.lock()) controller->OnHTTPSError(path, id, callback, text);
      });
}

// Brings each outcome into one form, an object with "error" in it, so that callbacks need to look
// at one member only. "OK" is filled in when the server gave neither "error" nor "status".
void CDllController::OnHTTPSResponse(const std::string& path, int32_t id, const HttpsCallback& callback,
                                     unsigned status, const std::string& body) {
  TARVO_LOGGER(logger);
  Json::Value result(Json::objectValue);
  result["http_status_code"] = status;
  Json::Value answer;
  // The status is judged before the body is parsed, so a 404 with a JSON body is still
  // "http_status_error" and its body is handed on as plain text.
  if (status != 200) {
    result["error"] = "http_status_error";
    result["http_response"] = body;
  } else if (Core::JsonText::Read(body, answer) != Core::JsonText::ReadResult::kRead || !answer.isObject()) {
    // An answer that is JSON but no object counts as no JSON answer.
    result["error"] = "http_nojson_response";
    result["http_response"] = body;
  } else {
    // The answer's members lie beside "http_status_code" at the top level, and one of the same
    // name would replace it.
    for (const std::string& name : answer.getMemberNames()) result[name] = answer[name];
    // The server's own "error" wins and then "status" stays as it is. Otherwise "status" is moved:
    // {"status":"BUSY","n":1} becomes {"error":"BUSY","http_status_code":200,"n":1}.
    if (!result.isMember("error")) {
      if (result.isMember("status")) {
        result["error"] = result["status"];
        result.removeMember("status");
      } else {
        result["error"] = "OK";
      }
    }
  }
  // The response's outcome stands for its body: the account server's
  // answers carry what identifies this computer to the account (the node's
  // new certificate, its ids), and an error page may echo the signed form
  // back; a log readable by anyone who gets the file keeps none of it.
  logger.Debug("cmd#%d '%s' status: %d, response: %s", id, path.c_str(), static_cast<int>(status),
               JSON::MemberText(result, "error").c_str());
  // The result is moved away here, so anything that reads it, like the log line above, has to come
  // before.
  PostResult(id, callback, std::move(result));
}

void CDllController::OnHTTPSError(const std::string& path, int32_t id, const HttpsCallback& callback,
                                  const std::string& text) {
  TARVO_LOGGER(logger);
  logger.Debug("cmd#%d '%s' error: %s", id, path.c_str(), text.c_str());
  Json::Value result(Json::objectValue);
  result["error"] = "http_connection_error";
  result["http_error"] = text;
  PostResult(id, callback, std::move(result));
}

// Hands the callback to the work loop, so it runs there and not within the HTTPS handler that
// brought the outcome.
void CDllController::PostResult(int32_t id, const HttpsCallback& callback, Json::Value result) {
  const auto loop = GetWorkLoop();
  // With no loop, a stopped one or an empty callback, the result is dropped without a word to the
  // caller.
  if (!loop || !loop->IsActive() || !callback) return;
  // The lambda holds its own copies of callback and result, because the references end with this
  // call, long before the delay is over.
  GetClock()->PostDelayed(loop, kResultDelayMs, [callback, id, result] { callback(id, result); });
}

// Returns 0 for a refusal, before any request is made. Only the email goes into the recorded
// parameters; the password is passed to the login alone.
int32_t CDllController::LoginComputerAsync(const std::string& email, const std::string& password, int timeout) {
  if (!CheckEmailPasswd(email, password)) return 0;
  Sending s;
  if (!CanSend(s)) return 0;
  Json::Value parameters(Json::objectValue);
  parameters["email"] = email;
  // The id has to exist before the login starts, as the login is given it to name the request it
  // answers. FinishRequest then gets both the id and whether the start succeeded.
  const int32_t id = MakeRequest("LoginComputer", timeout, parameters);
  return FinishRequest(id, login_->LoginByEmail(email, password, timeout, id));
}

int32_t CDllController::LoginComputerByTokenAsync(const std::string& token, int timeout) {
  Sending s;
  if (!CanSend(s)) return 0;
  Json::Value parameters(Json::objectValue);
  parameters["key"] = token;
  const int32_t id = MakeRequest("LoginComputerByToken", timeout, parameters);
  return FinishRequest(id, login_->LoginByKey(token, timeout, id));
}

// Asks for a model and well-formed credentials but not for CanSend, since the request goes to the
// account server and not through the service.
int32_t CDllController::ResetAllComputersAsync(const std::string& email, const std::string& password, int timeout) {
  if (!GetModel() || !CheckEmailPasswd(email, password)) return 0;
  Net::HTTPS::Fields form{{"ver", "1"}, {"email", email}, {"password", password}, {"timestamp", Net::GetTimestampString()}};
  // Signing comes after the last field is set, so that the signature covers the timestamp and the
  // credentials.
  Net::SignRequestParams(form);
  Json::Value parameters(Json::objectValue);
  parameters["email"] = email;
  const int32_t id = MakeRequest("ResetAllComputers", timeout, parameters);
  std::weak_ptr<CDllController> weak = weak_from_this();
  const bool sent = SendHttpsRequest("/nodes/deleteall", form, id, [weak](int32_t request, const Json::Value& result) {
    if (auto controller = weak.lock()) controller->OnCommandFinished(request, result);
  });
  // The form holds the password in plain text. It is wiped only once SendHttpsRequest has
  // returned, because the request is built from it, and on both outcomes, because the result is
  // checked afterwards.
  Net::WipeFields(form);
  return FinishRequest(id, sent);
}

// Needs neither credentials nor CanSend, just a model; the form carries nothing but the version,
// the timestamp and what the signing adds.
int32_t CDllController::GetServerVersionAsync(int timeout) {
  if (!GetModel()) return 0;
  Net::HTTPS::Fields form{{"ver", "1"}, {"timestamp", Net::GetTimestampString()}};
  Net::SignRequestParams(form);
  const int32_t id = MakeRequest("GetServerVersion", timeout, Json::Value(Json::objectValue));
  std::weak_ptr<CDllController> weak = weak_from_this();
  return FinishRequest(id, SendHttpsRequest("/version/info", form, id, [weak](int32_t request, const Json::Value& result) {
                         if (auto controller = weak.lock()) controller->OnCommandFinished(request, result);
                       }));
}

void CDllController::OnRequestLogin(const Json::Value& message) {
  // When the login does not take the node's data, nothing else happens: the model is not marked
  // and no event is pushed.
  if (!login_->SetNodeInfo(JSON::MemberText(message, "name"), JSON::MemberText(message, "platform"),
                           JSON::MemberText(message, "hid"), JSON::MemberText(message, "csr"))) {
    return;
  }
  const auto model = GetModel();
  if (!model) return;
  model->SetLoginRequired();
  {
    // The text is stored before the event is pushed, so whoever handles the event finds the error
    // that belongs to it. The lock ends with this block and is not held during PushEvent.
    std::lock_guard guard(queue_lock_);
    server_error_ = JSON::MemberText(message, "server_error");
  }
  PushEvent(std::make_shared<CDllEventLogin>());
}

}  // namespace tarvo::control
