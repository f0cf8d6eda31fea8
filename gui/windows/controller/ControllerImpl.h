#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "gui/windows/TaskManager.h"
#include "gui/windows/controller/CommandTable.h"
#include "gui/windows/controller/ControllerPorts.h"
#include "gui/windows/controller/RequestRegistry.h"
#include "gui/windows/controller/ServiceFacade.h"
#include "gui/windows/controller/ModelPort.h"
#include "gui/windows/utils/VariantsMap.h"
#include "gui/windows/usb_tree/INodesFoldState.h"

class IMultipageContainer;

namespace tarvo::gui {

class CController;
class CControllerPages;

// What the controller is built on; the application wires the real ones,
// tests their fakes.
struct ControllerDeps {
  std::shared_ptr<IServiceFacade> facade;
  std::shared_ptr<IControllerShell> shell;
  std::shared_ptr<IAppSettings> settings;
  std::shared_ptr<IChatHub> chat;
  std::shared_ptr<INodesFoldState> fold_state;
  std::shared_ptr<IDelayedRunner> loop;
  // The action table (none: no command has an action).
  MakeCommandTable make_actions;
  // Where the service's and the client's logs lie, for the log archive.
  std::string service_log_folder;
  std::string client_log_folder;
  // The product web site (user guide, banner links).
  std::string product_site = "https://www.velmora.net";
  // The account server's HTTPS host, shown in a log line only.
  std::string account_server_host = "accounts.velmora.net";
  // The address shown in place of "{support-email}".
  std::string support_email = "support@velmora.net";
};

// Drops the fold entries of nodes the model no longer holds.
void RetainFoldStateOfNodes(const IModel* model, INodesFoldState& fold_state);

// The service link's state as the status event reports it.
enum PipeState : int { kPipeBusy = 0, kPipeDisconnected = 1, kPipeConnected = 2, kPipeBroken = 3 };

// Pending device actions recorded while a command runs.
enum DeviceAction : int {
  kActionLock = 1,
  kActionUnlock = 2,
  kActionDisconnectTimeout = 3,
  kActionConnect = 4,
  kActionDisconnectClient = 5,
  kActionDisconnectRemote = 6,
  kActionChangeParameters = 7,
  kActionForgetConnection = 8,
  kActionAddInvite = 9,
  kActionAcceptInvite = 10,
  kActionDeleteInvite = 11,
  kActionDescription = 12,
  kActionComportName = 13,
};

// Rename kinds of an in-place edit.
enum EditKind : int { kEditComputerName = 1, kEditDescription = 2, kEditComportName = 3 };

// The controller's state and work: service events into model and page
// changes, commands to the service and their results, the page flow and
// the action table. Window thread unless a member says otherwise; the
// event intake and the result handlers run on the link's thread.
class CControllerImpl {
 public:
  using ResultCallback = RequestRegistry::ResultCallback;
  using EventHandler = std::function<void(const Json::Value&)>;
  using ResultHandler =
      std::function<void(int id, const std::string& status, const Json::Value& parameters, const Json::Value& result)>;

  CControllerImpl(CController* owner, ControllerDeps deps);
  virtual ~CControllerImpl();
  CControllerImpl(const CControllerImpl&) = delete;
  CControllerImpl& operator=(const CControllerImpl&) = delete;

  // Set-up and lifecycle.
  void SetModel(IModel* model);
  IModel* GetModel() const { return model_; }
  void SetTaskManager(std::shared_ptr<CTaskManager> manager) { task_manager_ = std::move(manager); }
  std::shared_ptr<CTaskManager> GetTaskManager() const { return task_manager_; }
  // False when the service link could not be initialised.
  bool Start(IServiceFacade::EventsReady events_ready);
  void Stop();
  // The facade that owns this implementation.
  CController* Facade() const { return owner_; }
  CControllerPages& Pages() { return *pages_; }
  const CControllerPages& Pages() const { return *pages_; }
  const ControllerDeps& Deps() const { return deps_; }
  INodesFoldState& FoldState() { return *deps_.fold_state; }
  bool IsServiceLinkInitialised() const { return link_initialised_.load(); }

  // Event intake (link thread).
  void OnDllEventCallback();
  void ProcessDllEvents(const Json::Value& event);
  void LogServiceEvent(const Json::Value& event) const;

  // Event handlers (link thread).
  void OnDllEvent_LoginRequired(const Json::Value& event);
  void OnDllEvent_StatusChanged(const Json::Value& event);
  void OnDllEvent_ComputerChanged(const Json::Value& event);
  void OnDllEvent_CommandResult(const Json::Value& event);
  void OnDllEvent_ConnectionStatus(const Json::Value& event);
  void OnDllEvent_MiscInfo(const Json::Value& event);
  void OnDllEvent_Banner(const Json::Value& event);
  void OnDllEvent_ChatMessage(const Json::Value& event);
  void OnDllEvent_ChatStatus(const Json::Value& event);

  // Row lookups, invites editor row, options.
  DevicePtr FindItemInfo(const std::string& id) const;
  DevicePtr GetSelectedItemInfo() const;
  std::string GetItemName(const std::string& id, const std::string& fallback) const;
  bool CanEditInvites(const DevicePtr& device) const;
  void ShowInvitesList();
  void HideInvitesList();
  bool IsInvitesListShown(const std::string& full_id) const;
  void ToggleInvitesList();
  void ShowLoginDialog();
  void HideLoginDialog();
  IMultipageContainer& GetLoginPageContainer();
  int GetDefaultCompression() const;
  void SetDefaultCompression(int type);
  void ToggleAutoReconnect();
  bool IsOnline() const;
  static int PipeStateFromString(const std::string& word);

  // The selected row.
  void SetSelectedItemId(const std::string& id);
  std::string GetSelectedItemId() const;

  // Services to pages and actions.
  int GetServiceState() const { return pipe_state_.load(); }
  bool IsServiceConnected() const { return GetServiceState() == kPipeConnected; }
  bool IsServiceBusy() const { return GetServiceState() == kPipeBusy; }
  void ApplyEditedName(bool apply, const std::string& id, int kind, const std::string& text);
  void EndModal();
  bool RequestServerVersion(ResultCallback callback);
  void OpenUserGuide();
  void RetainFoldStateOfExistingNodes();
  void ConfirmDisconnectAllRemoteDevices();
  void ShowInfo(const std::u16string& text);
  void BeginDescriptionEdit();
  void BeginComportRename();
  void BeginNodeRename(const std::string& node_id);
  std::string GetLoginEmail();
  void SetLoginEmail(const std::string& email);

  // Commands to the service: true when sent.
  bool LockDevice(const DevicePtr& device, bool unlock, bool shared);
  bool SetDisconnectTimeout(const DevicePtr& device, int seconds);
  bool SetDeviceDescription(const DevicePtr& device, const std::string& text);
  bool ConnectDevice(const DevicePtr& device, const std::string& compression);
  bool DisconnectDevice(const DevicePtr& device);
  bool DisconnectConnection(const DevicePtr& device, const std::string& connection_id);
  bool ChangeConnectionParameters(const DevicePtr& device, const Json::Value& parameters);
  bool ForgetConnection(const DevicePtr& device);
  bool SetComportName(const DevicePtr& device, const std::string& name);
  bool AddInvite(const DevicePtr& device, const std::string& email);
  bool AcceptInvite(const DevicePtr& device, const std::string& invite_id);
  bool DeleteInvite(const DevicePtr& device, const std::string& invite_id);
  bool SetComputerName(const std::string& node_id, const std::string& name);
  bool LogoutComputer(const std::string& node_id, ResultCallback callback);
  bool SetProxySettings(const Json::Value& proxy, ResultCallback callback);
  bool LoginComputer(const std::string& email, const std::string& password);
  bool LoginComputerByToken(const std::string& token);
  bool DisconnectAll();
  void DisconnectAllRemoteDevices();
  bool ChatOpenToNode(const std::string& node_id);

  // A window-thread task that does nothing once this controller is gone
  // (the controller and the task queue both live on the window thread).
  CTaskManager::Task WhileAlive(CTaskManager::Task task) const;

  // The missing-driver box for a device of the node (empty: no name), then
  // the main window comes back.
  void ShowNoDriverError(bool usb, const std::string& node_id);

  // Log collection.
  void CollectLogs();

  // The action table: true when the id is in it and the code is 0 or -1.
  // Window thread.
  bool OnCmdMsg(unsigned id, int code, void* extra);

 private:
  void RegisterEventHandlers();
  void RegisterCommandResultHandlers();
  void RegisterActions();

  // Command helpers.
  bool RememberDeviceRequest(int32_t request_id, const DevicePtr& device, int action);
  void RememberRequest(int32_t request_id, RequestRegistry::Pending pending);
  // The remembered entry of a result, or none (then the result is parked
  // and replayed when its request is stored).
  std::optional<RequestRegistry::Pending> TakePending(int id, const std::string& status, const Json::Value& parameters,
                                                      const Json::Value& result, const ResultHandler& handler);
  void ShowDuplicateInvite(const std::string& email, const std::string& status);

  // Result handlers.
  void OnCommandResult_Device(int id, const std::string& status, const Json::Value& parameters,
                              const Json::Value& result, const std::string& command);
  void OnCommandResult_SetComputerName(int id, const std::string& status, const Json::Value& parameters,
                                       const Json::Value& result);
  void OnCommandResult_Callback(int id, const std::string& status, const Json::Value& parameters,
                                const Json::Value& result, const std::string& command);
  void OnCommandResult_Login(const std::string& status, const Json::Value& result, bool by_email);
  void OnConnectDeviceExecuted_Error(const std::string& id, const std::string& code);
  void OnDisconnectDeviceExecuted_Error(const std::string& id, const std::string& code);
  void OnChangeConnectionParametersExecuted_Error(const std::string& id);
  void OnForgetConnectionExecuted_Error(const std::string& id);
  void OnSetComportNameExecuted_Error(const std::string& id);
  void OnAddInviteExecuted(const std::string& id, const std::string& invite_id, const std::string& email);
  void OnAddInviteExecutedError(const std::string& id, const std::string& email, const std::string& code);
  void OnDelInviteExecuted(const std::string& id, const std::string& invite_id);
  void OnDelInviteExecutedError(const std::string& id);
  void OnAcceptInviteExecuted(const std::string& id, const std::string& invite_id);
  void OnAcceptInviteExecutedError(const std::string& id, const std::string& code);
  // An answered invite change: the tree gets the invite (or loses it with
  // no status), the action completes and the text shows the address. No
  // device: only the action is cleared.
  void FinishInviteChange(const DevicePtr& device, const std::string& id, const std::string& invite_id,
                          const std::optional<std::string>& status, int text_id);
  void StoreInvite(const std::string& id, const std::string& invite_id, const std::optional<InviteRecord>& invite);
  void ShowInviteUserNotFound(const std::string& email);
  // The name recorded with the device's pending action, then cleared.
  std::string TakeActionName(const std::string& id);
  void AddOperationError(const std::string& id, const std::u16string& second);

  // Follow-ups of the computer-changed event.
  void ScheduleErrorPruning(const SubtreePtr& subtree);
  void ScheduleFoldCleanUp();

  CController* owner_;
  ControllerDeps deps_;
  IModel* model_ = nullptr;
  std::shared_ptr<CTaskManager> task_manager_;
  std::shared_ptr<CControllerPages> pages_;
  std::unique_ptr<ICommandTable> actions_;
  std::map<std::string, EventHandler> event_handlers_;
  std::map<std::string, ResultHandler> result_handlers_;
  RequestRegistry requests_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::atomic<int> pipe_state_{kPipeDisconnected};
  std::atomic<bool> link_initialised_{true};

  mutable std::mutex state_lock_;  // guards the members below
  std::string selected_id_;
  std::string login_email_;
  // One pending pruning per node; the fold clean-up is shared.
  std::map<std::string, IDelayedRunner::Handle> prune_follow_ups_;
  IDelayedRunner::Handle fold_follow_up_ = 0;
};

}  // namespace tarvo::gui
