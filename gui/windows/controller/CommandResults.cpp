#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Logging.h"
#include "common/JSON/Helpers.h"
#include "gui/windows/controller/ActivityTypes.h"
#include "gui/windows/controller/ControllerImpl.h"
#include "gui/windows/controller/ControllerPages.h"
#include "gui/windows/i18n/Placeholders.h"
#include "gui/windows/i18n/StringIds.h"
#include "platform/text/Unicode.h"
#include "platform/ui/window/Dialog.h"

namespace tarvo::gui {
namespace {

const char* const kTimeoutCode = "@timeout";

std::u16string U16(const std::string& utf8) { return platform::text::Utf8ToUtf16(utf8); }

// A text with "{dev}" for a named device, or its plain form without a name.
std::u16string DeviceText(int plain_id, int named_id, const std::string& name) {
  if (name.empty()) return TranslateId(plain_id);
  return FormatPlaceholder(TranslateId(named_id), "{dev}", U16(name));
}

}  // namespace

void CControllerImpl::RegisterCommandResultHandlers() {
  for (const char* command : {"SetDeviceDescription", "LockDevice", "SetDisconnectTimeout", "ConnectDevice",
                              "DisconnectDevice", "ChangeConnectionParameters", "ForgetConnection", "AddInvite",
                              "DelInvite", "AcceptInvite", "SetComportName"}) {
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
  for (const char* command : {"LogoutComputer", "SetProxySettings", "GetServerVersion"}) {
    result_handlers_[command] = [this, command = std::string(command)](int id, const std::string& status,
                                                                         const Json::Value& parameters,
                                                                         const Json::Value& result) {
      OnCommandResult_Callback(id, status, parameters, result, command);
    };
  }
  result_handlers_["LoginComputer"] = [this](int, const std::string& status, const Json::Value&,
                                             const Json::Value& result) {
    OnCommandResult_Login(status, result, true);
  };
  result_handlers_["LoginComputerByToken"] = [this](int, const std::string& status, const Json::Value&,
                                                    const Json::Value& result) {
    OnCommandResult_Login(status, result, false);
  };
}

std::optional<RequestRegistry::Pending> CControllerImpl::TakePending(int id, const std::string& status,
                                                                     const Json::Value& parameters,
                                                                     const Json::Value& result,
                                                                     const ResultHandler& handler) {
  // A result that overtook the store of its request id is handled again
  // by that store.
  return requests_.Take(id, [handler, id, status, parameters, result] { handler(id, status, parameters, result); });
}

void CControllerImpl::OnCommandResult_Device(int request, const std::string& status, const Json::Value& parameters,
                                             const Json::Value& result, const std::string& command) {
  const auto pending = TakePending(request, status, parameters, result, result_handlers_.at(command));
  if (!pending || pending->id.empty()) return;
  const std::string& id = pending->id;
  const bool finished = status == "finished";
  const std::string error = JSON::MemberText(result, "error");
  const bool ok = finished && error == "OK";
  // The code a failure passes on: the answer's, or the status when unanswered.
  const std::string code = finished ? error : status;

  if (command == "SetDeviceDescription") {
    model_->AddActivity(kActivityNotice, "device description was changed");
    model_->ClearDeviceAction(id);
  } else if (command == "LockDevice" || command == "SetDisconnectTimeout") {
    ok ? model_->CompleteDeviceAction(id, true) : model_->ClearDeviceAction(id);
  } else if (command == "SetComportName") {
    ok ? model_->CompleteDeviceAction(id, true) : OnSetComportNameExecuted_Error(id);
  } else if (command == "ConnectDevice") {
    const std::string connect_code = finished ? error : (status == "timeout" ? kTimeoutCode : "");
    ok ? model_->CompleteDeviceAction(id, true) : OnConnectDeviceExecuted_Error(id, connect_code);
  } else if (command == "DisconnectDevice") {
    ok ? model_->CompleteDeviceAction(id, true) : OnDisconnectDeviceExecuted_Error(id, code);
  } else if (command == "ChangeConnectionParameters") {
    ok ? model_->ClearDeviceAction(id) : OnChangeConnectionParametersExecuted_Error(id);
  } else if (command == "ForgetConnection") {
    ok ? model_->ClearDeviceAction(id) : OnForgetConnectionExecuted_Error(id);
  } else if (command == "AddInvite") {
    const std::string email = JSON::MemberText(parameters, "email");
    ok ? OnAddInviteExecuted(id, JSON::MemberText(result, "id_invite"), email)
       : OnAddInviteExecutedError(id, email, code);
  } else if (command == "DelInvite") {
    ok ? OnDelInviteExecuted(id, JSON::MemberText(parameters, "id_invite")) : OnDelInviteExecutedError(id);
  } else if (command == "AcceptInvite") {
    ok ? OnAcceptInviteExecuted(id, JSON::MemberText(parameters, "id_invite")) : OnAcceptInviteExecutedError(id, code);
  }
}

void CControllerImpl::OnCommandResult_SetComputerName(int request, const std::string& status,
                                                      const Json::Value& parameters, const Json::Value& result) {
  const auto pending = TakePending(request, status, parameters, result, result_handlers_.at("SetComputerName"));
  if (!pending || pending->id.empty()) return;
  const std::string error = JSON::MemberText(result, "error");
  if (error == "OK") {
    model_->AddActivity(kActivityNotice, "local node name was changed");
    return;
  }
  if (error != "name_exist") return;
  task_manager_->RunOrQueue(WhileAlive([this, node_id = pending->id] {
    if (pages_->IsDevicesPageShown()) model_->AddError(node_id, u"", TranslateId(IDS_ERR_COMP_NAME_EXIST));
  }));
}

void CControllerImpl::OnCommandResult_Callback(int request, const std::string& status, const Json::Value& parameters,
                                               const Json::Value& result, const std::string& command) {
  TARVO_LOGGER(logger);
  const auto pending = TakePending(request, status, parameters, result, result_handlers_.at(command));
  if (!pending) return;
  CVariantsMap values;
  const std::string error = status == "timeout" ? kTimeoutCode : JSON::MemberText(result, "error");
  if (command == "GetServerVersion") {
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
    model_->SetServerVersion(version);
  } else {
    values.SetStdString("error", error);
  }
  if (command == "LogoutComputer") {
    const std::string node_id = JSON::MemberText(parameters, "id_comp");
    values.SetStdString("id_comp", node_id);
    if (model_->IsRemoteNodeId(node_id)) model_->AddActivity(kActivityNotice, "node was logged out");
  }
  if (pending->callback) pending->callback(values);
}

void CControllerImpl::OnCommandResult_Login(const std::string& status, const Json::Value& result, bool by_email) {
  model_->AddActivity(kActivityNotice, by_email ? "node was logged in by email" : "node was logged in by token");
  task_manager_->RunOrQueue([pages = pages_, status, result, by_email] {
    pages->OnHttpsResult_Dll_LoginNode_Uni_GT(status, result, by_email);
  });
}

std::string CControllerImpl::TakeActionName(const std::string& id) {
  std::string name = model_->GetDeviceActionArgument(id);
  model_->ClearDeviceAction(id);
  return name;
}

void CControllerImpl::AddOperationError(const std::string& id, const std::u16string& second) {
  model_->AddError(id, TranslateId(IDS_OPERATION_ERROR), second);
}

void CControllerImpl::OnConnectDeviceExecuted_Error(const std::string& id, const std::string& code) {
  TARVO_LOGGER(logger);
  const std::string fallback = TakeActionName(id);
  if (code == "no_driver" || code == "driver_error") {
    logger.Info("can't connect to device: no driver installed on some computer");
    const DevicePtr device = FindItemInfo(id);
    const bool usb = device && device->GetKind() == kUsbDevice;
    task_manager_->QueueModal(WhileAlive([this, usb, node_id = SplitDeviceId(id).first] { ShowNoDriverError(usb, node_id); }));
  } else if (code == kTimeoutCode) {
    logger.Info("connect to device command timed out");
    model_->AddError(id, TranslateId(IDS_ERR_CONNECT_TIMEOUT), TranslateId(IDS_ERR_CONNECT_TIMEOUT));
  } else if (code == "answer_timeout") {
    logger.Info("connect failed due timeout on waiting for answer from other party.");
    model_->AddError(id, TranslateId(IDS_ERR_CONNECT_ANSWER_TIMEOUT), TranslateId(IDS_ERR_CONNECT_ANSWER_TIMEOUT));
  } else if (code == "device_busy") {
    logger.Info("port is busy");
    model_->AddError(id, TranslateId(IDS_ERR_LOCAL_NAME_CONFLICT), TranslateId(IDS_BANNER_LOCAL_COMPORT_BUSY));
    SetSelectedItemId(id);
    task_manager_->RunOrQueue(WhileAlive([this] { BeginComportRename(); }));
  } else if (code == "remote_device_busy") {
    logger.Info("remote port is busy");
    model_->AddError(id, TranslateId(IDS_ERR_REMOTE_COMPORT_BUSY), TranslateId(IDS_BANNER_REMOTE_COMPORT_BUSY));
  } else if (code == "offline") {
    logger.Debug("offline: can't connect");
    model_->AddError(id, TranslateId(IDS_ERR_OFFLINE_TRY_LATER), TranslateId(IDS_ERR_OFFLINE_TRY_LATER));
  } else {
    AddOperationError(id, DeviceText(IDS_ERR_FAILED_TO_CONNECT, IDS_ERR_FAILED_TO_CONNECT_DEV, GetItemName(id, fallback)));
  }
}

void CControllerImpl::ShowNoDriverError(bool usb, const std::string& node_id) {
  const bool remote = usb ? model_->GetUsbDriverWorks() : model_->GetSerialDriverWorks();
  const std::u16string name = node_id.empty() ? std::u16string() : model_->GetNodeName(node_id, true);
  deps_.shell->ShowNoDriverError(remote, usb, name);
  deps_.shell->PostRestoreWindow();
}

void CControllerImpl::OnDisconnectDeviceExecuted_Error(const std::string& id, const std::string& code) {
  TARVO_LOGGER(logger);
  const std::string fallback = TakeActionName(id);
  if (code == "offline") {
    logger.Debug("offline: can't disconnect");
    model_->AddError(id, TranslateId(IDS_ERR_OFFLINE_TRY_LATER), TranslateId(IDS_ERR_OFFLINE_TRY_LATER));
    return;
  }
  AddOperationError(id, DeviceText(IDS_ERR_ON_DISCONNECT, IDS_ERR_ON_DISCONNECT_DEV, GetItemName(id, fallback)));
}

void CControllerImpl::OnChangeConnectionParametersExecuted_Error(const std::string& id) {
  const std::string fallback = TakeActionName(id);
  AddOperationError(id,
                    DeviceText(IDS_ERR_ON_SET_COMPRESSION, IDS_ERR_ON_SET_COMPRESSION_DEV, GetItemName(id, fallback)));
}

void CControllerImpl::OnForgetConnectionExecuted_Error(const std::string& id) {
  // The row must not keep its spinner after a failure, as every other
  // failed command clears its action.
  model_->ClearDeviceAction(id);
  AddOperationError(id, u"");
}

void CControllerImpl::OnSetComportNameExecuted_Error(const std::string& id) {
  model_->ClearDeviceAction(id);
  model_->AddError(id, TranslateId(IDS_ERR_CANT_SET_COMPORT_NAME_REASON), TranslateId(IDS_ERR_CANT_SET_COMPORT_NAME));
  SetSelectedItemId(id);
  task_manager_->RunOrQueue(WhileAlive([this] { BeginComportRename(); }));
}

void CControllerImpl::OnAddInviteExecuted(const std::string& id, const std::string& invite_id,
                                          const std::string& email) {
  const DevicePtr device = FindItemInfo(id);
  if (!device || !device->IsOwnAccount()) {
    // The row that waited for the answer has gone: nothing to show, but
    // its action must not stay pending.
    model_->ClearDeviceAction(id);
    return;
  }
  StoreInvite(id, invite_id, InviteRecord{email, "created"});
  model_->CompleteDeviceAction(id, true);
  std::u16string text;
  if (device->IsLocal()) {
    text = TranslateId(IDS_INVITE_CREATED_SUCCESS);
  } else {
    text = FormatPlaceholder(TranslateId(IDS_INVITE_CREATED_SUCCESS2), "{ComputerName}",
                             model_->GetNodeName(device->GetNodeId(), true));
  }
  text = FormatPlaceholder(text, "{DeviceName}", U16(device->GetName()));
  ShowInfo(FormatPlaceholder(text, "{email}", U16(email)));
}

void CControllerImpl::OnAddInviteExecutedError(const std::string& id, const std::string& email,
                                               const std::string& code) {
  TARVO_LOGGER(logger);
  model_->ClearDeviceAction(id);
  if (code == "user_not_found") {
    logger.Debug("create invite: user %s not found", email.c_str());
    task_manager_->QueueModal(WhileAlive([this, email] { ShowInviteUserNotFound(email); }));
  } else if (code != "already_exists") {
    logger.Info("can't add invite: error: %s", code.c_str());
    model_->AddError(id, u"", TranslateId(IDS_OPERATION_ERROR));
  }
}

void CControllerImpl::ShowInviteUserNotFound(const std::string& email) {
  const std::u16string text = FormatPlaceholder(TranslateId(IDS_INVITE_USER_NOT_FOUND), "{email}", U16(email));
  if (deps_.shell->MessageBox(text, TranslateId(IDS_CREATE_INVITE_TITLE),
                              platform::ui::mb::kIconError | platform::ui::mb::kOkCancel) == IControllerShell::kIdOk) {
    deps_.shell->OpenUrl("mailto:" + email);
  }
  deps_.shell->PostRestoreWindow();
}

void CControllerImpl::OnDelInviteExecuted(const std::string& id, const std::string& invite_id) {
  FinishInviteChange(FindItemInfo(id), id, invite_id, std::nullopt, IDS_INVITE_WAS_DELETED);
}

void CControllerImpl::OnDelInviteExecutedError(const std::string& id) {
  model_->ClearDeviceAction(id);
  model_->AddError(id, u"", TranslateId(IDS_OPERATION_ERROR));
}

void CControllerImpl::OnAcceptInviteExecuted(const std::string& id, const std::string& invite_id) {
  DevicePtr device = FindItemInfo(id);
  if (device && device->IsOwnAccount()) device = nullptr;
  FinishInviteChange(device, id, invite_id, "accepted", IDS_INVITE_WAS_ACCEPTED);
}

void CControllerImpl::FinishInviteChange(const DevicePtr& device, const std::string& id, const std::string& invite_id,
                                         const std::optional<std::string>& status, int text_id) {
  if (!device) {
    // The row that waited for the answer has gone: its action must not
    // stay pending.
    model_->ClearDeviceAction(id);
    return;
  }
  const auto invites = device->GetInvites();
  const auto invite = invites.find(invite_id);
  const std::string email = invite == invites.end() ? std::string() : invite->second.email;
  StoreInvite(id, invite_id, status ? std::optional<InviteRecord>(InviteRecord{email, *status}) : std::nullopt);
  model_->CompleteDeviceAction(id, true);
  ShowInfo(FormatPlaceholder(TranslateId(text_id), "{email}", U16(email)));
}

void CControllerImpl::StoreInvite(const std::string& id, const std::string& invite_id,
                                  const std::optional<InviteRecord>& invite) {
  const TreePtr tree = model_->LockNodeTree();
  tree->SetDeviceInvite(id, invite_id, invite);
  model_->StoreNodeTree(tree);
}

void CControllerImpl::OnAcceptInviteExecutedError(const std::string& id, const std::string& code) {
  TARVO_LOGGER(logger);
  model_->ClearDeviceAction(id);
  logger.Info("can't accept invite: error: %s", code.c_str());
  model_->AddError(id, u"", TranslateId(IDS_OPERATION_ERROR));
}

}  // namespace tarvo::gui
