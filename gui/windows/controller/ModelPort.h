#pragma once

#include <json/value.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What the controller and the actions use of the client's model of nodes,
// devices, pending actions, errors and activity: the port through which
// they reach the model (CModel answers it through an adapter; tests
// through fakes). Ids and names are UTF-8;
// a device's full id is its node id, "|" and its device id. Trees are
// published whole: a reader keeps the tree it took, a writer takes the
// tree lock, changes a copy and stores it.
namespace tarvo::gui {

struct InviteRecord {
  std::string email;
  std::string status;  // "created", "accepted" or "deleted"
};

struct ConnectionRecord {
  std::string client_node_id;
  std::string email_client;
};

enum NodeKind : int { kLocalNode = 1, kOwnAccountNode = 2, kOtherAccountNode = 3, kDeletedNode = 4 };
enum DeviceKind : int { kUsbDevice = 0, kSerialPort = 1 };

class IDeviceEntry {
 public:
  virtual ~IDeviceEntry() = default;
  virtual std::string GetId() const = 0;
  virtual std::string GetName() const = 0;
  virtual int GetKind() const = 0;
  virtual std::string GetNodeId() const = 0;
  virtual std::string GetDeviceId() const = 0;
  virtual bool IsLocal() const = 0;
  virtual bool IsOwnAccount() const = 0;
  virtual bool IsNodeOnline() const = 0;
  // Local: some client uses it; remote: this computer uses it.
  virtual bool IsConnected() const = 0;
  virtual std::string GetStatus() const = 0;
  // Local: not locked.
  virtual bool HasAccess() const = 0;
  // Remote: connected by a client other than this computer.
  virtual bool IsInUseByOther() const = 0;
  virtual bool IsShared() const = 0;
  virtual int GetDisconnectTimeout() const = 0;
  // By connection id and by invite id, in id order.
  virtual std::map<std::string, ConnectionRecord> GetConnections() const = 0;
  virtual std::map<std::string, InviteRecord> GetInvites() const = 0;
};
using DevicePtr = std::shared_ptr<const IDeviceEntry>;
using DeviceList = std::vector<DevicePtr>;

class INodeEntry {
 public:
  virtual ~INodeEntry() = default;
  virtual int GetKind() const = 0;
  virtual std::string GetId() const = 0;
  virtual std::string GetName() const = 0;
  // Empty for the own account.
  virtual std::string GetOwnerEmail() const = 0;
  virtual bool IsOnline() const = 0;
  virtual DeviceList GetDevices() const = 0;
  virtual DevicePtr FindDevice(const std::string& full_id) const = 0;
  virtual void SetId(const std::string& id) = 0;
  virtual void SetName(const std::string& name) = 0;
};
using SubtreePtr = std::shared_ptr<INodeEntry>;

// Row selection of CollectRows.
enum RowFlags : unsigned {
  kRowsLocalNode = 0x1,
  kRowsOwnAccount = 0x2,
  kRowsOtherAccounts = 0x4,
  kRowsOnlineOnly = 0x10,
  kRowsOfflineOnly = 0x20,
  kRowsOffered = 0x100,
  kRowsMultiConnect = 0x200,
};

class INodeTreeView {
 public:
  virtual ~INodeTreeView() = default;
  virtual DevicePtr FindById(const std::string& full_id) const = 0;
  virtual std::shared_ptr<const INodeEntry> GetSubtree(const std::string& node_id) const = 0;
  virtual void SetLocalSubtree(SubtreePtr subtree) = 0;
  virtual void UpdateRemoteSubtree(SubtreePtr subtree) = 0;
  virtual std::vector<std::string> GetSortedNodeIds() const = 0;
  virtual DeviceList GetRemoteDevicesInUse() const = 0;
  virtual bool HasRemoteDevicesInUse() const = 0;
  // The device rows (headers and special rows left out), node by node.
  virtual DeviceList CollectRows(unsigned flags) const = 0;
  // Stores (or with no record removes) one invite of a device; false when
  // the tree has no such device.
  virtual bool SetDeviceInvite(const std::string& full_id, const std::string& invite_id,
                               const std::optional<InviteRecord>& invite) = 0;
};
using TreePtr = std::shared_ptr<INodeTreeView>;
using ConstTreePtr = std::shared_ptr<const INodeTreeView>;

class IModel {
 public:
  using Callback = std::function<void()>;
  virtual ~IModel() = default;

  virtual SubtreePtr BuildLocalSubtree(const Json::Value& computer) const = 0;
  virtual SubtreePtr BuildRemoteSubtree(const Json::Value& computer, const std::string& local_node_id) const = 0;
  virtual ConstTreePtr GetNodeTree() const = 0;
  // Takes the tree lock: the copy returned is installed by StoreNodeTree,
  // which releases the lock.
  virtual TreePtr LockNodeTree() = 0;
  virtual void StoreNodeTree(TreePtr tree) = 0;

  virtual std::string GetLocalNodeId() const = 0;
  virtual std::string GetLocalNodeName() const = 0;
  // Each is changed only by a text that is not empty.
  virtual void SetLocalNode(const std::string& id, const std::string& name) = 0;
  virtual std::u16string GetNodeName(const std::string& node_id, bool fallback) const = 0;
  virtual bool IsLoggedIn() const = 0;
  virtual bool IsOnline() const = 0;
  virtual bool IsOffline() const = 0;
  virtual void SetOnline(int online) = 0;
  virtual bool HasRemoteNodes() const = 0;
  virtual bool IsOwnAccountNode(const std::string& node_id) const = 0;
  virtual bool IsRemoteNodeId(const std::string& node_id) const = 0;
  virtual void ResetNodes() = 0;
  virtual void ResetOnLogout() = 0;

  virtual bool GetUsbDriverWorks() const = 0;
  virtual bool GetSerialDriverWorks() const = 0;
  virtual void SetDriversWork(bool usb, bool serial) = 0;

  virtual void AddActivity(int type, const std::string& text) = 0;
  virtual void ClearActivities() = 0;
  virtual void AddError(const std::string& id, const std::u16string& first, const std::u16string& second) = 0;
  virtual void RemoveError(const std::string& id) = 0;
  // Drops every error row whose id is not a device of the subtree.
  virtual void PruneErrors(const INodeEntry& subtree) = 0;

  virtual void SetDeviceAction(const std::string& full_id, int action, const std::string& argument) = 0;
  virtual int GetDeviceAction(const std::string& full_id) const = 0;
  virtual std::string GetDeviceActionArgument(const std::string& full_id) const = 0;
  virtual void CompleteDeviceAction(const std::string& full_id, bool success) = 0;
  virtual void ClearDeviceAction(const std::string& full_id) = 0;

  virtual std::string GetConnectionStatus(const std::string& full_id) const = 0;
  virtual void SetConnectionStatus(const std::string& node_id, const std::string& device_id,
                                   const std::string& connection_id, const std::string& status,
                                   const std::string& auto_connect, double kbytes_in, double kbytes_out) = 0;

  virtual void SetInvitesDevice(const std::string& full_id) = 0;
  virtual void ClearInvitesDevice() = 0;
  // The device of the invites editor row, when there is one.
  virtual std::optional<std::string> GetInvitesDeviceId() const = 0;

  virtual void SetAccountEmail(const std::string& email) = 0;
  virtual void SetServerVersion(const std::string& version) = 0;
  virtual void SetBanners(const Json::Value& banners) = 0;
  virtual void AddBanner(const std::string& id, const std::u16string& text, const std::string& link,
                         int severity) = 0;
  virtual void RemoveBanner(const std::string& id, bool notify) = 0;

  virtual bool IsAutoReconnect() const = 0;
  virtual bool IsKeepDev() const = 0;
  virtual void ToggleAutoReconnect() = 0;
  virtual void ToggleKeepDev() = 0;

  virtual std::string GetRegistrationUrl(const std::string& email) const = 0;
  virtual std::string GetAccountUrl() const = 0;
  virtual std::string GetAccountTokensUrl() const = 0;

  virtual void AddModelChangedCallback(const std::string& key, Callback callback) = 0;
  virtual void AddOnlineChangedCallback(const std::string& key, Callback callback) = 0;
  virtual void AddBannersChangedCallback(const std::string& key, Callback callback) = 0;
  virtual void RemoveBannersChangedCallback(const std::string& key) = 0;
};

// The device part of an id: node id and device id split at the first "|".
inline std::string MakeDeviceId(const std::string& node_id, const std::string& device_id) {
  return node_id + "|" + device_id;
}
inline std::pair<std::string, std::string> SplitDeviceId(const std::string& full_id) {
  const auto bar = full_id.find('|');
  if (bar == std::string::npos) return {full_id, {}};
  return {full_id.substr(0, bar), full_id.substr(bar + 1)};
}

}  // namespace tarvo::gui
