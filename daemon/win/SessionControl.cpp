#include "daemon/win/SessionControl.h"

#include "common/Control/ControlCommands.h"
#include "common/Session/SessionInfo.h"

namespace tarvo {

SessionControl::SessionControl(std::function<bool()> upgrade_required) : registry_(std::move(upgrade_required)) {}

SessionControl::~SessionControl() { Terminate(); }

bool SessionControl::Launch(Session::Control::Delegate* delegate) {
  if (!registry_.Launch(delegate ? this : nullptr)) return false;
  std::lock_guard guard(lock_);
  session_ = delegate;
  return true;
}

void SessionControl::Terminate() {
  registry_.Terminate();
  std::lock_guard guard(lock_);
  session_ = nullptr;
}

bool SessionControl::Add(std::shared_ptr<JSON::Connection> client) { return registry_.Add(std::move(client)); }

bool SessionControl::HasClients() { return registry_.HasClients(); }

void SessionControl::NotifyServiceStatus() { registry_.NotifyServiceStatus(); }

void SessionControl::NotifyNodeInfo() { registry_.NotifyNodeInfo(); }

void SessionControl::NotifyListDevs(const std::string& node_id) { registry_.NotifyListDevs(node_id); }

void SessionControl::NotifyBanners(const Json::Value& banners) { registry_.NotifyBanners(banners); }

void SessionControl::NotifyRequiredSoftwareUpgrade() { registry_.NotifyRequiredSoftwareUpgrade(); }
void SessionControl::NotifyChatStatus(const std::string& node_id, const std::string& status) {
  registry_.NotifyChatStatus(node_id, status);
}
void SessionControl::NotifyChatMessage(const std::string& node_id, const Json::Value& message) {
  registry_.NotifyChatMessage(node_id, message);
}
void SessionControl::NotifyChatMessageStatus(const std::string& node_id, const std::string& status,
                                             const Json::Value& history) {
  registry_.NotifyChatMessageStatus(node_id, status, history);
}

void SessionControl::NotifyConnectionStatus(const std::string& connection_id, const std::string& node_id,
                                            const std::string& device_id, const std::string& status,
                                            bool auto_connect) {
  registry_.NotifyConnectionStatus(connection_id, node_id, device_id, status, auto_connect);
}

Session::Control::Delegate* SessionControl::SessionDelegate() {
  std::lock_guard guard(lock_);
  return session_;
}

std::shared_ptr<Core::WorkLoop> SessionControl::GetWorkLoop() {
  Session::Control::Delegate* session = SessionDelegate();
  return session ? session->GetWorkLoop() : nullptr;
}

tarvo::Control::ClientRegistry::Snapshot SessionControl::GetControlSnapshot() {
  Session::Control::Delegate* session = SessionDelegate();
  if (!session) return {};
  SessionSnapshot snapshot = session->GetSessionSnapshot();
  return {snapshot.node_id, snapshot.node_name, snapshot.server, snapshot.email, snapshot.node_ids};
}

bool SessionControl::ControlWantsServerLoginStatus() {
  Session::Control::Delegate* session = SessionDelegate();
  return session && session->ControlWantsServerLoginStatus();
}

bool SessionControl::ControlWantsServiceStatus(Json::Value& status) {
  Session::Control::Delegate* session = SessionDelegate();
  return session && session->ControlWantsServiceStatus(status);
}

bool SessionControl::ControlWantsNodeInfo(const std::string& node_id, Json::Value& record) {
  Session::Control::Delegate* session = SessionDelegate();
  return session && session->ControlWantsNodeInfo(node_id, record);
}

bool SessionControl::ControlWantsConnections(Json::Value& connections) {
  Session::Control::Delegate* session = SessionDelegate();
  return session && session->ControlWantsConnections(connections);
}

bool SessionControl::ControlWantsConnectionStats(const std::string& connection_id, Json::Value& stats) {
  Session::Control::Delegate* session = SessionDelegate();
  return session && session->ControlWantsConnectionStats(connection_id, stats);
}

bool SessionControl::ControlWantsBanners(Json::Value& banners) {
  Session::Control::Delegate* session = SessionDelegate();
  return session && session->ControlWantsBanners(banners);
}

bool SessionControl::ControlWantsChatHistory(const std::string& node_id, std::string& status, Json::Value& history) {
  Session::Control::Delegate* session = SessionDelegate();
  return session && session->ControlWantsChatHistory(node_id, status, history);
}

void SessionControl::OnControlCommand(const std::shared_ptr<JSON::Connection>& client, const std::string& cmd,
                                      const std::string&, const Json::Value& request) {
  if (Session::Control::Delegate* session = SessionDelegate()) tarvo::Control::OnCommand(*session, client, cmd, request);
}

}  // namespace tarvo
