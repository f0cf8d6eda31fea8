#pragma once

#include <json/value.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gui/windows/common/ManualEvent.h"

// The desktop client's copy of what the local service reports: the link and
// server state, this computer's node, the other nodes with their devices and
// invites, and the banners. Written on the service link's loop (and by the
// link's start and stop on their thread), read from any thread. Node trees
// are in the client's long keys. Callables run on the writer's thread after
// the lock is released.
//
// One of the client's two stores, the lower one: the client library's own
// record of the service, in JSON as the service sends it. Only the library
// in this folder reads it (its requests, notifications and the events it
// hands the controller); the controller turns those events into
// gui/windows/model's CModel, the store the windows read. Nothing above this
// folder includes it.
namespace tarvo::control {

class CDllModel {
 public:
  using StatusChanged = std::function<void()>;
  using NodeChanged = std::function<void(const std::string& node_id)>;

  void SetStatusChangedCallback(StatusChanged callback);
  void SetNodeChangedCallback(NodeChanged callback);
  void ClearCallbacks();

  // Link, server and driver state.
  void OnPipeConnected(bool connected);
  void SetLinkStatus(unsigned state);
  void SetBroken(bool broken);
  void SetLoginRequired();
  void SetUpgradeRequired();
  void SetServerLogged(bool logged);
  void SetUsbDriverOk(bool ok);
  void SetSerialDriverOk(bool ok);
  void SetAccountEmail(const std::string& email);
  Json::Value GetStatusJson() const;
  // Empty while the link state is unknown (after waiting up to 300 ms).
  std::string GetStatusText();
  bool IsReady();
  bool WaitStateKnown();

  // The local node.
  void SetLocalNode(const std::string& node_id, const std::string& name);
  void SetLocalTree(const Json::Value& node);
  void SetExternalIpState(bool confirmed);
  std::string GetLocalNodeId() const;
  bool IsLocalNodeId(const std::string& node_id) const;
  void UpdateNodeName(const std::string& node_id, const std::string& name);

  // Other nodes.
  void SetRemoteTree(const Json::Value& node);
  void ClearRemoteNodes();
  void SetLocalOffline();

  void ResetAll();
  void ResetIfLocal(const std::string& node_id);

  // Queries: compact JSON texts, or the empty text when there is nothing.
  Json::Value GetNodeJson(const std::string& node_id) const;
  std::string GetLocalComputerText();
  std::string GetRemoteComputerText(const std::string& node_id) const;
  int GetLocalDeviceIds(std::string* out);
  int GetRemoteDeviceIds(const std::string& node_id, std::string* out) const;
  std::string GetLocalDeviceText(const std::string& device_id);
  std::string GetRemoteDeviceText(const std::string& node_id, const std::string& device_id) const;
  std::string GetInviteText(const std::string& invite_id);
  // -1 for an invalid filter or when nothing can be listed.
  int GetComputersIds(const std::string& filter, std::string* out);
  int GetInvitesIds(const std::string& filter, std::string* out);
  std::string GetConnectionId(const std::string& node_id, const std::string& device_id) const;
  bool IsConnectedByUs(const std::string& node_id, const std::string& device_id) const;

  // The connection defaults in "tarvo.cfg" of the data folder, read on every
  // call: the whole set (indented), a merge of new values into the file, and
  // the two values a connect request falls back on. A file that is not one
  // JSON object reads as the defaults; the next merge sets it aside as
  // "tarvo.cfg.damaged" and writes a new one. Every write replaces the file
  // whole (a temporary file renamed over it).
  static std::string DefaultsFilePath();
  static std::string DefaultConnectParamsText();
  std::string GetDefaultConnectParams() const;
  bool SetDefaultConnectParams(const std::string& text);
  std::string GetDefaultCompress() const;
  std::string GetDefaultReconnect() const;

  // The banners that changed (merge) or every banner with the gone ones
  // marked "valid": "false" (replace). Service link loop only.
  Json::Value UpdateBanners(const Json::Value& value);

 private:
  struct Filter {
    bool local = false, remote = false, other = false, online = true, offline = true;
  };
  using Invites = std::map<std::string, Json::Value>;

  static bool ParseFilter(const std::string& filter, bool allow_state, Filter& parsed);
  bool LinkOrLogin() const { return link_state_ == 2 || server_state_ == 3; }
  void NotifyStatusChanged();
  void NotifyNodeChanged(const std::string& node_id);
  // Under the lock.
  const Json::Value* FindNode(const std::string& node_id) const;
  // Remote nodes are told of only once this node's tree and its id are both
  // known: until then the account's own node, listed among the remote ones
  // at sign-in, cannot be told from them.
  // The service's first "node_info" of a sign-in names this node "0" until
  // the account server has given it its id: "0" tells it from none of them.
  bool AnnouncesRemotes() const {
    return !local_node_id_.empty() && local_node_id_ != "0" && !IsEmptyTree(local_tree_);
  }
  // Under the lock: the ids of the remote nodes held back so far, when
  // `announced_before` was false and they are announced now.
  std::vector<std::string> HeldRemoteIds(bool announced_before) const;
  static bool IsEmptyTree(const Json::Value& tree);
  bool RemotePasses(const Json::Value& tree, const Filter& filter) const;
  Json::Value InviteRecord(const Json::Value& invite, const std::string& device_id, const std::string& node_id,
                           const std::string& owner) const;

  ManualEvent link_signal_;
  ManualEvent server_signal_;
  std::atomic<unsigned> link_state_{0};
  std::atomic<bool> broken_{false};
  std::atomic<int> server_state_{0};
  std::atomic<bool> usb_driver_ok_{true};
  std::atomic<bool> serial_driver_ok_{true};
  std::mutex callbacks_lock_;
  StatusChanged status_changed_;
  NodeChanged node_changed_;
  ManualEvent local_id_signal_;
  ManualEvent local_tree_signal_;

  mutable std::mutex lock_;
  std::string account_email_;
  std::string local_node_id_;
  std::string local_node_name_;
  std::string external_ip_state_;
  Json::Value local_tree_;
  std::map<std::string, Json::Value> remote_trees_;
  std::map<std::string, Invites> invites_by_node_;
  Json::Value banners_{Json::objectValue};
};

}  // namespace tarvo::control
