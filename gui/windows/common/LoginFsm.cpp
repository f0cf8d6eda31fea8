/*
 * Carries out one login at a time as a chain of asynchronous steps: post an add-node request,
 * delete the node and add it again if the server already knows it, validate the returned
 * certificate and hand it to the service. Answers come back through SetCmdResult, which picks the
 * handler by sub_state_ after comparing the id with command_id_. Each handler either sends the
 * next step or ends the login, which clears the credentials and reports to the owner under the
 * caller's request id. lock_ guards the node info, credentials and stored answer and is released
 * before the owner is called.
 */
#include "gui/windows/common/LoginFsm.h"

#include <cstdlib>

#include "common/Core/Logging.h"
#include "common/Core/System/SystemInfo.h"
#include "common/JSON/Helpers.h"
#include "common/Net/https/HTTPSForm.h"
#include "common/Net/identity/NodeIdentity.h"
#include "gui/windows/common/CommandManager.h"
#include "gui/windows/common/DllController.h"

namespace tarvo::control {

namespace {

using JSON::MemberText;

// Gives an object even when the answer is not one, so callers can add members to the copy without
// checking.
Json::Value WithoutMembers(const Json::Value& answer, std::initializer_list<const char*> left_out) {
  Json::Value copy(Json::objectValue);
  if (!answer.isObject()) return copy;
  for (const std::string& name : answer.getMemberNames()) {
    bool skip = false;
    for (const char* out : left_out) skip = skip || name == out;
    if (!skip) copy[name] = answer[name];
  }
  return copy;
}

// Gives -1 for a missing or non-integer status, which OnAddNodeResult then treats like any status
// other than 200.
int StatusOf(const Json::Value& result) {
  const Json::Value* status = result.isObject() ? result.find("http_status_code", "http_status_code" + 16) : nullptr;
  return status && status->isIntegral() ? status->asInt() : -1;
}

}  // namespace

CLoginFsm::CLoginFsm(CDllController* owner) : owner_(owner) {
  // Both handlers capture this, so the object must stay alive for as long as either may still be
  // called.
  on_result_ = [this](int32_t id, const Json::Value& result) { SetCmdResult(id, result); };
  on_timeout_ = [this](int32_t id) { SetCmdTimeout(id); };
}

CLoginFsm::~CLoginFsm() {
  // FinishSequence wipes these when a login ends; this covers a login still open at destruction.
  Net::WipeText(password_);
  Net::WipeText(token_);
}

// The values are stored even when the result is false, which means that a login cannot start with
// them yet.
bool CLoginFsm::SetNodeInfo(const std::string& name, const std::string& platform, const std::string& hid,
                            const std::string& csr) {
  std::lock_guard guard(lock_);
  name_ = name;
  platform_ = platform;
  hid_ = hid;
  csr_ = csr;
  return HasNodeInfoLocked();
}

// The caller must hold lock_. The platform may be empty because SendPost then fills in the
// system's name.
bool CLoginFsm::HasNodeInfoLocked() const { return !name_.empty() && !hid_.empty() && !csr_.empty(); }

bool CLoginFsm::HasNodeInfo() const {
  std::lock_guard guard(lock_);
  return HasNodeInfoLocked();
}

bool CLoginFsm::HoldsCredentials() const {
  std::lock_guard guard(lock_);
  return !email_.empty() || !password_.empty() || !token_.empty();
}

Json::Value CLoginFsm::NodeInfo() const {
  std::lock_guard guard(lock_);
  Json::Value info(Json::objectValue);
  info["name"] = name_;
  info["platform"] = platform_;
  info["hid"] = hid_;
  info["csr"] = csr_;
  return info;
}

bool CLoginFsm::LoginByEmail(const std::string& email, const std::string& password, int timeout,
                             int32_t request_id) {
  return Start(email, password, "", timeout, request_id);
}

bool CLoginFsm::LoginByKey(const std::string& token, int timeout, int32_t request_id) {
  return Start("", "", token, timeout, request_id);
}

// Shared by both kinds of login: an empty token selects login by email, any other login by key.
bool CLoginFsm::Start(const std::string& email, const std::string& password, const std::string& token, int timeout,
                      int32_t request_id) {
  {
    std::lock_guard guard(lock_);
    // A non-zero request_id_ marks a login in progress, so callers must pass a non-zero id. The
    // check comes before the assignments to keep a second login from overwriting the first one's
    // credentials.
    if (request_id_ != 0 || !HasNodeInfoLocked()) return false;
    email_ = email;
    password_ = password;
    token_ = token;
    request_id_ = request_id;
    timeout_ = timeout;
    connection_retries_ = 0;
    node_exists_count_ = 0;
    stored_answer_ = Json::Value();
  }
  // SendPost takes lock_ itself, so the block above has to end first.
  if (SendPost(token.empty() ? kAddByEmail : kAddByKey)) return true;
  // The caller learns of this failure from the returned false, so the state is cleared without
  // reporting a result to the owner.
  FinishSequence();
  return false;
}

bool CLoginFsm::SendPost(SubState state) {
  // Indexed by the SubState value, so the order must follow the enumerators; the empty entries
  // belong to states that post nothing.
  static const char* const kPaths[] = {"", "/nodes/add", "/nodes/delete", "", "/nodes/addbykey",
                                       "/nodes/deletebykey"};
  Net::HTTPS::Fields form{{"ver", "1"}};
  {
    std::lock_guard guard(lock_);
    const bool by_key = state == kAddByKey || state == kDeleteByKey;
    const bool add = state == kAddByEmail || state == kAddByKey;
    if (by_key) {
      form["key"] = token_;
    } else {
      form["email"] = email_;
      form["password"] = password_;
    }
    form["hid"] = hid_;
    if (add) {
      form["platform"] = platform_.empty() ? Core::Tools::GetOSName() : platform_;
      form["name"] = name_;
      form["csr"] = csr_;
      if (!by_key) form["supported"] = "multiconn";
    }
  }
  // Signing works on the form as it stands, so the timestamp and all other fields must be set
  // before it.
  form["timestamp"] = Net::GetTimestampString();
  Net::SignRequestParams(form);
  // The id and state are set before sending, since an answer could arrive before the send returns
  // and would then be taken for a mismatch.
  command_id_ = owner_->NextRequestId();
  sub_state_ = state;
  const bool sent = owner_->SendHttpsRequest(kPaths[state], form, command_id_, on_result_);
  // The form holds its own copy of the password or token, so it is wiped whether or not the
  // request went out.
  Net::WipeFields(form);
  if (sent) return true;
  sub_state_ = kIdle;
  command_id_ = 0;
  return false;
}

// Serves both a retry after a connection error and the new add after a delete. The current state
// tells the kind of login, so a key login goes on with its key.
bool CLoginFsm::ResendAddNode() {
  switch (sub_state_) {
    case kAddByEmail:
    case kDeleteByEmail:
      return SendPost(kAddByEmail);
    case kAddByKey:
    case kDeleteByKey:
      return SendPost(kAddByKey);
    default:
      return false;
  }
}

bool CLoginFsm::SendDeleteNode() {
  switch (sub_state_) {
    case kAddByEmail:
    case kDeleteByEmail:
      return SendPost(kDeleteByEmail);
    case kAddByKey:
    case kDeleteByKey:
      return SendPost(kDeleteByKey);
    default:
      return false;
  }
}

void CLoginFsm::SetCmdResult(int32_t command_id, const Json::Value& result) {
  TARVO_LOGGER(logger);
  // An answer to anything but the latest command is not skipped: it ends the login with
  // internal_error.
  if (command_id != command_id_) {
    logger.Info("internal cmd_id mismatch on cmd result (%d != %d).", command_id_, command_id);
    FailWithError(Json::Value(Json::objectValue), "internal_error");
    return;
  }
  switch (sub_state_) {
    case kAddByEmail:
    case kAddByKey:
      OnAddNodeResult(result);
      return;
    case kDeleteByEmail:
    case kDeleteByKey:
      OnDeleteNodeResult(result);
      return;
    case kSetCertificate:
      OnSetCertificateResult(result);
      return;
    default:
      logger.Info("login process failed with internal error: unexpected sub state %d.", static_cast<int>(sub_state_));
      Json::Value failure(Json::objectValue);
      failure["error"] = "internal_error";
      Finish(failure);
  }
}

void CLoginFsm::OnAddNodeResult(const Json::Value& result) {
  TARVO_LOGGER(logger);
  const std::string error = MemberText(result, "error");
  const int status = StatusOf(result);
  logger.Info("answer on add node sub command: %s (http status %d)", error.c_str(), status);
  if (error == "http_connection_error") {
    // Counted before the comparison: with a limit of 2, the first two connection errors resend and
    // the third ends the login. The counter is reset in Start alone, so the limit spans the whole
    // login, including adds repeated after a delete.
    if (++connection_retries_ > kMaxRetries) {
      logger.Info("connection error after 3 attempts.");
    } else if (ResendAddNode()) {
      return;
    } else {
      logger.Info("failed to re-send add node command.");
    }
    Finish(result);
    return;
  }
  // Tested before NODE_EXISTS, so a node is deleted only on an answer with status 200. An "OK"
  // with another status, such as 500, is reported as "ERROR" so that the failure does not read as
  // success.
  if (error == "http_status_error" || error == "http_nojson_response" || status != 200) {
    FailWithError(result, error == "OK" ? "ERROR" : error);
    return;
  }
  if (error == "NODE_EXISTS") {
    std::string hid;
    {
      std::lock_guard guard(lock_);
      hid = hid_;
    }
    logger.Info("`add node` response: node exists (%d): hid: %s", node_exists_count_ + 1, hid.c_str());
    // Limits the delete-and-add cycle, which would otherwise go on for as long as the server keeps
    // reporting the node.
    if (++node_exists_count_ > kMaxRetries) {
      logger.Info("failed to delete node after 3 attempts.");
    } else if (SendDeleteNode()) {
      return;
    } else {
      logger.Info("failed to send delete node command.");
    }
    Finish(result);
    return;
  }
  if (error != "OK") {
    Finish(result);
    return;
  }
  const std::string certificate = MemberText(result, "certificate");
  if (certificate.empty()) {
    FailWithError(result, "bad_certificate");
    return;
  }
  if (SSL::ValidateIdentity(certificate, false)) {
    // The server's answer is kept for the caller, because the next result comes from the service
    // and only tells whether the certificate was set.
    Json::Value kept = WithoutMembers(result, {"certificate", "timestamp"});
    std::string email = MemberText(result, "user_email");
    {
      std::lock_guard guard(lock_);
      if (!kept.isMember("comp_name")) kept["comp_name"] = name_;
      stored_answer_ = kept;
      // A login by key has no typed address, so the server's user_email comes first and email_ is
      // the fallback.
      if (email.empty()) email = email_;
    }
    // True only means the command was sent; the login then ends in a later result or timeout.
    if (!SetCertificateInService(certificate, email)) {
      logger.Info("failed to set certificate in service.");
      FailWithError(result, "pipe_error");
    }
    return;
  }
  logger.Info("https: `add node` response ok but VerifyCert failed");
  // A missing or non-numeric timestamp gives 0, which counts as unknown and leads to
  // bad_certificate.
  const int64_t server_time = std::strtoll(MemberText(result, "timestamp").c_str(), nullptr, 10);
  const int64_t local_time = owner_->GetClock()->Now();
  // Subtracts the smaller from the larger, so a clock that is ahead counts like one that is
  // behind: 1000 and 400 are 600 apart either way.
  const int64_t apart = server_time > local_time ? server_time - local_time : local_time - server_time;
  // A wrong local clock can make a good certificate fail its validity dates, so a large gap is
  // reported as the cause.
  FailWithError(result, server_time != 0 && apart > kClockToleranceSeconds ? "wrong_local_time" : "bad_certificate");
}

void CLoginFsm::OnDeleteNodeResult(const Json::Value& result) {
  TARVO_LOGGER(logger);
  const std::string error = MemberText(result, "error");
  logger.Info("answer on delete node sub command: %s (http status %d)", error.c_str(), StatusOf(result));
  // Unlike the add step, a connection error is not retried here but ends the login.
  if (error != "OK") {
    Finish(result);
    return;
  }
  if (ResendAddNode()) return;
  logger.Info("failed to send add node command after delete node.");
  Json::Value failure(Json::objectValue);
  failure["error"] = "ERROR";
  Finish(failure);
}

bool CLoginFsm::SetCertificateInService(const std::string& certificate, const std::string& email) {
  const auto connection = owner_->GetConnection();
  const auto manager = owner_->GetManager();
  if (!connection || !manager) return false;
  int timeout;
  {
    // The timeout is copied out so that lock_ is free during the send. SetCmdTimeout runs under
    // the command manager's lock and then takes lock_; nesting them the other way round here could
    // deadlock.
    std::lock_guard guard(lock_);
    timeout = timeout_;
  }
  command_id_ = owner_->NextRequestId();
  sub_state_ = kSetCertificate;
  // The one step that passes a timeout handler; the posts pass on_result_ alone.
  if (manager->SendSetCertificate(connection, email, certificate, timeout, command_id_, on_result_, on_timeout_)) {
    return true;
  }
  sub_state_ = kIdle;
  command_id_ = 0;
  return false;
}

void CLoginFsm::OnSetCertificateResult(const Json::Value& result) {
  TARVO_LOGGER(logger);
  const std::string error = MemberText(result, "error");
  logger.Info("answer on set certificate sub command: %s", error.c_str());
  if (error != "OK") {
    Finish(result);
    return;
  }
  Json::Value answer;
  {
    std::lock_guard guard(lock_);
    // Copied before Finish, which clears stored_answer_ before the owner reads the result.
    answer = stored_answer_.isObject() ? stored_answer_ : result;
  }
  if (!answer.isMember("error")) answer["error"] = "OK";
  Finish(answer);
}

void CLoginFsm::SetCmdTimeout(int32_t command_id) {
  TARVO_LOGGER(logger);
  logger.Info("login process (sub state %d) timeout.", static_cast<int>(sub_state_));
  // The owner is given the caller's request id, which FinishSequence returns, not the internal
  // command id.
  if (command_id == command_id_) {
    // Runs under the command manager's lock: only the link is told.
    owner_->OnCommandTimeout(FinishSequence());
    return;
  }
  logger.Info("internal cmd_id mismatch on timeout (%d != %d).", command_id_, command_id);
  FailWithError(Json::Value(Json::objectValue), "internal_error");
}

// Clears the login and hands back its request id, read before the reset. Setting request_id_ to 0
// lets the next Start through; the node info stays for it.
int32_t CLoginFsm::FinishSequence() {
  std::lock_guard guard(lock_);
  const int32_t request_id = request_id_;
  email_.clear();
  Net::WipeText(password_);
  Net::WipeText(token_);
  sub_state_ = kIdle;
  request_id_ = 0;
  stored_answer_ = Json::Value();
  return request_id;
}

// FinishSequence runs before the owner is called, so the login is already over and lock_ free when
// the result is delivered.
void CLoginFsm::Finish(const Json::Value& result) { owner_->OnCommandFinished(FinishSequence(), result); }

void CLoginFsm::FailWithError(const Json::Value& answer, const std::string& name) {
  // Other members, such as the http status, stay in the answer; the server's own error text gives
  // way to the given name.
  Json::Value copy = WithoutMembers(answer, {"error", "certificate", "timestamp"});
  copy["error"] = name;
  Finish(copy);
}

}  // namespace tarvo::control
