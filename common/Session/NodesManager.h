#pragma once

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
};

}  // namespace tarvo
