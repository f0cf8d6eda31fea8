/*
 * Holds the state behind the controller and joins its parts: pages, commands and service events
 * are each given this object and reach the rest through it. The model and the task manager are set
 * first, then Start loads the fold state and opens the service link, and Stop saves the one and
 * closes the other. The selected row and the sign-in address are guarded by state_lock_. In-place
 * edits begin by claiming the modal state and end in ApplyEditedName, which releases it and sends
 * the text.
 */
#include "gui/windows/controller/ControllerImpl.h"

#include <set>

#include "common/Core/Logging.h"
#include "gui/windows/controller/ControllerPages.h"
#include "gui/windows/controller/ServiceCommands.h"
#include "gui/windows/controller/ServiceEvents.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/view/IMultipageContainer.h"
#include "platform/ui/window/Dialog.h"
#include "platform/ui/window/WindowThread.h"

namespace tarvo::gui {

// The parts receive this object before the body runs, when a missing loop has not been created and
// there are no actions, so their constructors must not use either.
CControllerImpl::CControllerImpl(CController* owner, ControllerDeps deps)
    : owner_(owner),
      deps_(std::move(deps)),
      pages_(std::make_shared<CControllerPages>(this)),
      commands_(std::make_shared<ServiceCommands>(*this)),
      events_(std::make_unique<ServiceEvents>(*this)) {
  if (!deps_.loop) deps_.loop = CreateControllerLoop();
  RegisterActions();
}

CControllerImpl::~CControllerImpl() {
  // The actions were made with a reference to this object, so they go first, while everything they
  // could reach still exists.
  actions_.reset();
  if (deps_.chat) deps_.chat->CloseAllWindows();
  // Pending follow-ups are dropped with the loop.
  if (deps_.loop) deps_.loop->Terminate();
  if (deps_.shell) deps_.shell->DeleteLoginDialog();
}

void CControllerImpl::RegisterActions() {
  if (deps_.make_actions) actions_ = deps_.make_actions(*this);
}

bool CControllerImpl::OnCmdMsg(unsigned id, int code, void* extra) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  // Without a command table the message counts as not handled.
  return actions_ && actions_->OnCmdMsg(id, code, extra);
}

void CControllerImpl::SetModel(IModel* model) {
  model_ = model;
  pages_->AttachModel(model);
}

bool CControllerImpl::Start(IServiceFacade::EventsReady events_ready) {
  TARVO_LOGGER(logger);
  // Loaded before the link is opened, so that the first events already find the saved fold state.
  deps_.fold_state->LoadState();
  deps_.facade->Initialize();
  const int32_t enabled = deps_.facade->EnableEventCallback(1);
  const int32_t registered = deps_.facade->SetEventCallback(events_ready);
  // Both calls are made even if the first one fails, and a zero from either is a failure; that is
  // why the log line can show both results.
  if (enabled != 0 && registered != 0) {
    logger.Info("control library initialized");
    return true;
  }
  link_initialised_ = false;
  logger.Info("control library initialization failed: %d-%d", registered, enabled);
  return false;
}

void CControllerImpl::Stop() {
  deps_.fold_state->SaveState();
  deps_.chat->CloseAllWindows();
  deps_.shell->DeleteLoginDialog();
  deps_.facade->Finalize();
}

DevicePtr FindDeviceEntry(const IModel* model, const std::string& id) {
  // Holding the tree in a local pointer keeps it for the whole lookup, even if another thread
  // stores a new one meanwhile.
  const ConstTreePtr tree = model ? model->GetNodeTree() : nullptr;
  return tree ? tree->FindById(id) : nullptr;
}

DevicePtr CControllerImpl::FindItemInfo(const std::string& id) const { return FindDeviceEntry(model_, id); }

DevicePtr CControllerImpl::GetSelectedItemInfo() const {
  const std::string id = GetSelectedItemId();
  return id.empty() ? nullptr : FindItemInfo(id);
}

// Only devices of the own account qualify. A local one needs access; a remote one needs both
// itself and its node to be up, so a shared device on an offline node is refused.
bool CControllerImpl::CanEditInvites(const DevicePtr& device) const {
  if (!device || !device->IsOwnAccount()) return false;
  if (device->IsLocal()) return device->HasAccess();
  return device->GetStatus() != "offline" && device->IsNodeOnline();
}

void CControllerImpl::ShowInvitesList() {
  if (const DevicePtr device = GetSelectedItemInfo()) model_->SetInvitesDevice(device->GetId());
}

void CControllerImpl::HideInvitesList() {
  Pages().GetPageContainer(false).SetFocus();
  model_->ClearInvitesDevice();
}

bool CControllerImpl::IsInvitesListShown(const std::string& full_id) const {
  if (!model_) return false;
  const auto shown = model_->GetInvitesDeviceId();
  return shown && *shown == full_id;
}

// If the list is open for A while B is selected, the first call switches it to B and only a second
// one hides it.
void CControllerImpl::ToggleInvitesList() {
  const DevicePtr device = GetSelectedItemInfo();
  if (!device) return;
  if (!IsInvitesListShown(device->GetId())) {
    model_->SetInvitesDevice(device->GetId());
  } else {
    HideInvitesList();
  }
}

void CControllerImpl::ShowLoginDialog() {
  deps_.shell->HideMainWindow();
  deps_.shell->ShowLoginDialog();
}

void CControllerImpl::HideLoginDialog() { deps_.shell->HideLoginDialog(); }

IMultipageContainer& CControllerImpl::GetLoginPageContainer() { return deps_.shell->GetLoginPageContainer(); }

int CControllerImpl::GetDefaultCompression() const { return deps_.settings->GetDefaultCompression(); }

void CControllerImpl::SetDefaultCompression(int type) { deps_.settings->SetDefaultCompression(type); }

void CControllerImpl::ToggleAutoReconnect() { model_->ToggleAutoReconnect(); }

bool CControllerImpl::IsOnline() const { return model_ && model_->IsOnline(); }

void CControllerImpl::SetSelectedItemId(const std::string& id) {
  std::lock_guard guard(state_lock_);
  selected_id_ = id;
}

// Returns a copy made under the lock, so the caller's text does not change when another thread
// selects a different row.
std::string CControllerImpl::GetSelectedItemId() const {
  std::lock_guard guard(state_lock_);
  return selected_id_;
}

std::string CControllerImpl::GetLoginEmail() {
  std::lock_guard guard(state_lock_);
  // An empty value is looked up again on every call.
  if (login_email_.empty()) login_email_ = deps_.settings->ReadLoginEmail();
  return login_email_;
}

void CControllerImpl::SetLoginEmail(const std::string& email) {
  {
    std::lock_guard guard(state_lock_);
    login_email_ = email;
  }
  // Written after the lock is released, so a slow settings write does not hold up readers of the
  // address or the selection.
  deps_.settings->WriteLoginEmail(email);
}

void CControllerImpl::BeginDescriptionEdit() {
  const DevicePtr device = GetSelectedItemInfo();
  // TryBeginModal comes last because it claims the modal state: a row that does not qualify must
  // not leave it claimed. ApplyEditedName gives it back.
  if (device && device->IsLocal() && task_manager_->TryBeginModal()) pages_->BeginEditDescription();
}

void CControllerImpl::BeginComportRename() {
  const DevicePtr device = GetSelectedItemInfo();
  // The same order as in BeginDescriptionEdit, but for remote devices only.
  if (device && !device->IsLocal() && task_manager_->TryBeginModal()) pages_->BeginEditComportName();
}

void CControllerImpl::BeginNodeRename(const std::string& node_id) {
  const ConstTreePtr tree = model_ ? model_->GetNodeTree() : nullptr;
  const auto subtree = tree ? tree->GetSubtree(node_id) : nullptr;
  if (!subtree) return;
  // Nodes of other accounts keep their names.
  if (subtree->GetKind() != kLocalNode && subtree->GetKind() != kOwnAccountNode) return;
  if (!task_manager_->TryBeginModal()) return;
  // The node's error row is removed only once the modal state is claimed, so a rename that cannot
  // start leaves it in place.
  model_->RemoveError(node_id);
  pages_->BeginEditNodeName();
}

void CControllerImpl::EndModal() { task_manager_->EndModal(); }

// Adapts a task without arguments to the commands' own WhileAlive, so the lifetime that counts is
// that of the commands object; the reference it passes is not used.
CTaskManager::Task CControllerImpl::WhileAlive(CTaskManager::Task task) const {
  return commands_->WhileAlive([task = std::move(task)](ServiceCommands&) { task(); });
}

void CControllerImpl::OnDllEventCallback() { events_->OnDllEventCallback(); }

int CControllerImpl::GetServiceState() const { return events_->GetServiceState(); }

bool CControllerImpl::ChatOpenToNode(const std::string& node_id) { return deps_.chat->OpenToNode(node_id); }

void CControllerImpl::ApplyEditedName(bool apply, const std::string& id, int kind, const std::string& text) {
  // Comes before every return, so a cancelled edit or a vanished row cannot leave the modal state
  // claimed.
  EndModal();
  pages_->GetPageContainer(false).SetFocus();
  if (!apply) return;
  auto refuse = [this](int text_id) {
    deps_.shell->MessageBox(TranslateId(text_id), TranslateId(IDS_ERROR_TITLE), platform::ui::mb::kOk);
  };
  if (kind == kEditComputerName) {
    // An empty computer name is dropped without a message, whereas an empty description or port
    // name is sent on.
    if (!text.empty() && !commands_->SetComputerName(id, text)) refuse(IDS_ERR_CANT_SET_COMP_NAME);
    return;
  }
  const DevicePtr device = FindItemInfo(id);
  // The row may have gone from the tree during the edit; its text is then dropped.
  if (!device) return;
  // The command is sent inside the condition, after the kind of the device is checked. A device of
  // the wrong kind therefore sends nothing and shows no message; only a refused command does.
  if (kind == kEditDescription && device->IsLocal() && !commands_->SetDeviceDescription(device, text)) {
    refuse(IDS_ERR_CANT_SET_NICK);
  } else if (kind == kEditComportName && !device->IsLocal() && !commands_->SetComportName(device, text)) {
    refuse(IDS_ERR_CANT_SET_COMPORT_NAME);
  }
}

void CControllerImpl::OpenUserGuide() { deps_.shell->OpenUrl(deps_.product_site + "/wiki/user-guides/"); }

// Keeps the local node even when no tree is published yet, and the set absorbs the id if the tree
// lists it too. Without a model the set is empty, so no node is named to be kept.
void RetainFoldStateOfNodes(const IModel* model, INodesFoldState& fold_state) {
  std::set<std::string> ids;
  if (model) {
    ids.insert(model->GetLocalNodeId());
    if (const ConstTreePtr tree = model->GetNodeTree()) {
      for (const std::string& id : tree->GetSortedNodeIds()) ids.insert(id);
    }
  }
  fold_state.RetainNodes(ids);
}

void CControllerImpl::RetainFoldStateOfExistingNodes() { RetainFoldStateOfNodes(model_, *deps_.fold_state); }

}  // namespace tarvo::gui
