#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tarvo::AccountServer {

enum class KeyState { kValid, kDisabled, kRevoked };

struct Account {
  std::string uid;
  std::string email;
  std::string password_hash;  // PasswordHash form; never the password
  bool confirmed = true;
  int64_t rev = 1;  // bumped on every change the account's viewers see
  size_t device_bytes = 0;  // Bounds::DeviceBytes of its live nodes' devices
};

struct AccessKey {
  std::string key;
  std::string uid;
  KeyState state = KeyState::kValid;
};

// A certificate the server issued to a node, accepted on the account link
// until it expires.
struct IssuedSerial {
  int32_t serial = 0;
  int64_t expires = 0;
};

struct Node {
  std::string nid;
  std::string uid;
  std::string hid;
  std::string name;
  std::string platform;
  Json::Value supported{Json::arrayValue};
  IssuedSerial certificate;  // the newest
  std::vector<IssuedSerial> older_certificates;
  std::string st = "off";  // "onl", "off" or "del"
  Json::Value devs{Json::objectValue};    // devid -> {"st", "info"}
  std::set<std::string> addr;             // "ip:port" keys
  bool udp = false;
  std::string source_host;                // the host of its account link
  Json::Value direct{Json::objectValue};  // nid -> whether this node reaches it
};

struct Invitation {
  std::string invid;
  std::string nid;
  std::string devid;
  std::string touid;
  std::string st = "created";  // "created", "accepted" or "deleted"
  bool live() const { return st != "deleted"; }
};

// A device connection that was set up: the sharing node "nid_server", the
// using node "nid_client", and how their link runs. Only kept in memory.
struct Connection {
  std::string cid;
  std::string nid_server;
  std::string nid_client;
  std::string uid_client;
  std::string devid;
  std::string link;   // "direct", "udp" or "redirector"
  std::string redid;  // the relay's id when "link" is "redirector"
  std::string zip;
  bool keepdev = false;
  bool restore = false;
  std::string st = "shared";  // "shared", "reconnecting" or "deleted"
  std::string phase;          // of the attempt that made its link; empty when taken over after a restart
  std::string symmetric_key;  // Base64; never in a view
};

// One "inf_acc" for the online nodes of one account (it names the receiving
// account, so it is the same for each of them).
struct Push {
  std::vector<std::string> nids;
  Json::Value packet;
};

// Accounts, nodes, keys and invitations, and the views nodes get of them.
// No I/O and no loop of its own: the server's loop owns it. Ids are decimal
// texts; node ids stay in 1..2^31-1.
class AccountModel {
 public:
  // Counters of the ids handed out, kept across restarts by the state file.
  struct Counters {
    uint64_t uid = 0;
    uint64_t nid = 0;
    uint64_t invid = 0;
    uint64_t link = 0;  // "cid" and "chid" of set-up attempts, never kept
  };

  Account* AddAccount(const std::string& email, const std::string& password_hash, bool confirmed);
  Account* FindAccount(const std::string& uid);
  Account* FindAccountByEmail(const std::string& email);
  void AddKey(const std::string& key, const std::string& uid, KeyState state);
  const AccessKey* FindKey(const std::string& key) const;

  Node* AddNode(const std::string& uid, const std::string& hid, const std::string& name, const std::string& platform);
  Node* FindNode(const std::string& nid);
  // A node of the account that is not deleted and has this hid.
  Node* FindLiveNodeByHid(const std::string& uid, const std::string& hid);
  std::vector<Node*> NodesOf(const std::string& uid);
  size_t LiveNodeCount(const std::string& uid);
  // Stores device `devid` of the node as online with `info`; false, with
  // nothing changed, when that would take the node or its account past
  // their bounds.
  bool SetDevice(Node& node, const std::string& devid, const Json::Value& info);
  // False when the node had no such device.
  bool RemoveDevice(Node& node, const std::string& devid);
  void ClearDevices(Node& node);
  // Whether `viewer` is shown `other`: same account, or a live invitation
  // for a device of one to the account of the other.
  bool Sees(const Node& viewer, const Node& other) const;
  // True when `serial` was issued to the node and has not expired at `now`.
  bool AcceptsSerial(const Node& node, int32_t serial, int64_t now) const;
  // A serial in 1..0x7FFFFFFF issued to nobody yet.
  int32_t NewSerial();
  void MarkSerialUsed(int32_t serial) { used_serials_.insert(serial); }

  Invitation* AddInvitation(const std::string& nid, const std::string& devid, const std::string& touid);
  Invitation* FindInvitation(const std::string& invid);
  // A live invitation for this device to this account.
  Invitation* FindLiveInvitation(const std::string& nid, const std::string& devid, const std::string& touid);
  // Forgets an invitation once its deletion was told.
  void RemoveInvitation(const std::string& invid);
  // Live invitations for devices of account `uid`, and to it.
  size_t InvitationsSent(const std::string& uid) const;
  size_t InvitationsReceived(const std::string& uid) const;

  void Bump(const std::string& uid);

  Connection& AddConnection(Connection connection);
  Connection* FindConnection(const std::string& cid);
  // The connection of this device of `nid_server` that is not deleted.
  Connection* FindDeviceConnection(const std::string& nid_server, const std::string& devid);
  void RemoveConnection(const std::string& cid);
  const std::map<std::string, Connection>& connections() const { return connections_; }
  // The "conns" record of the connection, as nodes store it.
  static Json::Value ConnectionRecord(const Connection& connection);
  // The packets telling both accounts of the connection's change: "conns"
  // under the account of "nid_server".
  std::vector<Push> ConnectionChanged(const Connection& connection);
  // A fresh id in 1..2^31-1 for a set-up attempt.
  std::string NewLinkId();
  // Whether node `client` may use device `devid` of node `server`: same
  // account, or an accepted invitation for it.
  bool MayUse(const Node& client, const Node& server, const std::string& devid);

  // "x_accs" of the login answer for a node of `uid`: the own account whole
  // and what the account's invitations let it see.
  Json::Value FullView(const std::string& uid);
  // The "inf_acc" packets for a change `node_diff` of node `nid` (members
  // of its record; "st" is added), for every online node that may see it.
  // Invitees get only the devices they were invited to, and nothing when
  // none of those changed in a device-only change.
  std::vector<Push> NodeChanged(const std::string& nid, const Json::Value& node_diff);
  // The packets for a change of the invitation: to the owner's nodes with the
  // invitee's account, and to the invitee's nodes with the owner's node.
  std::vector<Push> InvitationChanged(const std::string& invid);

  Json::Value NodeRecord(const Node& node, const std::set<std::string>* only_devices) const;

  Counters& counters() { return counters_; }
  const Counters& counters() const { return counters_; }
  const std::map<std::string, Account>& accounts() const { return accounts_; }
  const std::map<std::string, AccessKey>& keys() const { return keys_; }
  const std::map<std::string, Node>& nodes() const { return nodes_; }
  const std::map<std::string, Invitation>& invitations() const { return invitations_; }
  // For restoring state: records put in as they were.
  void Restore(Account account) { accounts_[account.uid] = std::move(account); }
  void Restore(Node node);
  void Restore(Invitation invitation);

 private:
  Json::Value AccountHeader(const Account& account) const;
  Json::Value InviteeHeader(const Account& account) const;
  // The devices of node `nid` that live invitations show account `uid`.
  std::set<std::string> InvitedDevices(const std::string& nid, const std::string& uid) const;
  Push MakePush(const std::string& uid, const Json::Value& accs) const;
  void PushToOnlineNodes(const std::string& uid, const Json::Value& accs, std::vector<Push>& pushes) const;
  void Index(const Invitation& invitation);
  // Live invitation ids by a key: an account or a node.
  using InvitationIndex = std::map<std::string, std::set<std::string>>;
  static size_t CountIn(const InvitationIndex& index, const std::string& key);

  Counters counters_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, AccessKey> keys_;
  std::map<std::string, Node> nodes_;
  std::map<std::string, Invitation> invitations_;
  InvitationIndex sent_;      // owner uid -> invids
  InvitationIndex received_;  // touid -> invids
  InvitationIndex of_node_;   // nid -> invids
  std::set<int32_t> used_serials_;
  std::map<std::string, Connection> connections_;
};

// A certificate serial as views and peer-link tickets carry it.
std::string SerialHex(int32_t serial);

const char* KeyStateName(KeyState state);
bool ParseKeyState(const std::string& text, KeyState& state);

}  // namespace tarvo::AccountServer
