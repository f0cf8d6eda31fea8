/*
 * Handles the results that the service reports for commands sent earlier. Each event is checked
 * and then routed by its command name through a table of handlers, which
 * RegisterCommandResultHandlers must fill before the first event. Apart from sign-ins, a handler
 * takes the pending request stored under the command's id, which names the device or node
 * concerned or holds a callback. It then updates the model with activity notes, device actions,
 * errors and invites. Error dialogs, renames and page changes are handed to the task manager.
 */
#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Logging.h"
#include "common/JSON/Helpers.h"
#include "gui/windows/controller/ActivityTypes.h"
#include "gui/windows/controller/ControllerPages.h"
#include "gui/windows/controller/ServiceCommands.h"
#include "gui/windows/i18n/Placeholders.h"
#include "gui/windows/i18n/StringIds.h"
#include "platform/text/Unicode.h"
#include "platform/ui/window/Dialog.h"
#include "platform/ui/window/WindowThread.h"

namespace tarvo::gui {
namespace {

// Replaces the status "timeout" where an error code is expected. The "@" sets it apart from codes
// that come in an answer, such as "answer_timeout", which has a message of its own.
const char* const kTimeoutCode = "@timeout";

std::u16string U16(const std::string& utf8) { return platform::text::Utf8ToUtf16(utf8); }

// A text with "{dev}" for a named device, or its plain form without a name.
std::u16string DeviceText(int plain_id, int named_id, const std::string& name) {
  if (name.empty()) return TranslateId(plain_id);
  return FormatPlaceholder(TranslateId(named_id), "{dev}", U16(name));
}

}  // namespace

// Fills the table that OnDllEvent_CommandResult searches. The result of a command without an entry
// is logged and dropped, so a new device command needs its name in this list as well as a branch
// in OnCommandResult_Device.
void ServiceCommands::RegisterCommandResultHandlers() {
  for (const char* command : {"SetDeviceDescription", "LockDevice", "SetDisconnectTimeout", "ConnectDevice",
                              "DisconnectDevice", "ChangeConnectionParameters", "ForgetConnection", "AddInvite",
                              "DelInvite", "AcceptInvite", "SetComportName"}) {
    // The handler carries its command name because one method serves the whole list: it picks the
    // branch by that name and finds its own table entry with it.
    result_handlers_[command] = [this, command = std::string(command)](int id, const std::string& status,
                                                                         const Json::Value& parameters,
                                                                         const Json::Value& result) {
      OnCommandResult_Device(id, status, parameters, result, command);
    };
  }
  result_handlers_["SetComputerName"] = [this](int id, const std::string& status, const Json::Value& parameters,
                                               const Json::Value& result) {
    OnCommandResult_SetComputerName(id, status, parameters, result);
  };
  // What these commands have in common is that their result can go to a callback stored with the
  // request, not to a device row.
  for (const char* command : {"LogoutComputer", "SetProxySettings", "GetServerVersion"}) {
    result_handlers_[command] = [this, command = std::string(command)](int id, const std::string& status,
                                                                         const Json::Value& parameters,
                                                                         const Json::Value& result) {
      OnCommandResult_Callback(id, status, parameters, result, command);
    };
  }
  // Sign-in results ignore the request id, so no pending request is looked up for them. The last
  // argument tells a sign-in by email from one by token.
  result_handlers_["LoginComputer"] = [this](int, const std::string& status, const Json::Value&,
                                             const Json::Value& result) {
    OnCommandResult_Login(status, result, true);
  };
  result_handlers_["LoginComputerByToken"] = [this](int, const std::string& status, const Json::Value&,
                                                    const Json::Value& result) {
    OnCommandResult_Login(status, result, false);
  };
}

void ServiceCommands::OnDllEvent_CommandResult(const Json::Value& event) {
  TARVO_LOGGER(logger);
  const std::string text = Core::JsonText::WriteCompact(event);
  // The object test has to come first, since JsonCpp does not allow a member lookup on a string or
  // a number. The isConvertibleTo test turns away ids that would make asInt throw, for example a
  // text or a number too large for an int.
  if (!event.isObject() || !event.isMember("id_cmd") || !event.isMember("status") ||
      !event["parameters"].isObject() || !event["id_cmd"].isConvertibleTo(Json::intValue)) {
    logger.Info("Malformed event object: %s: %s", "command_result", text.c_str());
    return;
  }
  const int id = event["id_cmd"].asInt();
  const std::string status = JSON::MemberText(event, "status");
  const Json::Value& parameters = event["parameters"];
  const std::string command = JSON::MemberText(parameters, "command");
  Json::Value result;
  // Only a finished command has a result. With any other status, such as "timeout", the handlers
  // get a null value and have to go by the status.
  if (status == "finished") {
    if (!event["result"].isObject()) {
      logger.Info("Command has finished but has no result");
      return;
    }
    result = event["result"];
  }
  const auto found = result_handlers_.find(command);
  if (found == result_handlers_.end()) {
    logger.Info("No handler for result of command %s", command.c_str());
    return;
  }
  found->second(id, status, parameters, result);
}

// An empty return means that the handler will run again from its start, so callers must leave at
// once and must change nothing before this call, or the change would be made twice. The closure
// copies its values because the event may be gone by the time of that second run.
std::optional<RequestRegistry::Pending> ServiceCommands::TakePending(int id, const std::string& status,
                                                                     const Json::Value& parameters,
                                                                     const Json::Value& result,
                                                                     const ResultHandler& handler) {
  // A result that overtook the store of its request id is handled again
  // by that store.
  return requests_.Take(id, [handler, id, status, parameters, result] { handler(id, status, parameters, result); });
}

void ServiceCommands::OnCommandResult_Device(int request, const std::string& status, const Json::Value& parameters,
                                             const Json::Value& result, const std::string& command) {
  // The entry under the same name is passed on for a second run, so the command must be in the
  // table: at() throws for a name that is not.
  const auto pending = TakePending(request, status, parameters, result, result_handlers_.at(command));
  // The pending id names the device, unlike the request number. Without it there is no row to
  // update.
  if (!pending || pending->id.empty()) return;
  const std::string& id = pending->id;
  const bool finished = status == "finished";
  const std::string error = JSON::MemberText(result, "error");
  const bool ok = finished && error == "OK";
  // The code a failure passes on: the answer's, or the status when unanswered.
  const std::string code = finished ? error : status;

  if (command == "SetDeviceDescription") {
    Model().AddActivity(kActivityNotice, "device description was changed");
    Model().ClearDeviceAction(id);
  } else if (command == "LockDevice" || command == "SetDisconnectTimeout") {
    // A failed lock or timeout change adds no error here; the row just loses its pending action.
    ok ? Model().CompleteDeviceAction(id, true) : Model().ClearDeviceAction(id);
  } else if (command == "SetComportName") {
    ok ? Model().CompleteDeviceAction(id, true) : OnSetComportNameExecuted_Error(id);
  } else if (command == "ConnectDevice") {
    // A connect needs its own code: the status "timeout" becomes "@timeout" and gets a special
    // message, while any other unfinished status gives an empty code and so ends in the general
    // connect error. The other commands pass the bare status on.
    const std::string connect_code = finished ? error : (status == "timeout" ? kTimeoutCode : "");
    ok ? Model().CompleteDeviceAction(id, true) : OnConnectDeviceExecuted_Error(id, connect_code);
  } else if (command == "DisconnectDevice") {
    ok ? Model().CompleteDeviceAction(id, true) : OnDisconnectDeviceExecuted_Error(id, code);
  } else if (command == "ChangeConnectionParameters") {
    ok ? Model().ClearDeviceAction(id) : OnChangeConnectionParametersExecuted_Error(id);
  } else if (command == "ForgetConnection") {
    ok ? Model().ClearDeviceAction(id) : OnForgetConnectionExecuted_Error(id);
  } else if (command == "AddInvite") {
    // The address comes from the parameters of the command, while the id of the new invite is
    // known only from the answer. Deleting and accepting read the id from the parameters too, as
    // the invite existed before.
    const std::string email = JSON::MemberText(parameters, "email");
    ok ? OnAddInviteExecuted(id, JSON::MemberText(result, "id_invite"), email)
       : OnAddInviteExecutedError(id, email, code);
  } else if (command == "DelInvite") {
    ok ? OnDelInviteExecuted(id, JSON::MemberText(parameters, "id_invite")) : OnDelInviteExecutedError(id);
  } else if (command == "AcceptInvite") {
    ok ? OnAcceptInviteExecuted(id, JSON::MemberText(parameters, "id_invite")) : OnAcceptInviteExecutedError(id, code);
  }
}

void ServiceCommands::OnCommandResult_SetComputerName(int request, const std::string& status,
                                                      const Json::Value& parameters, const Json::Value& result) {
  const auto pending = TakePending(request, status, parameters, result, result_handlers_.at("SetComputerName"));
  if (!pending || pending->id.empty()) return;
  const std::string error = JSON::MemberText(result, "error");
  if (error == "OK") {
    Model().AddActivity(kActivityNotice, "local node name was changed");
    return;
  }
  // Only a name already in use is shown to the user; other failures end here without a message.
  if (error != "name_exist") return;
  // The page is tested inside the task and not before queueing, because the user may have left it
  // by the time the task runs.
  host_.GetTaskManager()->RunOrQueue(WhileAlive([node_id = pending->id](ServiceCommands& self) {
    if (self.host_.GetPages()->IsDevicesPageShown()) {
      self.Model().AddError(node_id, u"", TranslateId(IDS_ERR_COMP_NAME_EXIST));
    }
  }));
}

void ServiceCommands::OnCommandResult_Callback(int request, const std::string& status, const Json::Value& parameters,
                                               const Json::Value& result, const std::string& command) {
  TARVO_LOGGER(logger);
  const auto pending = TakePending(request, status, parameters, result, result_handlers_.at(command));
  // Unlike in the device handler, an empty id is no reason to stop, since the callback may still
  // wait for the outcome.
  if (!pending) return;
  CVariantsMap values;
  const std::string error = status == "timeout" ? kTimeoutCode : JSON::MemberText(result, "error");
  if (command == "GetServerVersion") {
    // For this command the callback runs only after a version has been stored, and then with an
    // empty map. An unfinished request, an error and an empty version each return before it.
    if (status != "finished") return;
    const std::string version = JSON::MemberText(result, "version");
    if (error != "OK") {
      logger.Info("https: /version/info answer: status: %s", error.c_str());
      return;
    }
    if (version.empty()) {
      logger.Info("https: /version/info answer: status is ok but no version: %s",
                  Core::JsonText::WriteCompact(result).c_str());
      return;
    }
    Model().SetServerVersion(version);
  } else {
    // The callback reads the outcome from this entry: "@timeout" for a command that timed out,
    // otherwise the error text of the answer, which is "OK" on success.
    values.SetStdString("error", error);
  }
  if (command == "LogoutComputer") {
    const std::string node_id = JSON::MemberText(parameters, "id_comp");
    values.SetStdString("id_comp", node_id);
    if (Model().IsRemoteNodeId(node_id)) Model().AddActivity(kActivityNotice, "node was logged out");
  }
  if (pending->callback) pending->callback(values);
}

void ServiceCommands::OnCommandResult_Login(const std::string& status, const Json::Value& result, bool by_email) {
  // Only a sign-in that took place is noted: a timed-out or refused one
  // would read in the activity list as this computer having signed in.
  if (status != "timeout" && JSON::MemberText(result, "error") == "OK") {
    Model().AddActivity(kActivityNotice, by_email ? "node was logged in by email" : "node was logged in by token");
  }
  // The pages are told of every outcome, refusals and timeouts included; only the activity note
  // above is limited to success.
  host_.GetTaskManager()->RunOrQueue([pages = host_.GetPages(), status, result, by_email] {
    pages->OnHttpsResult_Dll_LoginNode_Uni_GT(status, result, by_email);
  });
}

// Reads the argument of the pending action before clearing it, as it belongs to that action.
// Callers use it as the fallback name of the device in an error text.
std::string ServiceCommands::TakeActionName(const std::string& id) {
  std::string name = Model().GetDeviceActionArgument(id);
  Model().ClearDeviceAction(id);
  return name;
}

void ServiceCommands::AddOperationError(const std::string& id, const std::u16string& second) {
  Model().AddError(id, TranslateId(IDS_OPERATION_ERROR), second);
}

// Picks the message by the error code. The action is cleared before the code is looked at, so no
// branch can leave the row pending. A code without a branch, the empty one included, ends in the
// general error with the device's name.
void ServiceCommands::OnConnectDeviceExecuted_Error(const std::string& id, const std::string& code) {
  TARVO_LOGGER(logger);
  const std::string fallback = TakeActionName(id);
  if (code == "no_driver" || code == "driver_error") {
    logger.Info("can't connect to device: no driver installed on some computer");
    const DevicePtr device = FindItemInfo(id);
    // A device that is no longer found counts as not USB, so the dialog then takes the serial
    // driver as its subject.
    const bool usb = device && device->GetKind() == kUsbDevice;
    // The kind and the node id are worked out now and copied into the task, so the dialog does not
    // depend on the device still being there when its turn comes.
    host_.GetTaskManager()->QueueModal(WhileAlive([usb, node_id = SplitDeviceId(id).first](ServiceCommands& self) {
      self.ShowNoDriverError(usb, node_id);
    }));
  } else if (code == kTimeoutCode) {
    // Here the command itself ran out of time. The "answer_timeout" below is a code that did come
    // back and reports that the other party was silent.
    logger.Info("connect to device command timed out");
    Model().AddError(id, TranslateId(IDS_ERR_CONNECT_TIMEOUT), TranslateId(IDS_ERR_CONNECT_TIMEOUT));
  } else if (code == "answer_timeout") {
    logger.Info("connect failed due timeout on waiting for answer from other party.");
    Model().AddError(id, TranslateId(IDS_ERR_CONNECT_ANSWER_TIMEOUT), TranslateId(IDS_ERR_CONNECT_ANSWER_TIMEOUT));
  } else if (code == "device_busy") {
    logger.Info("port is busy");
    Model().AddError(id, TranslateId(IDS_ERR_LOCAL_NAME_CONFLICT), TranslateId(IDS_BANNER_LOCAL_COMPORT_BUSY));
    // A local port name in use can be solved by choosing another, so a rename is started. The row
    // must be selected first, because BeginComportRename is not told which device is meant.
    host_.SetSelectedItemId(id);
    host_.GetTaskManager()->RunOrQueue(WhileAlive([](ServiceCommands& self) { self.host_.BeginComportRename(); }));
  } else if (code == "remote_device_busy") {
    logger.Info("remote port is busy");
    Model().AddError(id, TranslateId(IDS_ERR_REMOTE_COMPORT_BUSY), TranslateId(IDS_BANNER_REMOTE_COMPORT_BUSY));
  } else if (code == "offline") {
    logger.Debug("offline: can't connect");
    Model().AddError(id, TranslateId(IDS_ERR_OFFLINE_TRY_LATER), TranslateId(IDS_ERR_OFFLINE_TRY_LATER));
  } else {
    // With a name such as "Scanner" the second text is used and its "{dev}" becomes Scanner; if
    // neither the device nor the cleared action gives a name, the plain text is used.
    AddOperationError(id, DeviceText(IDS_ERR_FAILED_TO_CONNECT, IDS_ERR_FAILED_TO_CONNECT_DEV, GetItemName(id, fallback)));
  }
}

void ServiceCommands::ShowNoDriverError(bool usb, const std::string& node_id) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  // The error code does not say which computer lacks the driver. If the driver of this kind works
  // here, the other computer must be the one without it, so a working local driver gives true.
  const bool remote = usb ? Model().GetUsbDriverWorks() : Model().GetSerialDriverWorks();
  const std::u16string name = node_id.empty() ? std::u16string() : Model().GetNodeName(node_id, true);
  host_.Deps().shell->ShowNoDriverError(remote, usb, name);
  host_.Deps().shell->PostRestoreWindow();
}

void ServiceCommands::OnDisconnectDeviceExecuted_Error(const std::string& id, const std::string& code) {
  TARVO_LOGGER(logger);
  const std::string fallback = TakeActionName(id);
  // Only "offline" has a text of its own. A timeout arrives as the plain status "timeout" and gets
  // the general disconnect error like the other codes.
  if (code == "offline") {
    logger.Debug("offline: can't disconnect");
    Model().AddError(id, TranslateId(IDS_ERR_OFFLINE_TRY_LATER), TranslateId(IDS_ERR_OFFLINE_TRY_LATER));
    return;
  }
  AddOperationError(id, DeviceText(IDS_ERR_ON_DISCONNECT, IDS_ERR_ON_DISCONNECT_DEV, GetItemName(id, fallback)));
}

void ServiceCommands::OnChangeConnectionParametersExecuted_Error(const std::string& id) {
  const std::string fallback = TakeActionName(id);
  AddOperationError(id,
                    DeviceText(IDS_ERR_ON_SET_COMPRESSION, IDS_ERR_ON_SET_COMPRESSION_DEV, GetItemName(id, fallback)));
}

void ServiceCommands::OnForgetConnectionExecuted_Error(const std::string& id) {
  // The row must not keep its spinner after a failure, as every other
  // failed command clears its action.
  Model().ClearDeviceAction(id);
  AddOperationError(id, u"");
}

void ServiceCommands::OnSetComportNameExecuted_Error(const std::string& id) {
  Model().ClearDeviceAction(id);
  Model().AddError(id, TranslateId(IDS_ERR_CANT_SET_COMPORT_NAME_REASON), TranslateId(IDS_ERR_CANT_SET_COMPORT_NAME));
  // As with a busy local port, the row is selected before the rename starts, since the rename
  // works without a device id.
  host_.SetSelectedItemId(id);
  host_.GetTaskManager()->RunOrQueue(WhileAlive([](ServiceCommands& self) { self.host_.BeginComportRename(); }));
}

void ServiceCommands::OnAddInviteExecuted(const std::string& id, const std::string& invite_id,
                                          const std::string& email) {
  const DevicePtr device = FindItemInfo(id);
  // Only a device of the user's own account can gain an invite here, so a row of another account
  // is treated like one that has gone.
  if (!device || !device->IsOwnAccount()) {
    // The row that waited for the answer has gone: nothing to show, but
    // its action must not stay pending.
    Model().ClearDeviceAction(id);
    return;
  }
  // The invite is stored before the action is completed, so a completed row already has it. Its
  // status stays "created" until OnAcceptInviteExecuted stores "accepted".
  StoreInvite(id, invite_id, InviteRecord{email, "created"});
  Model().CompleteDeviceAction(id, true);
  std::u16string text;
  if (device->IsLocal()) {
    text = TranslateId(IDS_INVITE_CREATED_SUCCESS);
  } else {
    text = FormatPlaceholder(TranslateId(IDS_INVITE_CREATED_SUCCESS2), "{ComputerName}",
                             Model().GetNodeName(device->GetNodeId(), true));
  }
  // Both forms of the text take the device name and the address; only the form for a remote device
  // names its computer as well.
  text = FormatPlaceholder(text, "{DeviceName}", U16(device->GetName()));
  ShowInfo(FormatPlaceholder(text, "{email}", U16(email)));
}

// Clears the action for every code and then decides what to show. "user_not_found" queues a
// dialog, "already_exists" ends without a message, and the rest, a "timeout" status among them,
// add the general error.
void ServiceCommands::OnAddInviteExecutedError(const std::string& id, const std::string& email,
                                               const std::string& code) {
  TARVO_LOGGER(logger);
  Model().ClearDeviceAction(id);
  if (code == "user_not_found") {
    logger.Debug("create invite: user %s not found", email.c_str());
    host_.GetTaskManager()->QueueModal(WhileAlive([email](ServiceCommands& self) { self.ShowInviteUserNotFound(email); }));
  } else if (code != "already_exists") {
    logger.Info("can't add invite: error: %s", code.c_str());
    Model().AddError(id, u"", TranslateId(IDS_OPERATION_ERROR));
  }
}

// Must run as a queued modal task, as its caller arranges, because the message box holds up the
// code until the user answers. OK opens a new mail to the address, so the user can write to the
// person who was not found.
void ServiceCommands::ShowInviteUserNotFound(const std::string& email) {
  const std::u16string text = FormatPlaceholder(TranslateId(IDS_INVITE_USER_NOT_FOUND), "{email}", U16(email));
  if (host_.Deps().shell->MessageBox(text, TranslateId(IDS_CREATE_INVITE_TITLE),
                              platform::ui::mb::kIconError | platform::ui::mb::kOkCancel) == IControllerShell::kIdOk) {
    host_.Deps().shell->OpenUrl("mailto:" + email);
  }
  host_.Deps().shell->PostRestoreWindow();
}

// The missing status tells FinishInviteChange to remove the invite instead of rewriting it.
void ServiceCommands::OnDelInviteExecuted(const std::string& id, const std::string& invite_id) {
  FinishInviteChange(FindItemInfo(id), id, invite_id, std::nullopt, IDS_INVITE_WAS_DELETED);
}

void ServiceCommands::OnDelInviteExecutedError(const std::string& id) {
  Model().ClearDeviceAction(id);
  Model().AddError(id, u"", TranslateId(IDS_OPERATION_ERROR));
}

void ServiceCommands::OnAcceptInviteExecuted(const std::string& id, const std::string& invite_id) {
  DevicePtr device = FindItemInfo(id);
  // Accepting concerns a device shared by another account. If the row now belongs to the user's
  // own account it is treated as gone, so the action is cleared and nothing is stored or shown.
  if (device && device->IsOwnAccount()) device = nullptr;
  FinishInviteChange(device, id, invite_id, "accepted", IDS_INVITE_WAS_ACCEPTED);
}

// The common end of deleting and accepting an invite: change the stored record, complete the
// action, then tell the user. A null device means that only the action is cleared.
void ServiceCommands::FinishInviteChange(const DevicePtr& device, const std::string& id, const std::string& invite_id,
                                         const std::optional<std::string>& status, int text_id) {
  if (!device) {
    // The row that waited for the answer has gone: its action must not
    // stay pending.
    Model().ClearDeviceAction(id);
    return;
  }
  const auto invites = device->GetInvites();
  const auto invite = invites.find(invite_id);
  // The address has to be read before StoreInvite, because a delete removes the record that holds
  // it. An unknown invite id gives an empty address, which then goes into both the record and the
  // message.
  const std::string email = invite == invites.end() ? std::string() : invite->second.email;
  StoreInvite(id, invite_id, status ? std::optional<InviteRecord>(InviteRecord{email, *status}) : std::nullopt);
  Model().CompleteDeviceAction(id, true);
  ShowInfo(FormatPlaceholder(TranslateId(text_id), "{email}", U16(email)));
}

void ServiceCommands::StoreInvite(const std::string& id, const std::string& invite_id,
                                  const std::optional<InviteRecord>& invite) {
  // The change is made between LockNodeTree and StoreNodeTree, so an early return added in between
  // would leave the changed tree unstored.
  const TreePtr tree = Model().LockNodeTree();
  tree->SetDeviceInvite(id, invite_id, invite);
  Model().StoreNodeTree(tree);
}

// The code is only logged; the user sees the same general error as after a failed delete.
void ServiceCommands::OnAcceptInviteExecutedError(const std::string& id, const std::string& code) {
  TARVO_LOGGER(logger);
  Model().ClearDeviceAction(id);
  logger.Info("can't accept invite: error: %s", code.c_str());
  Model().AddError(id, u"", TranslateId(IDS_OPERATION_ERROR));
}

}  // namespace tarvo::gui
