#include "common/Control/ControlCommands.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <optional>

#include "common/Control/ProxyCommands.h"
#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/JSON/Connection.h"
#include "common/JSON/Helpers.h"

namespace tarvo::Control {
namespace {

using Client = std::shared_ptr<JSON::Connection>;

// One command being handled.
struct Command {
  Session::Control::Delegate& session;
  const Client& client;
  const Json::Value& request;

  std::string Text(const char* name) const { return JSON::MemberText(request, name); }

  // The answer: `payload`'s members with the request's "cmd" and "tag" as
  // text and "err".
  void Respond(const std::string& error, const Json::Value& payload = Json::Value(Json::objectValue)) const {
    client->Respond(Text("cmd"), Text("tag"), error, payload);
  }
};

// A member read as an integer: a number's value (a fraction cut off), the
// decimal value at the start of a text, 0 when missing. Empty for an array or
// an object, and for a number out of the int range or none at all (NaN).
std::optional<int> ReadInt(const Json::Value& request, const char* name) {
  const Json::Value& value = request[name];
  if (value.isNull()) return 0;
  if (value.isBool()) return value.asBool() ? 1 : 0;
  if (value.isInt()) return value.asInt();
  if (value.isNumeric()) {
    const double number = value.asDouble();
    // Written so that NaN, which compares false with everything, fails too.
    if (!(number >= INT_MIN && number < static_cast<double>(INT_MAX) + 1)) return std::nullopt;
    return static_cast<int>(number);
  }
  if (value.isString()) {
    errno = 0;
    const long number = std::strtol(value.asCString(), nullptr, 10);
    if (errno == ERANGE || number < INT_MIN || number > INT_MAX) return std::nullopt;
    return static_cast<int>(number);
  }
  return std::nullopt;
}

// A member read as a boolean: false when missing. Empty for an array or an
// object.
std::optional<bool> ReadBool(const Json::Value& request, const char* name) {
  const Json::Value& value = request[name];
  if (value.isNull()) return false;
  if (value.isBool()) return value.asBool();
  if (value.isNumeric()) return value.asDouble() != 0;
  if (value.isString()) return value.asString() == "true";
  return std::nullopt;
}

bool IsCompressionName(const std::string& name) { return name == "no" || name == "lz4" || name == "zlib"; }

// Hands the request to the account server through the session. The client
// gets nothing for an acknowledgement; the final answer, success or error,
// goes back to it with the members the server sent, its own "cmd" and "tag",
// and "err". An answer that never came (the link went down) is answered with
// the error text in the same way. False when the session cannot send.
bool Forward(const Command& command, const Json::Value& request, JSON::Connection::PacketHandler on_response = nullptr) {
  TARVO_LOGGER(logger);
  logger.Debug("Forwarding packet to Master: '%s {%s}'", JSON::MemberText(request, "cmd").c_str(),
               JSON::MemberText(request, "tag").c_str());
  const Client client = command.client;
  const Json::Value asked = command.request;
  auto respond = [client, asked](const std::string& error, const Json::Value& answer) {
    client->Respond(JSON::MemberText(asked, "cmd"), JSON::MemberText(asked, "tag"), error, answer);
  };
  return command.session.ControlRequestsMaster(
      request, [](const Json::Value&) {},
      [respond, on_response](const Json::Value& answer) {
        if (on_response) on_response(answer);
        respond("OK", answer);
      },
      [respond](const std::string& error, const Json::Value& answer) { respond(error, answer); });
}

void OnCommand_GetLocalListDev(const Command& command) {
  std::string node_id;
  std::string node_name;
  Json::Value devices(Json::arrayValue);
  command.session.ControlWantsLocalDevices(node_id, node_name, devices);
  Json::Value payload(Json::objectValue);
  payload["nid"] = node_id;
  payload["name"] = node_name;
  payload["devs"] = devices;
  command.Respond("OK", payload);
}

void OnCommand_ChangeConnectionParameters(const Command& command) {
  if (!command.request.isMember("zip")) return command.Respond("not_supported");
  const bool changed = command.session.ControlUpdatesConnectionParameters(command.Text("cid"), command.Text("zip"));
  command.Respond(changed ? "OK" : "bad_parameter");
}

void OnCommand_SetDevName(const Command& command) {
  command.session.ControlUpdatesDeviceDescription(command.Text("devid"), command.Text("nick"));
  command.Respond("OK");
}

void OnCommand_SetAccessDevice(const Command& command) {
  TARVO_LOGGER(logger);
  const std::string access = command.Text("st");
  const std::string device_id = command.Text("devid");
  // (locked, shared) of each access word.
  static const std::map<std::string, std::pair<bool, bool>> kAccess = {
      {"shr", {true, true}}, {"onl", {false, true}}, {"lok", {true, false}}};
  const auto found = kAccess.find(access);
  if (found == kAccess.end()) {
    logger.Warning("set_access_device command: wrong access value: %s", access.c_str());
    return command.Respond("bad_parameter");
  }
  const auto [locked, shared] = found->second;
  // Whoever uses the device now loses it before it is locked.
  if (locked) command.session.ControlClosesLocalDeviceConnection(device_id);
  command.session.ControlUpdatesDeviceStatus(device_id, locked, shared);
  command.Respond("OK");
}

void OnCommand_SetDisconnectTimeout(const Command& command) {
  const std::optional<int> timeout = ReadInt(command.request, "timeout");
  if (!timeout) return command.Respond("bad_parameter");
  command.session.ControlUpdatesDisconnectTimeout(command.Text("devid"), *timeout);
  command.Respond("OK");
}

void OnCommand_SetComportName(const Command& command) {
  const std::string own_node = command.session.GetSessionSnapshot().node_id;
  const std::string node_id = command.Text("nid");
  // A virtual port stands for a port of another node.
  if (node_id == own_node) return command.Respond("bad_node");
  switch (command.session.ControlUpdatesComportVirtualName(command.Text("devid"), node_id, command.Text("name"))) {
    case Session::Control::kComNameDone:
      return command.Respond("OK");
    case Session::Control::kComNameBusy:
      return command.Respond("device_busy");
    default:
      return command.Respond("bad_parameter");
  }
}

void OnCommand_SetProxySettings(const Command& command) { command.Respond(SetProxySettings(command.request)); }

void OnCommand_GetProxySettings(const Command& command) { command.Respond("OK", GetProxySettings()); }

void OnCommand_ConnectRemoteDev(const Command& command) {
  TARVO_LOGGER(logger);
  const std::string device_id = command.Text("devid");
  const std::string server_node_id = command.Text("nid_server");
  const std::string compression = command.Text("zip");
  const std::optional<bool> restore = ReadBool(command.request, "restore");
  if (device_id.empty() || server_node_id.empty() || command.Text("nid_client").empty() || !restore ||
      !IsCompressionName(compression)) {
    return command.Respond("bad_parameter");
  }
  // The account server never reconnects by itself: the session keeps the
  // wish and reconnects when the device comes back.
  Json::Value request = command.request;
  request["restore"] = false;
  Session::Control::Delegate* session = &command.session;
  const bool reconnect = *restore;
  const bool sent = Forward(command, request, [session, reconnect, device_id, server_node_id, compression](const Json::Value&) {
    if (reconnect) {
      session->ControlEnablesDeviceReconnect(device_id, server_node_id, compression);
    } else {
      session->ControlDisablesDeviceReconnect(device_id, server_node_id);
    }
  });
  if (!sent) {
    logger.Debug("unable to send connect request to master, it seems we're offline.");
    command.Respond("offline");
  }
}

void OnCommand_DisconnectRemoteDev(const Command& command) {
  TARVO_LOGGER(logger);
  const std::string connection_id = command.Text("cid");
  command.session.ControlDisablesConnectionKeepdev(connection_id);
  if (Forward(command, command.request)) return;
  logger.Debug("unable to send disconnect request to master, it seems we're offline.");
  if (command.session.ControlClosesDeviceConnection(connection_id)) {
    logger.Debug("Break connection %s", connection_id.c_str());
    return command.Respond("OK");
  }
  command.Respond("offline");
}

void OnCommand_ForgetConnection(const Command& command) {
  const bool done = command.session.ControlDisablesDeviceReconnect(command.Text("devid"), command.Text("nid_server"));
  command.Respond(done ? "OK" : "bad_parameter");
}

void OnCommand_DisconnectAll(const Command& command) {
  command.session.ControlWantsDisconnectAll();
  command.Respond("OK");
}

void OnCommand_GenericForward(const Command& command) {
  TARVO_LOGGER(logger);
  if (command.Text("cmd") == "invite_del") command.session.ControlDeletesInvite(command.Text("invid"));
  if (Forward(command, command.request)) return;
  logger.Debug("unable to forward %s request to master, it seems we're offline.", command.Text("cmd").c_str());
  command.Respond("offline");
}

// Chat commands are answered by the "chat_status" and "chat_msg"
// notifications that follow.
void OnCommand_ChatOpen(const Command& command) { command.session.ControlWantsToChat(command.request); }
void OnCommand_ChatMsg(const Command& command) { command.session.ControlSendsChatMessage(command.request); }
void OnCommand_ChatAck(const Command& command) { command.session.ControlAcksChatMessage(command.request); }

const std::map<std::string, void (*)(const Command&)> kCommands = {
    {"get_local_list_dev", OnCommand_GetLocalListDev},
    {"change_connection_parameters", OnCommand_ChangeConnectionParameters},
    {"set_dev_name", OnCommand_SetDevName},
    {"set_access_device", OnCommand_SetAccessDevice},
    {"set_disconnect_timeout", OnCommand_SetDisconnectTimeout},
    {"set_comport_name", OnCommand_SetComportName},
    {"set_proxy_settings", OnCommand_SetProxySettings},
    {"get_proxy_settings", OnCommand_GetProxySettings},
    {"connect_remote_dev", OnCommand_ConnectRemoteDev},
    {"disconnect_remote_dev", OnCommand_DisconnectRemoteDev},
    {"forget_connection", OnCommand_ForgetConnection},
    {"disconnect_all", OnCommand_DisconnectAll},
    {"node_set_name", OnCommand_GenericForward},
    {"node_logout", OnCommand_GenericForward},
    {"invite_add", OnCommand_GenericForward},
    {"invite_del", OnCommand_GenericForward},
    {"invite_accept", OnCommand_GenericForward},
    {"chat_open", OnCommand_ChatOpen},
    {"chat_msg", OnCommand_ChatMsg},
    {"chat_ack", OnCommand_ChatAck},
};

}  // namespace

void OnCommand(Session::Control::Delegate& session, const Client& client, const std::string& cmd,
               const Json::Value& request) {
  TARVO_CHECK_ON_LOOP(session.GetWorkLoop());
  const auto handler = kCommands.find(cmd);
  if (handler == kCommands.end() || !client || !request.isObject()) return;
  handler->second(Command{session, client, request});
}

}  // namespace tarvo::Control
