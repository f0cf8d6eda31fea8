#pragma once

#include <json/value.h>

#include <map>
#include <mutex>
#include <string>

namespace tarvo::SessionParts {

// The invitations of this node's devices as the account server lists them:
// per device, per addressee's e-mail, the invitation's id and status. Emptied
// at every sign-in and at termination. Any thread.
class InvitationTable {
 public:
  void Clear();
  void Set(const std::string& device_id, const std::string& addressee, const std::string& invite_id,
           const std::string& status);
  void Erase(const std::string& device_id, const std::string& addressee);
  bool Has(const std::string& device_id, const std::string& addressee);
  // The device's invitations as the desktop clients' list shows them:
  // {"invid", "to", "st"} each, in the addressees' order.
  Json::Value List(const std::string& device_id);

 private:
  struct Invitation {
    std::string id;
    std::string status;
  };

  std::mutex lock_;  // guards table_
  // Device id -> addressee e-mail -> invitation.
  std::map<std::string, std::map<std::string, Invitation>> table_;
};

}  // namespace tarvo::SessionParts
