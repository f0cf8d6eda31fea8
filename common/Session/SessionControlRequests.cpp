/*
 * Handles the desktop clients' requests on the session side, either answering them locally or
 * passing them on through RequestMaster. That method wraps the caller's handlers so that they see
 * the client's own "cmd" and "tag" again and are skipped once the session is gone. Several of the
 * setting handlers follow one pattern: compare with the user record, write and save it, then
 * announce the change as a device list diff or a notice to the clients. The handlers that return
 * data merge JSON from the nodes manager, the live connections and the user record, and some of
 * them give different results while the session is not activated. The handlers that write settings
 * or close connections check that they run on work_loop_, which several of the readers do not.
 */
#include <set>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/Settings/User.h"
#include "common/Core/Tools.h"
#include "common/JSON/Helpers.h"
#include "common/Session/SessionImpl.h"
#include "tolmusb/deviceid/ComDeviceId.h"
#include "tolmusb/deviceid/UsbDeviceId.h"

// What the session does for the desktop clients' requests: stores the
// user's choices in the user record, reports them to the account server and
// the clients, forwards what only the account server can do, and hands out
// the records the clients show.
namespace tarvo {
namespace {

// The match is exact and case-sensitive, so "LZ4" or an empty string is refused.
bool IsCompressionName(const std::string& name) { return name == "no" || name == "lz4" || name == "zlib"; }

// An answer handed back to whoever asked, as if the server had answered the
// request itself: its "cmd" and "tag" are the request's.
Json::Value AsAnswerTo(const Json::Value& request, const Json::Value& answer) {
  // Lookup by name needs an object or null, so an answer of another type, such as a string or an
  // array, is replaced by an empty object before the two members are written.
  Json::Value restored = answer.isObject() ? answer : Json::Value(Json::objectValue);
  restored["cmd"] = request["cmd"];
  // The request is const here, so a missing member reads as null instead of being added: a client
  // that sent no tag gets an answer whose "tag" is null, never the link's own tag.
  restored["tag"] = request["tag"];
  return restored;
}

}  // namespace

// True means that the request was handed to the link, not that it was answered. On false nothing
// was sent and none of the three handlers will be called, so the caller must deal with the refusal
// itself.
bool SessionImpl::RequestMaster(const Json::Value& request, JSON::Connection::PacketHandler on_ack,
                                JSON::Connection::PacketHandler on_response,
                                JSON::Connection::ErrorHandler on_failure) {
  TARVO_LOGGER(logger);
  std::shared_ptr<JSON::Connection> link = MasterConnection();
  // The object test protects the member removal below, which is not defined for arrays or strings.
  // The local shared pointer keeps the connection alive for the whole call.
  if (!request.isObject() || !IsActivated() || !link) {
    logger.Warning("There is no connection to Master or we're inactive.");
    return false;
  }
  // The link stores a request under its tag until the answer comes: a
  // client's tag, chosen by the client, could collide with another client's
  // or the session's own. The link gives the request a tag of its own and
  // the answers get the client's back.
  Json::Value outgoing = request;
  outgoing.removeMember("tag");
  // The handlers act on the session and its clients; once the session is
  // gone (its link fails every stored request as it closes) they are dropped.
  const Json::Value asked = request;
  // A shared pointer in the handlers would keep the session alive for as long as the link stores
  // them.
  const std::weak_ptr<SessionImpl> weak = weak_from_this();
  JSON::Connection::PacketHandler ack;
  // The link gets an empty ack handler when the caller gave none. The response and failure
  // wrappers are set regardless and test the caller's handler inside.
  if (on_ack) {
    ack = [weak, asked, on_ack](const Json::Value& answer) {
      // The locked pointer is held while the handler runs, so the session cannot be destroyed
      // halfway through it.
      if (const auto alive = weak.lock()) on_ack(AsAnswerTo(asked, answer));
    };
  }
  JSON::Connection::PacketHandler response = [weak, asked, on_response](const Json::Value& answer) {
    const auto alive = weak.lock();
    if (on_response && alive) on_response(AsAnswerTo(asked, answer));
  };
  JSON::Connection::ErrorHandler failure = [weak, asked, on_failure](const std::string& error,
                                                                      const Json::Value& answer) {
    const auto alive = weak.lock();
    if (on_failure && alive) on_failure(error, AsAnswerTo(asked, answer));
  };
  link->SendRequest(outgoing, std::move(ack), std::move(response), std::move(failure));
  return true;
}

bool SessionImpl::ControlRequestsMaster(const Json::Value& request, JSON::Connection::PacketHandler on_ack,
                                        JSON::Connection::PacketHandler on_response,
                                        JSON::Connection::ErrorHandler on_failure) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  logger.Info("Control want's to forward '%s {%s}' command to Master Server.", JSON::MemberText(request, "cmd").c_str(),
              JSON::MemberText(request, "tag").c_str());
  return RequestMaster(request, std::move(on_ack), std::move(on_response), std::move(on_failure));
}

// False also covers a description that is the same as the stored one. In that case nothing is
// saved or reported.
bool SessionImpl::ControlUpdatesDeviceDescription(const std::string& device_id, const std::string& description) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  const std::string old = user_->GetDeviceDescription(device_id);
  if (old == description) {
    logger.Warning("Description of device '%s' was not updated.", device_id.c_str());
    return false;
  }
  user_->SetDeviceDescription(device_id, description);
  user_->Save();
  logger.Info("Description of device '%s' changed from '%s' to '%s'", device_id.c_str(), old.c_str(),
              description.c_str());
  const Devices device = local_devices_->Find(device_id);
  // Locking a device reports it as removed (see ControlUpdatesDeviceStatus), so a new description
  // of a locked device is stored but not sent. The same goes for a device that the local list does
  // not currently hold.
  if (!device.empty() && !user_->IsDeviceLocked(device_id)) local_devices_->SendDiff(device, {});
  return true;
}

// The lock and the share flag are handled independently, each with its own comparison and save.
// For example, a request that changes only the lock saves once and sends a diff, without notifying
// the clients. The result is true even when neither flag changed.
bool SessionImpl::ControlUpdatesDeviceStatus(const std::string& device_id, bool locked, bool shared) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  if (locked == user_->IsDeviceLocked(device_id)) {
    logger.Warning("Status of device '%s' was not changed.", device_id.c_str());
  } else {
    // The new lock state has to be in the user record before the diff is sent, because the list
    // builder leaves out devices that are locked there: an unlock reported first would lose its
    // device.
    user_->SetDeviceLocked(device_id, locked, false);
    user_->Save();
    logger.Info("Device '%s' became '%s'", device_id.c_str(), locked ? "Locked" : "Unlocked");
    const Devices device = local_devices_->Find(device_id);
    if (!device.empty()) {
      if (locked) {
        // The second argument carries ids to take out of the list, the first carries devices to
        // add or refresh. Locking therefore sends only the id, and unlocking sends the device
        // itself.
        local_devices_->SendDiff({}, {device_id});
      } else {
        local_devices_->SendDiff(device, {});
      }
    }
  }
  // A change of sharing sends no device diff; the clients are told to read this node's list again.
  if (shared != user_->IsDeviceShared(device_id)) {
    user_->SetDeviceShared(device_id, shared);
    user_->Save();
    logger.Info("Device '%s' became '%s'", device_id.c_str(), shared ? "Shared" : "Unshared");
    control_->NotifyListDevs(GetNodeId());
  }
  return true;
}

bool SessionImpl::ControlUpdatesDisconnectTimeout(const std::string& device_id, int timeout) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  // An equal value returns false without a save, so false here means "nothing to change" and not a
  // failed write.
  if (user_->GetDisconnectTimeout(device_id) == timeout) {
    logger.Warning("Disconnect timeout of device '%s' was not changed.", device_id.c_str());
    return false;
  }
  user_->SetDisconnectTimeout(device_id, timeout);
  user_->Save();
  // The list builder leaves a locked device out of the report by itself.
  const Devices device = local_devices_->Find(device_id);
  if (!device.empty()) local_devices_->SendDiff(device, {});
  return true;
}

// Returns one of the Control::kComName codes. The checks run in a fixed order: names held by this
// node's own connections, then validity, then equality with the stored name, then whether the name
// is busy. The first one that applies decides the answer.
int SessionImpl::ControlUpdatesComportVirtualName(const std::string& device_id, const std::string& node_id,
                                                  const std::string& requested) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  const std::string old = user_->GetComportVirtualName(device_id, node_id);
  std::string name = requested;
  // An empty request asks for the default name: the one in the node's record of the device or,
  // without such a record, the one parsed from the device id. The result goes through the same
  // checks as a name typed by the user.
  if (name.empty()) {
    Json::Value record(Json::objectValue);
    if (nodes_manager_->GetDeviceInfo(node_id, device_id, record) && record.isObject() && record["info"].isObject()) {
      name = JSON::MemberText(record["info"], "name");
    } else {
      COM::ParseDeviceId(device_id, name);
    }
  }
  const std::string own_node = GetNodeId();
  for (const std::string& connection_id : device_connections_->GetConnections()) {
    Json::Value info(Json::objectValue);
    if (!device_connections_->GetConnectionInfo(connection_id, info)) continue;
    // Only connections in which this node is the client count, since those are the ones whose
    // ports take names from this user record.
    if (JSON::MemberText(info, "nid_client") != own_node) continue;
    const std::string used =
        user_->GetComportVirtualName(JSON::MemberText(info, "devid"), JSON::MemberText(info, "nid_server"));
    // A connection of a device without a port name holds no name: an empty
    // request is then refused as not valid, not as taken.
    if (!used.empty() && used == name) return Control::kComNameBusy;
  }
  if (Core::Tools::ValidateName(name) != Core::Tools::kNameValid) return Control::kComNameInvalid;
  // An unchanged name that got this far counts as success, with no save, no notice and no update
  // of the live ports.
  if (name == old) return Control::kComNameDone;
  if (Core::Tools::IsDeviceBusy(name)) return Control::kComNameBusy;
  // Nothing is written before this point, so a refused name leaves the former one in force.
  user_->SetComportVirtualName(device_id, node_id, name);
  user_->Save();
  logger.Info("COM port '%s' on node '%s' became '%s'", device_id.c_str(), node_id.c_str(), name.c_str());
  control_->NotifyListDevs(node_id);
  // The live ports take the name once this request has been answered.
  auto self = shared_from_this();
  // The task holds a shared pointer because it runs after this method has returned, when the
  // caller's reference to the session may be gone. The strings are captured by value for the same
  // reason.
  work_loop_->Post([self, node_id, device_id, name] {
    self->device_connections_->SetComportName(node_id, device_id, name);
  });
  return Control::kComNameDone;
}

bool SessionImpl::ControlUpdatesConnectionParameters(const std::string& connection_id,
                                                     const std::string& compression) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  // Checked before anything is looked up or changed, so a bad value leaves both the connection and
  // the user record as they were.
  if (!IsCompressionName(compression)) {
    logger.Error("Parameter 'compress' is invalid: '%s'", compression.c_str());
    return false;
  }
  logger.Info("Compression of connection #%s will be changed to: %s", connection_id.c_str(), compression.c_str());
  Json::Value info(Json::objectValue);
  if (!device_connections_->GetConnectionInfo(connection_id, info)) {
    logger.Error("Unable to find connection #%s", connection_id.c_str());
    return false;
  }
  // A refusal here does not end the method: the result is kept and combined with that of the
  // record update below. True therefore needs the live change to succeed and, where a pending
  // record exists, its update and save as well.
  bool result = device_connections_->SetCompression(connection_id, compression);
  const std::string device_id = JSON::MemberText(info, "devid");
  const std::string server_node_id = JSON::MemberText(info, "nid_server");
  Json::Value pending;
  // Used only to learn whether a record exists; its content is not read. Without the update, the
  // record kept for automatic reconnection would still hold the former compression.
  if (user_->GetPendingConnection(device_id, server_node_id, pending)) {
    // Both calls run before the results are combined. Written straight into the && chain, they
    // would be skipped whenever SetCompression had returned false.
    const bool updated =
        user_->UpdatePendingConnection(device_id, server_node_id, compression, JSON::MemberText(info, "redid"));
    const bool saved = user_->Save();
    result = result && updated && saved;
  }
  reports_->SendConnectionDiff(connection_id, compression);
  return result;
}

bool SessionImpl::ControlEnablesDeviceReconnect(const std::string& device_id, const std::string& node_id,
                                                const std::string& compression) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  logger.Info("Control enables reconnect of '%s' at node #%s", device_id.c_str(), node_id.c_str());
  return EnableAutoReconnect(device_id, node_id, compression);
}

bool SessionImpl::ControlDisablesDeviceReconnect(const std::string& device_id, const std::string& node_id) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  logger.Info("Disable auto-reconnect to device '%s' at node #%s", device_id.c_str(), node_id.c_str());
  // The clients are notified only when the reconnection was really switched off; on false their
  // lists have no reason to change.
  if (!DisableAutoReconnect(device_id, node_id)) return false;
  control_->NotifyListDevs(node_id);
  return true;
}

bool SessionImpl::ControlDisablesConnectionKeepdev(const std::string& connection_id) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  return DisableConnectionKeepdev(connection_id);
}

bool SessionImpl::ControlClosesDeviceConnection(const std::string& connection_id) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  return device_connections_->Close(connection_id);
}

bool SessionImpl::ControlWantsDisconnectAll() {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  // Activation runs on this loop too, so the session stays offline until
  // this returns; the lock is not held while the parts stop, since a
  // connection that ends reports to the session, which reads the flag.
  if (IsActivated()) {
    logger.Info("disconnect all supported only in offline mode");
    return false;
  }
  logger.Debug("Terminating Nodes Manager...");
  nodes_manager_->Terminate();
  logger.Debug("Nodes Manager terminated.");
  logger.Debug("Terminating Device Connections...");
  device_connections_->Terminate();
  logger.Debug("Device Connections terminated.");
  return true;
}

bool SessionImpl::ControlClosesLocalDeviceConnection(const std::string& device_id) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  logger.Info("Control closes connection of device '%s'", device_id.c_str());
  // The ids are collected before the first connection is closed, so the loop does not depend on a
  // list that closing may change.
  const std::vector<std::string> found = device_connections_->FindConnectionsByDevice(GetNodeId(), device_id);
  for (const std::string& connection_id : found) {
    logger.Info("We'll close connection with id #%s.", connection_id.c_str());
    device_connections_->Close(connection_id);
  }
  // Tells whether the device had connections to close, not whether each Close succeeded.
  return !found.empty();
}

bool SessionImpl::ControlWantsLocalDevices(std::string& node_id, std::string& node_name, Json::Value& devices) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  node_id = GetNodeId();
  node_name = user_->GetNodeName();
  logger.Debug("Control wants local device of node #%s (%s)", node_id.c_str(), node_name.c_str());
  devices = local_devices_->MakeDevlistInfo(local_devices_->All(), {}, true);
  logger.Debug("Returning Control list of %d devices of local node '%s (%s)'", static_cast<int>(devices.size()),
               node_id.c_str(), node_name.c_str());
  return true;
}

// Fills in the members of a local device's entry that the clients show. "conn" is replaced each
// time, even by an empty array, while "invites" is set only when there is at least one invitation.
void SessionImpl::DevicesAddClientMembers(const std::string& device_id, Json::Value& entry) {
  const std::string own_node = GetNodeId();
  Json::Value records(Json::objectValue);
  // When the nodes manager has no usable records, they are rebuilt from the live connections under
  // the same keys, the connection ids, so the code below handles both sources alike.
  if (!nodes_manager_->GetConnectionInfo(own_node, device_id, records) || !records.isObject()) {
    records = Json::Value(Json::objectValue);
    for (const std::string& connection_id : device_connections_->FindConnectionsByDevice(own_node, device_id)) {
      Json::Value info(Json::objectValue);
      if (device_connections_->GetConnectionInfo(connection_id, info)) records[connection_id] = info;
    }
  }
  const bool signed_in = IsActivated();
  Json::Value& connections = entry["conn"] = Json::Value(Json::arrayValue);
  // getMemberNames gives the ids in text order.
  for (const std::string& connection_id : records.getMemberNames()) {
    // While the session is not activated, a connection is listed only if it is both open and
    // keeping its device. Of A (open, keeping), B (open, not keeping) and C (closed), only A
    // appears; once activated, all three do.
    if (!signed_in && !(device_connections_->IsConnectionOpen(connection_id) &&
                        device_connections_->IsKeepingDevice(connection_id))) {
      continue;
    }
    connections.append(records[connection_id]);
  }
  Json::Value invites = accounts_->ListInvitations(device_id);
  // Deleted invitations come from the user record, keyed by addressee, and are appended after
  // those of the account. The addressee therefore becomes the item's "to".
  for (const auto& [addressee, stored] : user_->GetDeletedInvites(device_id)) {
    Json::Value item(Json::objectValue);
    item["invid"] = stored["invid"];
    item["to"] = addressee;
    item["st"] = stored["st"];
    invites.append(item);
  }
  if (!invites.empty()) entry["invites"] = invites;
}

// Starts from the nodes manager's record and returns false if there is none. Kept and connected
// devices are merged in first, so that the loop over all devices afterwards gives them port names,
// invitations and connections too.
bool SessionImpl::ControlWantsNodeInfo(const std::string& node_id, Json::Value& record) {
  TARVO_LOGGER(logger);
  logger.Debug("Control wants info about node #%s", node_id.c_str());
  record = Json::Value(Json::objectValue);
  if (!nodes_manager_->GetNodeInfo(node_id, record) || !record.isObject()) return false;
  const std::string owner_email = JSON::MemberText(record, "email");
  if (!record["devs"].isObject()) record["devs"] = Json::Value(Json::objectValue);
  Json::Value& devices = record["devs"];
  const bool signed_in = IsActivated();
  if (signed_in) {
    // Devices kept for automatic reconnection stay visible while their node
    // does not list them.
    std::set<std::string> online;
    for (const std::string& device_id : devices.getMemberNames()) {
      // Ids are compared without the serial part, so a kept device is not shown a second time as
      // offline when the node lists it online under an id that differs only in the serial.
      if (JSON::MemberText(devices[device_id], "st") == "onl") online.insert(USB::DeviceIdWithoutSerial(device_id));
    }
    for (const auto& [key, pending] : user_->GetPendingConnections(node_id)) {
      const std::string device_id = JSON::MemberText(pending, "devid");
      // Only an online device holds back the kept entry. One that the node lists in another state
      // is overwritten by it below.
      if (device_id.empty() || online.count(USB::DeviceIdWithoutSerial(device_id))) continue;
      Json::Value kept(Json::objectValue);
      kept["st"] = "off";
      kept["info"] = pending["info"];
      // Indexing a null value turns it into an array, so this makes a "conn" list of one item, the
      // same shape as the lists built further down.
      kept["conn"][0]["st"] = "shared";
      devices[device_id] = kept;
    }
    // This merge comes last so that a device in use replaces both the node's own entry and a kept
    // one with the same id.
    for (const auto& [device_id, used] : device_connections_->GetConnectedDevices(node_id)) devices[device_id] = used;
  }
  for (const std::string& device_id : devices.getMemberNames()) {
    Json::Value& device = devices[device_id];
    // The lookups by name below need an object, so any other value is left in the record as it is.
    if (!device.isObject()) continue;
    if (device["info"].isObject() && JSON::MemberText(device["info"], "kind") == "ser") {
      const std::string name = user_->GetComportVirtualName(device_id, node_id);
      if (!name.empty()) {
        // The original name has to be copied before it is overwritten. With "COM3" in the node's
        // record and "COM12" stored by the user, the client gets "name" as "COM12" and
        // "original_name" as "COM3".
        device["info"]["com"]["original_name"] = device["info"]["name"];
        device["info"]["name"] = name;
      }
    }
    Json::Value invites(Json::objectValue);
    if (nodes_manager_->GetInviteInfo(node_id, device_id, invites) && invites.isObject()) {
      for (const std::string& invite_id : invites.getMemberNames()) {
        Json::Value item(Json::objectValue);
        item["invid"] = invite_id;
        item["to"] = nodes_manager_->GetAccountEmail(JSON::MemberText(invites[invite_id], "touid"));
        item["st"] = invites[invite_id]["st"];
        // Appending creates the list if it is absent and extends one that the record already has.
        device["invites"].append(item);
      }
    }
    Json::Value connections(Json::objectValue);
    if (nodes_manager_->GetConnectionInfo(node_id, device_id, connections) && connections.isObject()) {
      // Unlike the invitations, the connections replace whatever was there, including the "shared"
      // item of a kept device. If the nodes manager has no connection records, the earlier value
      // stays.
      Json::Value& list = device["conn"] = Json::Value(Json::arrayValue);
      for (const std::string& connection_id : connections.getMemberNames()) list.append(connections[connection_id]);
    }
  }
  // Tested after the merges, so while signed in a single kept or connected device is enough to
  // prevent the "del" state. A node without an owner email keeps its state even with no devices.
  if (!owner_email.empty() && devices.empty()) record["st"] = "del";
  return true;
}

bool SessionImpl::ControlWantsConnections(Json::Value& connections) {
  const std::vector<std::string> ids = nodes_manager_->GetConnectionIds();
  // With no ids the result is false and the output is left untouched. If there are ids but none
  // leads to a record, the result is true with an empty array.
  if (ids.empty()) return false;
  connections = Json::Value(Json::arrayValue);
  for (const std::string& connection_id : ids) {
    std::string node_id;
    std::string device_id;
    Json::Value records(Json::objectValue);
    // The order matters: the first call fills in the node and device ids that the second one
    // needs. The membership test keeps a connection without a record from being appended as null.
    if (!nodes_manager_->GetConnectionDevice(connection_id, node_id, device_id) ||
        !nodes_manager_->GetConnectionInfo(node_id, device_id, records) || !records.isObject() ||
        !records.isMember(connection_id)) {
      continue;
    }
    connections.append(records[connection_id]);
  }
  return true;
}

bool SessionImpl::ControlWantsConnectionStats(const std::string& connection_id, Json::Value& stats) {
  // The statistics are not requested for a connection that is not open, so the output then stays
  // as the caller passed it.
  return device_connections_->IsConnectionOpen(connection_id) &&
         device_connections_->GetConnectionStats(connection_id, stats);
}

bool SessionImpl::ControlWantsBanners(Json::Value& banners) {
  TARVO_LOGGER(logger);
  logger.Debug("Control wants banners");
  banners = accounts_->Banners();
  return true;
}

bool SessionImpl::ControlWantsToChat(const Json::Value& request) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  const std::string node_id = JSON::MemberText(request, "nid");
  logger.Debug("GUI needs chat channel with node %s", node_id.c_str());
  return chat_manager_->Gui_OpenChat(node_id);
}

bool SessionImpl::ControlSendsChatMessage(const Json::Value& request) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  const std::string node_id = JSON::MemberText(request, "nid");
  logger.Debug("GUI sends a chat message to node %s", node_id.c_str());
  return chat_manager_->Gui_SendMsg(node_id, JSON::MemberText(request, "mid"), JSON::MemberText(request, "text"));
}

bool SessionImpl::ControlAcksChatMessage(const Json::Value& request) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  const std::string node_id = JSON::MemberText(request, "nid");
  const std::string message_id = JSON::MemberText(request, "mid");
  const std::string status = JSON::MemberText(request, "status");
  // An acknowledgement has to name the node, the message and the new status; with any of them
  // empty it is refused before it reaches the chat manager.
  if (node_id.empty() || message_id.empty() || status.empty()) return false;
  return chat_manager_->Gui_AckMsg(node_id, message_id, status);
}

bool SessionImpl::ControlWantsChatHistory(const std::string& node_id, std::string& status, Json::Value& history) {
  return chat_manager_->Gui_GetChatHistory(node_id, status, history);
}

void SessionImpl::ControlDeletesInvite(const std::string& invite_id) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  user_->RemoveInvite(invite_id);
  // Saved before the clients are told to read the list again, because the invitations shown with a
  // device come partly from the user record (see DevicesAddClientMembers).
  user_->Save();
  control_->NotifyListDevs(GetNodeId());
}

}  // namespace tarvo
