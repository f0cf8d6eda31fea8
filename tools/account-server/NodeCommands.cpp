/*
 * Dispatches a signed-in node's packets by "cmd" and carries out those that report state or manage
 * invitations, names, logouts and certificates. Handlers run on the server's loop and work
 * directly on the shared model. A request typically goes through the same stages: check that the
 * target belongs to the asker's account, refuse with an error text, change the model, answer under
 * the request's tag, then publish the change to the nodes that may see it. Reports differ: their
 * valid parts are applied even when others are refused, and success gets no answer.
 */
#include <ctime>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/JSON/Helpers.h"
#include "tools/account-server/AccountServerImpl.h"
#include "tools/account-server/Bounds.h"
#include "tools/account-server/MemberReader.h"

// The requests of a signed-in node: its reports, invitations, names,
// logouts and certificate renewal.
namespace tarvo::AccountServer {
namespace {

// The member as a short text; empty when missing, of another type or long.
std::string ShortText(const Json::Value& object, const char* name) {
  // Comes before the lookup because jsoncpp's operator[] with a name is not usable on a text,
  // number or array, and packets may hold any of these where an object is expected.
  if (!object.isObject()) return {};
  const Json::Value& value = object[name];
  // A text past the limit reads as empty, not cut short, so callers treat it like a missing
  // member. An overlong "devid" in an invitation therefore ends in "device_not_found".
  if (value.isString()) return value.asString().size() <= Bounds::kMaxText ? value.asString() : std::string();
  if (value.isIntegral()) return JSON::StringForm(value);
  return {};
}

}  // namespace

// The link only carries a node id, so the record is looked up afresh for each packet, and a link
// whose node is gone from the model is closed. Handlers get the record by reference.
void AccountServerImpl::OnNodeRequest(const std::shared_ptr<NodeLink>& link, const Json::Value& packet) {
  TARVO_CHECK_ON_LOOP(loop_);
  Node* node = model_.FindNode(link->nid());
  if (!node) return CloseLink(link);
  const std::string cmd = JSON::MemberText(packet, "cmd");
  if (cmd == "inf_nod") {
    OnInfNod(link, *node, packet);  // sent without a response handler: answered only when refused
  } else if (cmd == "ping") {
    Respond(link, packet, "OK", EmptyPayload());
  } else if (cmd == "conn_udp_addr" || cmd == "chan_udp_addr" || cmd == "conn_info" || cmd == "chan_info") {
    OnSetupReport(link, *node, packet);
  } else if (cmd == "connect_remote_dev") {
    OnConnectRemoteDev(link, *node, packet);
  } else if (cmd == "disconnect_remote_dev") {
    OnDisconnectRemoteDev(link, *node, packet);
  } else if (cmd == "reconnect_dev") {
    OnReconnectDev(link, *node, packet);
  } else if (cmd == "invite_add") {
    OnInviteAdd(link, *node, packet);
  } else if (cmd == "invite_accept") {
    OnInviteAccept(link, *node, packet);
  } else if (cmd == "invite_del") {
    OnInviteDel(link, *node, packet);
  } else if (cmd == "node_set_name") {
    OnNodeSetName(link, *node, packet);
  } else if (cmd == "node_logout") {
    OnNodeLogout(link, *node, packet);
  } else if (cmd == "get_new_certificate") {
    OnGetNewCertificate(link, *node, packet);
  } else if (cmd == "chat_open") {
    OnChatOpen(link, *node, packet);
  } else {
    Respond(link, packet, "not_supported", EmptyPayload());
  }
}

// Applies what fits of the report; when anything was past the bounds (or
// of the wrong type) the node is told so under the report's tag. It sends
// reports without a response handler, so that answer only shows in its log.
void AccountServerImpl::OnInfNod(const std::shared_ptr<NodeLink>& link, Node& node, const Json::Value& packet) {
  TARVO_CHECK_ON_LOOP(loop_);
  TARVO_LOGGER(logger);
  // The temporary reader may go at the end of this line: Object returns a reference into `packet`
  // (or to a static empty object), and that is what x_node keeps.
  MemberReader x_node(MemberReader(packet).Object("x_node"));
  MemberReader report(x_node.Object("node"));
  const Json::Value& conns = x_node.Object("conns");
  const Json::Value& devs = report.Object("devs");
  const Json::Value& addr = report.Object("addr");
  const Json::Value& direct = report.Object("direct");
  // Has to follow the Object calls above, since they record the errors tested here. However many
  // containers have the wrong type, they count as one refused part; the loops below add one for
  // each bad entry.
  size_t refused = report.ok() && x_node.ok() ? 0 : 1;
  OnConnectionsReport(node, conns);
  Json::Value diff(Json::objectValue);

  for (const std::string& devid : devs.getMemberNames()) {
    const Json::Value& device = devs[devid];
    if (!device.isObject()) {
      ++refused;
    } else if (JSON::GetString(device, "st", "") == "del") {
      // Only a device that was really removed is published, so a repeated "del" causes no push and
      // is not counted as refused.
      if (model_.RemoveDevice(node, devid)) diff["devs"][devid]["st"] = "del";
    } else if (model_.SetDevice(node, devid, device["info"])) {
      // Publishes the record as the model now holds it, not the node's own text.
      diff["devs"][devid] = node.devs[devid];
    } else {
      ++refused;
    }
  }
  for (const std::string& address : addr.getMemberNames()) {
    if (!addr[address].isBool()) {
      ++refused;
    } else if (!addr[address].asBool()) {
      node.addr.erase(address);  // a removal is never forwarded as false
    } else if (address.size() > Bounds::kMaxAddressText ||
               (!node.addr.count(address) && node.addr.size() >= Bounds::kMaxAddresses)) {
      ++refused;
    } else if (node.addr.insert(address).second) {
      diff["addr"][address] = true;
    }
  }
  if (report.Has("udp")) {
    node.udp = report.Bool("udp", node.udp);
    diff["udp"] = node.udp;
  }
  // "direct" tells, per other node Y, whether this node reaches Y; Y's record
  // carries it, keyed by this node. Only nodes that are shown each other.
  for (const std::string& other_nid : direct.getMemberNames()) {
    Node* other = model_.FindNode(other_nid);
    // The order matters: `other` is tested before it is used, and the type before asBool below. As
    // with addresses, the kMaxDirect limit spares an entry this node already has in the other's
    // record.
    if (!other || other == &node || !direct[other_nid].isBool() || !model_.Sees(node, *other) ||
        (!other->direct.isMember(node.nid) && other->direct.size() >= Bounds::kMaxDirect)) {
      ++refused;
      continue;
    }
    const bool reaches = direct[other_nid].asBool();
    // An unchanged value is skipped, so a node repeating its report does not cause a push for
    // every peer.
    if (other->direct.isMember(node.nid) && other->direct[node.nid].asBool() == reaches) continue;
    other->direct[node.nid] = reaches;
    Json::Value other_diff;
    other_diff["direct"][node.nid] = reaches;
    // Published here and not through `diff`, because the change belongs to the other node's
    // record.
    PublishNodeChange(other_nid, other_diff);
  }
  if (!diff.empty()) PublishNodeChange(node.nid, diff);
  if (refused > 0) {
    logger.Warning("Node %s: %zu parts of its report are past the bounds or malformed; refused.", node.nid.c_str(),
                   refused);
    Respond(link, packet, Bounds::kRefusal, EmptyPayload());
  }
}

void AccountServerImpl::OnInviteAdd(const std::shared_ptr<NodeLink>& link, Node& node, const Json::Value& packet) {
  TARVO_CHECK_ON_LOOP(loop_);
  const Json::Value& invite = packet["invite3"];
  const std::string nid = ShortText(invite, "nid");
  const std::string devid = ShortText(invite, "devid");
  const std::string to = ShortText(invite, "to");
  const Node* shared = model_.FindNode(nid);
  // Any node of the asker's account will do, not just the asking one. The device need not have
  // been reported yet; its id only has to be non-empty.
  if (!shared || shared->uid != node.uid || shared->st == "del" || devid.empty()) {
    return Respond(link, packet, "device_not_found", EmptyPayload());
  }
  const Account* invitee = model_.FindAccountByEmail(to);
  if (!invitee) return Respond(link, packet, "user_not_found", EmptyPayload());
  if (invitee->uid == node.uid) return Respond(link, packet, "self_invite", EmptyPayload());
  // Makes a repeated request harmless: it gets the id of the invitation already there. Standing
  // before the limits, it gives that answer even when the account has no invitations left to send.
  if (const Invitation* existing = model_.FindLiveInvitation(nid, devid, invitee->uid)) {
    Json::Value payload;
    payload["invid"] = existing->invid;
    return Respond(link, packet, "already_exists", payload);
  }
  if (devid.size() > Bounds::kMaxId || model_.InvitationsSent(node.uid) >= Bounds::kMaxInvitationsSent ||
      model_.InvitationsReceived(invitee->uid) >= Bounds::kMaxInvitationsReceived) {
    TARVO_LOGGER(logger);
    logger.Warning("Node %s: an invitation past the bounds; refused.", node.nid.c_str());
    return Respond(link, packet, Bounds::kRefusal, EmptyPayload());
  }
  const Invitation* invitation = model_.AddInvitation(nid, devid, invitee->uid);
  Json::Value payload;
  payload["invid"] = invitation->invid;
  Respond(link, packet, "OK", payload);
  PublishInvitationChange(invitation->invid);
}

void AccountServerImpl::OnInviteAccept(const std::shared_ptr<NodeLink>& link, Node& node, const Json::Value& packet) {
  TARVO_CHECK_ON_LOOP(loop_);
  Invitation* invitation = model_.FindInvitation(ShortText(packet, "invid"));
  // An unknown id, an invitation no longer live and one meant for another account get the same
  // answer, so a stranger cannot learn which ids exist.
  if (!invitation || !invitation->live() || invitation->touid != node.uid) {
    return Respond(link, packet, "invite_not_found", EmptyPayload());
  }
  invitation->st = "accepted";
  Json::Value payload;
  payload["invid"] = invitation->invid;
  Respond(link, packet, "OK", payload);
  PublishInvitationChange(invitation->invid);
}

void AccountServerImpl::OnInviteDel(const std::shared_ptr<NodeLink>& link, Node& node, const Json::Value& packet) {
  TARVO_CHECK_ON_LOOP(loop_);
  Invitation* invitation = model_.FindInvitation(ShortText(packet, "invid"));
  const Node* shared = invitation ? model_.FindNode(invitation->nid) : nullptr;
  // Either side may end an invitation: the account that shares the device or the one invited.
  if (!invitation || !invitation->live() || !shared ||
      (shared->uid != node.uid && invitation->touid != node.uid)) {
    return Respond(link, packet, "invite_not_found", EmptyPayload());
  }
  invitation->st = "deleted";
  // A copy, because the invitation's own text goes away with RemoveInvitation. The record is
  // marked and published first and removed last, as publishing is given only the id and needs the
  // record still in the model.
  const std::string invid = invitation->invid;
  Respond(link, packet, "OK", EmptyPayload());
  PublishInvitationChange(invid);
  model_.RemoveInvitation(invid);
}

void AccountServerImpl::OnNodeSetName(const std::shared_ptr<NodeLink>& link, Node& node, const Json::Value& packet) {
  TARVO_CHECK_ON_LOOP(loop_);
  Node* target = model_.FindNode(ShortText(packet, "nid"));
  const std::string name = ShortText(packet, "name");
  if (!target || target->uid != node.uid || target->st == "del") {
    return Respond(link, packet, "node_not_found", EmptyPayload());
  }
  // A name that ShortText dropped as too long arrives empty and is answered here; the next line is
  // for one that it let through but that exceeds kMaxName.
  if (name.empty()) return Respond(link, packet, "command_invalid", EmptyPayload());
  if (name.size() > Bounds::kMaxName) return Respond(link, packet, Bounds::kRefusal, EmptyPayload());
  for (const Node* other : model_.NodesOf(node.uid)) {
    // The target itself is left out, so setting its present name again succeeds, and names of
    // deleted nodes are free for reuse.
    if (other != target && other->st != "del" && other->name == name) {
      return Respond(link, packet, "name_exist", EmptyPayload());
    }
  }
  target->name = name;
  Json::Value payload;
  payload["name"] = name;
  Respond(link, packet, "OK", payload);
  Json::Value diff;
  diff["name"] = name;
  PublishNodeChange(target->nid, diff);
}

void AccountServerImpl::OnNodeLogout(const std::shared_ptr<NodeLink>& link, Node& node, const Json::Value& packet) {
  TARVO_CHECK_ON_LOOP(loop_);
  Node* target = model_.FindNode(ShortText(packet, "nid"));
  if (!target || target->uid != node.uid || target->st == "del") {
    return Respond(link, packet, "node_not_found", EmptyPayload());
  }
  Json::Value payload;
  payload["nid"] = target->nid;
  // Answered before the deletion because a node may log itself out, and DeleteNode then signs out
  // the very link this answer uses.
  Respond(link, packet, "OK", payload);
  DeleteNode(*target, "node_logout");
}

// The goodbye is sent while the link is still registered as signed in. After that the link's flag
// and its signed_in_ entry are cleared together. The record itself stays, marked "del", which is
// what the handlers above test to refuse later commands on it.
void AccountServerImpl::DeleteNode(Node& node, const std::string& reason) {
  TARVO_CHECK_ON_LOOP(loop_);
  SendGoodbye(node.nid, reason);
  if (std::shared_ptr<NodeLink> link = SignedInLink(node.nid)) {
    link->signed_in = false;
    signed_in_.erase(node.nid);
  }
  node.st = "del";
  model_.ClearDevices(node);
  // The diff is empty because the push carries "st" anyway: viewers of a device-only change also
  // receive the node's "st".
  PublishNodeChange(node.nid, EmptyPayload());
}

void AccountServerImpl::OnGetNewCertificate(const std::shared_ptr<NodeLink>& link, Node& node,
                                            const Json::Value& packet) {
  TARVO_CHECK_ON_LOOP(loop_);
  TARVO_LOGGER(logger);
  const Account* account = model_.FindAccount(node.uid);
  if (!account || JSON::GetString(packet, "email", "") != account->email) {
    return Respond(link, packet, "bad_account", EmptyPayload());
  }
  const std::string request = JSON::GetString(packet, "csr", "");
  if (request.empty() || request.size() > Bounds::kMaxRequest) {
    return Respond(link, packet, "bad_request", EmptyPayload());
  }
  // std::stoull throws on a text that is no number; this id comes from the model, not from the
  // packet.
  const uint64_t nid = std::stoull(node.nid);
  CertificateAuthority::Issued issued;
  std::string error;
  if (!authority_.SignNodeRequest(request, nid, model_.NewSerial(), config_.cert_days, issued, error)) {
    logger.Warning("Node %s: renewal refused: %s", node.nid.c_str(), error.c_str());
    return Respond(link, packet, "bad_request", EmptyPayload());
  }
  // The old serial is saved before it is overwritten, since a node may go on signing in with its
  // earlier certificate after a renewal. Nothing changes here unless signing succeeded.
  node.older_certificates.push_back(node.certificate);
  node.certificate = IssuedSerial{issued.serial, issued.expires};
  Json::Value payload;
  payload["certificate"] = issued.certificate;
  Respond(link, packet, "OK", payload);
  Json::Value diff;
  // Taken from the full record after the update, so the pushed value has the same form as in a
  // complete node record.
  diff["ssl_crt_no"] = model_.NodeRecord(node, nullptr)["ssl_crt_no"];
  PublishNodeChange(node.nid, diff);
}

}  // namespace tarvo::AccountServer
