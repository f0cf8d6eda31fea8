/*
 * Keeps the client's picture of the service: link and server state, the trees of the local and the
 * remote nodes, the invites taken from those trees, and the banners. Updates are stored first and
 * reported through the status and node callbacks afterwards, with lock_ released. Many of the
 * getters wait a short time for the first data to arrive, then answer with compact JSON, ids or
 * counts. Remote trees that come early are held without notice until AnnouncesRemotes turns true.
 * Link state 1 wipes the node data and resets the local signals, so later readers wait again.
 */
#include "gui/windows/common/DllModel.h"

#include <set>
#include <vector>

#include "common/Core/JsonText/JsonText.h"
#include "common/JSON/Helpers.h"

namespace tarvo::control {

namespace {

// Spent per signal: WaitStateKnown can take 300 ms when the link signal comes late and the server
// signal not at all.
constexpr int kStateWaitMs = 150;
constexpr int kTreeWaitMs = 100;

using JSON::MemberText;

std::string Compact(const Json::Value& value) { return Core::JsonText::WriteCompact(value); }

// Gives an empty array for a missing or malformed list, so callers can loop and count without
// checks. Otherwise the reference points into `tree` and lives no longer than it.
const Json::Value& Devices(const Json::Value& tree) {
  static const Json::Value kNone(Json::arrayValue);
  if (!tree.isObject()) return kNone;
  // JsonCpp's find takes the begin and end of the key, hence the 7 characters of "devices"; the
  // other lookups below count their keys the same way. Unlike operator[] on a non-const value, it
  // inserts nothing.
  const Json::Value* devices = tree.find("devices", "devices" + 7);
  return devices && devices->isArray() ? *devices : kNone;
}

// The pointer leads into `tree`, so for a stored tree it must be used before lock_ is released. Of
// two devices with one id, the first wins.
const Json::Value* FindDevice(const Json::Value& tree, const std::string& device_id) {
  for (const Json::Value& device : Devices(tree)) {
    if (MemberText(device, "id_device") == device_id) return &device;
  }
  return nullptr;
}

// Stored trees are compared to find changes, and a differing tag alone would make two equal trees
// look changed.
Json::Value WithoutTag(const Json::Value& node) {
  Json::Value copy = node;
  if (copy.isObject()) copy.removeMember("tag");
  return copy;
}

}  // namespace

void CDllModel::SetStatusChangedCallback(StatusChanged callback) {
  std::lock_guard guard(callbacks_lock_);
  status_changed_ = std::move(callback);
}

void CDllModel::SetNodeChangedCallback(NodeChanged callback) {
  std::lock_guard guard(callbacks_lock_);
  node_changed_ = std::move(callback);
}

// Does not wait for a call under way: a notifier that has already copied its callback may still
// run it after this returns.
void CDllModel::ClearCallbacks() {
  std::lock_guard guard(callbacks_lock_);
  status_changed_ = nullptr;
  node_changed_ = nullptr;
}

void CDllModel::NotifyStatusChanged() {
  StatusChanged callback;
  {
    std::lock_guard guard(callbacks_lock_);
    // Copied out and called without the lock, so the callback may itself set or clear callbacks.
    callback = status_changed_;
  }
  if (callback) callback();
}

void CDllModel::NotifyNodeChanged(const std::string& node_id) {
  // A local node whose id is not known yet has nothing to report under.
  if (node_id.empty()) return;
  NodeChanged callback;
  {
    std::lock_guard guard(callbacks_lock_);
    callback = node_changed_;
  }
  if (callback) callback(node_id);
}

void CDllModel::OnPipeConnected(bool connected) { SetLinkStatus(connected ? 2 : 1); }

void CDllModel::SetLinkStatus(unsigned state) {
  const bool changed = link_state_.exchange(state) != state;
  // A new link state starts without the broken mark left from the one before.
  if (changed) broken_ = false;
  // Raised for each state, disconnected included: waiters want to know the state, not that it is
  // good.
  link_signal_.Set();
  if (changed) NotifyStatusChanged();
  // Done even when state 1 is repeated, in which case the data is wiped without a notice.
  if (state == 1) ResetAll();
}

void CDllModel::SetBroken(bool broken) {
  if (broken_.exchange(broken) == broken) return;
  link_signal_.Set();
  NotifyStatusChanged();
}

void CDllModel::SetLoginRequired() {
  // The server states used here: 1 login required, 2 not logged in, 3 logged in, 4 upgrade
  // required. GetStatusJson uses them as indexes into its table.
  server_state_ = 1;
  server_signal_.Set();
  NotifyStatusChanged();
}

void CDllModel::SetUpgradeRequired() {
  server_state_ = 4;
  server_signal_.Set();
  NotifyStatusChanged();
}

void CDllModel::SetServerLogged(bool logged) {
  const int state = logged ? 3 : 2;
  const int before = server_state_;
  const bool changed = before != state;
  // Not logged in does not hide that an upgrade is required.
  if (!(before == 4 && !logged)) server_state_ = state;
  if (changed) {
    if (logged) {
      // Trees from before this login must not be listed as current; the service's new ones fill
      // the map again.
      ClearRemoteNodes();
    } else {
      SetLocalOffline();
    }
  }
  // Not being logged in does not raise the signal, so a first reader goes on waiting, within its
  // limit, for a login or for a login or upgrade demand.
  if (logged) server_signal_.Set();
  if (changed) NotifyStatusChanged();
}

void CDllModel::SetUsbDriverOk(bool ok) {
  if (usb_driver_ok_.exchange(ok) != ok) NotifyStatusChanged();
}

void CDllModel::SetSerialDriverOk(bool ok) {
  if (serial_driver_ok_.exchange(ok) != ok) NotifyStatusChanged();
}

void CDllModel::SetAccountEmail(const std::string& email) {
  std::lock_guard guard(lock_);
  account_email_ = email;
}

Json::Value CDllModel::GetStatusJson() const {
  static const char* const kServer[] = {"disconnected", "login_required", "disconnected", "connected",
                                        "server_upgrade_required"};
  Json::Value status(Json::objectValue);
  // The broken mark shows only on a connected link; for other link states the text is
  // "disconnected" whatever the mark says.
  status["pipe"] = link_state_ != 2 ? "disconnected" : broken_ ? "broken" : "connected";
  const int server = server_state_;
  status["server"] = server >= 0 && server <= 4 ? kServer[server] : "disconnected";
  status["usb_driver"] = usb_driver_ok_ ? "OK" : "error";
  status["serial_driver"] = serial_driver_ok_ ? "OK" : "error";
  return status;
}

// False when either signal stays away; a late link signal skips the second wait.
bool CDllModel::WaitStateKnown() { return link_signal_.Wait(kStateWaitMs) && server_signal_.Wait(kStateWaitMs); }

std::string CDllModel::GetStatusText() {
  WaitStateKnown();
  // Link state 0 gives the empty text instead of a status that would claim "disconnected".
  return link_state_ == 0 ? std::string() : Compact(GetStatusJson());
}

bool CDllModel::IsReady() {
  return WaitStateKnown() && link_state_ == 2 && !broken_ && server_state_ == 3 && usb_driver_ok_ &&
         serial_driver_ok_;
}

// Null and empty containers count as empty, a plain value does not.
bool CDllModel::IsEmptyTree(const Json::Value& tree) {
  return tree.isNull() || ((tree.isObject() || tree.isArray()) && tree.empty());
}

// Call with lock_ held. It gives ids only when the caller's change has just turned
// AnnouncesRemotes from false to true, so trees held back until then are announced once and not
// again with each later update.
std::vector<std::string> CDllModel::HeldRemoteIds(bool announced_before) const {
  std::vector<std::string> ids;
  if (announced_before || !AnnouncesRemotes()) return ids;
  for (const auto& [id, remote] : remote_trees_) ids.push_back(id);
  return ids;
}

void CDllModel::SetLocalNode(const std::string& node_id, const std::string& name) {
  std::vector<std::string> remote_ids;
  {
    std::lock_guard guard(lock_);
    // The name is kept even when the id is empty; the rest, the signal included, needs an id.
    if (!name.empty()) local_node_name_ = name;
    if (node_id.empty()) return;
    const bool announced = AnnouncesRemotes();
    local_node_id_ = node_id;
    // The own node may have arrived as a remote tree before its id was known. It would then be
    // listed twice; from here on SetRemoteTree turns it away.
    remote_trees_.erase(node_id);
    remote_ids = HeldRemoteIds(announced);
  }
  local_id_signal_.Set();
  // Outside lock_, so a callback may read the model through getters that take it.
  for (const std::string& id : remote_ids) NotifyNodeChanged(id);
}

// An empty owner means that the device belongs to this account. With account "a", an invite for
// "b" on an own device runs from "a" to "b"; one found on a node owned by "b" runs from "b" to
// "a".
Json::Value CDllModel::InviteRecord(const Json::Value& invite, const std::string& device_id,
                                    const std::string& node_id, const std::string& owner) const {
  Json::Value record(Json::objectValue);
  record["from"] = owner.empty() ? account_email_ : owner;
  record["to"] = owner.empty() ? MemberText(invite, "email") : account_email_;
  record["id_comp"] = node_id;
  record["id_device"] = device_id;
  record["status"] = invite.isObject() && invite.isMember("status") ? invite["status"] : Json::Value();
  return record;
}

void CDllModel::SetLocalTree(const Json::Value& node) {
  std::string local_id;
  std::vector<std::string> remote_ids;
  bool changed = false;
  {
    std::lock_guard guard(lock_);
    const bool announced = AnnouncesRemotes();
    Json::Value tree = WithoutTag(node);
    Invites invites;
    if (tree.isObject()) {
      tree["local"] = true;
      tree["status"] = "online";
      // A snapshot: SetExternalIpState changes the text kept for later trees, not the tree already
      // stored.
      tree["external_ip"] = external_ip_state_;
      Json::Value& devices = tree["devices"];
      if (devices.isArray()) {
        for (Json::Value& device : devices) {
          if (!device.isObject()) continue;
          if (device.isMember("access")) {
            // "deny" becomes locked = true and another value false; a device without "access" gets
            // no "locked" member.
            const bool locked = JSON::StringForm(device["access"]) == "deny";
            device.removeMember("access");
            device["locked"] = locked;
          }
          const Json::Value* device_invites = device.find("invites", "invites" + 7);
          // A record needs the local id as its key and the account's email as its sender, so
          // without either the invites are passed over.
          if (local_node_id_.empty() || account_email_.empty() || !device_invites || !device_invites->isArray()) {
            continue;
          }
          for (const Json::Value& invite : *device_invites) {
            invites[MemberText(invite, "id_invite")] =
                InviteRecord(invite, MemberText(device, "id_device"), local_node_id_, "");
          }
        }
      } else if (devices.isNull()) {
        // The lookup above inserted a null member if the tree had none; it is taken out again so
        // the stored tree shows no "devices".
        tree.removeMember("devices");
      }
    }
    // Compared before the move below empties `tree`.
    changed = tree != local_tree_;
    local_tree_ = std::move(tree);
    remote_ids = HeldRemoteIds(announced);
    // Replaces the node's whole set, so an invite missing from the new tree disappears.
    if (!local_node_id_.empty()) invites_by_node_[local_node_id_] = std::move(invites);
    local_id = local_node_id_;
  }
  local_tree_signal_.Set();
  if (changed) NotifyNodeChanged(local_id);
  for (const std::string& id : remote_ids) NotifyNodeChanged(id);
}

void CDllModel::SetExternalIpState(bool confirmed) {
  std::lock_guard guard(lock_);
  external_ip_state_ = confirmed ? "confirmed" : "none";
}

std::string CDllModel::GetLocalNodeId() const {
  std::lock_guard guard(lock_);
  return local_node_id_;
}

bool CDllModel::IsLocalNodeId(const std::string& node_id) const {
  std::lock_guard guard(lock_);
  return !node_id.empty() && node_id == local_node_id_;
}

void CDllModel::UpdateNodeName(const std::string& node_id, const std::string& name) {
  bool changed = false;
  {
    std::lock_guard guard(lock_);
    if (node_id == local_node_id_) {
      local_node_name_ = name;
      // The tree is patched in place, so readers see the new name before the service sends the
      // tree again. A notice goes out only if the tree's name really changed.
      if (local_tree_.isObject() && MemberText(local_tree_, "comp_name") != name) {
        local_tree_["comp_name"] = name;
        changed = true;
      }
    } else {
      auto found = remote_trees_.find(node_id);
      if (found != remote_trees_.end() && found->second.isObject() && MemberText(found->second, "comp_name") != name) {
        found->second["comp_name"] = name;
        changed = true;
      }
    }
  }
  if (changed) NotifyNodeChanged(node_id);
}

void CDllModel::SetRemoteTree(const Json::Value& node) {
  const std::string id = MemberText(node, "id_comp");
  bool announce = false;
  {
    std::lock_guard guard(lock_);
    if (id == local_node_id_) return;
    Json::Value tree = WithoutTag(node);
    auto stored = remote_trees_.find(id);
    const bool changed = stored == remote_trees_.end() || stored->second != tree;
    // Without an account email or a device list no records can be drawn from this tree, and older
    // ones would be stale.
    if (account_email_.empty() || !tree.isObject() || !tree.isMember("devices")) {
      invites_by_node_.erase(id);
    } else {
      Invites invites;
      // Set for a node of another account, empty for another computer of this one; InviteRecord
      // takes its direction from it.
      const std::string owner = MemberText(tree, "email");
      for (const Json::Value& device : Devices(tree)) {
        const Json::Value* device_invites = device.isObject() ? device.find("invites", "invites" + 7) : nullptr;
        if (!device_invites || !device_invites->isArray()) continue;
        for (const Json::Value& invite : *device_invites) {
          invites[MemberText(invite, "id_invite")] = InviteRecord(invite, MemberText(device, "id_device"), id, owner);
        }
      }
      invites_by_node_[id] = std::move(invites);
    }
    remote_trees_[id] = std::move(tree);
    // A tree that may not be announced yet is stored all the same; HeldRemoteIds delivers its id
    // later.
    announce = changed && AnnouncesRemotes();
  }
  if (announce) NotifyNodeChanged(id);
}

// Leaves the invites in place, but they stay out of sight: the invite getters go by the ids in
// remote_trees_.
void CDllModel::ClearRemoteNodes() {
  std::lock_guard guard(lock_);
  remote_trees_.clear();
}

void CDllModel::SetLocalOffline() {
  std::lock_guard guard(lock_);
  if (!local_tree_.isObject() || local_tree_.empty()) return;
  local_tree_["status"] = "offline";
  // The next SetLocalTree brings the invites back together with the status "online".
  if (!local_node_id_.empty()) invites_by_node_.erase(local_node_id_);
}

void CDllModel::ResetAll() {
  std::lock_guard guard(lock_);
  // The two local signals go down with the data they stand for. Link and server signals stay up,
  // because those states are still known.
  local_id_signal_.Reset();
  local_tree_signal_.Reset();
  local_node_id_.clear();
  local_node_name_.clear();
  external_ip_state_.clear();
  account_email_.clear();
  local_tree_ = Json::Value();
  remote_trees_.clear();
  invites_by_node_.clear();
}

void CDllModel::ResetIfLocal(const std::string& node_id) {
  {
    std::lock_guard guard(lock_);
    if (node_id != local_node_id_) return;
  }
  // Called with the lock released, since ResetAll takes it itself.
  ResetAll();
}

// Call with lock_ held and use the pointer before releasing it. The empty id does not match a
// local node whose id is still unknown.
const Json::Value* CDllModel::FindNode(const std::string& node_id) const {
  if (!node_id.empty() && node_id == local_node_id_) return &local_tree_;
  auto found = remote_trees_.find(node_id);
  return found == remote_trees_.end() ? nullptr : &found->second;
}

Json::Value CDllModel::GetNodeJson(const std::string& node_id) const {
  std::lock_guard guard(lock_);
  const Json::Value* node = FindNode(node_id);
  // An unknown id gives an empty object, but a local node whose tree has not arrived gives null.
  return node ? *node : Json::Value(Json::objectValue);
}

std::string CDllModel::GetLocalComputerText() {
  WaitStateKnown();
  local_tree_signal_.Wait(kTreeWaitMs);
  Json::Value result(Json::objectValue);
  result["local"] = true;
  result["status"] = server_state_ == 3 ? "online" : "offline";
  // Taken after the waits: the setters need lock_ to store what is being waited for, so waiting
  // with it held would use up the full time for nothing.
  std::lock_guard guard(lock_);
  result["id_comp"] = local_node_id_;
  result["comp_name"] = local_node_name_;
  result["external_ip"] = external_ip_state_;
  // The number of devices; their ids come from GetLocalDeviceIds.
  result["devices"] = Devices(local_tree_).size();
  return Compact(result);
}

std::string CDllModel::GetRemoteComputerText(const std::string& node_id) const {
  if (!LinkOrLogin()) return {};
  std::lock_guard guard(lock_);
  auto found = remote_trees_.find(node_id);
  if (found == remote_trees_.end() || !found->second.isObject()) return {};
  const Json::Value& tree = found->second;
  Json::Value result(Json::objectValue);
  // The tree is const, so a member it lacks is written as null. "email" is tested separately and
  // left out instead.
  for (const char* name : {"id_comp", "comp_name", "status", "external_ip"}) result[name] = tree[name];
  if (tree.isMember("email")) result["email"] = tree["email"];
  result["devices"] = Devices(tree).size();
  return Compact(result);
}

int CDllModel::GetLocalDeviceIds(std::string* out) {
  local_tree_signal_.Wait(kTreeWaitMs);
  Json::Value ids(Json::arrayValue);
  {
    std::lock_guard guard(lock_);
    for (const Json::Value& device : Devices(local_tree_)) ids.append(MemberText(device, "id_device"));
  }
  if (out) *out = Compact(ids);
  return static_cast<int>(ids.size());
}

int CDllModel::GetRemoteDeviceIds(const std::string& node_id, std::string* out) const {
  if (!LinkOrLogin()) return -1;
  Json::Value ids(Json::arrayValue);
  {
    std::lock_guard guard(lock_);
    auto found = remote_trees_.find(node_id);
    // -1 says that the node is unknown; a known node without devices gives 0 and "[]".
    if (found == remote_trees_.end()) return -1;
    for (const Json::Value& device : Devices(found->second)) ids.append(MemberText(device, "id_device"));
  }
  if (out) *out = Compact(ids);
  return static_cast<int>(ids.size());
}

std::string CDllModel::GetLocalDeviceText(const std::string& device_id) {
  local_tree_signal_.Wait(kTreeWaitMs);
  std::lock_guard guard(lock_);
  const Json::Value* device = FindDevice(local_tree_, device_id);
  return device ? Compact(*device) : std::string();
}

std::string CDllModel::GetRemoteDeviceText(const std::string& node_id, const std::string& device_id) const {
  if (!LinkOrLogin()) return {};
  std::lock_guard guard(lock_);
  auto found = remote_trees_.find(node_id);
  if (found == remote_trees_.end()) return {};
  const Json::Value* device = FindDevice(found->second, device_id);
  return device ? Compact(*device) : std::string();
}

std::string CDllModel::GetInviteText(const std::string& invite_id) {
  local_tree_signal_.Wait(kTreeWaitMs);
  if (!LinkOrLogin()) return {};
  std::lock_guard guard(lock_);
  // The local node is searched first, then the nodes that have a tree now, so invites left behind
  // by ClearRemoteNodes are not found.
  std::vector<std::string> owners{local_node_id_};
  for (const auto& [id, tree] : remote_trees_) owners.push_back(id);
  for (const std::string& owner : owners) {
    auto node = invites_by_node_.find(owner);
    if (node == invites_by_node_.end()) continue;
    auto invite = node->second.find(invite_id);
    if (invite != node->second.end()) return Compact(invite->second);
  }
  return {};
}

// Takes "scope" or "state-scope". "online-remote" splits at index 6 into "online" and "remote",
// which sets remote and turns offline off. "-my", "my-", "a-b-c" and the empty text fail. `parsed`
// may be partly filled on failure, so use it only after true.
bool CDllModel::ParseFilter(const std::string& filter, bool allow_state, Filter& parsed) {
  std::string scope = filter;
  std::string state;
  const size_t dash = filter.find('-');
  if (dash != std::string::npos) {
    if (dash == 0 || dash + 1 == filter.size() || filter.find('-', dash + 1) != std::string::npos) return false;
    if (!allow_state) return false;
    state = filter.substr(0, dash);
    scope = filter.substr(dash + 1);
  }
  // "local" takes no state: "online-local" falls through to the refusal, while "online-my" is
  // accepted.
  if (scope == "local" && state.empty()) {
    parsed.local = true;
  } else if (scope == "remote") {
    parsed.remote = true;
  } else if (scope == "other") {
    parsed.other = true;
  } else if (scope == "my") {
    parsed.local = parsed.remote = true;
  } else if (scope == "all") {
    parsed.local = parsed.remote = parsed.other = true;
  } else {
    return false;
  }
  if (state == "online") {
    parsed.offline = false;
  } else if (state == "offline") {
    parsed.online = false;
  } else if (!state.empty()) {
    return false;
  }
  return true;
}

// A status other than "deleted", "online" or "offline" passes both state tests. After that a node
// without an email counts as "remote" and one with an email as "other".
bool CDllModel::RemotePasses(const Json::Value& tree, const Filter& filter) const {
  const std::string status = MemberText(tree, "status");
  if (status == "deleted") return false;
  if (status == "online" && !filter.online) return false;
  if (status == "offline" && !filter.offline) return false;
  return MemberText(tree, "email").empty() ? filter.remote : filter.other;
}

int CDllModel::GetComputersIds(const std::string& filter, std::string* out) {
  Filter parsed;
  if (!ParseFilter(filter, true, parsed)) return -1;
  Json::Value ids(Json::arrayValue);
  // Tells "nothing is known yet" (-1) from "known, but none matches" (0 and "[]"). A known local
  // id or a logged-in server is enough.
  bool valid = false;
  local_id_signal_.Wait(kTreeWaitMs);
  if (parsed.local) {
    local_tree_signal_.Wait(kTreeWaitMs);
    const std::string local = GetLocalNodeId();
    if (!local.empty()) {
      // The state part of the filter is not applied here: "offline-my" lists the local node too.
      ids.append(local);
      valid = true;
    }
  }
  if (server_state_ == 3) {
    valid = true;
    std::lock_guard guard(lock_);
    for (const auto& [id, tree] : remote_trees_) {
      if (RemotePasses(tree, parsed)) ids.append(id);
    }
  }
  if (!valid) return -1;
  if (out) *out = Compact(ids);
  return static_cast<int>(ids.size());
}

int CDllModel::GetInvitesIds(const std::string& filter, std::string* out) {
  Filter parsed;
  // States are refused for invites, so "online-my" gives -1 here although GetComputersIds accepts
  // it.
  if (!ParseFilter(filter, false, parsed)) return -1;
  Json::Value ids(Json::arrayValue);
  bool valid = false;
  local_id_signal_.Wait(kTreeWaitMs);
  // Reads invites_by_node_ without locking; both callers below hold lock_.
  const auto append_invites = [&](const std::string& node_id) {
    auto node = invites_by_node_.find(node_id);
    if (node == invites_by_node_.end()) return;
    for (const auto& [invite_id, record] : node->second) ids.append(invite_id);
  };
  if (parsed.local) {
    local_tree_signal_.Wait(kTreeWaitMs);
    std::lock_guard guard(lock_);
    if (!local_node_id_.empty()) {
      append_invites(local_node_id_);
      valid = true;
    }
  }
  if (server_state_ == 3) {
    valid = true;
    std::lock_guard guard(lock_);
    for (const auto& [id, tree] : remote_trees_) {
      if (RemotePasses(tree, parsed)) append_invites(id);
    }
  }
  if (!valid) return -1;
  if (out) *out = Compact(ids);
  return static_cast<int>(ids.size());
}

std::string CDllModel::GetConnectionId(const std::string& node_id, const std::string& device_id) const {
  std::lock_guard guard(lock_);
  const Json::Value* node = FindNode(node_id);
  const Json::Value* device = node ? FindDevice(*node, device_id) : nullptr;
  if (!device || !device->isObject()) return {};
  const Json::Value* connections = device->find("connect_info", "connect_info" + 12);
  if (!connections || !connections->isArray() || connections->empty()) return {};
  // A single connection is returned whoever its client is. The index is 0u because a plain 0 could
  // also be read as a null key.
  if (connections->size() == 1) return MemberText((*connections)[0u], "id_connection");
  // Several users of one shared device: the connection of this computer is
  // the one a request can act on.
  for (const Json::Value& connection : *connections) {
    if (!local_node_id_.empty() && MemberText(connection, "id_comp_client") == local_node_id_) {
      return MemberText(connection, "id_connection");
    }
  }
  return {};
}

bool CDllModel::IsConnectedByUs(const std::string& node_id, const std::string& device_id) const {
  // Asked before lock_ is taken, because IsLocalNodeId takes it too.
  if (IsLocalNodeId(node_id)) return true;
  std::lock_guard guard(lock_);
  auto found = remote_trees_.find(node_id);
  if (found == remote_trees_.end() || local_node_id_.empty()) return false;
  const Json::Value* device = FindDevice(found->second, device_id);
  if (!device || !device->isObject()) return false;
  const Json::Value* connections = device->find("connect_info", "connect_info" + 12);
  if (!connections || !connections->isArray()) return false;
  for (const Json::Value& connection : *connections) {
    // Even a lone connection must be this computer's, unlike in GetConnectionId.
    if (MemberText(connection, "id_comp_client") == local_node_id_) return true;
  }
  return false;
}

// Returns what the client must be told, not what is stored. banners_ is used without lock_, so
// calls must not overlap.
Json::Value CDllModel::UpdateBanners(const Json::Value& value) {
  const Json::Value banners = value.isObject() ? value["banners"] : Json::Value();
  if (MemberText(value, "partial") == "true") {
    Json::Value changed(Json::objectValue);
    if (!banners.isObject()) return changed;
    if (!banners_.isObject()) banners_ = Json::Value(Json::objectValue);
    for (const std::string& name : banners.getMemberNames()) {
      // Held {a, b} and a partial update with the same b and a new c report c alone; a stays as it
      // is.
      if (banners[name] != banners_[name]) {
        banners_[name] = banners[name];
        changed[name] = banners[name];
      }
    }
    return changed;
  }
  if (!banners_.isObject()) banners_ = Json::Value(Json::objectValue);
  Json::Value report = banners_;
  for (const std::string& name : report.getMemberNames()) {
    // Marks the copy, not banners_. Held {a, b} and a full update {b, c} report a with "valid" set
    // to "false" and the new b and c, while {b, c} is stored. A full update without a banner
    // object marks the held ones the same way and empties the store.
    if (report[name].isObject() || report[name].isNull()) report[name]["valid"] = "false";
  }
  if (banners.isObject()) {
    banners_ = banners;
    for (const std::string& name : banners.getMemberNames()) report[name] = banners[name];
  } else {
    banners_ = Json::Value(Json::objectValue);
  }
  return report;
}

}  // namespace tarvo::control
