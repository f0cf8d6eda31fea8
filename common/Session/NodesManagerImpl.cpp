/*
 * Keeps an in-memory table of nodes, with their devices, invitations and connections, by merging
 * partial JSON reports and telling the delegate what changed. The Update methods change the table
 * under lock_, note the outcomes in local variables and call the delegate after the lock is
 * released, because the mutex is not recursive and the delegate may call back in. The table of
 * nodes and the connection index sit under lock_, accounts and invitations under accounts_lock_;
 * where both are held, lock_ is taken first. Whether a node belongs to another account is read
 * from the owner e-mail that UpdateNode stores, so node records and account e-mails need to be
 * merged before the invitations and connections that refer to them.
 */
#include "common/Session/NodesManagerImpl.h"

#include <optional>
#include <sstream>

#include "common/Core/Logging.h"
#include "common/Core/Settings/User.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Helpers.h"

namespace tarvo::SessionParts {
namespace {

bool IsText(const Json::Value& record, const char* name, const char* text) {
  return JSON::MemberText(record, name) == text;
}

// The number of devices that have connection entries.
int CountConnections(const std::map<std::string, Json::Value>& connections) {
  return static_cast<int>(connections.size());
}

}  // namespace

NodesManagerImpl::NodesManagerImpl(ProbeLimits limits) : limits_(limits) {}

// Covers a session that did not call Terminate itself; after an earlier Terminate this does
// nothing.
NodesManagerImpl::~NodesManagerImpl() { Terminate(); }

// Callers load the pointer once into a local and test that, because Terminate can set it to null
// between two loads.
Session::NodesManager::Delegate* NodesManagerImpl::GetDelegate() { return delegate_.load(); }

// Creates the node when it is missing, so an invitation or connection can be filed before its
// node's own record arrives. Such a node has an empty status, which GetNodeInfo answers as
// unknown. Call with lock_ held.
NodesManagerImpl::Node& NodesManagerImpl::Entry(const std::string& node_id) {
  Node& node = nodes_[node_id];
  node.id = node_id;
  return node;
}

// Looks up without creating, unlike Entry. Call with lock_ held, and do not use the pointer after
// releasing it, since Reset and Terminate empty the table.
NodesManagerImpl::Node* NodesManagerImpl::Find(const std::string& node_id) {
  const auto found = nodes_.find(node_id);
  return found == nodes_.end() ? nullptr : &found->second;
}

bool NodesManagerImpl::Launch(Delegate* delegate) {
  TARVO_LOGGER(logger);
  if (launched_) {
    logger.Error("Already launched");
    return false;
  }
  if (!delegate) {
    logger.Error("Bad arguments");
    return false;
  }
  delegate_ = delegate;
  {
    std::lock_guard<std::mutex> hold(prober_lock_);
    prober_ = Core::WorkLoop::Create(("nodes:prober:" + delegate->GetSessionName()).c_str());
    prober_->Launch(limits_.threads);
  }
  // Set last, because the other operations test this flag before using the delegate, which must be
  // in place by then.
  launched_ = true;
  logger.Debug("Launched.");
  return true;
}

void NodesManagerImpl::Terminate() {
  TARVO_LOGGER(logger);
  // The exchange lets one caller through when several terminate at once or the destructor follows.
  // Clearing the flag first also makes new operations that test it return early and tells running
  // probes to stop.
  if (!launched_.exchange(false)) return;
  delegate_ = nullptr;
  logger.Debug("Terminating...");
  std::shared_ptr<Core::WorkLoop> prober;
  {
    std::lock_guard<std::mutex> hold(prober_lock_);
    // Taken out under the lock but joined after it is released, so a task that needs prober_lock_
    // can still get it and finish instead of blocking the join.
    prober.swap(prober_);
  }
  if (prober) {
    prober->CancelAll();
    // Running probes see launched cleared within one wait, and their TLS
    // handshake is bounded, so this join is bounded too.
    prober->Terminate(true);
  }
  {
    // The tables are emptied after the join, so a probe that was still finishing cannot write into
    // a table already cleared.
    std::lock_guard<std::mutex> hold(lock_);
    nodes_.clear();
  }
  {
    std::lock_guard<std::mutex> hold(accounts_lock_);
    accounts_.clear();
  }
  logger.Debug("Terminated.");
}

void NodesManagerImpl::SetAccountEmail(const std::string& account_id, const std::string& email) {
  std::lock_guard<std::mutex> hold(accounts_lock_);
  accounts_[account_id] = email;
}

std::string NodesManagerImpl::GetAccountEmail(const std::string& account_id) {
  std::lock_guard<std::mutex> hold(accounts_lock_);
  const auto found = accounts_.find(account_id);
  return found == accounts_.end() ? std::string() : found->second;
}

void NodesManagerImpl::Reset() {
  std::lock_guard<std::mutex> hold(lock_);
  // The index goes together with the nodes, since each of its entries names a node and device in
  // that table. Invitation records stay in invites_, so a later partial report can still be
  // completed from them and filed under its node again.
  nodes_.clear();
  connection_index_.clear();
}

// Merges in three stages under the lock: status and name, then what going offline takes away, then
// the device list. A record without "st" keeps the stored status, and the later stages go by that
// status rather than by the record's.
void NodesManagerImpl::UpdateNode(const std::string& node_id, const std::string& owner_email,
                                  const Json::Value& record) {
  Delegate* delegate = GetDelegate();
  // A report is an object; anything else the server sent is skipped.
  if (!launched_ || !delegate || !record.isObject()) return;
  const Json::Value devs = record["devs"];
  const std::string own = delegate->GetNodeId();
  std::string status;
  bool status_changed = false;
  // Device id to visible. The offline stage writes false for each known device and the device
  // stage may overwrite that with true, so the delegate hears one final answer per device.
  std::map<std::string, bool> devices;
  std::map<std::string, Json::Value> removed;
  std::optional<std::string> own_name;
  {
    std::lock_guard<std::mutex> hold(lock_);
    Node& node = Entry(node_id);
    node.owner_email = owner_email;
    if (record.isMember("st")) {
      status = JSON::MemberText(record, "st");
      if (node.status != status) {
        node.status = status;
        status_changed = true;
      }
    }
    if (record.isMember("name")) {
      node.name = JSON::MemberText(record, "name");
      // Every node of the account has a name; only this node's is this
      // node's own, kept for the user and sent at the next enrolment.
      if (node_id == own) own_name = node.name;
    }
    // Whatever the status is, if it is not "onl" the node loses its endpoints, reachability and
    // connections. Invitations survive "off" and are dropped with "del".
    if (node.status != "onl") {
      if (node.status == "del") {
        // Gathers the connections between this node and the deleted one, in both directions: those
        // served here with the other as client, and those served there with this node as client.
        // It has to run before the connections are cleared below. The map is keyed by connection
        // id, so an entry met twice is reported once.
        auto collect = [&](const Node& holder, const std::string& client) {
          for (const auto& [device_id, entries] : holder.connections) {
            for (const std::string& id : entries.getMemberNames()) {
              if (JSON::MemberText(entries[id], "nid_client") == client) removed[id] = entries[id];
            }
          }
        };
        if (const Node* self = Find(own)) collect(*self, node_id);
        collect(node, own);
      }
      for (auto& [device_id, device] : node.devices) {
        device["st"] = "off";
        devices[device_id] = false;
      }
      node.external_address = false;
      node.endpoints.clear();
      node.connections.clear();
      if (node.status == "del") node.invites.clear();
      node.udp = false;
      node.direct = false;
    }
    // Another account's node keeps its device list while "off", whereas the account's own node
    // loses it. For example, "off" with an owner e-mail merges "devs" here, and "off" with an
    // empty owner e-mail goes to the else branch and clears the devices.
    if (node.status == "onl" || (node.status == "off" && !owner_email.empty())) {
      if (devs.isObject()) {
        for (const std::string& device_id : devs.getMemberNames()) {
          const Json::Value& device = devs[device_id];
          if (!device.isObject()) continue;
          const std::string device_status = JSON::MemberText(device, "st");
          if (device_status == "onl" || device_status == "off") {
            // A report with "info" is complete and replaces the stored device. One without it
            // carries a status change, which is applied to a device already known; an unknown one
            // is not stored, as there would be no description to show.
            if (device.isMember("info")) {
              node.devices[device_id] = device;
            } else if (node.devices.count(device_id) != 0) {
              node.devices[device_id]["st"] = device_status;
            }
            devices[device_id] = true;
          } else if (device_status == "del") {
            node.devices.erase(device_id);
            devices[device_id] = false;
          }
        }
      }
      DumpNodeInfo(node);
    } else {
      node.devices.clear();
    }
  }
  // Done after the lock is released, like the delegate calls below, so that code outside this
  // class does not run while the table is held.
  if (own_name) {
    if (const auto user = delegate->GetUser()) user->SetNodeName(*own_name);
  }
  for (const auto& [id, entry] : removed) {
    delegate->NodesManagerUpdatedConnection(id, JSON::MemberText(entry, "nid_server"),
                                            JSON::MemberText(entry, "devid"), "deleted",
                                            JSON::GetBool(entry, "restore", false));
  }
  for (const auto& [device_id, visible] : devices) {
    delegate->NodesManagerUpdatedDeviceVisibility(node_id, device_id, visible);
  }
  if (status_changed) delegate->NodesManagerUpdatedNodeStatus(node_id, status);
}

// Lets a partial report be read as if it were whole. With {"nid":"n1","st":"new"} stored and
// {"st":"accepted"} received, asking for "st" stores and returns "accepted", while asking for
// "nid" returns the stored "n1".
Json::Value NodesManagerImpl::MergeInviteField(const std::string& invite_id, const Json::Value& record,
                                               const std::string& key) {
  std::lock_guard<std::mutex> hold(accounts_lock_);
  const auto found = invites_.find(invite_id);
  if (record.isObject() && record.isMember(key)) {
    if (found != invites_.end()) {
      found->second[key] = record[key];
    } else {
      invites_[invite_id] = record;
    }
    return record[key];
  }
  // An unknown id is not created here, so a report lacking the key leaves no empty invitation
  // behind.
  if (found == invites_.end() || !found->second.isMember(key)) return Json::Value();
  return found->second[key];
}

// Tells whether this node still has an invitation out to the account with that e-mail. The
// invitation holds an account id, which is translated through accounts_; one whose account is not
// known yet does not count. Takes accounts_lock_, so the caller may hold lock_ but not
// accounts_lock_.
bool NodesManagerImpl::InvitedBy(const std::string& own, const std::string& email) {
  std::vector<std::string> recipients;
  {
    std::lock_guard<std::mutex> hold(accounts_lock_);
    for (const auto& [id, invite] : invites_) {
      if (JSON::MemberText(invite, "nid") != own) continue;
      const auto account = accounts_.find(JSON::MemberText(invite, "touid"));
      if (account != accounts_.end() && account->second == email) return true;
    }
  }
  return false;
}

// Forgets how the node was reached and notes its id, so that UpdateInvites can tell the delegate
// once the table is released. Call with lock_ held.
void NodesManagerImpl::Hide(Node& node, std::set<std::string>& hidden) {
  node.endpoints.clear();
  node.direct = false;
  hidden.insert(node.id);
}

// Files each invitation under its node and device, or removes it and whatever depended on it.
// Access between two accounts rests on invitations in either direction, so a node is hidden when
// neither side's invitation is left.
void NodesManagerImpl::UpdateInvites(const Json::Value& account) {
  Delegate* delegate = GetDelegate();
  if (!launched_ || !delegate) return;
  const std::string own = delegate->GetNodeId();
  std::map<std::pair<std::string, std::string>, bool> devices;
  std::set<std::string> hidden;
  std::vector<std::string> offered;
  const Json::Value invites = account.isObject() ? account["invites"] : Json::Value();
  if (!invites.isObject()) return;
  for (const std::string& invite_id : invites.getMemberNames()) {
    const Json::Value& report = invites[invite_id];
    if (!report.isObject()) continue;
    // Read first because a report that gives no node id, directly or from the stored invitation,
    // cannot be filed and is skipped. A known invitation may report just {"st":"deleted"}; its
    // node, device and recipient then come from the stored record.
    const std::string nid = JSON::StringForm(MergeInviteField(invite_id, report, "nid"));
    if (nid.empty()) continue;
    const std::string devid = JSON::StringForm(MergeInviteField(invite_id, report, "devid"));
    const std::string st = JSON::StringForm(MergeInviteField(invite_id, report, "st"));
    const std::string touid = JSON::StringForm(MergeInviteField(invite_id, report, "touid"));
    const std::string recipient = GetAccountEmail(touid);
    // Taken after the merges above, which use accounts_lock_ on their own. It is held to the end
    // of this pass and released before the next invitation.
    std::lock_guard<std::mutex> hold(lock_);
    Node& node = Entry(nid);
    // Relies on UpdateNode having stored the owner e-mail. A node that Entry has just created has
    // none and is treated as the account's own.
    const bool foreign = !node.owner_email.empty();
    if (st != "deleted") {
      node.invites[devid].insert(invite_id);
      if (st == "accepted") {
        devices[{nid, devid}] = true;
      } else if (foreign) {
        offered.push_back(invite_id);
      }
      continue;
    }
    auto set = node.invites.find(devid);
    if (set != node.invites.end()) {
      set->second.erase(invite_id);
      // An emptied set must not stay, because invites.empty() is the test for "no invitation left"
      // below and in GetAccountNodeIds.
      if (set->second.empty()) node.invites.erase(set);
    }
    {
      std::lock_guard<std::mutex> hold_invites(accounts_lock_);
      // Erased before InvitedBy is asked, or the invitation being deleted would count as a
      // remaining one. The inner scope ends first because InvitedBy takes the same lock.
      invites_.erase(invite_id);
    }
    if (foreign) {
      const auto connections = node.connections.find(devid);
      if (connections != node.connections.end()) {
        // The index entries go with the connections they point to; otherwise GetConnectionDevice
        // would still answer for them.
        for (const std::string& id : connections->second.getMemberNames()) connection_index_.erase(id);
        node.connections.erase(connections);
      }
      node.devices.erase(devid);
      if (!InvitedBy(own, node.owner_email) && node.invites.empty()) Hide(node, hidden);
    }
    // This node's own invitation was withdrawn. If two invitations to one account are deleted in
    // the same report, the first pass still finds the second one stored and hides nothing; the
    // second pass finds none and hides that account's nodes.
    if (nid == own && !InvitedBy(own, recipient)) {
      for (auto& [id, other] : nodes_) {
        // The test for an empty recipient matters: the account's own nodes have an empty owner
        // e-mail, so an unknown recipient would match and hide them.
        if (!recipient.empty() && other.owner_email == recipient && other.invites.empty()) Hide(other, hidden);
      }
    }
    devices[{nid, devid}] = false;
  }
  for (const std::string& invite_id : offered) delegate->NodesManagerGotInvite(invite_id);
  for (const auto& [key, visible] : devices) {
    if (visible) {
      delegate->NodesManagerUpdatedDeviceVisibility(key.first, key.second, true);
    } else {
      // The delegate takes the device id first here, while the key is node first.
      delegate->NodesManagerDisablesDeviceReconnect(key.second, key.first);
    }
  }
  // Passed as a batch, so several nodes hidden by one record can go into a single report.
  for (const std::string& node_id : hidden) delegate->NodesManagerUpdatedNodeVisibility(node_id, false, true);
}

// Merges each connection in turn and tells the delegate about it before going on to the next.
// Devices freed by ended connections are announced after the whole record has been applied.
void NodesManagerImpl::UpdateConnections(const Json::Value& account) {
  Delegate* delegate = GetDelegate();
  if (!launched_ || !delegate) return;
  const std::string own = delegate->GetNodeId();
  std::set<std::pair<std::string, std::string>> freed;
  const Json::Value conns = account.isObject() ? account["conns"] : Json::Value();
  if (!conns.isObject()) return;
  for (const std::string& id : conns.getMemberNames()) {
    const Json::Value& report = conns[id];
    if (!report.isObject()) continue;
    std::string st = JSON::MemberText(report, "st");
    if (st == "shared" || st == "reconnecting") {
      // The session knows whether the link is being re-established, so its answer replaces the
      // reported word. A reported "shared" is stored as "reconnecting" while the session is still
      // waiting, and the reverse.
      st = delegate->NodesManagerAsksConnectionReconnecting(id) ? "reconnecting" : "shared";
    }
    bool restore = false;
    std::string server;
    std::string device_id;
    // What the session is told of a live entry, once the table is released.
    std::optional<std::pair<Json::Value, Json::Value>> live;
    // The index is asked first because a later report may omit the node and device, as in
    // {"st":"deleted"}. When the id is not indexed both strings are still empty and are filled
    // from the report.
    if (!GetConnectionDevice(id, server, device_id)) {
      server = JSON::MemberText(report, "nid_server");
      device_id = JSON::MemberText(report, "devid");
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (st != "deleted") {
        Node& node = Entry(server);
        Json::Value& entries = node.connections[device_id];
        // Has to be worked out before entries[id] below, which creates the member and would make
        // every connection look known.
        const bool known = entries.isObject() && entries.isMember(id);
        connection_index_[id] = {server, device_id};
        if (!entries.isObject()) entries = Json::Value(Json::objectValue);
        Json::Value& entry = entries[id];
        // A known connection takes over just the fields that can change; its server, device and
        // client stay as first reported.
        if (known) {
          if (report.isMember("st")) entry["st"] = st;
          for (const char* name : {"link", "redid", "zip", "keepdev"}) {
            if (report.isMember(name)) entry[name] = report[name];
          }
        } else {
          entry = report;
          entry["cid"] = id;
          if (!st.empty()) entry["st"] = st;
          std::string email;
          const std::string client_account = JSON::MemberText(report, "uid_client");
          if (!client_account.empty()) {
            // The stored entry carries the client's e-mail instead of its account id. If the id
            // gives no e-mail, the owner e-mail of the client's node is used, and if that is empty
            // too the field is left out.
            entry.removeMember("uid_client");
            email = GetAccountEmail(client_account);
          }
          if (email.empty()) {
            if (const Node* client = Find(JSON::MemberText(report, "nid_client"))) email = client->owner_email;
          }
          if (!email.empty()) entry["email_client"] = email;
        }
        // A report without "st" leaves the word empty until here. With "shared" stored and
        // {"zip":...} received, the delegate is told "shared" rather than an empty status.
        if (entry.isMember("st")) st = JSON::MemberText(entry, "st");
        if (entry.isMember("restore")) restore = JSON::GetBool(entry, "restore", false);
        const auto device = node.devices.find(device_id);
        // Copies, because entry and the device are references into the table and must not be used
        // after the lock is released.
        live.emplace(entry, device == node.devices.end() ? Json::Value() : device->second);
      } else {
        // An end of a connection this node never heard of adds nothing: no
        // node, no empty connections the clients would be shown.
        Json::Value entry;
        if (Node* node = Find(server)) {
          const auto entries = node->connections.find(device_id);
          if (entries != node->connections.end() && entries->second.isObject() && entries->second.isMember(id)) {
            entries->second.removeMember(id, &entry);
            // Dropping the emptied device key makes GetConnectionInfo answer false again.
            if (entries->second.empty()) node->connections.erase(entries);
          }
        }
        // A device this node was using as the client is not announced as freed. The set yields one
        // announcement per device even when several of its connections end in the same report.
        if (JSON::MemberText(entry, "nid_client") != own) freed.insert({server, device_id});
        restore = JSON::GetBool(entry, "restore", false);
        connection_index_.erase(id);
      }
    }
    if (live) {
      delegate->NodesManagerUpdatesMasterInfo(id, live->first);
      delegate->NodesManagerSetsConnectionInfo(id, live->second);
    }
    delegate->NodesManagerUpdatedConnection(id, server, device_id, st, restore);
  }
  for (const auto& [server, device_id] : freed) delegate->NodesManagerUpdatedDeviceVisibility(server, device_id, true);
}

void NodesManagerImpl::UpdateConnectionReconnectState(const std::string& connection_id) {
  Delegate* delegate = GetDelegate();
  if (!launched_ || !delegate) return;
  std::string server;
  std::string device_id;
  std::string st;
  bool restore = false;
  // Asked before the lock is taken, as the delegate may call back into the table. The connection
  // can disappear in the meantime, hence the lookups that return quietly below.
  const bool reconnecting = delegate->NodesManagerAsksConnectionReconnecting(connection_id);
  {
    std::lock_guard<std::mutex> hold(lock_);
    const auto indexed = connection_index_.find(connection_id);
    if (indexed == connection_index_.end()) return;
    std::tie(server, device_id) = indexed->second;
    Node* node = Find(server);
    if (!node) return;
    const auto entries = node->connections.find(device_id);
    if (entries == node->connections.end() || !entries->second.isMember(connection_id)) return;
    Json::Value& entry = entries->second[connection_id];
    st = JSON::MemberText(entry, "st");
    if (st == "shared" && reconnecting) {
      st = "reconnecting";
    } else if (st == "reconnecting" && !reconnecting) {
      st = "shared";
    } else {
      // Already in the right state, or in one such as "deleted" that this switch does not touch;
      // the delegate is told about actual changes only.
      return;
    }
    entry["st"] = st;
    restore = JSON::GetBool(entry, "restore", false);
  }
  delegate->NodesManagerUpdatedConnection(connection_id, server, device_id, st, restore);
}

bool NodesManagerImpl::SetOfflineMode(std::vector<std::string>& changed) {
  TARVO_LOGGER(logger);
  if (!launched_) return false;
  logger.Debug("switch to offline mode");
  Delegate* delegate = GetDelegate();
  if (!delegate) return false;
  // The open connections that keep their device stay; the session says
  // which they are, asked while the table is not held.
  std::set<std::string> kept;
  for (const std::string& cid : ConnectionIdsOfDevices()) {
    if (delegate->NodesManagerAsksConnectionOpen(cid) && delegate->NodesManagerAsksConnectionKeepdev(cid)) {
      kept.insert(cid);
    }
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& [node_id, node] : nodes_) {
      logger.Debug("node %s had %d devices and %d connections", node_id.c_str(), static_cast<int>(node.devices.size()),
                   CountConnections(node.connections));
      const bool had_devices = !node.devices.empty();
      for (const auto& [device_id, device] : node.devices) {
        const auto entries = node.connections.find(device_id);
        if (entries != node.connections.end() && entries->second.isObject()) {
          // getMemberNames returns its own list of names, so members can be removed inside the
          // loop.
          for (const std::string& id : entries->second.getMemberNames()) {
            const Json::Value& entry = entries->second[id];
            const std::string cid = JSON::MemberText(entry, "cid");
            if (entry.isObject() && kept.count(cid) != 0) continue;
            logger.Debug("remove connection from node %s dev %s", node_id.c_str(), device_id.c_str());
            entries->second.removeMember(id);
          }
        }
        logger.Debug("remove dev %s from node %s", device_id.c_str(), node_id.c_str());
      }
      // Cleared after the loop rather than in it, since the loop walks this same map. The kept
      // connections stay in node.connections without their device record.
      node.devices.clear();
      logger.Debug("node %s now has %d devices and %d connections", node_id.c_str(), 0,
                   CountConnections(node.connections));
      const bool was_online = node.status == "onl";
      if (was_online) node.status = "off";
      // A node that was already "off" still counts when it had devices, as another account's node
      // can, because its device list has just changed.
      if (had_devices || was_online) {
        changed.push_back(node_id);
        logger.Debug("changed nodes: + %s", node_id.c_str());
      }
    }
  }
  // Ids are appended to the caller's list, so it must be passed in empty: anything already there
  // would be reported "off" too and make the answer true.
  for (const std::string& node_id : changed) delegate->NodesManagerUpdatedNodeStatus(node_id, "off");
  return !changed.empty();
}

// Collects the "cid" of the entries under devices the nodes still list, the same ones
// SetOfflineMode goes through. It returns a copy so that the delegate can be asked about each with
// the table released.
std::set<std::string> NodesManagerImpl::ConnectionIdsOfDevices() {
  std::set<std::string> ids;
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& [node_id, node] : nodes_) {
    for (const auto& [device_id, device] : node.devices) {
      const auto entries = node.connections.find(device_id);
      if (entries == node.connections.end() || !entries->second.isObject()) continue;
      for (const std::string& id : entries->second.getMemberNames()) {
        const Json::Value& entry = entries->second[id];
        const std::string cid = entry.isObject() ? JSON::MemberText(entry, "cid") : std::string();
        if (!cid.empty()) ids.insert(cid);
      }
    }
  }
  return ids;
}

bool NodesManagerImpl::GetNodeInfo(const std::string& node_id, Json::Value& out) {
  TARVO_LOGGER(logger);
  Delegate* delegate = GetDelegate();
  if (!launched_ || !delegate) return false;
  if (!out.isObject() && !out.isNull()) {
    logger.Error("Bad argument");
    return false;
  }
  // Emptied before the lookup, so on a failed one the caller is left with an empty object and not
  // with an earlier answer.
  out = Json::Value(Json::objectValue);
  const std::string own = delegate->GetNodeId();
  std::lock_guard<std::mutex> hold(lock_);
  const Node* node = Find(node_id);
  if (!node) {
    logger.Error("Unable to find node #%s", node_id.c_str());
    return false;
  }
  // The node was created by an invitation or connection and no status has been merged for it yet.
  if (node->status.empty()) return false;
  const bool foreign = !node->owner_email.empty();
  out["nid"] = node_id;
  out["name"] = node->name;
  out["st"] = node->status;
  // For this node it says whether it has an external address, for any other node whether it is
  // reached from here.
  out["eip"] = node_id == own ? node->external_address : node->Reached();
  if (foreign) out["email"] = node->owner_email;
  Json::Value devs(Json::objectValue);
  for (const auto& [device_id, device] : node->devices) {
    // The two kinds of node are filtered differently. Another account's device is listed while an
    // invitation for it exists, even when it is "off"; an own device is listed unless it is "off".
    if (foreign ? node->invites.count(device_id) == 0 : IsText(device, "st", "off")) continue;
    devs[device_id] = device;
  }
  out["devs"] = devs;
  return true;
}

bool NodesManagerImpl::GetDeviceInfo(const std::string& node_id, const std::string& device_id, Json::Value& out) {
  TARVO_LOGGER(logger);
  if (!launched_) return false;
  if (!out.isObject() && !out.isNull()) {
    logger.Error("Bad argument");
    return false;
  }
  out = Json::Value(Json::objectValue);
  std::lock_guard<std::mutex> hold(lock_);
  const Node* node = Find(node_id);
  if (!node) {
    logger.Error("Unable to find node #%s", node_id.c_str());
    return false;
  }
  const auto device = node->devices.find(device_id);
  if (device == node->devices.end()) {
    logger.Error("Device '%s' at node #%s was not found", device_id.c_str(), node_id.c_str());
    return false;
  }
  out = device->second;
  return true;
}

bool NodesManagerImpl::GetInviteInfo(const std::string& node_id, const std::string& device_id, Json::Value& out) {
  TARVO_LOGGER(logger);
  if (!launched_) return false;
  if (!out.isObject() && !out.isNull()) {
    logger.Error("Bad argument");
    return false;
  }
  out = Json::Value(Json::objectValue);
  std::set<std::string> ids;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const Node* node = Find(node_id);
    if (!node) {
      logger.Error("Unable to find node #%s", node_id.c_str());
      return false;
    }
    const auto invites = node->invites.find(device_id);
    if (invites == node->invites.end()) {
      logger.Error("Device '%s' at node #%s was not found", device_id.c_str(), node_id.c_str());
      return false;
    }
    // Copied so that lock_ can be released before accounts_lock_ is taken. An invitation deleted
    // between the two is left out of the answer.
    ids = invites->second;
  }
  std::lock_guard<std::mutex> hold(accounts_lock_);
  for (const std::string& id : ids) {
    const auto invite = invites_.find(id);
    if (invite != invites_.end()) out[id] = invite->second;
  }
  return true;
}

bool NodesManagerImpl::GetConnectionInfo(const std::string& node_id, const std::string& device_id,
                                         Json::Value& out) {
  TARVO_LOGGER(logger);
  if (!out.isObject() && !out.isNull()) {
    logger.Error("Bad argument");
    return false;
  }
  out = Json::Value(Json::objectValue);
  std::lock_guard<std::mutex> hold(lock_);
  const Node* node = Find(node_id);
  if (!node) {
    logger.Debug("Unable to find node #%s", node_id.c_str());
    return false;
  }
  const auto entries = node->connections.find(device_id);
  if (entries == node->connections.end()) {
    logger.Debug("Connection for device '%s' at node #%s was not found", device_id.c_str(), node_id.c_str());
    return false;
  }
  out = entries->second;
  return true;
}

int NodesManagerImpl::GetIdleTimeoutForDevice(const std::string& node_id, const std::string& device_id) {
  TARVO_LOGGER(logger);
  std::lock_guard<std::mutex> hold(lock_);
  const Node* node = Find(node_id);
  if (!node) {
    logger.Debug("Unable to find node #%s", node_id.c_str());
    return 0;
  }
  const auto device = node->devices.find(device_id);
  if (device == node->devices.end()) {
    logger.Debug("Unable to find device %s @ node #%s", device_id.c_str(), node_id.c_str());
    return 0;
  }
  const Json::Value& info = device->second["info"];
  // A value of another type, such as the string "30", counts as not set and gives 0, just like an
  // unknown node or device.
  if (info.isObject() && info["timeout"].isInt()) {
    const int seconds = info["timeout"].asInt();
    logger.Debug("Timeout %d seconds for device %s @ node #%s", seconds, device_id.c_str(), node_id.c_str());
    return seconds;
  }
  logger.Debug("No timeout settings for device %s @ node #%s", device_id.c_str(), node_id.c_str());
  return 0;
}

std::string NodesManagerImpl::GetNodeStatus(const std::string& node_id) {
  if (!launched_) return {};
  std::lock_guard<std::mutex> hold(lock_);
  const Node* node = Find(node_id);
  return node ? node->status : std::string();
}

std::vector<std::string> NodesManagerImpl::GetAccountNodeIds() {
  std::vector<std::string> ids;
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& [id, node] : nodes_) {
    // A foreign node drops out of this list when its last invitation is removed, even though its
    // entry stays in the table.
    if (node.owner_email.empty() || !node.invites.empty()) ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> NodesManagerImpl::GetConnectionIds() {
  std::vector<std::string> ids;
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& [id, key] : connection_index_) ids.push_back(id);
  return ids;
}

bool NodesManagerImpl::GetConnectionDevice(const std::string& connection_id, std::string& node_id,
                                           std::string& device_id) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = connection_index_.find(connection_id);
  if (found == connection_index_.end()) return false;
  std::tie(node_id, device_id) = found->second;
  return true;
}

bool NodesManagerImpl::IsOwnAccountNode(const std::string& node_id) {
  std::lock_guard<std::mutex> hold(lock_);
  const Node* node = Find(node_id);
  return node && node->owner_email.empty();
}

// Reads both answers under one lock, so they describe the same moment. has_endpoints may be null;
// for an unknown node both are false.
bool NodesManagerImpl::Visible(const std::string& node_id, bool* has_endpoints) {
  std::lock_guard<std::mutex> hold(lock_);
  const Node* node = Find(node_id);
  if (has_endpoints) *has_endpoints = node && !node->endpoints.empty();
  return node && node->Reached();
}

bool NodesManagerImpl::IsNodeVisible(const std::string& node_id) { return Visible(node_id, nullptr); }

// Writes the node as a single log message. UpdateNode calls it with lock_ held, so it must not
// call anything that takes that lock.
void NodesManagerImpl::DumpNodeInfo(const Node& node) {
  TARVO_LOGGER(logger);
  std::ostringstream text;
  text << "\nNode #" << node.id << ":\n";
  text << "\tcomp_name  : " << node.name << "\n";
  text << "\tstatus     : " << node.status << "\n";
  text << "\texternal_ip: " << (node.external_address ? 1 : 0) << "\n";
  text << "\tvisible    : " << (node.direct ? "Visible" : "Unvisible") << "\n";
  text << "\tudp_natt   : " << (node.udp ? "Compatible" : "Uncompatible") << "\n";
  if (!node.devices.empty()) {
    text << "\tdevices    :\n";
    for (const auto& [device_id, device] : node.devices) {
      const Json::Value& info = device["info"];
      text << "\t\t'" << device_id << "':\n";
      text << "\t\t\tkind       : " << JSON::MemberText(info, "kind") << "\n";
      text << "\t\t\tname       : " << JSON::MemberText(info, "name") << "\n";
      text << "\t\t\tdescription: " << JSON::MemberText(info, "nick") << "\n";
      text << "\t\t\tstatus     : " << JSON::MemberText(device, "st") << "\n";
    }
  }
  if (!node.endpoints.empty()) {
    text << "\tendpoints  :\n";
    for (const Endpoint& endpoint : node.endpoints) text << "\t\t" << endpoint.Host() << ":" << endpoint.port << "\n";
  }
  // Passed as an argument and not as the format, since names in the text may contain percent
  // signs.
  logger.Debug("%s", text.str().c_str());
}

}  // namespace tarvo::SessionParts
