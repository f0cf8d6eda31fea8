#pragma once

#include <functional>
#include <memory>
#include <string>

#include "gui/windows/controller/ControllerImpl.h"

class IMultipageContainer;

namespace tarvo::gui {

// The facade that the application, pages, lists, dialogs and actions call;
// all state lives in its CControllerImpl.
class CController {
 public:
  // `events_ready` is the plain function the link calls when events wait;
  // it reaches OnDllEventCallback of the application's controller.
  explicit CController(ControllerDeps deps);
  ~CController();
  CController(const CController&) = delete;
  CController& operator=(const CController&) = delete;

  void SetTaskManager(std::shared_ptr<CTaskManager> manager) { impl_->SetTaskManager(std::move(manager)); }
  void SetModel(IModel* model) { impl_->SetModel(model); }
  void SetStartedMinimized(bool minimized);
  void Start(IServiceFacade::EventsReady events_ready);
  void Stop();
  IModel* GetModel() const { return impl_->GetModel(); }
  bool IsServiceLinkInitialised() const { return impl_->IsServiceLinkInitialised(); }
  std::shared_ptr<CTaskManager> GetTaskManager() const { return impl_->GetTaskManager(); }
  bool ProcessTasks();
  void OnDllEventCallback() { impl_->OnDllEventCallback(); }

  // Only "BannersChanged"; any other id throws std::logic_error.
  void AddCallback(const std::string& event_id, const std::string& key, std::function<void()> callback);
  void RemoveCallback(const std::string& event_id, const std::string& key);
  INodesFoldState& GetNodesFoldState() { return impl_->FoldState(); }
  std::string GetLoginEmail() { return impl_->GetLoginEmail(); }

  void SetSelectedItemId(const std::string& id) { impl_->SetSelectedItemId(id); }
  std::string GetSelectedItemId() const { return impl_->GetSelectedItemId(); }
  void ClearSelectedItemId() { impl_->SetSelectedItemId({}); }
  void ShowActivityPage();
  void ShowInvitesList() { impl_->ShowInvitesList(); }
  void HideInvitesList() { impl_->HideInvitesList(); }
  void ToggleInvitesList() { impl_->ToggleInvitesList(); }
  bool IsInvitesListShown(const std::string& id) const { return impl_->IsInvitesListShown(id); }

  // Row commands: false for an unknown row, a row of the wrong kind, or a
  // command that was not sent.
  bool LockDevice(const std::string& id, bool unlock, bool shared);
  bool SetDeviceDescription(const std::string& id, const std::string& text);
  bool ConnectDevice(const std::string& id);
  bool DisconnectConnection(const std::string& id, const std::string& connection_id);
  bool AddInvite(const std::string& id, const std::string& email);
  bool DeleteInvite(const std::string& id, const std::string& invite_id);
  bool RequestServerVersion(CControllerImpl::ResultCallback callback);
  bool DisconnectAll();

  bool IsServiceBusy() const { return impl_->IsServiceBusy(); }
  void ApplyEditedName(bool apply, const std::string& id, int kind, const std::string& text) {
    impl_->ApplyEditedName(apply, id, kind, text);
  }
  void EndModal() { impl_->EndModal(); }
  bool ChatOpenToNode(const std::string& node_id) { return impl_->ChatOpenToNode(node_id); }
  void SetMainPageContainer(IMultipageContainer* container);
  void OnPageEvent(int page, int code, const CVariantsMap* parameters);
  bool OnCmdMsg(unsigned id, int code, void* extra) { return impl_->OnCmdMsg(id, code, extra); }

  CControllerImpl& Impl() { return *impl_; }

 private:
  std::unique_ptr<CControllerImpl> impl_;
};

}  // namespace tarvo::gui
