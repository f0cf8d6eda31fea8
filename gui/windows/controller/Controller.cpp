/*
 * Forwards calls from the user interface to CControllerImpl, its pages and its commands. Row
 * commands arrive with a row id; the device is looked up in the model's current tree at each call,
 * and a command goes out only if the device exists and is of the right kind. Callbacks are
 * accepted for a single event id and reach the model wrapped by the task manager.
 */
#include "gui/windows/controller/Controller.h"

#include <stdexcept>

#include "common/Core/Logging.h"
#include "gui/windows/controller/ControllerPages.h"
#include "gui/windows/controller/ServiceCommands.h"
#include "gui/windows/view/IMultipageContainer.h"

namespace tarvo::gui {
namespace {

const char* const kBannersChanged = "BannersChanged";

}  // namespace

CController::CController(ControllerDeps deps) : impl_(std::make_unique<CControllerImpl>(this, std::move(deps))) {}

CController::~CController() = default;

void CController::SetStartedMinimized(bool minimized) { impl_->Pages().SetStartedMinimized(minimized); }

// The outcome is not returned here; a link that could not be opened shows in
// IsServiceLinkInitialised.
void CController::Start(IServiceFacade::EventsReady events_ready) {
  TARVO_LOGGER(logger);
  logger.Info("controller started");
  impl_->Start(events_ready);
}

void CController::Stop() {
  TARVO_LOGGER(logger);
  impl_->Stop();
  logger.Info("controller stopped");
}

// The task manager has to be set before the first call, as it is used without a check.
bool CController::ProcessTasks() { return impl_->GetTaskManager()->ProcessTasks(1); }

void CController::AddCallback(const std::string& event_id, const std::string& key, std::function<void()> callback) {
  const auto manager = impl_->GetTaskManager();
  // Without a task manager nothing is registered, and the event id is not looked at either.
  if (!manager) return;
  if (event_id != kBannersChanged) throw std::logic_error("CController::AddCallback: event Id unknown: " + event_id);
  // The model gets the wrapped callback, so that it runs on the window thread whichever thread
  // changes the banners.
  impl_->GetModel()->AddBannersChangedCallback(key, manager->WrapForGuiThread(std::move(callback)));
}

void CController::RemoveCallback(const std::string& event_id, const std::string& key) {
  if (event_id != kBannersChanged) throw std::logic_error("CController::RemoveCallback: event Id unknown: " + event_id);
  impl_->GetModel()->RemoveBannersChangedCallback(key);
}

void CController::ShowActivityPage() { impl_->Pages().GetPageContainer(false).ShowPage(kActivityPage); }

bool CController::LockDevice(const std::string& id, bool unlock, bool shared) {
  const DevicePtr device = impl_->FindItemInfo(id);
  // The tests run left to right: an unknown row stops at the null check, a remote one at IsLocal,
  // and neither sends a command.
  return device && device->IsLocal() && impl_->Commands().LockDevice(device, unlock, shared);
}

bool CController::SetDeviceDescription(const std::string& id, const std::string& text) {
  const DevicePtr device = impl_->FindItemInfo(id);
  return device && device->IsLocal() && impl_->Commands().SetDeviceDescription(device, text);
}

bool CController::ConnectDevice(const std::string& id) {
  const DevicePtr device = impl_->FindItemInfo(id);
  // The reverse of LockDevice: only a remote device can be connected to, so a local row gives
  // false.
  return device && !device->IsLocal() && impl_->Commands().ConnectDevice(device, {});
}

bool CController::DisconnectConnection(const std::string& id, const std::string& connection_id) {
  const DevicePtr device = impl_->FindItemInfo(id);
  // Local and remote rows both pass here, as they do for the two invitation commands below; only
  // an unknown row is stopped.
  return device && impl_->Commands().DisconnectConnection(device, connection_id);
}

bool CController::AddInvite(const std::string& id, const std::string& email) {
  const DevicePtr device = impl_->FindItemInfo(id);
  return device && impl_->Commands().AddInvite(device, email);
}

bool CController::DeleteInvite(const std::string& id, const std::string& invite_id) {
  const DevicePtr device = impl_->FindItemInfo(id);
  return device && impl_->Commands().DeleteInvite(device, invite_id);
}

bool CController::DisconnectAll() { return impl_->Commands().DisconnectAll(); }

bool CController::RequestServerVersion(CControllerImpl::ResultCallback callback) {
  return impl_->Commands().RequestServerVersion(std::move(callback));
}

void CController::SetMainPageContainer(IMultipageContainer* container) {
  // The sign-in address goes along with the container; fetching it may read the settings if none
  // is cached yet.
  impl_->Pages().SetMainContainer(container, impl_->GetLoginEmail());
}

void CController::OnPageEvent(int page, int code, const CVariantsMap* parameters) {
  impl_->Pages().OnPageEvent(page, code, parameters);
}

}  // namespace tarvo::gui
