#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gui/windows/chat/ChatInfo.h"
#include "gui/windows/usb_tree/NodeTree.h"
#include "gui/windows/utils/CritSection.h"

class UserPreferences;

// The desktop client's store of what it knows of the service's world, the
// one the windows read. The controller writes it on the thread that handles
// the service's events; the pages, the lists and the share dialog read it on
// the window thread and are told of changes by callbacks registered under
// their own keys; the controller and its actions reach it through
// controller/ModelPort.h. Below it lies the client library's own record of
// the service (common/DllModel.h, CDllModel), which only that library reads
// and which reaches this store only as the events the controller handles.
//
// The node tree is never changed once published: LockNodeTree hands the
// writer a copy, StoreNodeTree publishes it whole, and a reader keeps the
// tree it took with GetNodeTree for as long as it walks it.
namespace tarvo::gui {

struct SConnectionStatus {
  std::string connectionId;
  std::string status;
  uint8_t serviceAutoConnect = 0;
  double kbytesIn = 0;
  double kbytesOut = 0;
};

class CModel {
 public:
  using Callback = std::function<void()>;
  using DeviceCallback = std::function<void(const std::u16string& full_device_id)>;
  using ErrorLookup = std::function<DeviceInfoPtr(const std::u16string& id)>;

  // Pending device action codes.
  enum Action : int32_t {
    kLock = 1,
    kUnlock = 2,
    kSetTimeout = 3,
    kConnect = 4,
    kDisconnectClient = 5,
    kDisconnectRemote = 6,
    kChangeParameters = 7,
    kForgetConnection = 8,
    kAddInvite = 9,
    kAcceptInvite = 10,
    kDeleteInvite = 11,
    kSetDescription = 12,
    kSetPortName = 13,
  };

  struct DeviceActionAndName {
    int32_t code = 0;
    std::u16string argument;
  };

  struct SBannerData {
    std::string id;
    std::string text;
    std::string url;
    int32_t severity = 0;
  };

  CModel();
  ~CModel();
  CModel(const CModel&) = delete;
  CModel& operator=(const CModel&) = delete;

  // The application's preferences behind the two connection options; not
  // owned. Without them both options read as off.
  void SetPreferences(UserPreferences* preferences) { preferences_ = preferences; }

  // --- Node tree ---
  std::shared_ptr<const CNodeTree> GetNodeTree() const;
  // Enters the tree lock and returns a copy of the current tree for the
  // caller to change; end with StoreNodeTree (publishes) or UnlockNodeTree.
  std::shared_ptr<CNodeTree> LockNodeTree();
  void StoreNodeTree(const std::shared_ptr<CNodeTree>& tree) { SetNodeTree(tree, true); }
  void UnlockNodeTree();
  void SetNodeTree(const std::shared_ptr<CNodeTree>& tree, bool release);

  // --- Callbacks (keys unique per map) ---
  void AddModelChangedCallback(const std::string& key, Callback callback);
  void AddActivityChangedCallback(const std::string& key, Callback callback);
  void AddOnlineChangedCallback(const std::string& key, Callback callback);
  void AddDeviceChangedCallback(const std::string& key, DeviceCallback callback);
  void AddActionChangedCallback(const std::string& key, DeviceCallback callback);
  void RemoveModelChangedCallback(const std::string& key);
  void RemoveActivityChangedCallback(const std::string& key);
  void RemoveOnlineChangedCallback(const std::string& key);
  void RemoveDeviceChangedCallback(const std::string& key);
  void RemoveActionChangedCallback(const std::string& key);
  bool HasModelChangedCallback(const std::string& key) const;
  void NotifyModelChanged();
  void NotifyActivityChanged();
  void NotifyOnlineChanged();
  void NotifyDeviceChanged(const std::u16string& full_device_id);
  void NotifyActionChanged(const std::u16string& full_device_id);

  // --- Online state and identity ---
  void SetOnline(bool online);
  bool IsOnline() const { return online_state_ == 1; }
  bool IsOffline() const { return online_state_ == 0; }
  void SetLocalNode(const std::u16string& id, const std::u16string& name);
  std::u16string GetLocalNodeId() const;
  std::u16string GetLocalNodeName() const;
  void SetAccountEmail(const std::string& utf8);
  std::u16string GetAccountEmail() const;
  bool IsLoggedIn() const;
  bool HasRemoteNodes() const;
  bool IsLocalNodeId(const std::u16string& id) const;
  bool IsOwnAccountNode(const std::u16string& id) const;
  std::u16string GetNodeName(const std::u16string& id, bool with_fallback) const;
  // The shown counters are reset, the totals only added to. Filters are
  // those of the device-filter preference.
  void CountNodesAndDevices(unsigned filter, int& shown_nodes, int& shown_devices, int& all_nodes,
                            int& all_devices) const;
  bool HasOfflineOwnNodeWithoutDevices() const;
  void ResetNodes();
  void ResetOnLogout();

  std::atomic<bool> usbDriverOk{true};
  std::atomic<bool> serialDriverOk{true};

  // --- Pending device actions and connection statuses ---
  void SetDeviceAction(const std::u16string& full_device_id, int32_t code, const std::u16string& argument = {});
  int32_t GetDeviceAction(const std::u16string& full_device_id) const;
  std::u16string GetDeviceActionArgument(const std::u16string& full_device_id) const;
  void ClearDeviceAction(const std::u16string& full_device_id);
  void CompleteDeviceAction(const std::u16string& full_device_id, bool success);
  void ClearConnectActions();
  void SetConnectionStatus(const std::string& node_id, const std::string& device_id, const std::string& connection_id,
                           const std::string& status, const std::string& auto_connect, double kbytes_in,
                           double kbytes_out);
  // The store's own record: later reports change what the caller holds,
  // under the status lock; read it on the thread that writes the model or
  // copy it with CopyConnectionStatus.
  std::shared_ptr<SConnectionStatus> GetConnectionStatus(const std::u16string& full_device_id) const;
  // A copy taken under the status lock; false without a record.
  bool CopyConnectionStatus(const std::u16string& full_device_id, SConnectionStatus& out) const;

  // --- Errors, invitations row, activity, banners, options, addresses ---
  static std::u16string MakeErrorKey(const std::u16string& id);
  void AddError(const std::u16string& id, const std::u16string& details, const std::u16string& message);
  DeviceInfoPtr FindError(const std::u16string& id) const;
  void RemoveError(const std::u16string& id);
  void PruneErrors(const ErrorLookup& lookup);

  void SetInvitesDevice(const std::u16string& full_device_id);
  std::shared_ptr<CSpecialInfoInvites> GetInvitesInfo() const;
  void ClearInvitesDevice();

  void AddActivity(int32_t type, const std::u16string& text);
  std::shared_ptr<DeviceInfoList> GetActivities() const;
  void ClearActivities();

  void SetBanners(const Json::Value& body);
  std::vector<SBannerData> GetBanners() const;
  void AddBanner(const SBannerData& banner);
  void RemoveBanner(const std::string& id, bool notify);
  void CloseBanner(const std::string& id) { RemoveBanner(id, false); }
  void AddBannersChangedCallback(const std::string& key, Callback callback);
  void RemoveBannersChangedCallback(const std::string& key);

  void SetServerVersion(const std::string& utf8);
  std::u16string GetServerVersion() const;
  bool IsAutoReconnect() const;
  void ToggleAutoReconnect();
  bool IsKeepDev() const;
  void ToggleKeepDev();

  std::u16string GetRegistrationUrl(const std::u16string& email) const;
  std::u16string GetPasswordRecoveryUrl(const std::u16string& email) const;
  std::u16string GetAccountUrl() const;
  std::u16string GetAccountTokensUrl() const;
  std::u16string GetContactsUrl() const;

  chat::Info& GetChatInfo() { return chat_; }

 private:
  template <class Function>
  using CallbackMap = std::map<std::string, Function>;

  template <class Function>
  void AddCallback(CallbackMap<Function>& map, const std::string& key, Function callback);
  template <class Function>
  void RemoveCallback(CallbackMap<Function>& map, const std::string& key);
  template <class Function, class... Args>
  void Notify(const CallbackMap<Function>& map, const Args&... args);
  void CallBannerCallbacks();
  void Reset(bool logout);
  // The tree replaced without telling anyone: the caller notifies.
  void ReplaceTreeSilently(const std::shared_ptr<CNodeTree>& tree);
  std::u16string SiteBase() const;

  UserPreferences* preferences_ = nullptr;

  mutable std::mutex identity_lock_;
  std::u16string local_node_id_;
  std::u16string local_node_name_;
  std::u16string account_email_;
  std::u16string server_version_;
  std::atomic<int32_t> online_state_{-1};

  CCritSection tree_lock_;
  mutable std::mutex tree_pointer_lock_;
  std::shared_ptr<const CNodeTree> tree_;

  mutable std::mutex callback_lock_;
  CallbackMap<Callback> model_changed_;
  CallbackMap<Callback> activity_changed_;
  CallbackMap<Callback> online_changed_;
  CallbackMap<DeviceCallback> device_changed_;
  CallbackMap<DeviceCallback> action_changed_;

  mutable std::mutex action_lock_;
  std::map<std::u16string, std::shared_ptr<DeviceActionAndName>> actions_;
  mutable std::mutex status_lock_;
  std::map<std::u16string, std::shared_ptr<SConnectionStatus>> statuses_;

  // The smaller stores: written on the event thread, read on the window
  // thread; each behind the one lock so that a reader's copy is whole.
  mutable std::mutex stores_lock_;
  std::map<std::u16string, DeviceInfoPtr> errors_;
  std::shared_ptr<CSpecialInfoInvites> invites_;
  uint32_t activity_counter_ = 0;
  std::map<uint32_t, DeviceInfoPtr> activities_;
  std::map<std::string, SBannerData> banners_;
  CallbackMap<Callback> banner_callbacks_;

  chat::Info chat_;
};

}  // namespace tarvo::gui
