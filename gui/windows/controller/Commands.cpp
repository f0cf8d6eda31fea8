/*
 * Sends the user's commands to the service and records what is needed to handle their results
 * later. A command checks that the service link is initialised, calls the facade and gets a
 * request id, where 0 means that nothing was sent. Device commands then mark a pending action in
 * the model and store the id through RememberDeviceRequest; node and callback commands store it
 * directly. Sign-in and DisconnectAll keep no record. A true return means only that the request
 * went out, not that it succeeded.
 */
#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Logging.h"
#include "gui/windows/controller/ControllerImpl.h"
#include "gui/windows/i18n/Placeholders.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/utils/InputChecks.h"
#include "platform/text/Unicode.h"
#include "platform/ui/window/Dialog.h"

namespace tarvo::gui {
namespace {

// Every value other than 0 and 1, negative ones included, gives "lz4".
const char* CompressionName(int type) {
  switch (type) {
    case 0:
      return "no";
    case 1:
      return "zlib";
    default:
      return "lz4";
  }
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// A result may be replayed from inside Store, so callers must have finished their own preparations
// before they call this.
void CControllerImpl::RememberRequest(int32_t request_id, RequestRegistry::Pending pending) {
  requests_.Store(request_id, std::move(pending));
}

// Common ending of the device commands. With id 0 it changes nothing and returns false, so a
// failed send leaves no pending action that no result would ever end.
bool CControllerImpl::RememberDeviceRequest(int32_t request_id, const DevicePtr& device, int action) {
  if (request_id == 0) return false;
  // The pending action first: a result replayed by the store completes it.
  model_->SetDeviceAction(device->GetId(), action, device->GetName());
  // Keeps the device's id and not the pointer, because the device may leave the tree before the
  // result comes. There is no callback to run.
  RememberRequest(request_id, {device->GetId(), nullptr});
  return true;
}

bool CControllerImpl::LockDevice(const DevicePtr& device, bool unlock, bool shared) {
  if (!IsServiceLinkInitialised()) return false;
  // The facade's flag has the opposite sense: it is true to lock. The node is given as "local"
  // rather than by the device's node id.
  const int32_t id = deps_.facade->LockDevice("local", device->GetDeviceId(), !unlock, shared);
  return RememberDeviceRequest(id, device, unlock ? kActionUnlock : kActionLock);
}

bool CControllerImpl::SetDisconnectTimeout(const DevicePtr& device, int seconds) {
  if (!IsServiceLinkInitialised()) return false;
  const int32_t id = deps_.facade->SetDisconnectTimeout("local", device->GetDeviceId(), seconds);
  return RememberDeviceRequest(id, device, kActionDisconnectTimeout);
}

bool CControllerImpl::SetDeviceDescription(const DevicePtr& device, const std::string& text) {
  if (!IsServiceLinkInitialised()) return false;
  const int32_t id = deps_.facade->SetDeviceDescription("local", device->GetDeviceId(), text);
  return RememberDeviceRequest(id, device, kActionDescription);
}

bool CControllerImpl::ConnectDevice(const DevicePtr& device, const std::string& compression) {
  if (!IsServiceLinkInitialised()) return false;
  // Clears the old error before sending. Done after RememberDeviceRequest, it could wipe out the
  // error of a result that was replayed there.
  model_->RemoveError(device->GetId());
  Json::Value parameters(Json::objectValue);
  // An explicit choice wins, even for a serial port. Without one a serial port gets "no", and
  // other devices get the default, for example "zlib" when GetDefaultCompression returns 1.
  if (!compression.empty()) {
    parameters["compress"] = compression;
  } else if (device->GetKind() == kSerialPort) {
    parameters["compress"] = "no";
  } else {
    parameters["compress"] = CompressionName(GetDefaultCompression());
  }
  // Sent as the text "true" or "false", not as a JSON boolean.
  parameters["reconnect"] = model_->IsAutoReconnect() ? "true" : "false";
  parameters["keepdev"] = model_->IsKeepDev();
  const int32_t id =
      deps_.facade->ConnectDevice(device->GetNodeId(), device->GetDeviceId(), Core::JsonText::WriteCompact(parameters));
  return RememberDeviceRequest(id, device, kActionConnect);
}

bool CControllerImpl::DisconnectDevice(const DevicePtr& device) {
  if (!IsServiceLinkInitialised()) return false;
  const int32_t id = deps_.facade->DisconnectDevice(device->GetNodeId(), device->GetDeviceId());
  // The pending action depends on which side the device is on: a local one loses its client, a
  // remote one is let go by us.
  return RememberDeviceRequest(id, device, device->IsLocal() ? kActionDisconnectClient : kActionDisconnectRemote);
}

// The connection id alone tells the facade what to end. The device serves only to carry the
// pending action, which therefore marks the device as a whole.
bool CControllerImpl::DisconnectConnection(const DevicePtr& device, const std::string& connection_id) {
  if (!IsServiceLinkInitialised()) return false;
  const int32_t id = deps_.facade->DisconnectConnection(connection_id);
  return RememberDeviceRequest(id, device, device->IsLocal() ? kActionDisconnectClient : kActionDisconnectRemote);
}

bool CControllerImpl::ChangeConnectionParameters(const DevicePtr& device, const Json::Value& parameters) {
  if (!IsServiceLinkInitialised()) return false;
  model_->RemoveError(device->GetId());
  const int32_t id = deps_.facade->ChangeConnectionParameters(device->GetNodeId(), device->GetDeviceId(),
                                                              Core::JsonText::WriteCompact(parameters));
  return RememberDeviceRequest(id, device, kActionChangeParameters);
}

bool CControllerImpl::ForgetConnection(const DevicePtr& device) {
  if (!IsServiceLinkInitialised()) return false;
  const int32_t id = deps_.facade->ForgetConnection(device->GetNodeId(), device->GetDeviceId());
  return RememberDeviceRequest(id, device, kActionForgetConnection);
}

bool CControllerImpl::SetComportName(const DevicePtr& device, const std::string& name) {
  if (!IsServiceLinkInitialised()) return false;
  const int32_t id = deps_.facade->SetComportName(device->GetNodeId(), device->GetDeviceId(), name);
  return RememberDeviceRequest(id, device, kActionComportName);
}

// Removes the device's old error first, so that is gone even when the address is then refused. An
// empty or invalid address returns false without a message, and a duplicate returns false with
// one.
bool CControllerImpl::AddInvite(const DevicePtr& device, const std::string& email) {
  TARVO_LOGGER(logger);
  if (!IsServiceLinkInitialised()) return false;
  model_->RemoveError(device->GetId());
  if (email.empty() || !IsValidEmail(email)) return false;
  for (const auto& [invite_id, invite] : device->GetInvites()) {
    // Upper and lower case do not make a new invitee, and a deleted invite does not stand in the
    // way of inviting the same address again.
    if (!EqualsNoCase(invite.email, email) || invite.status == "deleted") continue;
    logger.Debug("device %s: invite to %s is already exist, status: %s", device->GetDeviceId().c_str(),
                 invite.email.c_str(), invite.status.c_str());
    // The box is queued, not shown here. Email and status are copied because the loop's invite may
    // have changed or gone by the time it runs.
    task_manager_->QueueModal(
        WhileAlive([this, email = invite.email, status = invite.status] { ShowDuplicateInvite(email, status); }));
    return false;
  }
  const int32_t id = deps_.facade->MakeInvite(device->GetNodeId(), device->GetDeviceId(), email);
  return RememberDeviceRequest(id, device, kActionAddInvite);
}

void CControllerImpl::ShowDuplicateInvite(const std::string& email, const std::string& status) {
  // Any status but "created" gets the accepted text; AddInvite has already passed over deleted
  // invites.
  const int text_id = status == "created" ? IDS_INVITE_DUPLICATE_SENT : IDS_INVITE_DUPLICATE_ACCEPTED;
  deps_.shell->MessageBox(FormatPlaceholder(TranslateId(text_id), "{email}", platform::text::Utf8ToUtf16(email)),
                          TranslateId(IDS_CREATE_INVITE_TITLE), platform::ui::mb::kIconInformation);
  deps_.shell->PostRestoreWindow();
}

// An id that the device does not list is answered on the spot with an error row whose first text
// is empty, and nothing is sent.
bool CControllerImpl::AcceptInvite(const DevicePtr& device, const std::string& invite_id) {
  if (!IsServiceLinkInitialised()) return false;
  model_->RemoveError(device->GetId());
  if (device->GetInvites().count(invite_id) == 0) {
    model_->AddError(device->GetId(), u"", TranslateId(IDS_ERR_INVITE_NOT_FOUND));
    return false;
  }
  return RememberDeviceRequest(deps_.facade->AcceptInvite(invite_id), device, kActionAcceptInvite);
}

bool CControllerImpl::DeleteInvite(const DevicePtr& device, const std::string& invite_id) {
  if (!IsServiceLinkInitialised()) return false;
  model_->RemoveError(device->GetId());
  if (device->GetInvites().count(invite_id) == 0) {
    model_->AddError(device->GetId(), u"", TranslateId(IDS_ERR_INVITE_NOT_FOUND));
    return false;
  }
  return RememberDeviceRequest(deps_.facade->DelInvite(invite_id), device, kActionDeleteInvite);
}

// Sets no pending action, as those belong to devices. The node id is recorded so that a failure
// can be shown under that node.
bool CControllerImpl::SetComputerName(const std::string& node_id, const std::string& name) {
  if (!IsServiceLinkInitialised()) return false;
  const int32_t id = deps_.facade->SetComputerName(node_id, name);
  if (id == 0) return false;
  RememberRequest(id, {node_id, nullptr});
  return true;
}

// When this returns false the callback has been neither stored nor called, so the caller must
// handle that case itself.
bool CControllerImpl::LogoutComputer(const std::string& node_id, ResultCallback callback) {
  if (!IsServiceLinkInitialised()) return false;
  const int32_t id = deps_.facade->LogoutComputer(node_id);
  if (id == 0) return false;
  RememberRequest(id, {{}, std::move(callback)});
  return true;
}

bool CControllerImpl::SetProxySettings(const Json::Value& proxy, ResultCallback callback) {
  if (!IsServiceLinkInitialised()) return false;
  const int32_t id = deps_.facade->SetProxySettings(Core::JsonText::WriteCompact(proxy));
  if (id == 0) return false;
  RememberRequest(id, {{}, std::move(callback)});
  return true;
}

// The request id is only compared with 0 and not stored; the result is recognised by its command
// name.
bool CControllerImpl::LoginComputer(const std::string& email, const std::string& password) {
  return IsServiceLinkInitialised() && deps_.facade->LoginComputer(email, password) != 0;
}

bool CControllerImpl::LoginComputerByToken(const std::string& token) {
  return IsServiceLinkInitialised() && deps_.facade->LoginComputerByToken(token) != 0;
}

// Refuses while IsOnline is true, before the facade is asked.
bool CControllerImpl::DisconnectAll() {
  if (IsOnline() || !IsServiceLinkInitialised()) return false;
  return deps_.facade->DisconnectAll() != 0;
}

// Only queues the confirmation, so nothing has been disconnected when this returns.
void CControllerImpl::DisconnectAllRemoteDevices() {
  task_manager_->QueueModal(WhileAlive([this] { ConfirmDisconnectAllRemoteDevices(); }));
}

bool CControllerImpl::ChatOpenToNode(const std::string& node_id) { return deps_.chat->OpenToNode(node_id); }

}  // namespace tarvo::gui
