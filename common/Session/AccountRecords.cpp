/*
 * Spreads the account server's JSON reports over the nodes manager, the user's settings, the
 * invitation table and the banner cache, then tells the clients through control_. UpdateAccounts
 * drives the account side: it handles the identity and e-mails first, then each account's nodes,
 * invitations and connections through UpdateNode, UpdateInvites and the nodes manager. A report is
 * either full or a difference, and a difference is refused until the session is activated.
 * ResendStoredInvitations compares the settings with the table that UpdateInvites fills, so it
 * needs the server's list to have been taken in first.
 */
#include "common/Session/AccountRecords.h"

#include <set>
#include <utility>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/Settings/User.h"
#include "common/JSON/Helpers.h"

namespace tarvo::SessionParts {
namespace {

// A missing "diff", or one of another type, means a full report: true and 1 give a difference,
// while 0 and the string "1" do not. Callers check first that the record is an object, since
// looking up a name in an array or a string is an error in JsonCpp.
bool IsDifference(const Json::Value& record) {
  const Json::Value& diff = record["diff"];
  return (diff.isBool() || diff.isNumeric()) && diff.asBool();
}

}  // namespace

AccountRecords::AccountRecords(std::shared_ptr<Settings::User> user, std::shared_ptr<Session::NodesManager> nodes,
                               std::shared_ptr<Session::Control> control, MasterReports& reports,
                               Delegate& delegate)
    : user_(std::move(user)),
      nodes_manager_(std::move(nodes)),
      control_(std::move(control)),
      reports_(reports),
      delegate_(delegate) {}

void AccountRecords::UpdateAccounts(const Json::Value& accounts_info) {
  TARVO_CHECK_ON_LOOP(delegate_.GetWorkLoop());
  TARVO_LOGGER(logger);
  if (!accounts_info.isObject()) return;
  const Json::Value& accounts = accounts_info["accs"];
  if (IsDifference(accounts_info) && !delegate_.IsActivated()) {
    logger.Warning("diff before login");
    return;
  }
  // A full report replaces what the nodes manager holds, so the reset must come before anything
  // below is stored; a difference builds on the earlier state.
  if (!IsDifference(accounts_info)) nodes_manager_->Reset();
  bool modified = false;
  std::string own_id;
  if (accounts_info.isMember("uid")) {
    own_id = JSON::MemberText(accounts_info, "uid");
    user_->SetIdUser(own_id);
    modified = true;
  } else {
    own_id = user_->GetIdUser();
  }
  // A report may carry "uid" without "accs"; the new id is still saved before leaving.
  if (!accounts.isObject()) {
    if (modified) user_->Save();
    return;
  }
  // E-mails need a pass of their own, because the later pass looks them up across accounts. Names
  // come in string order, so account "10" is handled before "9", and an invitation in "10"
  // addressed to "9" would otherwise not find an e-mail that arrives in this same report.
  for (const std::string& account_id : accounts.getMemberNames()) {
    const Json::Value& account = accounts[account_id];
    if (account.isObject() && account.isMember("email")) {
      nodes_manager_->SetAccountEmail(account_id, JSON::MemberText(account, "email"));
    }
  }
  if (accounts.isMember(own_id)) {
    if (accounts[own_id].isObject() && accounts[own_id].isMember("email")) {
      user_->SetEmail(JSON::MemberText(accounts[own_id], "email"));
      modified = true;
    }
    delegate_.AccountsListOwnAccount();
  }
  for (const std::string& account_id : accounts.getMemberNames()) {
    const Json::Value& account = accounts[account_id];
    if (!account.isObject()) continue;
    if (account["nodes"].isObject()) {
      // An empty owner marks the nodes of this node's own account.
      const std::string owner = account_id == own_id ? "" : nodes_manager_->GetAccountEmail(account_id);
      for (const std::string& node_id : account["nodes"].getMemberNames()) {
        const Json::Value& node = account["nodes"][node_id];
        if (!node.isObject()) continue;
        UpdateNode(node_id, owner, node);
        control_->NotifyListDevs(node_id);
      }
    }
    if (account.isMember("invites")) UpdateInvites(account);
    if (account.isMember("conns")) nodes_manager_->UpdateConnections(account);
  }
  // Node names can change without a new id or e-mail, so they are asked for separately.
  if (modified || user_->NodeNamesChanged()) user_->Save();
}

void AccountRecords::UpdateNode(const std::string& node_id, const std::string& owner_email, const Json::Value& record) {
  // The nodes manager stores this node's new name itself: the name before
  // tells whether the clients must hear of a rename.
  const std::string name_before = user_->GetNodeName();
  nodes_manager_->UpdateNode(node_id, owner_email, record);
  nodes_manager_->ProcessNetworkInterfaces(node_id, record);
  const std::string name = JSON::MemberText(record, "name");
  if (node_id == delegate_.GetNodeId() && !name.empty() && name != name_before) {
    user_->SetNodeName(name);
    user_->Save();
    control_->NotifyNodeInfo();
  }
}

// "invites" is an object keyed by invitation id; a difference may carry only
// the members that changed, so each member is read through the nodes
// manager's merge with what it already knows of that invitation.
void AccountRecords::UpdateInvites(const Json::Value& account) {
  const Json::Value& invites = account["invites"];
  // A set, so that a node with several invitations is announced once: invitations for nodes 17, 17
  // and 20 lead to two notices.
  std::set<std::string> nodes_to_refresh;
  const std::string own_node = delegate_.GetNodeId();
  if (invites.isObject()) {
    for (const std::string& invite_id : invites.getMemberNames()) {
      const Json::Value& record = invites[invite_id];
      if (!record.isObject()) continue;
      const std::string node_id = JSON::StringForm(nodes_manager_->MergeInviteField(invite_id, record, "nid"));
      if (node_id.empty()) continue;
      nodes_to_refresh.insert(node_id);
      // Invitations of other nodes only cause a refresh; the table and the settings keep those for
      // this node's devices.
      if (node_id != own_node) continue;
      const std::string device_id = JSON::StringForm(nodes_manager_->MergeInviteField(invite_id, record, "devid"));
      const std::string to_uid = JSON::StringForm(nodes_manager_->MergeInviteField(invite_id, record, "touid"));
      const std::string status = JSON::StringForm(nodes_manager_->MergeInviteField(invite_id, record, "st"));
      const std::string addressee = nodes_manager_->GetAccountEmail(to_uid);
      // The table is keyed by device and addressee, while the settings flag the deletion by
      // invitation id.
      if (status == "deleted") {
        invitations_.Erase(device_id, addressee);
        user_->FlagInviteDeleted(invite_id);
      } else {
        invitations_.Set(device_id, addressee, invite_id, status);
        // The report is const and holds the id just as the member's key, so a copy takes it on as
        // "invid" before it is stored.
        Json::Value stored = record;
        stored["invid"] = invite_id;
        user_->SetInvite(device_id, addressee, stored);
      }
      user_->Save();
    }
  }
  nodes_manager_->UpdateInvites(account);
  // Notices wait until the nodes manager has taken in the whole account's invitations, so that
  // clients are not told of a half-applied report.
  for (const std::string& node_id : nodes_to_refresh) control_->NotifyListDevs(node_id);
}

void AccountRecords::UpdateBanners(const Json::Value& banners) {
  TARVO_CHECK_ON_LOOP(delegate_.GetWorkLoop());
  TARVO_LOGGER(logger);
  if (!banners.isObject()) return;
  if (IsDifference(banners) && !delegate_.IsActivated()) {
    logger.Warning("diff before login");
    return;
  }
  banner_cache_.Update(banners);
  Json::Value notification(Json::objectValue);
  // Clients get the cache's whole content, even when the report was a difference.
  notification["banners"] = banner_cache_.Get();
  control_->NotifyBanners(notification);
}

void AccountRecords::ResendStoredInvitations() {
  // Invitations the user deleted stay deleted: only live ones are sent again.
  for (const auto& [device_id, recipients] : user_->GetActiveInvites()) {
    for (const auto& [addressee, stored] : recipients) {
      // Has skips what the table already lists: with "a" and "b" stored for a device and "a" in
      // the table, a request goes out for "b" alone. Run against an empty table, this would send
      // every active invitation again.
      if (!invitations_.Has(device_id, addressee)) reports_.SendInviteAdd(delegate_.GetNodeId(), device_id, addressee);
    }
  }
}

}  // namespace tarvo::SessionParts
