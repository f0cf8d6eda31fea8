/*
 * Turns choices made in the window into calls on the service, and writes service events to the
 * log. Edited names and the confirmed disconnect go through the controller's own device methods,
 * while refusals and questions are shown by the shell in deps_. A version request leaves its
 * callback stored under the id that the facade returned. The event log prints a masked copy, so
 * the caller's event stays as it came.
 */
#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Logging.h"
#include "common/JSON/MaskSecrets.h"
#include "gui/windows/controller/ControllerImpl.h"
#include "gui/windows/controller/ControllerPages.h"
#include "gui/windows/controller/LogMasking.h"
#include "gui/windows/i18n/Placeholders.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/view/IMultipageContainer.h"
#include "platform/ui/window/Dialog.h"

namespace tarvo::gui {

// The modal state ends and the page regains the focus before apply is looked at, so a cancelled
// edit restores the window too.
void CControllerImpl::ApplyEditedName(bool apply, const std::string& id, int kind, const std::string& text) {
  EndModal();
  pages_->GetPageContainer(false).SetFocus();
  if (!apply) return;
  auto refuse = [this](int text_id) {
    deps_.shell->MessageBox(TranslateId(text_id), TranslateId(IDS_ERROR_TITLE), platform::ui::mb::kOk);
  };
  if (kind == kEditComputerName) {
    // An empty computer name is dropped without a message; an empty description or port name is
    // still passed on.
    if (!text.empty() && !SetComputerName(id, text)) refuse(IDS_ERR_CANT_SET_COMP_NAME);
    return;
  }
  const DevicePtr device = FindItemInfo(id);
  if (!device) return;
  // A description belongs to a local device and a port name to a remote one; the opposite pairing
  // ends here without a message.
  if (kind == kEditDescription && device->IsLocal() && !SetDeviceDescription(device, text)) {
    refuse(IDS_ERR_CANT_SET_NICK);
  } else if (kind == kEditComportName && !device->IsLocal() && !SetComportName(device, text)) {
    refuse(IDS_ERR_CANT_SET_COMPORT_NAME);
  }
}

// False means that no request is under way and the callback was dropped; true means that it is
// stored under the request's id.
bool CControllerImpl::RequestServerVersion(ResultCallback callback) {
  if (!IsServiceLinkInitialised()) return false;
  const int32_t id = deps_.facade->GetServerVersion();
  if (id == 0) return false;
  RememberRequest(id, {{}, std::move(callback)});
  return true;
}

void CControllerImpl::ConfirmDisconnectAllRemoteDevices() {
  const ConstTreePtr tree = model_ ? model_->GetNodeTree() : nullptr;
  if (!tree) return;
  const DeviceList devices = tree->GetRemoteDevicesInUse();
  if (devices.empty()) return;
  const std::u16string text =
      FormatPlaceholderInt(TranslateId(IDSD_DISCONNECT_ALL_REMOTE_PROMPT), "{num}", static_cast<int>(devices.size()));
  if (deps_.shell->MessageBox(text, u"", platform::ui::mb::kIconWarning | platform::ui::mb::kOkCancel) !=
      IControllerShell::kIdOk) {
    return;
  }
  // The list may have changed while the question was open.
  const ConstTreePtr now = model_->GetNodeTree();
  if (!now) return;
  // Works from the fresh list, so the count in the question and the number of calls can differ:
  // asked about 2, it may disconnect 3.
  for (const DevicePtr& device : now->GetRemoteDevicesInUse()) {
    if (device) DisconnectDevice(device);
  }
}

void CControllerImpl::LogServiceEvent(const Json::Value& event) const {
  Core::Logging::Logger logger("JSON", 0);
  if (!event.isObject()) {
    logger.Info("event: %s", Core::JsonText::WriteCompact(event).c_str());
    return;
  }
  const std::string name = event.get("event", "").asString();
  if (name == "connection_status") return;
  // Masking edits the value in place, hence the copy; name, command and status below are still
  // read from the event itself.
  Json::Value masked = event;
  MaskLogSecrets(masked);
  if (masked.empty()) {
    logger.Info("event: %s", name.c_str());
  } else if (event.isMember("parameters")) {
    const Json::Value& parameters = event["parameters"];
    const std::string command = parameters.isObject() ? parameters.get("command", "").asString() : std::string();
    logger.Info("event: %s: %s {%d}: %s: %s", name.c_str(), command.c_str(), event.get("id_cmd", 0).asInt(),
                event.get("status", "").asString().c_str(), Core::JsonText::WriteCompact(masked).c_str());
  } else {
    logger.Info("event: %s %s", name.c_str(), Core::JsonText::WriteCompact(masked).c_str());
  }
}

}  // namespace tarvo::gui
