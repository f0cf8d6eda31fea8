#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#include "common/Session/BannerCache.h"
#include "common/Session/Control.h"
#include "common/Session/InvitationTable.h"
#include "common/Session/MasterLink.h"
#include "common/Session/MasterReports.h"
#include "common/Session/NodesManager.h"

namespace tarvo {
namespace Settings {
class User;
}

namespace SessionParts {

// The session's part that takes in what the account server tells of the
// accounts ("x_accs": their nodes, invitations and connections) and of the
// banners ("x_banners"), keeps the invitations of this node's devices and
// the banners, and sends the invitations the server no longer lists.
// Unless a method says otherwise it runs on the session loop.
class AccountRecords {
 public:
  // Implemented by the session.
  class Delegate : public Session::Info, public MasterLink {
   public:
    // The server listed this node's own account.
    virtual void AccountsListOwnAccount() = 0;
  };

  // `delegate` and `reports` outlive the part.
  AccountRecords(std::shared_ptr<Settings::User> user, std::shared_ptr<Session::NodesManager> nodes,
                 std::shared_ptr<Session::Control> control, MasterReports& reports, Delegate& delegate);
  AccountRecords(const AccountRecords&) = delete;
  AccountRecords& operator=(const AccountRecords&) = delete;

  // Takes in "x_accs"; a difference before sign-in (IsActivated) is
  // refused.
  void UpdateAccounts(const Json::Value& accounts);
  // Takes in "x_banners" and tells the clients.
  void UpdateBanners(const Json::Value& banners);
  // At sign-in: the invitations this node keeps that the server no longer
  // lists.
  void ResendStoredInvitations();

  // The invitations of a device of this node, as the desktop clients list
  // them; forgetting them all. Any thread.
  Json::Value ListInvitations(const std::string& device_id) { return invitations_.List(device_id); }
  void ClearInvitations() { invitations_.Clear(); }
  // Every banner as received. Any thread.
  Json::Value Banners() { return banner_cache_.Get(); }

 private:
  void UpdateNode(const std::string& node_id, const std::string& owner_email, const Json::Value& record);
  // Applies one account record's "invites".
  void UpdateInvites(const Json::Value& account);

  const std::shared_ptr<Settings::User> user_;
  const std::shared_ptr<Session::NodesManager> nodes_manager_;
  const std::shared_ptr<Session::Control> control_;
  MasterReports& reports_;
  Delegate& delegate_;

  InvitationTable invitations_;
  Session::BannerCache banner_cache_;
};

}  // namespace SessionParts
}  // namespace tarvo
