/*
 * Lets a test run the controller without a live service or real windows, and with delayed work
 * running only when the test asks. A ControllerRig owns the doubles and the controller built on
 * them. A test sets public fields to choose what the controller will see, feeds service events in
 * with Deliver, runs queued window-thread work with Drain and delayed work with
 * ManualRunner::RunAll, then reads the recorded calls and values. Node and device state is a
 * FakeTree of FakeSubtree and FakeDevice objects, joined by shared pointers and held by FakeModel.
 * Deliver uses a thread of its own, and the facade, model, fold state and runner each carry a
 * mutex.
 */
#pragma once

#include <json/value.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gui/windows/controller/ControllerImpl.h"
#include "gui/windows/controller/ModelPort.h"
#include "gui/windows/view/IMultipageContainer.h"
#include "gui/windows/usb_tree/INodesFoldState.h"

// Fakes of everything the controller drives, recording what it is asked.
namespace tarvo::gui::testing {

// The getters read the public fields at each call, so a test can change a device already in a tree
// and the next read sees it. The defaults describe a remote USB device of the own account: online,
// accessible, not connected and not shared.
struct FakeDevice : IDeviceEntry {
  std::string node_id, device_id, name, status = "online";
  int kind = kUsbDevice;
  // These flags are independent of each other and of `status` and `connections`. Setting
  // `connected` adds no connection record and leaves the status at "online", so a test that needs
  // a consistent device sets every field involved.
  bool local = false, own_account = true, node_online = true, connected = false, access = true,
       in_use_by_other = false, shared = false;
  int timeout = 0;
  std::map<std::string, ConnectionRecord> connections;
  std::map<std::string, InviteRecord> invites;

  // Built from the two parts on each call and stored nowhere, so changing `node_id` or `device_id`
  // changes the full id at once.
  std::string GetId() const override { return MakeDeviceId(node_id, device_id); }
  std::string GetName() const override { return name; }
  int GetKind() const override { return kind; }
  std::string GetNodeId() const override { return node_id; }
  std::string GetDeviceId() const override { return device_id; }
  bool IsLocal() const override { return local; }
  bool IsOwnAccount() const override { return own_account; }
  bool IsNodeOnline() const override { return node_online; }
  bool IsConnected() const override { return connected; }
  std::string GetStatus() const override { return status; }
  bool HasAccess() const override { return access; }
  bool IsInUseByOther() const override { return in_use_by_other; }
  bool IsShared() const override { return shared; }
  int GetDisconnectTimeout() const override { return timeout; }
  // Returns a copy, so a caller that edits the map doesn't touch the device; a test changes the
  // `connections` field itself.
  std::map<std::string, ConnectionRecord> GetConnections() const override { return connections; }
  std::map<std::string, InviteRecord> GetInvites() const override { return invites; }
};

struct FakeSubtree : INodeEntry {
  int kind = kOwnAccountNode;
  std::string id, name, owner_email;
  bool online = true;
  // Each device carries its own `node_id`, separate from the subtree's `id`. Assigning `id`
  // directly leaves the devices reporting their old full ids.
  std::vector<std::shared_ptr<FakeDevice>> devices;

  int GetKind() const override { return kind; }
  std::string GetId() const override { return id; }
  std::string GetName() const override { return name; }
  std::string GetOwnerEmail() const override { return owner_email; }
  bool IsOnline() const override { return online; }
  // Makes a new list on each call, in the order of `devices`. Later additions to the subtree don't
  // show up in a list already handed out, and a subtree with no devices gives an empty list.
  DeviceList GetDevices() const override { return {devices.begin(), devices.end()}; }
  DevicePtr FindDevice(const std::string& full_id) const override;
  void SetId(const std::string& value) override;
  void SetName(const std::string& value) override { name = value; }
  // Returns the concrete fake, not the interface pointer that FindDevice gives, so a test can go
  // on to set the new device's fields directly.
  std::shared_ptr<FakeDevice> AddDevice(const std::string& device_id, const std::string& device_name);
};

// A simple reader of the link's "comp_info" (the real builders are the
// model's), enough for the fields the controller looks at.
std::shared_ptr<FakeSubtree> BuildFakeSubtree(const Json::Value& computer, bool local,
                                              const std::string& local_node_id);

struct FakeTree : INodeTreeView {
  // Null until a local subtree is set. FakeModel::IsLoggedIn reads this pointer, so a tree without
  // a local node means logged out, however many remote nodes it has.
  std::shared_ptr<FakeSubtree> local;
  // Keyed by node id, so an id has at most one subtree, and iteration goes in string order of the
  // ids, not in order of arrival or by node name.
  std::map<std::string, std::shared_ptr<FakeSubtree>> remote;

  DevicePtr FindById(const std::string& full_id) const override;
  std::shared_ptr<const INodeEntry> GetSubtree(const std::string& node_id) const override;
  // The parameter is the interface pointer while the field holds a FakeSubtree, so subtrees given
  // to this tree need to be fakes themselves. The same goes for UpdateRemoteSubtree.
  void SetLocalSubtree(SubtreePtr subtree) override;
  void UpdateRemoteSubtree(SubtreePtr subtree) override;
  std::vector<std::string> GetSortedNodeIds() const override;
  DeviceList GetRemoteDevicesInUse() const override;
  // Builds the full list just to test it for emptiness, which keeps the two answers in agreement
  // by construction.
  bool HasRemoteDevicesInUse() const override { return !GetRemoteDevicesInUse().empty(); }
  // Flags understood: the node bits and 0x100 (local: shared devices).
  DeviceList CollectRows(unsigned flags) const override;
  bool SetDeviceInvite(const std::string& full_id, const std::string& invite_id,
                       const std::optional<InviteRecord>& invite) override;
  // Const applies to the tree's own pointers, not to what they point at, so a device reached
  // through a const tree can still be modified.
  std::shared_ptr<FakeDevice> Device(const std::string& full_id) const;
  std::shared_ptr<FakeTree> Copy() const;
};

struct FakeModel : IModel {
  // Mutable so that const getters can lock it too.
  mutable std::mutex lock;
  // Starts as an empty tree, not as null. IsLoggedIn and HasRemoteNodes dereference it without a
  // check, so it must stay non-null whenever a test replaces it.
  std::shared_ptr<FakeTree> tree = std::make_shared<FakeTree>();
  std::string local_id, local_name, account_email, server_version;
  // Three states: 1 is online, 0 is offline and the initial -1 is neither, so IsOnline and
  // IsOffline both return false until a state is set. One is therefore not the negation of the
  // other.
  int online = -1;
  bool usb_driver = true, serial_driver = true, auto_reconnect = true, keep_dev = true;
  std::vector<std::pair<int, std::string>> activities;
  std::map<std::string, std::pair<std::u16string, std::u16string>> errors;
  std::map<std::string, std::pair<int, std::string>> actions;
  std::vector<std::pair<std::string, bool>> completed;  // (id, success) of CompleteDeviceAction
  std::map<std::string, std::string> connection_statuses;
  // Holding an empty string differs from holding nothing: SetInvitesDevice with an empty id still
  // leaves a value here, and only ClearInvitesDevice takes the model back to no device.
  std::optional<std::string> invites_device;
  std::vector<std::string> prunes;  // node ids pruned against
  int resets = 0, logout_resets = 0, tree_stores = 0;
  Json::Value banners;
  std::map<std::string, Callback> model_changed, online_changed, banners_changed;

  SubtreePtr BuildLocalSubtree(const Json::Value& computer) const override;
  SubtreePtr BuildRemoteSubtree(const Json::Value& computer, const std::string& local_node_id) const override;
  ConstTreePtr GetNodeTree() const override;
  // Hands out a writable TreePtr, where GetNodeTree gives a ConstTreePtr; StoreNodeTree is the
  // call that takes a TreePtr back.
  TreePtr LockNodeTree() override;
  void StoreNodeTree(TreePtr stored) override;
  std::string GetLocalNodeId() const override;
  std::string GetLocalNodeName() const override;
  void SetLocalNode(const std::string& id, const std::string& name) override;
  std::u16string GetNodeName(const std::string& node_id, bool fallback) const override;
  // Needs both halves. A local id with no local subtree, or a subtree with an empty local id,
  // counts as logged out.
  bool IsLoggedIn() const override { return tree->local && !local_id.empty(); }
  bool IsOnline() const override { return online == 1; }
  bool IsOffline() const override { return online == 0; }
  void SetOnline(int value) override;
  bool HasRemoteNodes() const override { return !tree->remote.empty(); }
  bool IsOwnAccountNode(const std::string& node_id) const override;
  // Compares ids only and doesn't look in the tree. With `local_id` "a", the id "a" and an empty
  // id give false, while "b" gives true even if no such node exists. While `local_id` is empty,
  // any non-empty id counts as remote.
  bool IsRemoteNodeId(const std::string& node_id) const override { return !node_id.empty() && node_id != local_id; }
  // Only counted: the tree, the errors and the actions stay as they were. A test that needs the
  // state after a reset has to clear it itself. ResetOnLogout works the same way.
  void ResetNodes() override { ++resets; }
  void ResetOnLogout() override { ++logout_resets; }
  bool GetUsbDriverWorks() const override { return usb_driver; }
  bool GetSerialDriverWorks() const override { return serial_driver; }
  void SetDriversWork(bool usb, bool serial) override { usb_driver = usb, serial_driver = serial; }
  void AddActivity(int type, const std::string& text) override;
  void ClearActivities() override { activities.clear(); }
  void AddError(const std::string& id, const std::u16string& first, const std::u16string& second) override;
  void RemoveError(const std::string& id) override;
  void PruneErrors(const INodeEntry& subtree) override;
  void SetDeviceAction(const std::string& full_id, int action, const std::string& argument) override;
  int GetDeviceAction(const std::string& full_id) const override;
  std::string GetDeviceActionArgument(const std::string& full_id) const override;
  void CompleteDeviceAction(const std::string& full_id, bool success) override;
  void ClearDeviceAction(const std::string& full_id) override;
  std::string GetConnectionStatus(const std::string& full_id) const override;
  void SetConnectionStatus(const std::string& node_id, const std::string& device_id, const std::string& connection_id,
                           const std::string& status, const std::string& auto_connect, double kbytes_in,
                           double kbytes_out) override;
  void SetInvitesDevice(const std::string& full_id) override { invites_device = full_id; }
  void ClearInvitesDevice() override { invites_device.reset(); }
  std::optional<std::string> GetInvitesDeviceId() const override { return invites_device; }
  // An empty email is ignored, so the last known one stays; a test that wants it gone assigns the
  // field. SetServerVersion follows the same rule.
  void SetAccountEmail(const std::string& email) override {
    if (!email.empty()) account_email = email;
  }
  void SetServerVersion(const std::string& version) override {
    if (!version.empty()) server_version = version;
  }
  // Stores the value without running the callbacks in `banners_changed`; a test that wants the
  // notification calls them itself.
  void SetBanners(const Json::Value& value) override { banners = value; }
  // Adding or removing a single banner has no effect, so `banners` holds what SetBanners last
  // received.
  void AddBanner(const std::string&, const std::u16string&, const std::string&, int) override {}
  void RemoveBanner(const std::string&, bool) override {}
  bool IsAutoReconnect() const override { return auto_reconnect; }
  bool IsKeepDev() const override { return keep_dev; }
  // Flips the stored flag. Both this one and `keep_dev` start as true, so the first toggle turns
  // the option off.
  void ToggleAutoReconnect() override { auto_reconnect = !auto_reconnect; }
  void ToggleKeepDev() override { keep_dev = !keep_dev; }
  // The email is appended as given, with no escaping, so a test can form the expected text by
  // plain joining.
  std::string GetRegistrationUrl(const std::string& email) const override { return "https://site/registration/" + email; }
  std::string GetAccountUrl() const override { return "https://site/account"; }
  std::string GetAccountTokensUrl() const override { return "https://site/account/tokens"; }
  // Assigning by key means that a second registration under the same key replaces the first
  // instead of running beside it. The map is public, so a test can look up a callback and call it.
  void AddModelChangedCallback(const std::string& key, Callback callback) override { model_changed[key] = callback; }
  void AddOnlineChangedCallback(const std::string& key, Callback callback) override { online_changed[key] = callback; }
  void AddBannersChangedCallback(const std::string& key, Callback callback) override { banners_changed[key] = callback; }
  // Erasing a key that was never registered does nothing, so a repeated removal is harmless.
  void RemoveBannersChangedCallback(const std::string& key) override { banners_changed.erase(key); }

  std::vector<std::string> ActivityTexts() const;
  std::shared_ptr<FakeSubtree> AddLocalNode(const std::string& id, const std::string& name);
  std::shared_ptr<FakeSubtree> AddRemoteNode(const std::string& id, const std::string& name, int kind,
                                             const std::string& owner_email = "");
};

// Every facade call as "Name(arg, arg)"; request ids count up from 1, or
// 0 while `refuse` is set.
struct FakeFacade : IServiceFacade {
  mutable std::mutex lock;
  std::vector<std::string> calls;
  std::deque<std::string> batches;
  // Atomic, so ids can be taken on one thread while another reads or sets the counter.
  std::atomic<int32_t> next_id{1};
  bool refuse = false;
  int32_t enable_result = 1, callback_result = 1;
  // Called after the id is chosen, before it is returned (for races).
  std::function<void(int32_t)> on_request;

  // Goes through Record, not Request, as there is no id to return; the call is logged without
  // using up a number.
  void Initialize() override { Record("Initialize()"); }
  void Finalize() override { Record("Finalize()"); }
  // Returns the preset result without adding to `calls` or taking an id, so neither this call nor
  // SetEventCallback shows up in a test's expected list. Set the result fields before the
  // controller makes the call.
  int32_t EnableEventCallback(int32_t) override { return enable_result; }
  // The callback isn't kept, so this fake never announces events by itself. Putting text in
  // `batches` wakes nobody.
  int32_t SetEventCallback(EventsReady) override { return callback_result; }
  bool GetEvents(std::string& batch) override;
  int32_t LockDevice(const std::string& n, const std::string& d, bool locked, bool shared) override;
  int32_t SetDisconnectTimeout(const std::string& n, const std::string& d, int32_t s) override;
  int32_t SetDeviceDescription(const std::string& n, const std::string& d, const std::string& t) override;
  int32_t ConnectDevice(const std::string& n, const std::string& d, const std::string& p) override;
  int32_t DisconnectDevice(const std::string& n, const std::string& d) override;
  int32_t DisconnectConnection(const std::string& c) override;
  int32_t ChangeConnectionParameters(const std::string& n, const std::string& d, const std::string& p) override;
  int32_t ForgetConnection(const std::string& n, const std::string& d) override;
  int32_t SetComportName(const std::string& n, const std::string& d, const std::string& name) override;
  int32_t MakeInvite(const std::string& n, const std::string& d, const std::string& e) override;
  int32_t AcceptInvite(const std::string& i) override;
  int32_t DelInvite(const std::string& i) override;
  int32_t SetComputerName(const std::string& n, const std::string& name) override;
  int32_t LogoutComputer(const std::string& n) override;
  int32_t SetProxySettings(const std::string& p) override;
  int32_t LoginComputer(const std::string& e, const std::string& p) override;
  int32_t LoginComputerByToken(const std::string& t) override;
  int32_t DisconnectAll() override;
  int32_t GetServerVersion() override;
  int32_t ChatOpenToNode(const std::string& n, int32_t timeout) override;
  int32_t ChatSendMessage(const std::string& n, const std::string& m, const std::string& t) override;
  int32_t ChatAckMessage(const std::string& n, const std::string& m, const std::string& s) override;

  void Record(const std::string& call);
  int32_t Request(const std::string& call);
  // Returns a copy, so a test compares a fixed list while other threads may still be recording.
  std::vector<std::string> Calls() const;
};

struct FakeContainer : IMultipageContainer {
  // Stays at -1 until a page is shown. GetStartPageId names the login email page but doesn't show
  // it.
  int page = -1;
  std::map<int, int> modes;
  std::vector<std::u16string> infos, errors;
  std::vector<int> refreshed;
  std::map<std::string, CVariantsMap::Value> params;
  std::set<int> allowed;
  int focus = 0;

  void Create(platform::ui::Wnd*) override {}
  void SetSize(platform::ui::Size) override {}
  // Does nothing, so `infos` and `errors` keep every message since the container was made. A test
  // that wants only later messages clears the vectors itself.
  void ClearNotifications() override {}
  // Finds nothing even after SetParam: written values land in `params` for the test to read, and
  // don't come back to the code under test.
  std::optional<CVariantsMap::Value> GetParam(const std::string&) override { return std::nullopt; }
  void EnableMenuPanel() override {}
  // Null even after EnableMenuPanel, so code run on this fake must cope with having no menu panel.
  std::shared_ptr<CMenuPanel> GetMenuPanel() override { return nullptr; }
  int GetStartPageId() const override { return kLoginEmailPage; }

  // Leaves `modes` alone. After ShowPageWithMode(3, 1), ShowPage(4) and ShowPage(3), page 3 still
  // has mode 1.
  void ShowPage(int id) override { page = id; }
  void ShowPageWithMode(int id, int mode) override { page = id, modes[id] = mode; }
  int GetCurrentPageId() const override { return page; }
  void SetPageMode(int, int mode) override { modes[page] = mode; }
  int GetPageMode(int) const override;
  // Ids are kept in call order with duplicates, so a test can count how often a page was
  // refreshed.
  void RefreshPage(int id) override { refreshed.push_back(id); }
  void ShowInfo(const std::u16string& text) override { infos.push_back(text); }
  void ShowError(const std::u16string& text) override { errors.push_back(text); }
  void SetParam(const std::string& key, const CVariantsMap::Value& value) override { params[key] = value; }
  void SetAllowedPages(const std::set<int>& pages) override { allowed = pages; }
  void SetFocus() override { ++focus; }
  int Mode() const { return GetPageMode(page); }
};

struct FakeShell : IControllerShell {
  std::vector<std::string> calls;
  std::vector<std::u16string> boxes;
  // A single field serves all boxes, so a test that needs different replies changes it between
  // them.
  int answer = kIdOk;
  // Runs while a message box is open, before it is answered.
  std::function<void()> while_open;
  std::string save_path;
  // Held by value for the shell's whole life, apart from `login_created`, so a test can still
  // inspect the pages and messages after the dialog is gone.
  FakeContainer login;
  bool login_created = false;

  int MessageBox(const std::u16string& text, const std::u16string&, unsigned) override;
  void OpenUrl(const std::string& url) override { calls.push_back("OpenUrl(" + url + ")"); }
  void PostRestoreWindow() override { calls.push_back("PostRestoreWindow()"); }
  void HideMainWindow() override { calls.push_back("HideMainWindow()"); }
  void ShowNoDriverError(bool remote, bool usb, const std::u16string& node_name) override;
  void ShowLoginBannedError() override { calls.push_back("ShowLoginBannedError()"); }
  IMultipageContainer& GetLoginPageContainer() override;
  void ShowLoginDialog() override;
  void HideLoginDialog() override;
  // Clears the flag only. `login` keeps its page, modes and messages, and nothing is added to
  // `calls`.
  void DeleteLoginDialog() override { login_created = false; }
  void ShowDebugLoginDialog() override { calls.push_back("ShowDebugLoginDialog()"); }
  std::string AskSavePath(const std::string& default_name, const std::u16string&) override;
  void ShowFileInFolder(const std::string& path) override { calls.push_back("ShowFileInFolder(" + path + ")"); }
  void RestartAndQuit() override { calls.push_back("RestartAndQuit()"); }
  void ReloadAvatars() override { calls.push_back("ReloadAvatars()"); }
};

// Keeps settings in plain fields, so a new instance starts from the defaults below and shares
// nothing with another. Ordinary setters leave no trace in `calls`; check the field instead.
struct FakeSettings : IAppSettings {
  int compression = 2, filter = 1, avatars = 1, lang = 0;
  bool offline_nodes = false, traffic = false, node_id = false, autostart = false;
  std::string email;
  std::vector<std::string> calls;
  int email_reads = 0;

  int GetDefaultCompression() const override { return compression; }
  void SetDefaultCompression(int type) override { compression = type; }
  bool GetShowOfflineNodes() const override { return offline_nodes; }
  void SetShowOfflineNodes(bool show) override { offline_nodes = show; }
  bool GetShowTraffic() const override { return traffic; }
  void SetShowTraffic(bool show) override { traffic = show; }
  bool GetShowNodeId() const override { return node_id; }
  void SetShowNodeId(bool show) override { node_id = show; }
  int GetViewDevFilter() const override { return filter; }
  void SetViewDevFilter(int value) override { filter = value; }
  int GetShowAvatars() const override { return avatars; }
  void SetShowAvatars(int mode) override { avatars = mode; }
  int GetLangId() const override { return lang; }
  void SetLangId(int id) override { lang = id; }
  bool GetAutostartFlag() const override { return autostart; }
  // Changes the stored flag only. EnableAutostart and DisableAutostart do the reverse, recording a
  // call and leaving the flag alone, so a test has to check the two effects separately.
  void SetAutostartFlag(bool on) override { autostart = on; }
  void EnableAutostart() override { calls.push_back("EnableAutostart()"); }
  void DisableAutostart() override { calls.push_back("DisableAutostart()"); }
  std::string ReadLoginEmail() const override;
  void WriteLoginEmail(const std::string& value) override { email = value; }
};

struct FakeChat : IChatHub {
  // Entries use shortened names and no space after the comma, as in "Status(n1,online)", unlike
  // the facade's "Name(arg, arg)". Expected strings must match this form exactly.
  std::vector<std::string> calls;
  void SetChatStatus(const std::string& n, const std::string& s) override { calls.push_back("Status(" + n + "," + s + ")"); }
  // The history isn't recorded, so a test can see that it was passed but not what it held.
  // SetChatMessage likewise drops the message body.
  void SetChatStatusAndHistory(const std::string& n, const std::string& s, const Json::Value&) override {
    calls.push_back("StatusAndHistory(" + n + "," + s + ")");
  }
  void SetChatMessage(const std::string& n, const Json::Value&) override { calls.push_back("Message(" + n + ")"); }
  void Reset() override { calls.push_back("Reset()"); }
  // Reports success for any node, so the path where a chat fails to open can't be reached with
  // this fake.
  bool OpenToNode(const std::string& n) override {
    calls.push_back("Open(" + n + ")");
    return true;
  }
  void CloseAllWindows() override { calls.push_back("CloseAll()"); }
  void NotifyServiceConnection(bool c) override { calls.push_back(c ? "Service(true)" : "Service(false)"); }
};

struct FakeFoldState : INodesFoldState {
  std::vector<std::string> calls;
  std::set<std::string> retained;
  std::mutex lock;
  void LoadState() override { Record("Load()"); }
  void SaveState() override { Record("Save()"); }
  void SetLocalNodeId(const std::string& id) override { Record("SetLocal(" + id + ")"); }
  void EraseNodeUtf8(const std::string& id) override { Record("Erase(" + id + ")"); }
  void RetainNodes(const std::set<std::string>& ids) override;
  void UnfoldAll() override { Record("UnfoldAll()"); }
  // The value is written as a decimal number, so SetAllNodes(1) is logged as "SetAll(1)".
  void SetAllNodes(int fold) override { Record("SetAll(" + std::to_string(fold) + ")"); }
  void Record(const std::string& call);
};

// The controller's loop run by hand: operations wait until the test runs
// them, so time is the test's.
struct ManualRunner : IDelayedRunner {
  struct Operation {
    Handle handle;
    // Kept for the test to check, not for ordering: RunAll goes by age. An operation posted first
    // with a delay of 5000 runs before one posted second with a delay of 10.
    uint64_t delay;
    std::function<void()> run;
  };
  std::mutex lock;
  std::vector<Operation> waiting;
  Handle next = 1;
  int cancelled = 0;

  Handle PostDelayed(uint64_t milliseconds, std::function<void()> operation) override;
  // Takes the handle by reference, so the caller must pass its own variable, not a temporary, and
  // that variable may be changed by the call.
  void Cancel(Handle& handle) override;
  void Terminate() override;
  // Runs every waiting operation, oldest first; returns their delays.
  std::vector<uint64_t> RunAll();
};

// A controller on fakes with the window thread marked as the calling one.
struct ControllerRig {
  // The doubles in shared pointers can serve several controllers at once. With a second controller
  // built from Deps, calls from both end up in the same lists.
  std::shared_ptr<FakeFacade> facade = std::make_shared<FakeFacade>();
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  std::shared_ptr<FakeChat> chat = std::make_shared<FakeChat>();
  std::shared_ptr<FakeFoldState> fold = std::make_shared<FakeFoldState>();
  std::shared_ptr<ManualRunner> runner = std::make_shared<ManualRunner>();
  std::shared_ptr<CTaskManager> tasks = std::make_shared<CTaskManager>();
  // FakeModel contains a mutex and so can't be copied. Whatever uses this model does so through a
  // pointer or reference, and must be gone before the rig is.
  FakeModel model;
  FakeContainer main;
  // Declared last on purpose of lifetime: members are destroyed in reverse order, so the
  // controller goes while the model, container, tasks and other doubles are still alive. Keep new
  // members that it uses above this line.
  std::unique_ptr<CController> controller;

  ControllerRig();
  ~ControllerRig();
  // The rig's fakes, for a second controller built on them.
  ControllerDeps Deps() const;
  CControllerImpl& impl();
  // Runs queued window-thread tasks, modal ones included.
  void Drain();
  // Feeds one batch text through the intake, on a thread of its own as
  // the link does; window-thread work waits for Drain.
  void Deliver(const std::string& batch);
  // Json::Value can be built from text as well, so a bare string literal converts equally well to
  // both overloads and won't compile. Pass batch text as a std::string.
  void Deliver(const Json::Value& event);
  // A "command_result" event.
  static Json::Value Result(int id, const std::string& command, const std::string& status,
                            const Json::Value& answer = Json::Value(), const Json::Value& parameters = Json::Value());
};

}  // namespace tarvo::gui::testing
