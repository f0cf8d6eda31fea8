/*
 * Answers the desktop clients' requests by turning each one into calls on the user record, the
 * nodes manager, the device connections, the chat manager and the session's own parts. A changed
 * device setting is compared with the stored value, stored and saved, and only then reported to
 * the account server or the clients. Queries start from what the nodes manager or the local device
 * list knows and lay this node's own data over it. The class holds no lock and no state of its own
 * beyond references to those parts; requests that change something check that they run on the
 * session loop.
 */
#include "common/Session/ClientRequests.h"

#include <set>
#include <utility>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/Settings/User.h"
#include "common/Core/Tools.h"
#include "common/JSON/Helpers.h"
#include "common/Session/ChatManager.h"
#include "common/Session/DeviceConnections.h"
#include "common/Session/NodesManager.h"
#include "tolmusb/deviceid/ComDeviceId.h"
#include "tolmusb/deviceid/UsbDeviceId.h"

namespace tarvo::SessionParts {
namespace {

// The match is exact and case-sensitive: "lz4" passes, "LZ4" is refused.
bool IsCompressionName(const std::string& name) { return name == "no" || name == "lz4" || name == "zlib"; }

// The member `name` of `holder`, which is an object, made an empty value of
// `kind` when it holds another kind: a record that another node reported
// may hold anything under it, and the library throws when a member is
// indexed or appended to as the kind it is not.
Json::Value& MemberOfKind(Json::Value& holder, const char* name, Json::ValueType kind) {
  // Indexing by a missing name adds a null member, whose type differs from `kind` too, so absent
  // and wrongly typed members both end as an empty value of `kind`. For example "com": "x" and no
  // "com" at all both become {} when an object is asked for.
  Json::Value& member = holder[name];
  if (member.type() != kind) member = Json::Value(kind);
  return member;
}

}  // namespace

ClientRequests::ClientRequests(const Subsystems& session, const Owned& owned, Delegate& delegate)
    : ForwardsInfo(delegate), session_(session), owned_(owned), delegate_(delegate) {}

bool ClientRequests::ControlWantsServiceStatus(Json::Value& status) {
  TARVO_LOGGER(logger);
  logger.Debug("Returning Control service status...");
  status = owned_.flags.BuildRecord();
  return true;
}

bool ClientRequests::ControlWantsServerLoginStatus() {
  TARVO_LOGGER(logger);
  logger.Debug("Returning Control server login status...");
  return owned_.flags.Get(SessionStatus::SERVER_LOGGED);
}

bool ClientRequests::ControlRequestsMaster(const Json::Value& request, JSON::Connection::PacketHandler on_ack,
                                           JSON::Connection::PacketHandler on_response,
                                           JSON::Connection::ErrorHandler on_failure) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  logger.Info("Control want's to forward '%s {%s}' command to Master Server.", JSON::MemberText(request, "cmd").c_str(),
              JSON::MemberText(request, "tag").c_str());
  return delegate_.RequestMaster(request, std::move(on_ack), std::move(on_response), std::move(on_failure));
}

bool ClientRequests::ControlUpdatesDeviceDescription(const std::string& device_id, const std::string& description) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  // Read before the write, both to refuse an unchanged text, which is then neither saved nor
  // reported, and to name the former text in the log.
  const std::string old = session_.user->GetDeviceDescription(device_id);
  if (old == description) {
    logger.Warning("Description of device '%s' was not updated.", device_id.c_str());
    return false;
  }
  session_.user->SetDeviceDescription(device_id, description);
  session_.user->Save();
  logger.Info("Description of device '%s' changed from '%s' to '%s'", device_id.c_str(), old.c_str(),
              description.c_str());
  const Session::Devices device = owned_.devices.Find(device_id);
  // The new text is stored by now, and the report carries it as "nick". Nothing is sent for a
  // device that is not present or is locked; unlocking it later sends its entry.
  if (!device.empty() && !session_.user->IsDeviceLocked(device_id)) owned_.devices.SendDiff(device, {});
  return true;
}

// Handles the lock and the sharing separately, each only when it differs from the stored value.
// With a device stored as locked and unshared, a request for locked and shared logs that the lock
// is unchanged, then stores the sharing and notifies the clients, with nothing sent to the account
// server. The result is true even when neither changed.
bool ClientRequests::ControlUpdatesDeviceStatus(const std::string& device_id, bool locked, bool shared) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  if (locked == session_.user->IsDeviceLocked(device_id)) {
    logger.Warning("Status of device '%s' was not changed.", device_id.c_str());
  } else {
    session_.user->SetDeviceLocked(device_id, locked, false);
    session_.user->Save();
    logger.Info("Device '%s' became '%s'", device_id.c_str(), locked ? "Locked" : "Unlocked");
    const Session::Devices device = owned_.devices.Find(device_id);
    if (!device.empty()) {
      // SendDiff takes the devices to list first and the ids to withdraw second: locking makes the
      // server see the device as "del", unlocking lists it again as "onl".
      if (locked) {
        owned_.devices.SendDiff({}, {device_id});
      } else {
        owned_.devices.SendDiff(device, {});
      }
    }
  }
  if (shared != session_.user->IsDeviceShared(device_id)) {
    session_.user->SetDeviceShared(device_id, shared);
    session_.user->Save();
    logger.Info("Device '%s' became '%s'", device_id.c_str(), shared ? "Shared" : "Unshared");
    session_.control->NotifyListDevs(GetNodeId());
  }
  return true;
}

bool ClientRequests::ControlUpdatesDisconnectTimeout(const std::string& device_id, int timeout) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  // A device without a stored time-out reads as 0, so asking for 0 on such a device counts as
  // unchanged and returns false.
  if (session_.user->GetDisconnectTimeout(device_id) == timeout) {
    logger.Warning("Disconnect timeout of device '%s' was not changed.", device_id.c_str());
    return false;
  }
  session_.user->SetDisconnectTimeout(device_id, timeout);
  session_.user->Save();
  // The list builder leaves a locked device out of the report by itself.
  const Session::Devices device = owned_.devices.Find(device_id);
  if (!device.empty()) owned_.devices.SendDiff(device, {});
  return true;
}

// Returns one of the kComName codes. The checks run in a fixed order: a name held by a live
// connection, a name that is not valid, the name already stored, a name in use on this system.
// Only a name that passes them all is saved.
int ClientRequests::ControlUpdatesComportVirtualName(const std::string& device_id, const std::string& node_id,
                                                     const std::string& requested) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  const std::string old = session_.user->GetComportVirtualName(device_id, node_id);
  std::string name = requested;
  // An empty request means the port's own name: the "name" its node reported or, without such a
  // record, the one parsed from the id, as "COM3" from "COM/COM3".
  if (name.empty()) {
    Json::Value record(Json::objectValue);
    if (session_.nodes_manager->GetDeviceInfo(node_id, device_id, record) && record.isObject() &&
        record["info"].isObject()) {
      name = JSON::MemberText(record["info"], "name");
    } else {
      COM::ParseDeviceId(device_id, name);
    }
  }
  const std::string own_node = GetNodeId();
  for (const std::string& connection_id : session_.device_connections->GetConnections()) {
    Json::Value info(Json::objectValue);
    if (!session_.device_connections->GetConnectionInfo(connection_id, info)) continue;
    // Only connections in which this node is the client count, because virtual names are looked up
    // for the ports this node uses from others. The name is found under the device and the node
    // that serves it.
    if (JSON::MemberText(info, "nid_client") != own_node) continue;
    const std::string used =
        session_.user->GetComportVirtualName(JSON::MemberText(info, "devid"), JSON::MemberText(info, "nid_server"));
    // A connection of a device without a port name holds no name: an empty
    // request is then refused as not valid, not as taken.
    if (!used.empty() && used == name) return Session::Control::kComNameBusy;
  }
  if (Core::Tools::ValidateName(name) != Core::Tools::kNameValid) return Session::Control::kComNameInvalid;
  // Must stay ahead of the IsDeviceBusy check: the stored name may already exist as a port on this
  // system, and asking for it again would then be refused as busy instead of being accepted as
  // done.
  if (name == old) return Session::Control::kComNameDone;
  if (Core::Tools::IsDeviceBusy(name)) return Session::Control::kComNameBusy;
  session_.user->SetComportVirtualName(device_id, node_id, name);
  session_.user->Save();
  logger.Info("COM port '%s' on node '%s' became '%s'", device_id.c_str(), node_id.c_str(), name.c_str());
  session_.control->NotifyListDevs(node_id);
  // The live ports take the name once this request has been answered.
  const std::weak_ptr<Session::DeviceConnections> weak = session_.device_connections;
  // The strings are captured by value because the caller's arguments may be gone when the task
  // runs. The weak pointer keeps the queued task from prolonging the life of the device
  // connections; if they are gone, the task does nothing and the saved name stays.
  session_.loop->Post([weak, node_id, device_id, name] {
    if (const auto connections = weak.lock()) connections->SetComportName(node_id, device_id, name);
  });
  return Session::Control::kComNameDone;
}

bool ClientRequests::ControlUpdatesConnectionParameters(const std::string& connection_id,
                                                        const std::string& compression) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  if (!IsCompressionName(compression)) {
    logger.Error("Parameter 'compress' is invalid: '%s'", compression.c_str());
    return false;
  }
  logger.Info("Compression of connection #%s will be changed to: %s", connection_id.c_str(), compression.c_str());
  // Fetched before anything changes: it proves that the connection exists, and its device and
  // server node ids are the key to the pending connection below.
  Json::Value info(Json::objectValue);
  if (!session_.device_connections->GetConnectionInfo(connection_id, info)) {
    logger.Error("Unable to find connection #%s", connection_id.c_str());
    return false;
  }
  bool result = session_.device_connections->SetCompression(connection_id, compression);
  const std::string device_id = JSON::MemberText(info, "devid");
  const std::string server_node_id = JSON::MemberText(info, "nid_server");
  Json::Value pending;
  // A connection kept for reconnection has its own stored compression, which has to follow the
  // live one. A failure in one step does not stop the next, but any failure makes the result
  // false; having no pending connection is not a failure.
  if (session_.user->GetPendingConnection(device_id, server_node_id, pending)) {
    const bool updated =
        session_.user->UpdatePendingConnection(device_id, server_node_id, compression, JSON::MemberText(info, "redid"));
    const bool saved = session_.user->Save();
    result = result && updated && saved;
  }
  owned_.reports.SendConnectionDiff(connection_id, compression);
  return result;
}

bool ClientRequests::ControlEnablesDeviceReconnect(const std::string& device_id, const std::string& node_id,
                                                   const std::string& compression) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  logger.Info("Control enables reconnect of '%s' at node #%s", device_id.c_str(), node_id.c_str());
  return owned_.reconnect.EnableAutoReconnect(device_id, node_id, compression);
}

bool ClientRequests::ControlDisablesDeviceReconnect(const std::string& device_id, const std::string& node_id) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  logger.Info("Disable auto-reconnect to device '%s' at node #%s", device_id.c_str(), node_id.c_str());
  // The clients are told to refresh the node's list only when the reconnection was really
  // disabled.
  if (!owned_.reconnect.DisableAutoReconnect(device_id, node_id)) return false;
  session_.control->NotifyListDevs(node_id);
  return true;
}

bool ClientRequests::ControlDisablesConnectionKeepdev(const std::string& connection_id) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  return owned_.reconnect.DisableConnectionKeepdev(connection_id);
}

bool ClientRequests::ControlClosesDeviceConnection(const std::string& connection_id) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  return session_.device_connections->Close(connection_id);
}

// False leaves everything running. True comes after both Terminate calls have returned, and the
// connections that end on the way are reported to the clients as deleted.
bool ClientRequests::ControlWantsDisconnectAll() {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  // Activation runs on this loop too, so the session stays offline until
  // this returns; the lock is not held while the parts stop, since a
  // connection that ends reports to the session, which reads the flag.
  if (delegate_.IsActivated()) {
    logger.Info("disconnect all supported only in offline mode");
    return false;
  }
  logger.Debug("Terminating Nodes Manager...");
  session_.nodes_manager->Terminate();
  logger.Debug("Nodes Manager terminated.");
  logger.Debug("Terminating Device Connections...");
  session_.device_connections->Terminate();
  logger.Debug("Device Connections terminated.");
  return true;
}

bool ClientRequests::ControlClosesLocalDeviceConnection(const std::string& device_id) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  logger.Info("Control closes connection of device '%s'", device_id.c_str());
  // The ids are held in a local list, so closing connections while walking it does not disturb the
  // loop. The result says whether there was any connection to close, not whether each Close
  // succeeded.
  const std::vector<std::string> found = session_.device_connections->FindConnectionsByDevice(GetNodeId(), device_id);
  for (const std::string& connection_id : found) {
    logger.Info("We'll close connection with id #%s.", connection_id.c_str());
    session_.device_connections->Close(connection_id);
  }
  return !found.empty();
}

bool ClientRequests::ControlWantsLocalDevices(std::string& node_id, std::string& node_name, Json::Value& devices) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  node_id = GetNodeId();
  node_name = session_.user->GetNodeName();
  logger.Debug("Control wants local device of node #%s (%s)", node_id.c_str(), node_name.c_str());
  devices = owned_.devices.MakeDevlistInfo(owned_.devices.All(), {}, true);
  logger.Debug("Returning Control list of %d devices of local node '%s (%s)'", static_cast<int>(devices.size()),
               node_id.c_str(), node_name.c_str());
  return true;
}

// Always sets "conn", as an empty array when nothing is to be shown, but sets "invites" only when
// there is at least one.
void ClientRequests::AddDeviceMembers(const std::string& device_id, Json::Value& entry) {
  const std::string own_node = GetNodeId();
  Json::Value records(Json::objectValue);
  // The node table's records come first. When it has none for the device, or something that is not
  // an object, the same shape, connection id to record, is built from the live connections.
  if (!session_.nodes_manager->GetConnectionInfo(own_node, device_id, records) || !records.isObject()) {
    // Started afresh because the failed lookup may have left a value of another kind, on which
    // getMemberNames and indexing by name would throw.
    records = Json::Value(Json::objectValue);
    for (const std::string& connection_id : session_.device_connections->FindConnectionsByDevice(own_node, device_id)) {
      Json::Value info(Json::objectValue);
      if (session_.device_connections->GetConnectionInfo(connection_id, info)) records[connection_id] = info;
    }
  }
  const bool signed_in = delegate_.IsActivated();
  Json::Value& connections = entry["conn"] = Json::Value(Json::arrayValue);
  // getMemberNames gives the ids in text order.
  for (const std::string& connection_id : records.getMemberNames()) {
    // While signed out, a connection is shown only if it is both open and keeping its device; one
    // that is merely open is left out. While signed in, every record is shown.
    if (!signed_in && !(session_.device_connections->IsConnectionOpen(connection_id) &&
                        session_.device_connections->IsKeepingDevice(connection_id))) {
      continue;
    }
    connections.append(records[connection_id]);
  }
  Json::Value invites = owned_.accounts.ListInvitations(device_id);
  // Deleted invitations live in the user record under their addressee, apart from the account's
  // current ones. They are brought to the "invid", "to", "st" form and follow the current ones in
  // the same array.
  for (const auto& [addressee, stored] : session_.user->GetDeletedInvites(device_id)) {
    Json::Value item(Json::objectValue);
    item["invid"] = stored["invid"];
    item["to"] = addressee;
    item["st"] = stored["st"];
    invites.append(item);
  }
  if (!invites.empty()) entry["invites"] = invites;
}

// Builds the record in layers, and later layers win: the node's own report, devices kept for
// reconnection, devices in use from here, then port names, invitations and connections for each
// device. The second and third layers are added only while signed in. False means that the node is
// unknown or its record is not an object.
bool ClientRequests::ControlWantsNodeInfo(const std::string& node_id, Json::Value& record) {
  TARVO_LOGGER(logger);
  logger.Debug("Control wants info about node #%s", node_id.c_str());
  record = Json::Value(Json::objectValue);
  if (!session_.nodes_manager->GetNodeInfo(node_id, record) || !record.isObject()) return false;
  const std::string owner_email = JSON::MemberText(record, "email");
  // A node may report "devs" as something else, such as an empty array. It is made an object here
  // because everything below indexes it by device id, which would throw on an array.
  if (!record["devs"].isObject()) record["devs"] = Json::Value(Json::objectValue);
  Json::Value& devices = record["devs"];
  const bool signed_in = delegate_.IsActivated();
  if (signed_in) {
    // Devices kept for automatic reconnection stay visible while their node
    // does not list them.
    std::set<std::string> online;
    for (const std::string& device_id : devices.getMemberNames()) {
      // Only devices reported as "onl" are collected, and under the id without its serial. A kept
      // device that matches an online one apart from the serial therefore gets no second entry,
      // while one listed in any other state is replaced by its kept entry below.
      if (JSON::MemberText(devices[device_id], "st") == "onl") online.insert(USB::DeviceIdWithoutSerial(device_id));
    }
    for (const auto& [key, pending] : session_.user->GetPendingConnections(node_id)) {
      const std::string device_id = JSON::MemberText(pending, "devid");
      if (device_id.empty() || online.count(USB::DeviceIdWithoutSerial(device_id))) continue;
      Json::Value kept(Json::objectValue);
      kept["st"] = "off";
      kept["info"] = pending["info"];
      // Indexing a null member with 0 turns it into an array of one, so the entry gets "conn":
      // [{"st": "shared"}].
      kept["conn"][0]["st"] = "shared";
      devices[device_id] = kept;
    }
    // Comes after the kept devices so that a device in use replaces both its "off" entry and what
    // the node reported under the same id.
    for (const auto& [device_id, used] : session_.device_connections->GetConnectedDevices(node_id))
      devices[device_id] = used;
  }
  // getMemberNames returns a copy of the names, so the loop may change the entries while it walks
  // them.
  for (const std::string& device_id : devices.getMemberNames()) {
    Json::Value& device = devices[device_id];
    // An entry that is not an object stays as reported; indexing it by name would throw.
    if (!device.isObject()) continue;
    if (device["info"].isObject() && JSON::MemberText(device["info"], "kind") == "ser") {
      const std::string name = session_.user->GetComportVirtualName(device_id, node_id);
      if (!name.empty()) {
        Json::Value& info = device["info"];
        // The reported name has to be copied before the next line overwrites it. With COM3 renamed
        // to Remote_3, "name" becomes "Remote_3" and "com" holds "original_name": "COM3".
        MemberOfKind(info, "com", Json::objectValue)["original_name"] = info["name"];
        info["name"] = name;
      }
    }
    Json::Value invites(Json::objectValue);
    if (session_.nodes_manager->GetInviteInfo(node_id, device_id, invites) && invites.isObject()) {
      for (const std::string& invite_id : invites.getMemberNames()) {
        const Json::Value& invite = invites[invite_id];
        Json::Value item(Json::objectValue);
        item["invid"] = invite_id;
        item["to"] = session_.nodes_manager->GetAccountEmail(JSON::MemberText(invite, "touid"));
        // An invitation may itself be a plain text, which cannot be indexed by name. {"i1":
        // "accepted"} still gives an item with "invid" "i1", but its "st" is null.
        item["st"] = invite.isObject() ? invite["st"] : Json::Value();
        MemberOfKind(device, "invites", Json::arrayValue).append(item);
      }
    }
    Json::Value connections(Json::objectValue);
    if (session_.nodes_manager->GetConnectionInfo(node_id, device_id, connections) && connections.isObject()) {
      // Replaces any "conn" set so far, including the "shared" one of a kept device, and turns the
      // table's object, keyed by connection id, into the array that the clients get.
      Json::Value& list = device["conn"] = Json::Value(Json::arrayValue);
      for (const std::string& connection_id : connections.getMemberNames()) list.append(connections[connection_id]);
    }
  }
  // An "email" marks a node of another account; with no device left it shares nothing and is shown
  // as deleted. The test stands at the end so that, while signed in, a kept or connected device
  // still prevents it.
  if (!owner_email.empty() && devices.empty()) record["st"] = "del";
  return true;
}

bool ClientRequests::ControlWantsConnections(Json::Value& connections) {
  const std::vector<std::string> ids = session_.nodes_manager->GetConnectionIds();
  // False only when the node table has no connection ids at all. Ids whose device or record cannot
  // be found are skipped below, so true may come with an empty array.
  if (ids.empty()) return false;
  connections = Json::Value(Json::arrayValue);
  for (const std::string& connection_id : ids) {
    std::string node_id;
    std::string device_id;
    Json::Value records(Json::objectValue);
    if (!session_.nodes_manager->GetConnectionDevice(connection_id, node_id, device_id) ||
        !session_.nodes_manager->GetConnectionInfo(node_id, device_id, records) || !records.isObject() ||
        !records.isMember(connection_id)) {
      continue;
    }
    connections.append(records[connection_id]);
  }
  return true;
}

bool ClientRequests::ControlWantsConnectionStats(const std::string& connection_id, Json::Value& stats) {
  // The open check comes first, so for a connection that is not open GetConnectionStats is not
  // called and `stats` stays as the caller passed it.
  return session_.device_connections->IsConnectionOpen(connection_id) &&
         session_.device_connections->GetConnectionStats(connection_id, stats);
}

bool ClientRequests::ControlWantsBanners(Json::Value& banners) {
  TARVO_LOGGER(logger);
  logger.Debug("Control wants banners");
  banners = owned_.accounts.Banners();
  return true;
}

bool ClientRequests::ControlWantsToChat(const Json::Value& request) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  const std::string node_id = JSON::MemberText(request, "nid");
  logger.Debug("GUI needs chat channel with node %s", node_id.c_str());
  return session_.chat_manager->Gui_OpenChat(node_id);
}

bool ClientRequests::ControlSendsChatMessage(const Json::Value& request) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  const std::string node_id = JSON::MemberText(request, "nid");
  logger.Debug("GUI sends a chat message to node %s", node_id.c_str());
  // False also covers a message that was stored but could not be sent now, so it does not mean
  // that the text is lost.
  return session_.chat_manager->Gui_SendMsg(node_id, JSON::MemberText(request, "mid"),
                                            JSON::MemberText(request, "text"));
}

bool ClientRequests::ControlAcksChatMessage(const Json::Value& request) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  const std::string node_id = JSON::MemberText(request, "nid");
  const std::string message_id = JSON::MemberText(request, "mid");
  const std::string status = JSON::MemberText(request, "status");
  // All three are needed to find the message and set its delivery word, so an incomplete request
  // is refused before it reaches the chat manager.
  if (node_id.empty() || message_id.empty() || status.empty()) return false;
  return session_.chat_manager->Gui_AckMsg(node_id, message_id, status);
}

bool ClientRequests::ControlWantsChatHistory(const std::string& node_id, std::string& status, Json::Value& history) {
  // Needs no loop check, as the chat manager serialises its operations under its own lock. False
  // means there is no chat with the node.
  return session_.chat_manager->Gui_GetChatHistory(node_id, status, history);
}

void ClientRequests::ControlDeletesInvite(const std::string& invite_id) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  // Removed and saved before the clients are told, so a list they fetch on the notice is built
  // from the updated user record. There is no result: an unknown id takes the same path.
  session_.user->RemoveInvite(invite_id);
  session_.user->Save();
  session_.control->NotifyListDevs(GetNodeId());
}

}  // namespace tarvo::SessionParts
