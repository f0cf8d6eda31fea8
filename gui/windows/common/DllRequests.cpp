// The client's requests: each is recorded under a new id, handed to the
// command manager, and ends as a "command_result" event.
#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "common/JSON/Connection.h"
#include "common/JSON/Helpers.h"
#include "gui/windows/common/CommandManager.h"
#include "gui/windows/common/DllController.h"
#include "gui/windows/common/DllEvents.h"
#include "gui/windows/common/DllModel.h"

namespace tarvo::control {

namespace {
// Stands in for a wait_ms below 1, so passing 0 to GetProxySettings waits up to ten seconds and is
// not a quick poll.
constexpr int kDefaultProxyWaitMs = 10000;

// Builds the part of a record that describes the call. The result is an object even for an empty
// list, because MakeRequest adds members to it by name; a name given twice keeps its last value.
Json::Value Parameters(std::initializer_list<std::pair<const char*, Json::Value>> members) {
  Json::Value object(Json::objectValue);
  for (const auto& [name, value] : members) object[name] = value;
  return object;
}
}  // namespace

// Copies the three members under one lock, so a request works with one matching set even if
// another thread replaces a member meanwhile, and members_lock_ is not held while sending. False
// means at least one is still missing; the callers then give up before an id is used.
bool CDllController::CanSend(Sending& sending) {
  std::lock_guard guard(members_lock_);
  sending = {connection_, manager_, model_};
  return sending.connection && sending.manager && sending.model;
}

// Reading and advancing the counter happen under one lock, so two threads cannot get the same
// value.
int32_t CDllController::NextRequestId() {
  std::lock_guard guard(requests_lock_);
  const int32_t id = next_request_id_;
  next_request_id_ = RequestIdAfter(id);
  return id;
}

// Wraps before the addition can overflow a signed int: 7 gives 8, INT32_MAX gives 1. The wrap goes
// to 1 because 0 is what the request methods return for a refusal.
int32_t CDllController::RequestIdAfter(int32_t id) { return id >= INT32_MAX ? 1 : id + 1; }

// Stores the record before anything is sent, so an answer that arrives on another thread at once
// already finds it. The record starts without a "status", which is what IsRequestPending and
// OnCommandTimeout read as still waiting. Members named "command" or "timeout" in the given
// parameters are overwritten; this matters for SetProxySettingsAsync, which passes the caller's
// own object.
int32_t CDllController::MakeRequest(const std::string& name, int timeout, Json::Value parameters) {
  parameters["command"] = name;
  parameters["timeout"] = timeout;
  Json::Value record(Json::objectValue);
  record["parameters"] = std::move(parameters);
  // NextRequestId takes requests_lock_ itself, so the id is fetched before the guard below; the
  // other order would lock it twice on one thread.
  const int32_t id = NextRequestId();
  std::lock_guard guard(requests_lock_);
  requests_[id] = std::move(record);
  return id;
}

// Turns the outcome of a send into the caller's return value. The callers run the send while
// building the arguments, after MakeRequest. A failed send removes the record again, so the id
// does not stay pending for an answer that will not come.
int32_t CDllController::FinishRequest(int32_t request_id, bool sent) {
  if (sent) return request_id;
  std::lock_guard guard(requests_lock_);
  requests_.erase(request_id);
  return 0;
}

// Gives this node's id for "local" and any other text unchanged. The result is empty when there is
// no model or when the given text was empty, and the callers refuse both alike.
std::string CDllController::ResolveLocal(const std::string& node_id) const {
  if (node_id != "local") return node_id;
  const auto model = GetModel();
  return model ? model->GetLocalNodeId() : std::string();
}

// Fills in what the options leave out and sends the connect request. Options that are not an
// object, such as the null that stands for an empty text, mean defaults throughout.
int32_t CDllController::ConnectDeviceAsync(const std::string& server_node_id, const std::string& device_id,
                                           const Json::Value& options, int timeout) {
  Sending s;
  if (!CanSend(s)) return 0;
  const bool given = options.isObject();
  std::string compress = JSON::MemberText(options, "compress");
  // Tests for the member and not for an empty text, so a value the caller did give wins, for
  // serial ports too. Without one, "COM/3" gets "no" and a device id without that prefix gets the
  // model's default. The object test comes first because isMember may not be called on an array or
  // a string.
  if (!given || !options.isMember("compress")) {
    // Serial ports are never compressed by default.
    compress = device_id.rfind("COM/", 0) == 0 ? "no" : s.model->GetDefaultCompress();
  }
  const std::string reconnect = given && options.isMember("reconnect") ? JSON::MemberText(options, "reconnect")
                                                                        : s.model->GetDefaultReconnect();
  auto parameters = ConnectParameters::Create(device_id, server_node_id, s.model->GetLocalNodeId(),
                                              NormalizeCompressionName(compress), "crypt_ssl", reconnect);
  parameters->keep_device = JSON::GetBool(options, "keepdev", false);
  // The record keeps the compression as it was chosen above, while the service gets the normalized
  // name. The reconnect and keepdev choices travel in the connect parameters and are not recorded.
  const int32_t id = MakeRequest(
      "ConnectDevice", timeout,
      Parameters({{"id_device", device_id}, {"id_comp_server", server_node_id}, {"compress", compress}}));
  return FinishRequest(id, s.manager->SendConnectRemoteDev(s.connection, parameters, timeout, id));
}

// The service is asked by connection id, so the pair of node and device is looked up in the model
// first. A pair without a connection returns 0 and leaves no record.
int32_t CDllController::DisconnectDeviceAsync(const std::string& server_node_id, const std::string& device_id,
                                              int timeout) {
  Sending s;
  if (!CanSend(s)) return 0;
  const std::string connection_id = s.model->GetConnectionId(server_node_id, device_id);
  if (connection_id.empty()) return 0;
  const int32_t id = MakeRequest("DisconnectDevice", timeout,
                                 Parameters({{"id_device", device_id},
                                             {"id_comp_server", server_node_id},
                                             {"id_connection", connection_id}}));
  return FinishRequest(id, s.manager->SendDisconnectRemoteDev(s.connection, connection_id, timeout, id));
}

// Records the same command name as DisconnectDeviceAsync, but with the connection id alone, so a
// reader of the record cannot count on "id_device" here. The id is not checked against the model.
int32_t CDllController::DisconnectConnectionAsync(const std::string& connection_id, int timeout) {
  Sending s;
  if (!CanSend(s)) return 0;
  const int32_t id = MakeRequest("DisconnectDevice", timeout, Parameters({{"id_connection", connection_id}}));
  return FinishRequest(id, s.manager->SendDisconnectRemoteDev(s.connection, connection_id, timeout, id));
}

int32_t CDllController::ChangeConnectionParametersAsync(const std::string& server_node_id,
                                                        const std::string& device_id, const Json::Value& options,
                                                        int timeout) {
  Sending s;
  if (!CanSend(s)) return 0;
  const std::string connection_id = s.model->GetConnectionId(server_node_id, device_id);
  // An existing connection is not enough: one that the model does not count as made by us is
  // refused as well.
  if (connection_id.empty() || !s.model->IsConnectedByUs(server_node_id, device_id)) return 0;
  Json::Value params = options.isObject() ? options : Json::Value(Json::objectValue);
  // Normalizes only a compression that was given. Writing the member regardless would turn a
  // request about something else into a change of compression too. The record and the service both
  // get this adjusted copy.
  if (params.isMember("compress")) params["compress"] = NormalizeCompressionName(JSON::MemberText(params, "compress"));
  const int32_t id = MakeRequest("ChangeConnectionParameters", timeout,
                                 Parameters({{"id_connection", connection_id}, {"params", params}}));
  return FinishRequest(id,
                       s.manager->SendChangeConnectionParameters(s.connection, connection_id, params, timeout, id));
}

int32_t CDllController::ForgetConnectionAsync(const std::string& server_node_id, const std::string& device_id,
                                              int timeout) {
  Sending s;
  if (!CanSend(s)) return 0;
  const int32_t id = MakeRequest("ForgetConnection", timeout,
                                 Parameters({{"id_comp_server", server_node_id}, {"id_device", device_id}}));
  return FinishRequest(id, s.manager->SendForgetConnection(s.connection, server_node_id, device_id, timeout, id));
}

// The service gets the resolved node id, while the record keeps the caller's own text, so a caller
// that asked for "local" finds "local" in the result.
int32_t CDllController::AddInviteAsync(const std::string& node_id, const std::string& device_id,
                                       const std::string& email, int timeout) {
  Sending s;
  if (!CanSend(s)) return 0;
  const std::string target = ResolveLocal(node_id);
  if (target.empty()) return 0;
  const int32_t id = MakeRequest("AddInvite", timeout,
                                 Parameters({{"id_comp", node_id}, {"id_device", device_id}, {"email", email}}));
  return FinishRequest(id, s.manager->SendAddInvite(s.connection, target, device_id, email, timeout, id));
}

int32_t CDllController::DelInviteAsync(const std::string& invite_id, int timeout) {
  Sending s;
  if (!CanSend(s)) return 0;
  const int32_t id = MakeRequest("DelInvite", timeout, Parameters({{"id_invite", invite_id}}));
  return FinishRequest(id, s.manager->SendDelInvite(s.connection, invite_id, timeout, id));
}

int32_t CDllController::AcceptInviteAsync(const std::string& invite_id, int timeout) {
  Sending s;
  if (!CanSend(s)) return 0;
  const int32_t id = MakeRequest("AcceptInvite", timeout, Parameters({{"id_invite", invite_id}}));
  return FinishRequest(id, s.manager->SendAcceptInvite(s.connection, invite_id, timeout, id));
}

int32_t CDllController::SetDeviceDescriptionAsync(const std::string& device_id, const std::string& description,
                                                  int timeout) {
  Sending s;
  if (!CanSend(s)) return 0;
  const int32_t id = MakeRequest("SetDeviceDescription", timeout,
                                 Parameters({{"id_device", device_id}, {"description", description}}));
  return FinishRequest(id, s.manager->SendSetDevName(s.connection, device_id, description, timeout, id));
}

// Takes no node id, since the device is one of this computer's; TA_LockDeviceAsync refuses other
// nodes beforehand. The shared flag is sent whether or not locked is set.
int32_t CDllController::LockDeviceAsync(const std::string& device_id, bool locked, bool shared, int timeout) {
  Sending s;
  if (!CanSend(s)) return 0;
  const int32_t id = MakeRequest("LockDevice", timeout,
                                 Parameters({{"id_device", device_id}, {"locked", locked}, {"shared", shared}}));
  return FinishRequest(id, s.manager->SendSetAccessDevice(s.connection, device_id, locked, shared, timeout, id));
}

// Two different times meet here: disconnect_timeout is the value to store for the device, timeout
// belongs to the request itself.
int32_t CDllController::SetDisconnectTimeoutAsync(const std::string& device_id, int32_t disconnect_timeout,
                                                  int timeout) {
  Sending s;
  if (!CanSend(s)) return 0;
  const int32_t id = MakeRequest("SetDisconnectTimeout", timeout, Parameters({{"id_device", device_id}}));
  return FinishRequest(id,
                       s.manager->SendSetDisconnectTimeout(s.connection, device_id, disconnect_timeout, timeout, id));
}

int32_t CDllController::SetComportNameAsync(const std::string& node_id, const std::string& device_id,
                                            const std::string& name, int timeout) {
  Sending s;
  if (!CanSend(s)) return 0;
  // The empty name skips the check and is sent as it is. An invalid one stops before MakeRequest,
  // so it uses up no id and causes no event.
  if (!name.empty() && Core::Tools::ValidateName(name) != Core::Tools::kNameValid) {
    TARVO_LOGGER(logger);
    logger.Info("can't set invalid com port name '%s'", name.c_str());
    return 0;
  }
  const int32_t id = MakeRequest("SetComportName", timeout,
                                 Parameters({{"id_comp", node_id}, {"id_device", device_id}, {"name", name}}));
  return FinishRequest(id, s.manager->SendSetComportName(s.connection, node_id, device_id, name, timeout, id));
}

int32_t CDllController::SetComputerNameAsync(const std::string& node_id, const std::string& name, int timeout) {
  Sending s;
  if (!CanSend(s)) return 0;
  const std::string target = ResolveLocal(node_id);
  if (target.empty()) return 0;
  const int32_t id = MakeRequest("SetComputerName", timeout, Parameters({{"id_comp", node_id}, {"comp_name", name}}));
  return FinishRequest(id, s.manager->SendSetCompName(s.connection, target, name, timeout, id));
}

// The node text may be a list separated by commas; OnCommandFinished splits the recorded text once
// the service has answered "OK".
int32_t CDllController::LogoutComputerAsync(const std::string& node_id, int timeout) {
  Sending s;
  if (!CanSend(s)) return 0;
  const std::string target = ResolveLocal(node_id);
  if (target.empty()) return 0;
  const int32_t id = MakeRequest("LogoutComputer", timeout, Parameters({{"id_comp", node_id}}));
  return FinishRequest(id, s.manager->SendDelComp(s.connection, target, timeout, id));
}

// A value that is not an object is recorded as an empty one, since MakeRequest needs members to
// write to. The cached settings are not touched here; a successful answer makes OnCommandFinished
// fetch them anew.
int32_t CDllController::SetProxySettingsAsync(const Json::Value& proxy, int timeout) {
  Sending s;
  if (!CanSend(s)) return 0;
  const int32_t id = MakeRequest("SetProxySettings", timeout, proxy.isObject() ? proxy : Json::Value(Json::objectValue));
  return FinishRequest(id, s.manager->SendSetProxySettings(s.connection, ProxySettings::FromJson(proxy), timeout, id));
}

int32_t CDllController::ChatOpenToNodeAsync(const std::string& node_id, int timeout) {
  Sending s;
  if (!CanSend(s) || node_id == "local") return 0;
  const int32_t id = MakeRequest("ChatOpenToNode", timeout, Parameters({{"id_comp", node_id}}));
  return FinishRequest(id, s.manager->SendChatOpenNode(s.connection, node_id, timeout, id));
}

// The manager is given no timeout for this command; the 0 only fills the member that MakeRequest
// writes.
int32_t CDllController::DisconnectAllAsync() {
  Sending s;
  if (!CanSend(s)) return 0;
  const int32_t id = MakeRequest("DisconnectAll", 0, Json::Value(Json::objectValue));
  return FinishRequest(id, s.manager->SendDisconnectAll(s.connection, id));
}

// Makes no record and no id, so no "command_result" event follows and the return value is all the
// caller learns about the send. "local" is refused, as are empty texts.
bool CDllController::ChatSendMessage(const std::string& node_id, const std::string& message_id,
                                     const std::string& text) {
  Sending s;
  if (!CanSend(s) || node_id == "local" || node_id.empty() || message_id.empty() || text.empty()) return false;
  return s.manager->SendChatMessage(s.connection, node_id, message_id, text);
}

bool CDllController::ChatAckMessage(const std::string& node_id, const std::string& message_id,
                                    const std::string& status) {
  Sending s;
  if (!CanSend(s) || node_id == "local" || node_id.empty() || message_id.empty() || status.empty()) return false;
  return s.manager->SendChatMsgAck(s.connection, node_id, message_id, status);
}

// Completes the record, applies what a successful command changes on this side, then announces the
// result. An id without a record, for example one already taken, is ignored without an event.
void CDllController::OnCommandFinished(int32_t request_id, const Json::Value& result) {
  // Carried out of the block below so that the refresh and the event run after requests_lock_ is
  // released; TakeRequestRecord needs that lock again.
  bool proxy_changed = false;
  {
    std::lock_guard guard(requests_lock_);
    auto found = requests_.find(request_id);
    if (found == requests_.end()) return;
    Json::Value& record = found->second;
    // Set without looking at an earlier status: a late answer that still finds a record marked
    // "timeout" replaces the mark, adds the result and pushes an event of its own.
    record["status"] = "finished";
    record["result"] = result;
    const std::string command = JSON::MemberText(record["parameters"], "command");
    const bool ok = JSON::MemberText(result, "error") == "OK";
    proxy_changed = ok && command == "SetProxySettings";
    if (ok && command == "LogoutComputer") {
      const auto model = GetModel();
      const std::string ids = JSON::MemberText(record["parameters"], "id_comp");
      // Walks the list piece by piece. For "a,,b" it reads "a" up to position 1, an empty piece at
      // 2, and "b" from 3, where no further comma ends the loop. Without a model or with an empty
      // text it does not run at all.
      for (size_t start = 0; model && !ids.empty();) {
        const size_t comma = ids.find(',', start);
        const std::string piece = ids.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Empty pieces between commas are skipped; the last one never is.
        // The record keeps the caller's "local", which names this node too.
        if (!piece.empty() || comma == std::string::npos) {
          model->ResetIfLocal(piece == "local" ? model->GetLocalNodeId() : piece);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
  }
  // The service decides what it stored (it may have kept a password the
  // request left out) and hands out no password: its own answer replaces
  // the cached record, and readers wait for that answer.
  if (proxy_changed) RefreshProxySettings();
  // The record waits in requests_ for whoever reads the event. If the event was not queued, as
  // when events are disabled, nobody would fetch the record, so it is dropped here.
  if (!PushEvent(std::make_shared<CDllEventCommand>(request_id))) TakeRequestRecord(request_id);
}

void CDllController::RefreshProxySettings() {
  Sending s;
  if (!CanSend(s)) return;
  // Reset comes before the send; the other way round, a fast answer could set the signal first and
  // have it wiped, leaving readers to wait their full time. If the send fails the signal is set
  // again, so readers go on with the cached settings. The -1 has no record, so its completion
  // pushes no event.
  proxy_settings_arrived_.Reset();
  if (!s.manager->SendGetProxySettings(s.connection, -1)) proxy_settings_arrived_.Set();
}

void CDllController::OnCommandTimeout(int32_t request_id) {
  {
    std::lock_guard guard(requests_lock_);
    auto found = requests_.find(request_id);
    // A record that already has a status is left alone, so a timeout that comes after the answer
    // neither overwrites the result nor pushes a second event.
    if (found == requests_.end() || !JSON::MemberText(found->second, "status").empty()) return;
    found->second["status"] = "timeout";
  }
  if (!PushEvent(std::make_shared<CDllEventCommand>(request_id))) TakeRequestRecord(request_id);
}

// True only between MakeRequest and the first status. False covers finished, timed out, already
// taken and unknown ids alike, so it says nothing about success.
bool CDllController::IsRequestPending(int32_t request_id) {
  std::lock_guard guard(requests_lock_);
  auto found = requests_.find(request_id);
  return found != requests_.end() && JSON::MemberText(found->second, "status").empty();
}

// Hands the record over and forgets it: a second call with the same id gets an empty object, and a
// later answer for that id is ignored.
Json::Value CDllController::TakeRequestRecord(int32_t request_id) {
  std::lock_guard guard(requests_lock_);
  auto found = requests_.find(request_id);
  if (found == requests_.end()) return Json::Value(Json::objectValue);
  Json::Value record = std::move(found->second);
  requests_.erase(found);
  return record;
}

bool CDllController::GetProxySettings(Json::Value& out, int wait_ms) {
  if (!IsConnected() || !GetManager()) return false;
  // Waits before taking proxy_lock_, because ApplyProxySettings needs that lock to store the
  // answer. Whether the answer came or the time ran out, the settings cached by then are returned.
  proxy_settings_arrived_.Wait(wait_ms < 1 ? kDefaultProxyWaitMs : wait_ms);
  std::lock_guard guard(proxy_lock_);
  out = ProxySettings::ToJson(*proxy_settings_);
  return true;
}

// Parses outside the lock and signals last, so a reader woken by the signal finds the new settings
// in place.
void CDllController::ApplyProxySettings(const Json::Value& proxy) {
  auto record = ProxySettings::FromJson(proxy);
  {
    std::lock_guard guard(proxy_lock_);
    proxy_settings_ = std::move(record);
  }
  proxy_settings_arrived_.Set();
}

}  // namespace tarvo::control
