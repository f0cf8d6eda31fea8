#pragma once

#include <json/value.h>

#include <string>
#include <vector>

#include "common/Session/SessionInfo.h"

namespace tarvo {

// The nodes of the account and of the accounts that invited it, with their
// devices, invitations and connections. Launched at sign-in.
class Session::NodesManager {
 public:
  // Implemented by the session.
  class Delegate : public Session::Info {};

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
  // The node's record ("nid", "name", "st", "email" for another account's
  // node, "devs"); false when not running or the node is unknown.
  virtual bool GetNodeInfo(const std::string& node_id, Json::Value& record) = 0;
};

}  // namespace tarvo
