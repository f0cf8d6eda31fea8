/*
 * Turns the service's notifications into model updates and link events. Each handler reaches the
 * link, and through it the model where needed, from its command manager, does its work and then
 * answers with ReplyOk. Without a link or model the work is skipped but the answer is still sent.
 * The node information comes first in the logic: it sets the local node id by which later device
 * lists are sorted into local and remote.
 */
#include "gui/windows/common/Notifications.h"

#include "common/JSON/Helpers.h"
#include "gui/windows/common/CommandManager.h"
#include "gui/windows/common/DllController.h"
#include "gui/windows/common/DllModel.h"
#include "gui/windows/common/JsonKeyMapper.h"
#include "gui/windows/common/NodeTree.h"

namespace tarvo::control {

namespace {

using JSON::MemberText;

CDllController* LinkOf(CCommandManager* manager) { return manager ? manager->link() : nullptr; }

// Returns a shared pointer, so the model stays alive until the handler that holds it is done. Null
// means there is no manager, no link or no model.
std::shared_ptr<CDllModel> ModelOf(CCommandManager* manager) {
  CDllController* link = LinkOf(manager);
  return link ? link->GetModel() : nullptr;
}

// The truth of a nested member; absent or ill-shaped parents read false.
bool Truth(const Json::Value& message, std::initializer_list<const char*> path) {
  const Json::Value* value = &message;
  for (const char* name : path) {
    if (!value->isObject()) return false;
    value = value->find(name, name + std::char_traits<char>::length(name));
    if (!value) return false;
  }
  return JsonTruth(*value);
}

// The result refers into `message`, or to one shared null value when the member is absent, so it
// must not outlive the message.
const Json::Value& Member(const Json::Value& message, const char* name) {
  static const Json::Value kNull;
  const Json::Value* found = message.isObject() ? message.find(name, name + std::char_traits<char>::length(name)) : nullptr;
  return found ? *found : kNull;
}

}  // namespace

void CNodeInfoCommand::OnNotify(const ConnectionPtr& connection, const Json::Value& message) {
  if (const auto model = ModelOf(manager_)) {
    const std::string node_id = MemberText(message, "nid");
    // The local id is stored before the devices are requested, since CNotifyListDevsCommand
    // compares against it to recognise this computer's own lists.
    model->SetLocalNode(node_id, MemberText(message, "name"));
    manager_->SetTagNodeId(node_id);
    // No null check is needed on the link: having a model means that ModelOf found one.
    LinkOf(manager_)->OnAccountInfo(MemberText(message, "email"), MemberText(message, "server"));
    manager_->RequestLocalDevices(connection);
  }
  ReplyOk(connection, message);
}

void CNotifyListDevsCommand::OnNotify(const ConnectionPtr& connection, const Json::Value& message) {
  if (const auto model = ModelOf(manager_)) {
    // For the local node the message serves as a signal: only "eip" is read from it, and the
    // devices are requested anew. Any other node's list is converted and stored directly. If that
    // conversion throws, neither the model update nor the reply below takes place.
    if (model->IsLocalNodeId(MemberText(message, "nid"))) {
      model->SetExternalIpState(JsonTruth(Member(message, "eip")));
      manager_->RequestLocalDevices(connection);
    } else {
      model->SetRemoteTree(ConvertNodeTree(message));
    }
  }
  ReplyOk(connection, message);
}

void CNotifyBannerCommand::OnNotify(const ConnectionPtr& connection, const Json::Value& message) {
  // A message without "x_banners" still reaches the link, with a null value.
  if (CDllController* link = LinkOf(manager_)) link->OnBanners(Member(message, "x_banners"));
  ReplyOk(connection, message);
}

void CRequestLoginCommand::OnNotify(const ConnectionPtr& connection, const Json::Value& message) {
  if (CDllController* link = LinkOf(manager_)) link->OnRequestLogin(message);
  // This acknowledges the request only; the outcome of a sign-in reaches the service separately,
  // as "set_certificate".
  ReplyOk(connection, message);
}

void CRequiredSoftwareUpgradeCommand::OnNotify(const ConnectionPtr& connection, const Json::Value& message) {
  if (CDllController* link = LinkOf(manager_)) link->OnRequiredSoftwareUpgrade();
  ReplyOk(connection, message);
}

void CServiceStatusCommand::OnNotify(const ConnectionPtr& connection, const Json::Value& message) {
  if (const auto model = ModelOf(manager_)) {
    const bool logged = Truth(message, {"status", "server", "connected"}) && Truth(message, {"status", "server", "logged"});
    const bool certificate =
        Truth(message, {"status", "ssl", "crt_exists"}) && Truth(message, {"status", "ssl", "crt_valid"});
    // The login state counts only with a certificate that exists and is valid. With "logged" true
    // but "crt_valid" false the call is skipped and the model keeps its earlier value, whereas the
    // driver flags below are written each time and read false when missing.
    if (certificate) model->SetServerLogged(logged);
    model->SetUsbDriverOk(Truth(message, {"status", "usb", "driver_usb_ok"}));
    model->SetSerialDriverOk(Truth(message, {"status", "usb", "driver_serial_ok"}));
  }
  ReplyOk(connection, message);
}

void CConnectionStatusCommand::OnNotify(const ConnectionPtr& connection, const Json::Value& message) {
  // The link receives the client's long form here, while the chat handlers below pass their
  // messages on unconverted.
  if (CDllController* link = LinkOf(manager_)) link->OnConnectionStatus(ConvertConnectionStatus(message));
  ReplyOk(connection, message);
}

void CChatNotifyMessage::OnNotify(const ConnectionPtr& connection, const Json::Value& message) {
  if (CDllController* link = LinkOf(manager_)) link->OnChatMessage(message);
  ReplyOk(connection, message);
}

void CChatNotifyStatus::OnNotify(const ConnectionPtr& connection, const Json::Value& message) {
  if (CDllController* link = LinkOf(manager_)) link->OnChatStatus(message);
  ReplyOk(connection, message);
}

}  // namespace tarvo::control
