#include "tools/account-server/AccountModel.h"

#include <openssl/rand.h>

#include <cstdio>

namespace tarvo::AccountServer {
namespace {

constexpr uint32_t kMaxSerial = 0x7FFFFFFF;
constexpr int kAccountLevel = 4;

std::string SerialHex(int32_t serial) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<uint32_t>(serial));
  return text;
}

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

Json::Value FilterDevices(const Json::Value& devs, const std::set<std::string>& only) {
  Json::Value filtered(Json::objectValue);
  for (const std::string& devid : devs.getMemberNames()) {
    if (only.count(devid)) filtered[devid] = devs[devid];
  }
  return filtered;
}

}  // namespace

const char* KeyStateName(KeyState state) {
  switch (state) {
    case KeyState::kValid:
      return "valid";
    case KeyState::kDisabled:
      return "disabled";
    case KeyState::kRevoked:
      return "revoked";
  }
  return "valid";
}

bool ParseKeyState(const std::string& text, KeyState& state) {
  for (KeyState candidate : {KeyState::kValid, KeyState::kDisabled, KeyState::kRevoked}) {
    if (text == KeyStateName(candidate)) {
      state = candidate;
      return true;
    }
  }
  return false;
}

Account* AccountModel::AddAccount(const std::string& email, const std::string& password_hash, bool confirmed) {
  if (FindAccountByEmail(email)) return nullptr;
  Account account;
  account.uid = std::to_string(++counters_.uid);
  account.email = email;
  account.password_hash = password_hash;
  account.confirmed = confirmed;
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

void AccountModel::AddKey(const std::string& key, const std::string& uid, KeyState state) {
  keys_[key] = AccessKey{key, uid, state};
}

const AccessKey* AccountModel::FindKey(const std::string& key) const {
  const auto found = keys_.find(key);
  return found == keys_.end() ? nullptr : &found->second;
}

Node* AccountModel::AddNode(const std::string& uid, const std::string& hid, const std::string& name,
                            const std::string& platform) {
  if (counters_.nid >= kMaxSerial) return nullptr;
  Node node;
  node.nid = std::to_string(++counters_.nid);
  node.uid = uid;
  node.hid = hid;
  node.name = name;
  node.platform = platform;
  return &(nodes_[node.nid] = std::move(node));
}

void AccountModel::Restore(Node node) {
  used_serials_.insert(node.certificate.serial);
  for (const IssuedSerial& older : node.older_certificates) used_serials_.insert(older.serial);
  nodes_[node.nid] = std::move(node);
}

Node* AccountModel::FindNode(const std::string& nid) {
  const auto found = nodes_.find(nid);
  return found == nodes_.end() ? nullptr : &found->second;
}

Node* AccountModel::FindLiveNodeByHid(const std::string& uid, const std::string& hid) {
  for (auto& [nid, node] : nodes_) {
    if (node.uid == uid && node.hid == hid && node.st != "del") return &node;
  }
  return nullptr;
}

std::vector<Node*> AccountModel::NodesOf(const std::string& uid) {
  std::vector<Node*> found;
  for (auto& [nid, node] : nodes_) {
    if (node.uid == uid) found.push_back(&node);
  }
  return found;
}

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
    const auto serial = static_cast<int32_t>(value & kMaxSerial);
    if (serial != 0 && used_serials_.insert(serial).second) return serial;
  }
}

Invitation* AccountModel::AddInvitation(const std::string& nid, const std::string& devid, const std::string& touid) {
  Invitation invitation;
  invitation.invid = std::to_string(++counters_.invid);
  invitation.nid = nid;
  invitation.devid = devid;
  invitation.touid = touid;
  return &(invitations_[invitation.invid] = std::move(invitation));
}

Invitation* AccountModel::FindInvitation(const std::string& invid) {
  const auto found = invitations_.find(invid);
  return found == invitations_.end() ? nullptr : &found->second;
}

Invitation* AccountModel::FindLiveInvitation(const std::string& nid, const std::string& devid,
                                             const std::string& touid) {
  for (auto& [invid, invitation] : invitations_) {
    if (invitation.live() && invitation.nid == nid && invitation.devid == devid && invitation.touid == touid) {
      return &invitation;
    }
  }
  return nullptr;
}

void AccountModel::Bump(const std::string& uid) {
  if (Account* account = FindAccount(uid)) ++account->rev;
}

Json::Value AccountModel::AccountHeader(const Account& account) const {
  Json::Value header(Json::objectValue);
  header["email"] = account.email;
  header["rev"] = static_cast<Json::Int64>(account.rev);
  header["lvl"] = kAccountLevel;
  return header;
}

Json::Value AccountModel::NodeRecord(const Node& node, const std::set<std::string>* only_devices) const {
  Json::Value record(Json::objectValue);
  record["st"] = node.st;
  record["name"] = node.name;
  record["devs"] = only_devices ? FilterDevices(node.devs, *only_devices) : node.devs;
  record["addr"] = Json::Value(Json::objectValue);
  bool external = false;
  for (const std::string& address : node.addr) {
    record["addr"][address] = true;
    external = external || (!node.source_host.empty() && HostOf(address) == node.source_host);
  }
  record["udp"] = node.udp;
  record["eip"] = external;
  record["ssl_crt_no"] = SerialHex(node.certificate.serial);
  record["direct"] = node.direct;
  return record;
}

std::set<std::string> AccountModel::InvitedDevices(const std::string& nid, const std::string& uid) const {
  std::set<std::string> devices;
  for (const auto& [invid, invitation] : invitations_) {
    if (invitation.live() && invitation.nid == nid && invitation.touid == uid) devices.insert(invitation.devid);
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
  for (const auto& [invid, invitation] : invitations_) {
    const auto node = nodes_.find(invitation.nid);
    if (!invitation.live() || node == nodes_.end() || node->second.st == "del") continue;
    const std::string& owner = node->second.uid;
    if (owner == uid) {
      accs[uid]["invites"][invid] = InvitationRecord(invitation);
      const Account* invitee = FindAccount(invitation.touid);
      if (invitee && !accs.isMember(invitation.touid)) accs[invitation.touid] = AccountHeader(*invitee);
    } else if (invitation.touid == uid) {
      const Account* owner_account = FindAccount(owner);
      if (!owner_account) continue;
      if (!accs.isMember(owner) || !accs[owner].isMember("nodes")) {
        accs[owner] = AccountHeader(*owner_account);
        accs[owner]["nodes"] = Json::Value(Json::objectValue);
        accs[owner]["invites"] = Json::Value(Json::objectValue);
      }
      const std::set<std::string> devices = InvitedDevices(invitation.nid, uid);
      accs[owner]["nodes"][invitation.nid] = NodeRecord(node->second, &devices);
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
  if (!push.nids.empty()) pushes.push_back(std::move(push));
}

std::vector<Push> AccountModel::NodeChanged(const std::string& nid, const Json::Value& node_diff) {
  std::vector<Push> pushes;
  const Node* node = FindNode(nid);
  const Account* owner = node ? FindAccount(node->uid) : nullptr;
  if (!owner) return pushes;
  Json::Value record = node_diff.isObject() ? node_diff : Json::Value(Json::objectValue);
  record["st"] = node->st;

  Json::Value accs(Json::objectValue);
  accs[owner->uid] = AccountHeader(*owner);
  accs[owner->uid]["nodes"][nid] = record;
  PushToOnlineNodes(owner->uid, accs, pushes);

  const bool devices_only = node_diff.isObject() && node_diff.size() == 1 && node_diff.isMember("devs");
  std::set<std::string> invitees;
  for (const auto& [invid, invitation] : invitations_) {
    if (invitation.live() && invitation.nid == nid && invitation.touid != owner->uid) invitees.insert(invitation.touid);
  }
  for (const std::string& invitee : invitees) {
    Json::Value filtered = record;
    if (record.isMember("devs")) {
      const std::set<std::string> devices = InvitedDevices(nid, invitee);
      filtered["devs"] = FilterDevices(record["devs"], devices);
      if (devices_only && filtered["devs"].empty()) continue;
    }
    Json::Value invitee_accs(Json::objectValue);
    invitee_accs[owner->uid] = AccountHeader(*owner);
    invitee_accs[owner->uid]["nodes"][nid] = filtered;
    PushToOnlineNodes(invitee, invitee_accs, pushes);
  }
  return pushes;
}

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
  owner_accs[invitee->uid] = AccountHeader(*invitee);
  PushToOnlineNodes(owner->uid, owner_accs, pushes);

  const std::set<std::string> devices = InvitedDevices(node->nid, invitee->uid);
  Json::Value record = NodeRecord(*node, &devices);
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
