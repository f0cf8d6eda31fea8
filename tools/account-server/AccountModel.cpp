/*
 * Keeps accounts, their nodes, shared devices, invitations and connections in maps keyed by id,
 * and builds the JSON that tells clients about them. Lookups return pointers into those maps, so
 * the model keeps ownership. Invitations are also indexed by sending account, receiving account
 * and node; these indexes must match invitations_, because readers look up indexed ids with at().
 * FullView builds a whole picture for one account, while the ...Changed methods build diffs
 * addressed to nodes whose state is "onl". Those diffs read the model as it stands, so the change,
 * and any Bump, has to come before the call.
 */
#include "tools/account-server/AccountModel.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/Core/JsonText/JsonText.h"
#include "tools/account-server/Bounds.h"

namespace tarvo::AccountServer {
namespace {

// Largest positive int32_t. It masks random certificate serials, ends the handing out of node ids
// and is where link ids start over.
constexpr uint32_t kMaxSerial = 0x7FFFFFFF;
constexpr int kAccountLevel = 4;

// Cuts the text at the last colon, then strips brackets: "host:80" gives "host" and "[a:b]:80"
// gives "a:b". A host that itself contains colons must therefore come with its port.
std::string HostOf(const std::string& address) {
  const size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

Json::Value InvitationRecord(const Invitation& invitation) {
  Json::Value record(Json::objectValue);
  record["nid"] = invitation.nid;
  record["devid"] = invitation.devid;
  record["touid"] = invitation.touid;
  record["st"] = invitation.st;
  return record;
}

// What one device costs its account: the id and the compact text of "info". "st" is not counted,
// so a device changing state leaves the account's total correct. Additions and removals must both
// measure through here, or device_bytes drifts.
size_t DeviceBytesOf(const std::string& devid, const Json::Value& device) {
  return Bounds::DeviceBytes(devid.size(), Core::JsonText::WriteCompact(device["info"]).size());
}

// Keeps the devices named in the set. An id in the set that the node does not have adds nothing.
Json::Value FilterDevices(const Json::Value& devs, const std::set<std::string>& only) {
  Json::Value filtered(Json::objectValue);
  for (const std::string& devid : devs.getMemberNames()) {
    if (only.count(devid)) filtered[devid] = devs[devid];
  }
  return filtered;
}

}  // namespace

// Lower-case hex without prefix or padding, so 255 gives "ff". Eight digits and the terminator are
// the most a 32-bit value needs, well within the buffer.
std::string SerialHex(int32_t serial) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<uint32_t>(serial));
  return text;
}

const char* KeyStateName(KeyState state) {
  switch (state) {
    case KeyState::kValid:
      return "valid";
    case KeyState::kDisabled:
      return "disabled";
    case KeyState::kRevoked:
      return "revoked";
  }
  // Reached just for a value outside the enumeration.
  return "valid";
}

// Compares against KeyStateName, so both directions share one spelling. A new state has to be
// added to the list here as well as to the switch. On false, `state` keeps its old value.
bool ParseKeyState(const std::string& text, KeyState& state) {
  for (KeyState candidate : {KeyState::kValid, KeyState::kDisabled, KeyState::kRevoked}) {
    if (text == KeyStateName(candidate)) {
      state = candidate;
      return true;
    }
  }
  return false;
}

// Returns null for an empty or overlong email or one already in use; the comparison is exact, so
// letter case counts. The uid counter moves only after these checks, so a refusal uses up no id.
Account* AccountModel::AddAccount(const std::string& email, const std::string& password_hash, bool confirmed) {
  if (email.empty() || email.size() > Bounds::kMaxEmail || FindAccountByEmail(email)) return nullptr;
  Account account;
  account.uid = std::to_string(++counters_.uid);
  account.email = email;
  account.password_hash = password_hash;
  account.confirmed = confirmed;
  // std::move is only a cast here: the uid is read as the key before the assignment empties the
  // local object. The other add methods rely on the same order.
  return &(accounts_[account.uid] = std::move(account));
}

Account* AccountModel::FindAccount(const std::string& uid) {
  const auto found = accounts_.find(uid);
  return found == accounts_.end() ? nullptr : &found->second;
}

Account* AccountModel::FindAccountByEmail(const std::string& email) {
  for (auto& [uid, account] : accounts_) {
    if (account.email == email) return &account;
  }
  return nullptr;
}

// An existing key is replaced, which is also how its state can be changed. The uid is not checked
// against the accounts.
void AccountModel::AddKey(const std::string& key, const std::string& uid, KeyState state) {
  keys_[key] = AccessKey{key, uid, state};
}

const AccessKey* AccountModel::FindKey(const std::string& key) const {
  const auto found = keys_.find(key);
  return found == keys_.end() ? nullptr : &found->second;
}

Node* AccountModel::AddNode(const std::string& uid, const std::string& hid, const std::string& name,
                            const std::string& platform) {
  // Node ids are not reused: once the counter reaches 0x7FFFFFFF, further nodes are refused with
  // null.
  if (counters_.nid >= kMaxSerial) return nullptr;
  Node node;
  node.nid = std::to_string(++counters_.nid);
  node.uid = uid;
  node.hid = hid;
  node.name = name;
  node.platform = platform;
  return &(nodes_[node.nid] = std::move(node));
}

// Puts a saved node back. Its account must be there already, or the device bytes are charged to
// nobody. Call it once per node, since a second call would charge the same bytes again.
void AccountModel::Restore(Node node) {
  // Current and older serials are both reserved, even for a deleted node, so NewSerial cannot hand
  // one of them out again.
  used_serials_.insert(node.certificate.serial);
  for (const IssuedSerial& older : node.older_certificates) used_serials_.insert(older.serial);
  size_t device_bytes = 0;
  for (const std::string& devid : node.devs.getMemberNames()) device_bytes += DeviceBytesOf(devid, node.devs[devid]);
  Account* account = FindAccount(node.uid);
  // Devices of a deleted node do not use up the account's allowance.
  if (account && node.st != "del") account->device_bytes += device_bytes;
  nodes_[node.nid] = std::move(node);
}

// The invitation's node must be restored first: Index finds the sending account through it and
// otherwise leaves the invitation out of sent_.
void AccountModel::Restore(Invitation invitation) {
  if (!invitation.live()) return;  // told when it was deleted; nothing shows it
  Invitation& stored = invitations_[invitation.invid] = std::move(invitation);
  Index(stored);
}

// Enters the invitation under its three keys. RemoveInvitation has to undo exactly these entries,
// so the node's uid and the invitation's nid and touid must not change in between.
void AccountModel::Index(const Invitation& invitation) {
  const auto node = nodes_.find(invitation.nid);
  if (node != nodes_.end()) sent_[node->second.uid].insert(invitation.invid);
  received_[invitation.touid].insert(invitation.invid);
  of_node_[invitation.nid].insert(invitation.invid);
}

// Uses find rather than operator[], so asking about an account without invitations gives 0 and
// leaves no empty entry behind.
size_t AccountModel::CountIn(const InvitationIndex& index, const std::string& key) {
  const auto found = index.find(key);
  return found == index.end() ? 0 : found->second.size();
}

// Counts indexed invitations without asking live(), so one that has ended still counts until
// RemoveInvitation takes it out.
size_t AccountModel::InvitationsSent(const std::string& uid) const { return CountIn(sent_, uid); }
size_t AccountModel::InvitationsReceived(const std::string& uid) const { return CountIn(received_, uid); }

// Removes the index entries first and the invitation last, because `invitation` refers into the
// map and supplies the keys. An id left in an index would make a later at() throw. An unknown id
// is ignored.
void AccountModel::RemoveInvitation(const std::string& invid) {
  const auto found = invitations_.find(invid);
  if (found == invitations_.end()) return;
  const Invitation& invitation = found->second;
  const auto unindex = [&invid](InvitationIndex& index, const std::string& key) {
    const auto entry = index.find(key);
    if (entry == index.end()) return;
    entry->second.erase(invid);
    if (entry->second.empty()) index.erase(entry);
  };
  if (const auto node = nodes_.find(invitation.nid); node != nodes_.end()) unindex(sent_, node->second.uid);
  unindex(received_, invitation.touid);
  unindex(of_node_, invitation.nid);
  invitations_.erase(found);
}

size_t AccountModel::LiveNodeCount(const std::string& uid) {
  size_t count = 0;
  for (const Node* node : NodesOf(uid)) count += node->st != "del";
  return count;
}

// Adds or replaces a device, marking it "onl". On false, both the node and the account's total are
// unchanged.
bool AccountModel::SetDevice(Node& node, const std::string& devid, const Json::Value& info) {
  Account* account = FindAccount(node.uid);
  if (!account || devid.empty() || devid.size() > Bounds::kMaxId) return false;
  Json::Value stored(Json::objectValue);
  stored["st"] = "onl";
  stored["info"] = info;
  const size_t bytes = DeviceBytesOf(devid, stored);
  const Json::Value* previous = node.devs.find(devid.data(), devid.data() + devid.size());
  // Measured before the assignment below overwrites the old record.
  const size_t previous_bytes = previous ? DeviceBytesOf(devid, *previous) : 0;
  // Three limits: the size of this device's info, the number of devices on the node, which a
  // replacement does not raise, and the account's total. For the total the old size is taken off
  // first: with 1000 bytes in use, replacing 300 by 500 is tested as 1200, not 1500.
  if (bytes > Bounds::DeviceBytes(devid.size(), Bounds::kMaxDeviceInfo) ||
      (!previous && node.devs.size() >= Bounds::kMaxDevices) ||
      account->device_bytes - previous_bytes + bytes > Bounds::kMaxAccountDevices) {
    return false;
  }
  node.devs[devid] = stored;
  account->device_bytes = account->device_bytes - previous_bytes + bytes;
  return true;
}

// Takes the removed record back from the JSON object so that the account is credited with the same
// size it was charged. False when the node has no such device.
bool AccountModel::RemoveDevice(Node& node, const std::string& devid) {
  Json::Value removed;
  if (!node.devs.removeMember(devid, &removed)) return false;
  const size_t bytes = DeviceBytesOf(devid, removed);
  if (Account* account = FindAccount(node.uid)) account->device_bytes -= bytes;
  return true;
}

void AccountModel::ClearDevices(Node& node) {
  // getMemberNames returns a separate list, so removing members inside the loop does not disturb
  // it.
  for (const std::string& devid : node.devs.getMemberNames()) RemoveDevice(node, devid);
}

// Works in both directions: nodes of one account see each other, and so do a shared node and any
// node of the invited account. A live invitation is enough, accepted or not; using the device is
// MayUse's stricter question.
bool AccountModel::Sees(const Node& viewer, const Node& other) const {
  if (other.uid == viewer.uid) return true;
  const auto invited = [this](const Node& shared, const std::string& uid) {
    const auto found = of_node_.find(shared.nid);
    if (found == of_node_.end()) return false;
    for (const std::string& invid : found->second) {
      const Invitation& invitation = invitations_.at(invid);
      if (invitation.live() && invitation.touid == uid) return true;
    }
    return false;
  };
  return invited(other, viewer.uid) || invited(viewer, other.uid);
}

Node* AccountModel::FindNode(const std::string& nid) {
  const auto found = nodes_.find(nid);
  return found == nodes_.end() ? nullptr : &found->second;
}

// Skips deleted nodes, so a hid whose earlier node was deleted can belong to a new one.
Node* AccountModel::FindLiveNodeByHid(const std::string& uid, const std::string& hid) {
  for (auto& [nid, node] : nodes_) {
    if (node.uid == uid && node.hid == hid && node.st != "del") return &node;
  }
  return nullptr;
}

// Includes deleted nodes; callers that want live ones must check "st" themselves, as LiveNodeCount
// does.
std::vector<Node*> AccountModel::NodesOf(const std::string& uid) {
  std::vector<Node*> found;
  for (auto& [nid, node] : nodes_) {
    if (node.uid == uid) found.push_back(&node);
  }
  return found;
}

// Accepts the node's current certificate or an older one that has not run out. A certificate whose
// expiry equals `now` is already refused.
bool AccountModel::AcceptsSerial(const Node& node, int32_t serial, int64_t now) const {
  if (serial <= 0) return false;
  if (node.certificate.serial == serial) return node.certificate.expires > now;
  for (const IssuedSerial& older : node.older_certificates) {
    if (older.serial == serial) return older.expires > now;
  }
  return false;
}

int32_t AccountModel::NewSerial() {
  // Random rather than counted, so certificates of two runs without a state
  // file never share a serial; the space is large against what a test issues.
  for (;;) {
    uint32_t value = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
    // The mask clears the top bit, so the result is not negative: 0xFFFFFFFF becomes 0x7FFFFFFF.
    // 0x80000000 becomes 0, which AcceptsSerial would refuse, so another value is drawn.
    const auto serial = static_cast<int32_t>(value & kMaxSerial);
    // The insert both tests and reserves the serial; a repeated one fails to insert and the loop
    // goes on.
    if (serial != 0 && used_serials_.insert(serial).second) return serial;
  }
}

// Does not look for an equal invitation or check that the node exists. FindLiveInvitation answers
// the first; without the node, Index leaves the sender's entry out.
Invitation* AccountModel::AddInvitation(const std::string& nid, const std::string& devid, const std::string& touid) {
  Invitation invitation;
  invitation.invid = std::to_string(++counters_.invid);
  invitation.nid = nid;
  invitation.devid = devid;
  invitation.touid = touid;
  Invitation& stored = invitations_[invitation.invid] = std::move(invitation);
  Index(stored);
  return &stored;
}

Invitation* AccountModel::FindInvitation(const std::string& invid) {
  const auto found = invitations_.find(invid);
  return found == invitations_.end() ? nullptr : &found->second;
}

// Goes through the node's index instead of all invitations. Ended ones are passed over, so the
// same device can be offered to the same account again.
Invitation* AccountModel::FindLiveInvitation(const std::string& nid, const std::string& devid,
                                             const std::string& touid) {
  const auto found = of_node_.find(nid);
  if (found == of_node_.end()) return nullptr;
  for (const std::string& invid : found->second) {
    Invitation& invitation = invitations_.at(invid);
    if (invitation.live() && invitation.devid == devid && invitation.touid == touid) return &invitation;
  }
  return nullptr;
}

void AccountModel::Bump(const std::string& uid) {
  if (Account* account = FindAccount(uid)) ++account->rev;
}

// Stores the connection under its own cid, replacing one with the same id. If the cid is "50" and
// the counter is at 12, the counter becomes 50 and NewLinkId gives 51 next. A cid that does not
// start with a number reads as 0 and leaves the counter alone.
Connection& AccountModel::AddConnection(Connection connection) {
  const std::string cid = connection.cid;
  // Ids handed out later must not meet one taken over from a node.
  counters_.link = std::max<uint64_t>(counters_.link, std::strtoull(cid.c_str(), nullptr, 10));
  return connections_[cid] = std::move(connection);
}

Connection* AccountModel::FindConnection(const std::string& cid) {
  const auto found = connections_.find(cid);
  return found == connections_.end() ? nullptr : &found->second;
}

// A connection marked "deleted" stays in the map until RemoveConnection, but no longer occupies
// its device here.
Connection* AccountModel::FindDeviceConnection(const std::string& nid_server, const std::string& devid) {
  for (auto& [cid, connection] : connections_) {
    if (connection.nid_server == nid_server && connection.devid == devid && connection.st != "deleted") {
      return &connection;
    }
  }
  return nullptr;
}

void AccountModel::RemoveConnection(const std::string& cid) { connections_.erase(cid); }

std::string AccountModel::NewLinkId() {
  // Tests with >= because AddConnection can lift the counter beyond the limit. The next id is then
  // 1, so ids stay between 1 and 0x7FFFFFFF.
  if (counters_.link >= kMaxSerial) counters_.link = 0;
  return std::to_string(++counters_.link);
}

// The nodes are compared by address, so both must be the model's own objects, not copies. Within
// one account no invitation is needed; across accounts there must be an accepted one for this very
// device.
bool AccountModel::MayUse(const Node& client, const Node& server, const std::string& devid) {
  if (&client == &server) return false;
  if (client.uid == server.uid) return true;
  const Invitation* invitation = FindLiveInvitation(server.nid, devid, client.uid);
  return invitation && invitation->st == "accepted";
}

Json::Value AccountModel::ConnectionRecord(const Connection& connection) {
  Json::Value record(Json::objectValue);
  record["nid_server"] = connection.nid_server;
  record["nid_client"] = connection.nid_client;
  record["uid_client"] = connection.uid_client;
  record["devid"] = connection.devid;
  record["link"] = connection.link;
  if (connection.link == "redirector") record["redid"] = connection.redid;
  record["keepdev"] = connection.keepdev;
  record["zip"] = connection.zip;
  record["st"] = connection.st;
  return record;
}

// Both accounts get the same diff, filed under the account that owns the serving node. When client
// and server share an account, the second push is left out so its nodes are not told twice. No
// pushes when the serving node or its account is unknown.
std::vector<Push> AccountModel::ConnectionChanged(const Connection& connection) {
  std::vector<Push> pushes;
  const Node* server = FindNode(connection.nid_server);
  const Account* owner = server ? FindAccount(server->uid) : nullptr;
  if (!owner) return pushes;
  Json::Value accs(Json::objectValue);
  accs[owner->uid] = AccountHeader(*owner);
  accs[owner->uid]["conns"][connection.cid] = ConnectionRecord(connection);
  PushToOnlineNodes(owner->uid, accs, pushes);
  if (connection.uid_client != owner->uid) PushToOnlineNodes(connection.uid_client, accs, pushes);
  return pushes;
}

Json::Value AccountModel::AccountHeader(const Account& account) const {
  Json::Value header(Json::objectValue);
  header["email"] = account.email;
  header["rev"] = static_cast<Json::Int64>(account.rev);
  header["lvl"] = kAccountLevel;
  return header;
}

// What the owner's nodes see of an invited account: enough for "touid" to
// resolve, but not its change counter, which is the invitee's own business.
Json::Value AccountModel::InviteeHeader(const Account& account) const {
  Json::Value header = AccountHeader(account);
  header.removeMember("rev");
  return header;
}

// A null `only_devices` shows every device, as the owner sees the node; a set limits the record to
// the devices an invitee may know of.
Json::Value AccountModel::NodeRecord(const Node& node, const std::set<std::string>* only_devices) const {
  Json::Value record(Json::objectValue);
  record["st"] = node.st;
  record["name"] = node.name;
  record["devs"] = only_devices ? FilterDevices(node.devs, *only_devices) : node.devs;
  record["addr"] = Json::Value(Json::objectValue);
  bool external = false;
  for (const std::string& address : node.addr) {
    record["addr"][address] = true;
    // True once one of the node's listed addresses has the host in source_host; ports are ignored.
    // An empty source_host matches nothing.
    external = external || (!node.source_host.empty() && HostOf(address) == node.source_host);
  }
  record["udp"] = node.udp;
  record["eip"] = external;
  record["ssl_crt_no"] = SerialHex(node.certificate.serial);
  record["direct"] = node.direct;
  return record;
}

// Collects the devices of all live invitations to this account on this node, pending ones
// included. Recipients' node records are filtered with it, so it decides which devices another
// account sees.
std::set<std::string> AccountModel::InvitedDevices(const std::string& nid, const std::string& uid) const {
  std::set<std::string> devices;
  const auto found = of_node_.find(nid);
  if (found == of_node_.end()) return devices;
  for (const std::string& invid : found->second) {
    const Invitation& invitation = invitations_.at(invid);
    if (invitation.live() && invitation.touid == uid) devices.insert(invitation.devid);
  }
  return devices;
}

Json::Value AccountModel::FullView(const std::string& uid) {
  Json::Value accs(Json::objectValue);
  const Account* own = FindAccount(uid);
  if (own) {
    Json::Value record = AccountHeader(*own);
    record["nodes"] = Json::Value(Json::objectValue);
    record["invites"] = Json::Value(Json::objectValue);
    record["conns"] = Json::Value(Json::objectValue);
    for (const auto& [nid, node] : nodes_) {
      if (node.uid == uid && node.st != "del") record["nodes"][nid] = NodeRecord(node, nullptr);
    }
    accs[uid] = record;
  }
  // Connections of both accounts, under the account that shares the device.
  for (const auto& [cid, connection] : connections_) {
    const Node* server = FindNode(connection.nid_server);
    const Account* owner = server ? FindAccount(server->uid) : nullptr;
    if (!owner || (owner->uid != uid && connection.uid_client != uid)) continue;
    if (!accs.isMember(owner->uid)) accs[owner->uid] = AccountHeader(*owner);
    accs[owner->uid]["conns"][cid] = ConnectionRecord(connection);
  }
  // Gives the node only if both it and the invitation are still live, so invitations to a deleted
  // node drop out of the view.
  const auto live_node = [this](const Invitation& invitation) -> const Node* {
    const auto node = nodes_.find(invitation.nid);
    return invitation.live() && node != nodes_.end() && node->second.st != "del" ? &node->second : nullptr;
  };
  if (const auto sent = sent_.find(uid); sent != sent_.end()) {
    for (const std::string& invid : sent->second) {
      const Invitation& invitation = invitations_.at(invid);
      if (!live_node(invitation)) continue;
      accs[uid]["invites"][invid] = InvitationRecord(invitation);
      const Account* invitee = FindAccount(invitation.touid);
      // An account already in the view keeps its entry, since this shorter header would otherwise
      // replace it.
      if (invitee && !accs.isMember(invitation.touid)) accs[invitation.touid] = InviteeHeader(*invitee);
    }
  }
  if (const auto received = received_.find(uid); received != received_.end()) {
    std::set<std::string> shown_nodes;
    for (const std::string& invid : received->second) {
      const Invitation& invitation = invitations_.at(invid);
      const Node* node = live_node(invitation);
      const Account* owner_account = node ? FindAccount(node->uid) : nullptr;
      // An invitation from the account to itself has already been listed among the sent ones.
      if (!owner_account || owner_account->uid == uid) continue;
      const std::string& owner = owner_account->uid;
      if (!accs.isMember(owner) || !accs[owner].isMember("nodes")) {
        accs[owner] = AccountHeader(*owner_account);
        accs[owner]["nodes"] = Json::Value(Json::objectValue);
        accs[owner]["invites"] = Json::Value(Json::objectValue);
      }
      // One node may be shared through several invitations. With d1 and d2 offered separately, the
      // first pass writes a node record holding both devices, and the second adds just its
      // invitation.
      if (shown_nodes.insert(node->nid).second) {
        const std::set<std::string> devices = InvitedDevices(node->nid, uid);
        accs[owner]["nodes"][node->nid] = NodeRecord(*node, &devices);
      }
      accs[owner]["invites"][invid] = InvitationRecord(invitation);
    }
  }
  Json::Value view(Json::objectValue);
  view["uid"] = uid;
  view["accs"] = accs;
  return view;
}

Push AccountModel::MakePush(const std::string& uid, const Json::Value& accs) const {
  Push push;
  push.packet["cmd"] = "inf_acc";
  push.packet["x_accs"]["uid"] = uid;
  push.packet["x_accs"]["diff"] = true;
  push.packet["x_accs"]["accs"] = accs;
  return push;
}

void AccountModel::PushToOnlineNodes(const std::string& uid, const Json::Value& accs, std::vector<Push>& pushes) const {
  Push push = MakePush(uid, accs);
  for (const auto& [nid, node] : nodes_) {
    if (node.uid == uid && node.st == "onl") push.nids.push_back(nid);
  }
  // With no node online nothing is queued; a node that comes online later needs FullView to catch
  // up.
  if (!push.nids.empty()) pushes.push_back(std::move(push));
}

// `node_diff` holds just the changed fields. The owner's nodes get all of it, while invited
// accounts get it with the devices they were not offered taken out.
std::vector<Push> AccountModel::NodeChanged(const std::string& nid, const Json::Value& node_diff) {
  std::vector<Push> pushes;
  const Node* node = FindNode(nid);
  const Account* owner = node ? FindAccount(node->uid) : nullptr;
  if (!owner) return pushes;
  Json::Value record = node_diff.isObject() ? node_diff : Json::Value(Json::objectValue);
  // The state comes from the node itself and overrides any "st" in the diff, so the node has to be
  // updated before this call.
  record["st"] = node->st;

  Json::Value accs(Json::objectValue);
  accs[owner->uid] = AccountHeader(*owner);
  accs[owner->uid]["nodes"][nid] = record;
  PushToOnlineNodes(owner->uid, accs, pushes);

  // Tests `node_diff` because `record` has gained "st" by now and would have two members.
  const bool devices_only = node_diff.isObject() && node_diff.size() == 1 && node_diff.isMember("devs");
  // A set, so an account with several invitations to this node gets one push. The owner is left
  // out, having been served above.
  std::set<std::string> invitees;
  if (const auto invited = of_node_.find(nid); invited != of_node_.end()) {
    for (const std::string& invid : invited->second) {
      const Invitation& invitation = invitations_.at(invid);
      if (invitation.live() && invitation.touid != owner->uid) invitees.insert(invitation.touid);
    }
  }
  for (const std::string& invitee : invitees) {
    Json::Value filtered = record;
    if (record.isMember("devs")) {
      const std::set<std::string> devices = InvitedDevices(nid, invitee);
      filtered["devs"] = FilterDevices(record["devs"], devices);
      // If d1 alone changed, an account invited to d2 hears nothing. Had the name changed too, it
      // would get the name with an empty "devs".
      if (devices_only && filtered["devs"].empty()) continue;
    }
    Json::Value invitee_accs(Json::objectValue);
    invitee_accs[owner->uid] = AccountHeader(*owner);
    invitee_accs[owner->uid]["nodes"][nid] = filtered;
    PushToOnlineNodes(invitee, invitee_accs, pushes);
  }
  return pushes;
}

// Tells both sides about a new, changed or ended invitation. It looks the invitation up by id, so
// an ended one must be announced before RemoveInvitation; afterwards the result is empty.
std::vector<Push> AccountModel::InvitationChanged(const std::string& invid) {
  std::vector<Push> pushes;
  const Invitation* invitation = FindInvitation(invid);
  const Node* node = invitation ? FindNode(invitation->nid) : nullptr;
  const Account* owner = node ? FindAccount(node->uid) : nullptr;
  const Account* invitee = invitation ? FindAccount(invitation->touid) : nullptr;
  if (!owner || !invitee) return pushes;

  Json::Value owner_accs(Json::objectValue);
  owner_accs[owner->uid] = AccountHeader(*owner);
  owner_accs[owner->uid]["invites"][invid] = InvitationRecord(*invitation);
  owner_accs[invitee->uid] = InviteeHeader(*invitee);
  PushToOnlineNodes(owner->uid, owner_accs, pushes);

  const std::set<std::string> devices = InvitedDevices(node->nid, invitee->uid);
  Json::Value record = NodeRecord(*node, &devices);
  // The filter has already dropped the device of an ended invitation, and a diff that merely omits
  // it would not say that it is gone. It is therefore named with state "del", unless another live
  // invitation still offers the same device to this account.
  if (!invitation->live() && !devices.count(invitation->devid)) {
    record["devs"][invitation->devid]["st"] = "del";
  }
  Json::Value invitee_accs(Json::objectValue);
  invitee_accs[owner->uid] = AccountHeader(*owner);
  invitee_accs[owner->uid]["nodes"][node->nid] = record;
  invitee_accs[owner->uid]["invites"][invid] = InvitationRecord(*invitation);
  PushToOnlineNodes(invitee->uid, invitee_accs, pushes);
  return pushes;
}

}  // namespace tarvo::AccountServer
