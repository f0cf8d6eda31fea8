#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "gui/windows/controller/ControllerHost.h"
#include "gui/windows/controller/RequestRegistry.h"

class IMultipageContainer;

namespace tarvo::gui {

class CController;
class ServiceEvents;

// The controller: it owns the parts that do its work and is the one way
// they reach each other (ControllerHost). The parts: the service events
// (ServiceEvents.h, the link's thread), the commands and their results
// (ServiceCommands.h), the page flow (ControllerPages.h), the chat windows
// (ChatWindows.h, given as deps.chat) and the action table (../actions,
// made by deps.make_actions). What stays here: the life cycle, the selected
// row, the invitations row, the sign-in dialog, the in-place edits and the
// options the actions read. Window thread unless a member says otherwise.
class CControllerImpl : public ControllerHost {
 public:
  using ResultCallback = RequestRegistry::ResultCallback;

  CControllerImpl(CController* owner, ControllerDeps deps);
  virtual ~CControllerImpl();
  CControllerImpl(const CControllerImpl&) = delete;
  CControllerImpl& operator=(const CControllerImpl&) = delete;

  // Set-up and lifecycle: the model and the task queue once, before Start.
  void SetModel(IModel* model);
  void SetTaskManager(std::shared_ptr<CTaskManager> manager) { task_manager_ = std::move(manager); }
  // False when the service link could not be initialised.
  bool Start(IServiceFacade::EventsReady events_ready);
  void Stop();
  // The facade that owns this implementation.
  CController* Facade() const { return owner_; }
  CControllerPages& Pages() { return *pages_; }
  const CControllerPages& Pages() const { return *pages_; }
  ServiceEvents& Events() { return *events_; }
  INodesFoldState& FoldState() { return *deps_.fold_state; }

  // ControllerHost
  const ControllerDeps& Deps() const override { return deps_; }
  IModel* GetModel() const override { return model_; }
  std::shared_ptr<CTaskManager> GetTaskManager() const override { return task_manager_; }
  std::shared_ptr<CControllerPages> GetPages() const override { return pages_; }
  ServiceCommands& Commands() override { return *commands_; }
  bool IsServiceLinkInitialised() const override { return link_initialised_.load(); }
  int GetServiceState() const override;
  void SetSelectedItemId(const std::string& id) override;
  std::string GetSelectedItemId() const override;
  std::string GetLoginEmail() override;
  void SetLoginEmail(const std::string& email) override;
  void ShowLoginDialog() override;
  void ApplyEditedName(bool apply, const std::string& id, int kind, const std::string& text) override;
  void BeginComportRename() override;

  // The link's call when events wait (its thread): the events part reads them.
  void OnDllEventCallback();

  // Row lookups, invites editor row, options.
  DevicePtr FindItemInfo(const std::string& id) const;
  DevicePtr GetSelectedItemInfo() const;
  bool CanEditInvites(const DevicePtr& device) const;
  void ShowInvitesList();
  void HideInvitesList();
  bool IsInvitesListShown(const std::string& full_id) const;
  void ToggleInvitesList();
  void HideLoginDialog();
  IMultipageContainer& GetLoginPageContainer();
  int GetDefaultCompression() const;
  void SetDefaultCompression(int type);
  void ToggleAutoReconnect();
  bool IsOnline() const;

  bool IsServiceConnected() const { return GetServiceState() == kPipeConnected; }
  bool IsServiceBusy() const { return GetServiceState() == kPipeBusy; }

  // Services to pages and actions.
  void EndModal();
  void OpenUserGuide();
  void RetainFoldStateOfExistingNodes();
  void BeginDescriptionEdit();
  void BeginNodeRename(const std::string& node_id);
  // Shows the node's chat window and asks the service to open the chat.
  bool ChatOpenToNode(const std::string& node_id);

  // A window-thread task that does nothing once this controller is gone
  // (it holds a weak reference to the commands part, which goes with it).
  CTaskManager::Task WhileAlive(CTaskManager::Task task) const;

  // Log collection.
  void CollectLogs();

  // The action table: true when the id is in it and the code is 0 or -1.
  bool OnCmdMsg(unsigned id, int code, void* extra);

 private:
  void RegisterActions();

  CController* owner_;
  ControllerDeps deps_;
  IModel* model_ = nullptr;
  std::shared_ptr<CTaskManager> task_manager_;
  std::shared_ptr<CControllerPages> pages_;
  std::shared_ptr<ServiceCommands> commands_;
  std::unique_ptr<ServiceEvents> events_;
  std::unique_ptr<ICommandTable> actions_;
  std::atomic<bool> link_initialised_{true};

  mutable std::mutex state_lock_;  // guards the two members below
  std::string selected_id_;
  std::string login_email_;
};

}  // namespace tarvo::gui
