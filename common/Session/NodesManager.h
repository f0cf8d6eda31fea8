#pragma once

#include <json/value.h>

#include <string>
#include <vector>

#include "common/Session/SessionInfo.h"

namespace tarvo {

// The nodes of the account and of the accounts that invited it, with their
// devices, invitations and connections. Launched at sign-in.
//
// The table guards itself: its operations may be called on any thread, the
// session holds no lock around them, and a delegate operation may call back
// into the table.
class Session::NodesManager {
 public:
  // Implemented by the session; called on the thread the manager takes its
  // input on.
  class Delegate : public Session::Info {
   public:
    // A connection record changed; "deleted" ends the connection here.
    virtual void NodesManagerUpdatedConnection(const std::string& connection_id, const std::string& server_node_id,
                                               const std::string& device_id, const std::string& status,
                                               bool restore) = 0;
    // The invitation a pending reconnection relied on was deleted.
    virtual void NodesManagerDisablesDeviceReconnect(const std::string& device_id, const std::string& node_id) = 0;
    virtual bool NodesManagerAsksConnectionOpen(const std::string& connection_id) = 0;
    // An invitation from another account's node, neither accepted nor
    // deleted yet.
    virtual void NodesManagerGotInvite(const std::string& invite_id) = 0;
    virtual void NodesManagerUpdatedNodeStatus(const std::string& node_id, const std::string& status) = 0;
    virtual void NodesManagerUpdatedDeviceVisibility(const std::string& node_id, const std::string& device_id,
                                                     bool appeared) = 0;
    // Whether this node reaches `node_id` directly; `batch` collects it for
    // one "direct" report. On the session loop.
    virtual void NodesManagerUpdatedNodeVisibility(const std::string& node_id, bool visible, bool batch) = 0;
    virtual bool NodesManagerUpdatesMasterInfo(const std::string& connection_id, const Json::Value& record) = 0;
    virtual bool NodesManagerAsksConnectionReconnecting(const std::string& connection_id) = 0;
    virtual bool NodesManagerAsksConnectionKeepdev(const std::string& connection_id) = 0;
    virtual void NodesManagerSetsConnectionInfo(const std::string& connection_id, const Json::Value& record) = 0;
  };

  virtual ~NodesManager() = default;

  // False when launched already.
  virtual bool Launch(Delegate* delegate) = 0;
  virtual void Terminate() = 0;
  // Sets every node offline and drops what no live connection keeps; fills
  // `changed` with the ids of the nodes whose device list changed and
  // answers whether any did.
  virtual bool SetOfflineMode(std::vector<std::string>& changed) = 0;
  // The account's own nodes and the other accounts' nodes holding an
  // invitation for this account.
  virtual std::vector<std::string> GetAccountNodeIds() = 0;

  // --- Account information from the account server -----------------------

  // Clears the node table and the connection table (not the account table).
  virtual void Reset() = 0;
  // Merges a node record; `owner_email` is empty for the account's own nodes.
  virtual void UpdateNode(const std::string& node_id, const std::string& owner_email,
                          const Json::Value& record) = 0;
  // Re-evaluates from the record's addresses whether the node is reachable.
  virtual void ProcessNetworkInterfaces(const std::string& node_id, const Json::Value& record) = 0;
  // With `key` in `record`: the stored invitation `invite_id` takes the
  // record's value (a new id stores the whole record) and that value is
  // returned. Without: the stored value, or null when the id is unknown.
  virtual Json::Value MergeInviteField(const std::string& invite_id, const Json::Value& record,
                                       const std::string& key) = 0;
  // Merges an account record's "invites" and "conns".
  virtual void UpdateInvites(const Json::Value& account) = 0;
  virtual void UpdateConnections(const Json::Value& account) = 0;
  // The account table, account id -> e-mail; never cleared. An unknown id
  // gives "".
  virtual void SetAccountEmail(const std::string& account_id, const std::string& email) = 0;
  virtual std::string GetAccountEmail(const std::string& account_id) = 0;

  // --- Nodes' devices, connections and endpoints --------------------------

  // The record of device `device_id` of node `node_id`; false when unknown.
  virtual bool GetDeviceInfo(const std::string& node_id, const std::string& device_id, Json::Value& record) = 0;
  // The connections of that device (connection id -> entry); false when
  // there are none.
  virtual bool GetConnectionInfo(const std::string& node_id, const std::string& device_id,
                                 Json::Value& connections) = 0;
  // The device's idle time-out in seconds; 0 when none is set.
  virtual int GetIdleTimeoutForDevice(const std::string& node_id, const std::string& device_id) = 0;
  // The node's TCP endpoints known to answer ("host:port", "[v6]:port");
  // empty for an unknown node.
  virtual Json::Value GetNodeTCPAddresses(const std::string& node_id) = 0;

  // --- What the desktop clients' requests read ----------------------------
  // Each answers false when the node (or connection) is unknown.

  // The node's record ("nid", "name", "st", "email" for another account's
  // node, "devs"); false when not running or the node is unknown.
  virtual bool GetNodeInfo(const std::string& node_id, Json::Value& record) = 0;
  // The device's invitations keyed by id, each with "touid" and "st".
  virtual bool GetInviteInfo(const std::string& node_id, const std::string& device_id, Json::Value& invites) = 0;
  virtual std::vector<std::string> GetConnectionIds() = 0;
  // The node's status word ("onl", "off", ...); empty when unknown.
  virtual std::string GetNodeStatus(const std::string& node_id) = 0;
  virtual bool IsOwnAccountNode(const std::string& node_id) = 0;
  // Reached directly (through an interface record or a probe).
  virtual bool IsNodeVisible(const std::string& node_id) = 0;
  // "shared" becomes "reconnecting" while the connection waits for a new
  // link, and back.
  virtual void UpdateConnectionReconnectState(const std::string& connection_id) = 0;
  virtual bool GetConnectionDevice(const std::string& connection_id, std::string& node_id,
                                   std::string& device_id) = 0;
};

}  // namespace tarvo
