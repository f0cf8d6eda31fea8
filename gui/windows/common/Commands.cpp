/*
 * Builds the JSON requests the client sends to the service and turns the answers into calls on the
 * link, its model or a callback. The send operations of CCommandManager at the end make a command,
 * fill it and hand it to Send, which calls BuildRequest with a fresh tag. Later the answer reaches
 * OnAnswer, or a time-out or CancelAll reaches OnTimeout. Commands that report to the link look it
 * up through the manager only then, because it may have been cleared since the request went out.
 * Proxy settings change their key names on the way out and again on the way in.
 */
#include "gui/windows/common/Commands.h"

#include "common/JSON/Helpers.h"
#include "gui/windows/common/DllController.h"
#include "gui/windows/common/DllModel.h"
#include "gui/windows/common/JsonKeyMapper.h"
#include "gui/windows/common/NodeTree.h"

namespace tarvo::control {

namespace {

using JSON::MemberText;

// Builds an object from name and value pairs; a name given twice keeps its last value.
Json::Value Members(std::initializer_list<std::pair<const char*, Json::Value>> members) {
  Json::Value object(Json::objectValue);
  for (const auto& [name, value] : members) object[name] = value;
  return object;
}

// "cmd" and "tag" are written last, so members of the same name cannot replace them and break the
// matching of the answer. Members that are not an object count as none.
Json::Value Request(const std::string& cmd, const std::string& tag, const Json::Value& members) {
  Json::Value request = members.isObject() ? members : Json::Value(Json::objectValue);
  request["cmd"] = cmd;
  request["tag"] = tag;
  return request;
}

}  // namespace

Json::Value ConvertAnswer(const Json::Value& answer) {
  JsonKeyMapper mapper(answer);
  auto& result = mapper.root();
  result.Copy("command", "cmd");
  result.Copy("tag", "tag");
  result.Copy("error", "err");
  result.Copy("id_connection", "cid");
  result.Copy("id_invite", "invid");
  result.Copy("id_comp", "nid");
  return mapper.Result();
}

// Moves the client's "settings" and "auth" sections to "proxy_settings" and "proxy_auth", so
// settings.host ends up as proxy_settings.proxy_host. A section that is not found is skipped. The
// on/off values are compared with the text "true" and written by way of kBoolFlags.
Json::Value ProxySettingsToService(const Json::Value& client) {
  JsonKeyMapper mapper(client);
  if (auto settings = mapper.root().DescendIfPresent("settings", "proxy_settings", Json::Value(Json::objectValue))) {
    settings->CopyIfEquals("enabled", "enabled", "true", kBoolFlags);
    settings->CopyIfEquals("dns", "proxy_dns", "true", kBoolFlags);
    settings->Copy("host", "proxy_host");
    settings->Copy("port", "proxy_port");
    settings->CopyMapped("type", "proxy_type", kProxyTypeNames);
  }
  if (auto auth = mapper.root().DescendIfPresent("auth", "proxy_auth", Json::Value(Json::objectValue))) {
    auth->CopyIfEquals("enabled", "enabled", "true", kBoolFlags);
    auth->Copy("user", "proxy_user");
    auth->Copy("passwd", "proxy_passwd");
  }
  return mapper.Result();
}

// The way back from ProxySettingsToService: proxy_settings.proxy_host becomes settings.host again,
// and flags go through kTextFlags. A key added to one of the two functions usually needs its
// partner in the other.
Json::Value ProxySettingsFromService(const Json::Value& service) {
  JsonKeyMapper mapper(service);
  if (auto settings = mapper.root().DescendIfPresent("proxy_settings", "settings", Json::Value(Json::objectValue))) {
    settings->CopyFlag("enabled", "enabled", kTextFlags);
    settings->CopyFlag("proxy_dns", "dns", kTextFlags);
    settings->Copy("proxy_host", "host");
    settings->Copy("proxy_port", "port");
    settings->CopyMapped("proxy_type", "type", kProxyTypeNames);
  }
  if (auto auth = mapper.root().DescendIfPresent("proxy_auth", "auth", Json::Value(Json::objectValue))) {
    auth->CopyFlag("enabled", "enabled", kTextFlags);
    auth->Copy("proxy_user", "user");
    auth->Copy("proxy_passwd", "passwd");
    // Has no partner in ProxySettingsToService: the client reads this flag but does not send it.
    auth->CopyFlag("proxy_passwd_stored", "passwd_stored", kTextFlags);
  }
  return mapper.Result();
}

// Reads members at the time of Send, so they must be filled in before the command is handed over.
Json::Value CRequestCommand::BuildRequest(const std::string& tag) { return Request(cmd_, tag, members); }

// Reports the answer under the caller's request id. False means that there was no manager or link
// to report to; true therefore also tells a derived class that manager_ is not null.
bool CRequestCommand::FinishRequest(const Json::Value& message) {
  CDllController* link = manager_ ? manager_->link() : nullptr;
  if (!link) return false;
  link->OnCommandFinished(request_id_, ConvertAnswer(message));
  return true;
}

void CRequestCommand::OnAnswer(const ConnectionPtr&, const Json::Value& message) { FinishRequest(message); }

void CRequestCommand::OnTimeout() {
  // Commands without a time-out wait for their answer, also across
  // reconnections.
  if (default_timeout_ms_ == 0) return;
  // The manager's lock is held here; link() only reads an atomic pointer and so does not need it.
  CDllController* link = manager_ ? manager_->link() : nullptr;
  if (link) link->OnCommandTimeout(request_id_);
}

// Without parameters the request carries just "cmd" and "tag".
Json::Value CConnectRemoteDevCommand::BuildRequest(const std::string& tag) {
  Json::Value request = Request("connect_remote_dev", tag, Json::Value(Json::objectValue));
  if (!parameters_) return request;
  request["devid"] = parameters_->device_id;
  request["nid_client"] = parameters_->client_node_id;
  request["nid_server"] = parameters_->server_node_id;
  request["zip"] = parameters_->compression.empty() ? DefaultCompressionName() : parameters_->compression;
  // Has three outcomes: an empty text leaves "restore" out, "true" sends true, and other text,
  // such as "false", sends false.
  if (!parameters_->reconnect.empty()) request["restore"] = parameters_->reconnect == "true";
  // Sent only when set; the key is left out rather than sent as false.
  if (parameters_->keep_device) request["keepdev"] = true;
  return request;
}

void CSetDevNameCommand::OnAnswer(const ConnectionPtr& connection, const Json::Value& message) {
  // After a successful rename the local device list is fetched again, so that the model gets the
  // new name from the service. FinishRequest comes first in the condition, as its true result is
  // what allows manager_ to be used unchecked.
  if (FinishRequest(message) && MemberText(message, "err") == "OK") manager_->RequestLocalDevices(connection);
}

// The caller hears of the answer whatever "err" says; the model changes only on "OK".
void CSetCompNameCommand::OnAnswer(const ConnectionPtr&, const Json::Value& message) {
  FinishRequest(message);
  if (MemberText(message, "err") != "OK") return;
  CDllController* link = manager_ ? manager_->link() : nullptr;
  const auto model = link ? link->GetModel() : nullptr;
  if (!model) return;
  const std::string answered = MemberText(message, "name");
  // The name in the answer wins over the one asked for. After a request for "Lab", an answer with
  // "Lab 2" stores "Lab 2", and an answer with an empty name stores "Lab".
  model->UpdateNodeName(node_id_, answered.empty() ? name_ : answered);
}

// Goes through the client's JSON form first, because ProxySettingsToService expects those key
// names. A null proxy_ sends the default settings instead of failing.
Json::Value CSetProxySettingsCommand::BuildRequest(const std::string& tag) {
  return Request("set_proxy_settings", tag,
                 ProxySettingsToService(ProxySettings::ToJson(proxy_ ? *proxy_ : *ProxySettings::CreateDefault())));
}

Json::Value CPlainCommand::BuildRequest(const std::string& tag) { return Request(cmd_, tag, members_); }

// There is no request id to finish here: the settings go straight to the link, or nowhere if it
// has gone.
void CGetProxySettingsCommand::OnAnswer(const ConnectionPtr&, const Json::Value& message) {
  if (CDllController* link = manager_ ? manager_->link() : nullptr) {
    link->ApplyProxySettings(ProxySettingsFromService(message));
  }
}

// The answer describes this computer: its own id and name sit at the top level, and the whole
// message is also the source of the device tree. Without a link or model it is dropped.
void CGetLocalListDevCommand::OnAnswer(const ConnectionPtr&, const Json::Value& message) {
  CDllController* link = manager_ ? manager_->link() : nullptr;
  const auto model = link ? link->GetModel() : nullptr;
  if (!model) return;
  model->SetLocalNode(MemberText(message, "nid"), MemberText(message, "name"));
  model->SetLocalTree(ConvertNodeTree(message));
}

void CGetLocalListDevCommand::OnTimeout() {
  // Channel 2 is the one Dispatch reports as talking after an answer, so a missing device list
  // reports the opposite on the same channel.
  if (CDllController* link = manager_ ? manager_->link() : nullptr) link->OnServiceTalking(2, false);
}

// Answers through the callback given to SendSetCertificate and not through the link. The check
// matters because calling an empty std::function throws std::bad_function_call.
void CSetCertificateCommand::OnAnswer(const ConnectionPtr&, const Json::Value& message) {
  if (on_answer_) on_answer_(id_, ConvertAnswer(message));
}

void CSetCertificateCommand::OnTimeout() {
  // Runs with the manager's lock held, so the callback must not send a command or ask for a tag,
  // which would lock it again.
  if (on_timeout_) on_timeout_(id_);
}

// The send operations: make, fill, hand over.

bool CCommandManager::SendMade(const ConnectionPtr& connection, CommandPtr command, int timeout) {
  // Send returns nothing, and without a connection it does nothing, so the true below does not
  // prove that a request went out.
  Send(connection, command, timeout);
  return true;
}

namespace {
// Makes the commands that need no answer handling beyond CRequestCommand's own: a name, a default
// time-out in milliseconds, the caller's request id and the members.
std::shared_ptr<CRequestCommand> MakeRequest(CCommandManager* manager, const char* cmd, int default_timeout,
                                             int32_t request_id, Json::Value members) {
  auto command = std::make_shared<CRequestCommand>(manager, cmd, default_timeout, request_id);
  command->members = std::move(members);
  return command;
}
}  // namespace

bool CCommandManager::SendConnectRemoteDev(const ConnectionPtr& c, std::shared_ptr<const ConnectParameters> parameters,
                                           int timeout, int32_t request_id) {
  return SendMade(c, std::make_shared<CConnectRemoteDevCommand>(this, std::move(parameters), request_id), timeout);
}

bool CCommandManager::SendDisconnectRemoteDev(const ConnectionPtr& c, const std::string& connection_id, int timeout,
                                              int32_t request_id) {
  return SendMade(c, MakeRequest(this, "disconnect_remote_dev", 120000, request_id, Members({{"cid", connection_id}})),
                  timeout);
}

bool CCommandManager::SendChangeConnectionParameters(const ConnectionPtr& c, const std::string& connection_id,
                                                     const Json::Value& parameters, int timeout, int32_t request_id) {
  // The object check comes first, since isMember may not be asked of a text or number. Without
  // "compress" the request carries "zip" as null.
  const Json::Value zip = parameters.isObject() && parameters.isMember("compress") ? parameters["compress"] : Json::Value();
  return SendMade(c,
                  MakeRequest(this, "change_connection_parameters", 60000, request_id,
                              Members({{"cid", connection_id}, {"zip", zip}})),
                  timeout);
}

bool CCommandManager::SendForgetConnection(const ConnectionPtr& c, const std::string& server_node_id,
                                           const std::string& device_id, int timeout, int32_t request_id) {
  return SendMade(c,
                  MakeRequest(this, "forget_connection", 120000, request_id,
                              Members({{"nid_server", server_node_id}, {"devid", device_id}})),
                  timeout);
}

bool CCommandManager::SendAddInvite(const ConnectionPtr& c, const std::string& node_id, const std::string& device_id,
                                    const std::string& email, int timeout, int32_t request_id) {
  // The invitation is an object of its own, nested one level down under "invite3".
  const Json::Value invite = Members({{"nid", node_id}, {"devid", device_id}, {"to", email}});
  return SendMade(c, MakeRequest(this, "invite_add", 120000, request_id, Members({{"invite3", invite}})), timeout);
}

bool CCommandManager::SendDelInvite(const ConnectionPtr& c, const std::string& invite_id, int timeout,
                                    int32_t request_id) {
  return SendMade(c, MakeRequest(this, "invite_del", 120000, request_id, Members({{"invid", invite_id}})), timeout);
}

bool CCommandManager::SendAcceptInvite(const ConnectionPtr& c, const std::string& invite_id, int timeout,
                                       int32_t request_id) {
  return SendMade(c, MakeRequest(this, "invite_accept", 120000, request_id, Members({{"invid", invite_id}})),
                  timeout);
}

bool CCommandManager::SendSetDevName(const ConnectionPtr& c, const std::string& device_id,
                                     const std::string& description, int timeout, int32_t request_id) {
  // A class of its own instead of MakeRequest, because its OnAnswer asks for the device list
  // again.
  auto command = std::make_shared<CSetDevNameCommand>(this, request_id);
  command->members = Members({{"devid", device_id}, {"nick", description}});
  return SendMade(c, command, timeout);
}

bool CCommandManager::SendSetAccessDevice(const ConnectionPtr& c, const std::string& device_id, bool locked,
                                          bool shared, int timeout, int32_t request_id) {
  // An unlocked device is "onl" whatever shared says. With locked set, shared decides: true gives
  // "shr", false gives "lok".
  const char* state = !locked ? "onl" : shared ? "shr" : "lok";
  return SendMade(
      c, MakeRequest(this, "set_access_device", 60000, request_id, Members({{"devid", device_id}, {"st", state}})),
      timeout);
}

bool CCommandManager::SendSetDisconnectTimeout(const ConnectionPtr& c, const std::string& device_id,
                                               int32_t disconnect_timeout, int timeout, int32_t request_id) {
  // Two time-outs meet here: disconnect_timeout is the setting sent to the service as "timeout",
  // while timeout is how long the client waits for the answer.
  return SendMade(c,
                  MakeRequest(this, "set_disconnect_timeout", 60000, request_id,
                              Members({{"devid", device_id}, {"timeout", disconnect_timeout}})),
                  timeout);
}

bool CCommandManager::SendSetComportName(const ConnectionPtr& c, const std::string& node_id,
                                         const std::string& device_id, const std::string& name, int timeout,
                                         int32_t request_id) {
  return SendMade(c,
                  MakeRequest(this, "set_comport_name", 60000, request_id,
                              Members({{"nid", node_id}, {"devid", device_id}, {"name", name}})),
                  timeout);
}

bool CCommandManager::SendSetCompName(const ConnectionPtr& c, const std::string& node_id, const std::string& name,
                                      int timeout, int32_t request_id) {
  // The node id and name go in twice: into the command, where OnAnswer needs them to update the
  // model, and into the members, which form the request.
  auto command = std::make_shared<CSetCompNameCommand>(this, node_id, name, request_id);
  command->members = Members({{"nid", node_id}, {"name", name}});
  return SendMade(c, command, timeout);
}

bool CCommandManager::SendDelComp(const ConnectionPtr& c, const std::string& node_id, int timeout,
                                  int32_t request_id) {
  return SendMade(c, MakeRequest(this, "node_logout", 120000, request_id, Members({{"nid", node_id}})), timeout);
}

bool CCommandManager::SendSetProxySettings(const ConnectionPtr& c, std::shared_ptr<const ProxySettings> proxy,
                                           int timeout, int32_t request_id) {
  return SendMade(c, std::make_shared<CSetProxySettingsCommand>(this, std::move(proxy), request_id), timeout);
}

bool CCommandManager::SendChatOpenNode(const ConnectionPtr& c, const std::string& node_id, int timeout,
                                       int32_t request_id) {
  return SendMade(c, MakeRequest(this, "chat_open", 120000, request_id, Members({{"nid", node_id}})), timeout);
}

bool CCommandManager::SendDisconnectAll(const ConnectionPtr& c, int32_t request_id) {
  // With time-out 0 Send starts no timer, so the command stays pending until a message with its
  // tag arrives or CancelAll runs.
  return SendMade(c, MakeRequest(this, "disconnect_all", 0, request_id, Json::Value(Json::objectValue)), 0);
}

bool CCommandManager::SendChatMessage(const ConnectionPtr& c, const std::string& node_id,
                                      const std::string& message_id, const std::string& text) {
  // Carries no request id. The caller's message id travels as "mid", separate from the tag that
  // Send makes for matching the answer.
  return SendMade(
      c, std::make_shared<CPlainCommand>(this, "chat_msg", Members({{"nid", node_id}, {"mid", message_id}, {"text", text}})),
      0);
}

bool CCommandManager::SendChatMsgAck(const ConnectionPtr& c, const std::string& node_id,
                                     const std::string& message_id, const std::string& status) {
  // Names the acknowledged message by node id and "mid", with the outcome in "status". Like a chat
  // message it waits without a timer.
  return SendMade(c,
                  std::make_shared<CPlainCommand>(this, "chat_ack",
                                                  Members({{"nid", node_id}, {"mid", message_id}, {"status", status}})),
                  0);
}

bool CCommandManager::SendGetProxySettings(const ConnectionPtr& c, int timeout) {
  return SendMade(c, std::make_shared<CGetProxySettingsCommand>(this), timeout);
}

bool CCommandManager::SendSetCertificate(const ConnectionPtr& c, const std::string& email,
                                         const std::string& certificate, int timeout, int32_t id,
                                         CertificateAnswer on_answer, CertificateTimeout on_timeout) {
  // The callbacks are moved into the command, which keeps them for as long as it is pending;
  // whatever they capture must stay valid that long.
  return SendMade(c,
                  std::make_shared<CSetCertificateCommand>(this, Members({{"email", email}, {"certificate", certificate}}),
                                                           id, std::move(on_answer), std::move(on_timeout)),
                  timeout);
}

}  // namespace tarvo::control
