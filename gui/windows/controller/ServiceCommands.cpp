/*
 * Sends the window's commands to the service through the facade and records what is needed to
 * handle each answer. Most commands follow one path: check the thread, check that the service link
 * is initialised, call the facade, then store the returned request id, where 0 means refused.
 * Device commands also mark a pending action in the model, while others store a callback. A return
 * value of true means that the request was accepted, not that it has succeeded. Questions and
 * messages are queued as modal tasks that do nothing once this object is gone.
 */
#include "gui/windows/controller/ServiceCommands.h"

#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Logging.h"
#include "gui/windows/controller/ControllerPages.h"
#include "gui/windows/i18n/Placeholders.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/utils/InputChecks.h"
#include "gui/windows/view/IMultipageContainer.h"
#include "platform/text/Unicode.h"
#include "platform/ui/window/Dialog.h"
#include "platform/ui/window/WindowThread.h"

namespace tarvo::gui {
namespace {

// Every number other than 0 and 1 gives "lz4", so an unexpected setting still produces a usable
// name.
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
    // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
    // for bytes above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

ServiceCommands::ServiceCommands(ControllerHost& host) : host_(host) { RegisterCommandResultHandlers(); }

ServiceCommands::~ServiceCommands() = default;

// Wraps a task for later running. It holds a weak reference, so a queued task neither keeps this
// object alive nor touches it after destruction. The object must be owned by a shared_ptr,
// otherwise the reference is empty and the task never runs.
CTaskManager::Task ServiceCommands::WhileAlive(std::function<void(ServiceCommands&)> task) {
  return [alive = weak_from_this(), task = std::move(task)] {
    if (const auto self = alive.lock()) task(*self);
  };
}

DevicePtr ServiceCommands::FindItemInfo(const std::string& id) const { return FindDeviceEntry(host_.GetModel(), id); }

std::string ServiceCommands::GetItemName(const std::string& id, const std::string& fallback) const {
  const DevicePtr device = FindItemInfo(id);
  return device ? device->GetName() : fallback;
}

void ServiceCommands::ShowInfo(const std::u16string& text) {
  // The text is captured by value, since the task may run after the caller has returned.
  host_.GetTaskManager()->RunOrQueue([pages = host_.GetPages(), text] { pages->GetPageContainer(false).ShowInfo(text); });
}

// May run a parked result before it returns, so whatever that result relies on must be set up
// before the call.
void ServiceCommands::RememberRequest(int32_t request_id, RequestRegistry::Pending pending) {
  requests_.Store(request_id, std::move(pending));
}

// The common end of the device commands. A zero id leaves the model untouched; otherwise the
// device's full id is stored, so that the result can be traced back to the device.
bool ServiceCommands::RememberDeviceRequest(int32_t request_id, const DevicePtr& device, int action) {
  if (request_id == 0) return false;
  // The pending action first: a result replayed by the store completes it.
  Model().SetDeviceAction(device->GetId(), action, device->GetName());
  RememberRequest(request_id, {device->GetId(), nullptr});
  return true;
}

bool ServiceCommands::LockDevice(const DevicePtr& device, bool unlock, bool shared) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (!host_.IsServiceLinkInitialised()) return false;
  // The facade takes a "lock" flag, the opposite of `unlock`: a call with unlock false sends true
  // and records kActionLock.
  const int32_t id = host_.Deps().facade->LockDevice("local", device->GetDeviceId(), !unlock, shared);
  return RememberDeviceRequest(id, device, unlock ? kActionUnlock : kActionLock);
}

bool ServiceCommands::SetDisconnectTimeout(const DevicePtr& device, int seconds) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (!host_.IsServiceLinkInitialised()) return false;
  const int32_t id = host_.Deps().facade->SetDisconnectTimeout("local", device->GetDeviceId(), seconds);
  return RememberDeviceRequest(id, device, kActionDisconnectTimeout);
}

bool ServiceCommands::SetDeviceDescription(const DevicePtr& device, const std::string& text) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (!host_.IsServiceLinkInitialised()) return false;
  const int32_t id = host_.Deps().facade->SetDeviceDescription("local", device->GetDeviceId(), text);
  return RememberDeviceRequest(id, device, kActionDescription);
}

bool ServiceCommands::ConnectDevice(const DevicePtr& device, const std::string& compression) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (!host_.IsServiceLinkInitialised()) return false;
  // The device's old error is dropped before the new attempt, and stays dropped even if the facade
  // then refuses the request.
  Model().RemoveError(device->GetId());
  Json::Value parameters(Json::objectValue);
  // A compression named by the caller wins. Without one, a serial port gets "no", and other
  // devices get the default from the settings, so a setting of 1 sends "zlib".
  if (!compression.empty()) {
    parameters["compress"] = compression;
  } else if (device->GetKind() == kSerialPort) {
    parameters["compress"] = "no";
  } else {
    parameters["compress"] = CompressionName(host_.Deps().settings->GetDefaultCompression());
  }
  // Sent as the text "true" or "false", not as a JSON boolean.
  parameters["reconnect"] = Model().IsAutoReconnect() ? "true" : "false";
  parameters["keepdev"] = Model().IsKeepDev();
  const int32_t id =
      host_.Deps().facade->ConnectDevice(device->GetNodeId(), device->GetDeviceId(), Core::JsonText::WriteCompact(parameters));
  return RememberDeviceRequest(id, device, kActionConnect);
}

bool ServiceCommands::DisconnectDevice(const DevicePtr& device) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (!host_.IsServiceLinkInitialised()) return false;
  const int32_t id = host_.Deps().facade->DisconnectDevice(device->GetNodeId(), device->GetDeviceId());
  return RememberDeviceRequest(id, device, device->IsLocal() ? kActionDisconnectClient : kActionDisconnectRemote);
}

// Ends one connection, chosen by its id. The device isn't sent to the facade; it only carries the
// pending action, which is the same as for DisconnectDevice.
bool ServiceCommands::DisconnectConnection(const DevicePtr& device, const std::string& connection_id) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (!host_.IsServiceLinkInitialised()) return false;
  const int32_t id = host_.Deps().facade->DisconnectConnection(connection_id);
  return RememberDeviceRequest(id, device, device->IsLocal() ? kActionDisconnectClient : kActionDisconnectRemote);
}

bool ServiceCommands::ChangeConnectionParameters(const DevicePtr& device, const Json::Value& parameters) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (!host_.IsServiceLinkInitialised()) return false;
  Model().RemoveError(device->GetId());
  const int32_t id = host_.Deps().facade->ChangeConnectionParameters(device->GetNodeId(), device->GetDeviceId(),
                                                              Core::JsonText::WriteCompact(parameters));
  return RememberDeviceRequest(id, device, kActionChangeParameters);
}

bool ServiceCommands::ForgetConnection(const DevicePtr& device) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (!host_.IsServiceLinkInitialised()) return false;
  const int32_t id = host_.Deps().facade->ForgetConnection(device->GetNodeId(), device->GetDeviceId());
  return RememberDeviceRequest(id, device, kActionForgetConnection);
}

bool ServiceCommands::SetComportName(const DevicePtr& device, const std::string& name) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (!host_.IsServiceLinkInitialised()) return false;
  const int32_t id = host_.Deps().facade->SetComportName(device->GetNodeId(), device->GetDeviceId(), name);
  return RememberDeviceRequest(id, device, kActionComportName);
}

// False covers several cases: no service link, an empty or malformed address, an invite that
// already exists, or a refused request. Only the existing invite is explained to the user here.
bool ServiceCommands::AddInvite(const DevicePtr& device, const std::string& email) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  TARVO_LOGGER(logger);
  if (!host_.IsServiceLinkInitialised()) return false;
  Model().RemoveError(device->GetId());
  if (email.empty() || !IsValidEmail(email)) return false;
  for (const auto& [invite_id, invite] : device->GetInvites()) {
    if (!EqualsNoCase(invite.email, email) || invite.status == "deleted") continue;
    logger.Debug("device %s: invite to %s is already exist, status: %s", device->GetDeviceId().c_str(),
                 invite.email.c_str(), invite.status.c_str());
    // Queued so that the message box doesn't hold up this call. The address and status are copied
    // because the task may run after the device's invites have changed.
    host_.GetTaskManager()->QueueModal(
        WhileAlive([email = invite.email, status = invite.status](ServiceCommands& self) {
          self.ShowDuplicateInvite(email, status);
        }));
    return false;
  }
  const int32_t id = host_.Deps().facade->MakeInvite(device->GetNodeId(), device->GetDeviceId(), email);
  return RememberDeviceRequest(id, device, kActionAddInvite);
}

void ServiceCommands::ShowDuplicateInvite(const std::string& email, const std::string& status) {
  // Any status other than "created" gets the "accepted" text. Deleted invites never get here, as
  // AddInvite skips them.
  const int text_id = status == "created" ? IDS_INVITE_DUPLICATE_SENT : IDS_INVITE_DUPLICATE_ACCEPTED;
  host_.Deps().shell->MessageBox(FormatPlaceholder(TranslateId(text_id), "{email}", platform::text::Utf8ToUtf16(email)),
                          TranslateId(IDS_CREATE_INVITE_TITLE), platform::ui::mb::kIconInformation);
  host_.Deps().shell->PostRestoreWindow();
}

// Clears the device's earlier error, then records a new one if the invite is not in the device's
// list, for example because it was removed after the window was drawn.
bool ServiceCommands::CheckInvite(const DevicePtr& device, const std::string& invite_id) {
  Model().RemoveError(device->GetId());
  if (device->GetInvites().count(invite_id) != 0) return true;
  Model().AddError(device->GetId(), u"", TranslateId(IDS_ERR_INVITE_NOT_FOUND));
  return false;
}

bool ServiceCommands::AcceptInvite(const DevicePtr& device, const std::string& invite_id) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  // The order matters: without a service link CheckInvite isn't called, and the device's errors
  // stay as they are.
  if (!host_.IsServiceLinkInitialised() || !CheckInvite(device, invite_id)) return false;
  return RememberDeviceRequest(host_.Deps().facade->AcceptInvite(invite_id), device, kActionAcceptInvite);
}

bool ServiceCommands::DeleteInvite(const DevicePtr& device, const std::string& invite_id) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (!host_.IsServiceLinkInitialised() || !CheckInvite(device, invite_id)) return false;
  return RememberDeviceRequest(host_.Deps().facade->DelInvite(invite_id), device, kActionDeleteInvite);
}

bool ServiceCommands::SetComputerName(const std::string& node_id, const std::string& name) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (!host_.IsServiceLinkInitialised()) return false;
  const int32_t id = host_.Deps().facade->SetComputerName(node_id, name);
  if (id == 0) return false;
  // Stores the node id in the field that device commands use for a device id. No pending action is
  // set in the model.
  RememberRequest(id, {node_id, nullptr});
  return true;
}

// The callback is stored only for an accepted request. When this returns false it will never be
// called, so the caller has to handle that case itself.
bool ServiceCommands::LogoutComputer(const std::string& node_id, ResultCallback callback) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (!host_.IsServiceLinkInitialised()) return false;
  const int32_t id = host_.Deps().facade->LogoutComputer(node_id);
  if (id == 0) return false;
  RememberRequest(id, {{}, std::move(callback)});
  return true;
}

bool ServiceCommands::SetProxySettings(const Json::Value& proxy, ResultCallback callback) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (!host_.IsServiceLinkInitialised()) return false;
  const int32_t id = host_.Deps().facade->SetProxySettings(Core::JsonText::WriteCompact(proxy));
  if (id == 0) return false;
  // If the answer is already parked, the callback runs inside this call, before true is returned.
  RememberRequest(id, {{}, std::move(callback)});
  return true;
}

// The request id is only compared with 0 and not stored, so the sign-in result can't be matched
// through the registry. The token sign-in works the same way.
bool ServiceCommands::LoginComputer(const std::string& email, const std::string& password) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  return host_.IsServiceLinkInitialised() && host_.Deps().facade->LoginComputer(email, password) != 0;
}

bool ServiceCommands::LoginComputerByToken(const std::string& token) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  return host_.IsServiceLinkInitialised() && host_.Deps().facade->LoginComputerByToken(token) != 0;
}

bool ServiceCommands::DisconnectAll() {
  TARVO_CHECK_ON_WINDOW_THREAD();
  // Refused while the node is online. A missing model counts as not online, so the command can
  // still be sent without one.
  if ((host_.GetModel() && host_.GetModel()->IsOnline()) || !host_.IsServiceLinkInitialised()) return false;
  return host_.Deps().facade->DisconnectAll() != 0;
}

void ServiceCommands::DisconnectAllRemoteDevices() {
  TARVO_CHECK_ON_WINDOW_THREAD();
  // Returns at once; the question is asked later from the queue, and nothing is asked if this
  // object has gone by then.
  host_.GetTaskManager()->QueueModal(WhileAlive([](ServiceCommands& self) { self.ConfirmDisconnectAllRemoteDevices(); }));
}

bool ServiceCommands::RequestServerVersion(ResultCallback callback) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (!host_.IsServiceLinkInitialised()) return false;
  const int32_t id = host_.Deps().facade->GetServerVersion();
  if (id == 0) return false;
  RememberRequest(id, {{}, std::move(callback)});
  return true;
}

// Asks before disconnecting, and asks nothing when there is no model, no tree or no remote device
// in use. With three devices in use, "{num}" in the question becomes 3.
void ServiceCommands::ConfirmDisconnectAllRemoteDevices() {
  TARVO_CHECK_ON_WINDOW_THREAD();
  const ConstTreePtr tree = host_.GetModel() ? Model().GetNodeTree() : nullptr;
  if (!tree) return;
  const DeviceList devices = tree->GetRemoteDevicesInUse();
  if (devices.empty()) return;
  const std::u16string text =
      FormatPlaceholderInt(TranslateId(IDSD_DISCONNECT_ALL_REMOTE_PROMPT), "{num}", static_cast<int>(devices.size()));
  if (host_.Deps().shell->MessageBox(text, u"", platform::ui::mb::kIconWarning | platform::ui::mb::kOkCancel) !=
      IControllerShell::kIdOk) {
    return;
  }
  // The list may have changed while the question was open.
  const ConstTreePtr now = Model().GetNodeTree();
  if (!now) return;
  // Uses the fresh list, so the number disconnected can differ from the number in the question.
  // Results are ignored, and one refused request doesn't stop the others.
  for (const DevicePtr& device : now->GetRemoteDevicesInUse()) {
    if (device) DisconnectDevice(device);
  }
}

}  // namespace tarvo::gui
