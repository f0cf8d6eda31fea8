/*
 * Hands the transport of an established channel to its purpose, which is chat, a device connection
 * or the reconnecting of one, and then drops the channel's ticket. The command is checked in
 * steps: the type of the ids, the use, what that use requires, and last the ticket itself. Once
 * the ids are well formed, an unknown use or an unmet requirement releases the named channels, so
 * a refused command also ends them.
 */
#include "common/Core/Logging.h"
#include "common/PeerLink/DeviceConnectorImpl.h"

namespace tarvo::PeerLink {
namespace {

// The warnings of one use when its requirements are not met.
struct UseWarnings {
  const char* scalar;
  // This and `no_cid` are null for chat, which needs no params.
  const char* params;
  const char* no_cid;
};

bool NeedsParams(const std::string& use) { return use == "dev" || use == "reconnect_dev"; }

}  // namespace

bool DeviceConnectorImpl::UseChannel(const Json::Value& command) {
  TARVO_LOGGER(logger);
  const std::string use = MemberText(command, "use");
  // jsoncpp allows a lookup by name only on an object or null, hence the test. An absent member
  // reads as null and is refused below.
  const Json::Value& chid = command.isObject() ? command["chid"] : Json::Value::null;
  bool ids_ok = chid.isString() || chid.isArray();
  // One bad element refuses the whole list: ["7", 8] releases nothing, not even channel 7. An
  // empty list passes.
  for (const Json::Value& one : chid.isArray() ? chid : Json::Value(Json::arrayValue)) ids_ok = ids_ok && one.isString();
  if (!ids_ok) {
    logger.Warning("Unsupported channel id parameter");
    return false;
  }
  UseWarnings warnings{};
  if (use == "chat") {
    warnings = {"Using channel for chat, expected scalar channel id", nullptr, nullptr};
  } else if (use == "dev") {
    warnings = {"Using channel for device, expected scalar channel id",
                "Using channel for device, expected params object with connection settings",
                "Using channel for device: no conn_id specified!"};
  } else if (use == "reconnect_dev") {
    warnings = {"Using channel for reconnecting device, expected scalar channel id",
                "Using channel for reconnecting device, expected params object with connection id",
                "Using channel for reconnecting device: no conn_id specified!"};
  } else {
    // The result is false here too, even though the channels were released.
    ReleaseChannels(chid);
    return false;
  }
  const Json::Value& params = command["params"];
  // The first unmet requirement wins, and params must be known to be an object before "cid" is
  // looked up in it. For example, use "dev" with chid "7" and params {} ends at `no_cid`.
  const char* unmet = !chid.isString()                         ? warnings.scalar
                      : NeedsParams(use) && !params.isObject() ? warnings.params
                      : NeedsParams(use) && MemberText(params, "cid").empty() ? warnings.no_cid
                                                                               : nullptr;
  if (unmet) {
    logger.Warning("%s", unmet);
    ReleaseChannels(chid);
    return false;
  }
  const std::string id = chid.asString();
  const std::string cid = MemberText(params, "cid");
  std::lock_guard<std::mutex> hold(tickets_lock_);
  auto found = tickets_.find(id);
  // A channel still making its link has nothing to hand on yet.
  if (found == tickets_.end() || !found->second.is_channel || !found->second.transport) {
    logger.Warning("Channel #%s not found", id.c_str());
    return false;
  }
  // A reference of its own, as the ticket is erased below while posted calls still need the
  // transport.
  std::shared_ptr<IO::Transport> transport = found->second.transport;
  if (use == "chat") {
    logger.Info("Using channel #%s for chat with node %s", id.c_str(), found->second.peer_node_id.c_str());
    reports_->Direct([peer = found->second.peer_node_id, transport](Delegate& delegate) {
      delegate.DeviceConnectorUsesChannelForChat(peer, transport);
    });
  } else if (use == "dev") {
    logger.Info("Using channel #%s for device connection #%s", id.c_str(), cid.c_str());
    // No handshake names the connection here, so nothing was agreed.
    Json::Value parameters = params;
    // A null handshake offers nothing, so each member of connection_offers is taken out of the
    // copy, even one that the command's params named.
    AgreeOffers(limits_.connection_offers, Json::Value(), parameters);
    reports_->Post([cid, parameters, transport](Delegate& delegate) {
      delegate.DeviceConnectorEstablishedConnection(cid, parameters, transport);
    });
  } else {
    const std::string key = params["symmetric_key"].isString() ? params["symmetric_key"].asString() : std::string();
    logger.Info("Using channel #%s for reconnecting device connection #%s", id.c_str(), cid.c_str());
    reports_->Post([cid, transport, key](Delegate& delegate) {
      delegate.DeviceConnectorReconnectingOK(cid, transport, key);
    });
  }
  // A channel can be used once; a second command with the same id ends at "not found".
  tickets_.erase(found);
  return true;
}

void DeviceConnectorImpl::ReleaseChannels(const Json::Value& channel_ids) {
  std::vector<std::string> ids;
  if (channel_ids.isString()) ids.push_back(channel_ids.asString());
  for (const Json::Value& one : channel_ids.isArray() ? channel_ids : Json::Value(Json::arrayValue)) {
    ids.push_back(one.asString());
  }
  std::lock_guard<std::mutex> hold(tickets_lock_);
  for (const std::string& id : ids) {
    auto found = tickets_.find(id);
    // Connections have tickets in the same map, and their ids are passed over here.
    if (found == tickets_.end() || !found->second.is_channel) continue;
    // The transport may still be null if the link is not made yet; the delegate then hears only of
    // the failure, with error -1.
    FailChannelTicketLocked(id, found->second, found->second.transport, -1);
    tickets_.erase(found);
  }
}

}  // namespace tarvo::PeerLink
