/*
 * Sits between a session and the registry of its desktop clients. New clients and notifications go
 * straight down to registry_, while the registry's own questions come back through the private
 * delegate methods, several of which are passed to the session given to Launch. Both directions
 * share that session pointer under lock_, and without one the forwarded questions get an empty or
 * negative answer.
 */
#include "daemon/win/SessionControl.h"

#include "common/Session/SessionInfo.h"

namespace tarvo {

SessionControl::SessionControl(std::function<bool()> upgrade_required) : registry_(std::move(upgrade_required)) {}

// The callbacks use lock_ and session_, which are destroyed before registry_, so the registry is
// terminated while both still exist.
SessionControl::~SessionControl() { Terminate(); }

bool SessionControl::Launch(Session::Control::Delegate* delegate) {
  // The registry gets this object as its delegate only when there is a session to ask. A failed
  // launch leaves session_ as it was, and until the assignment below a callback still sees the old
  // value.
  if (!registry_.Launch(delegate ? this : nullptr)) return false;
  std::lock_guard guard(lock_);
  session_ = delegate;
  return true;
}

void SessionControl::Terminate() {
  // Called without lock_ held, so a callback that arrives meanwhile can still take the lock and
  // reach the session.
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

Session::Control::Delegate* SessionControl::SessionDelegate() {
  // Held just for the copy: callers use the pointer after the lock is released, so no session code
  // runs under it.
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
  // Filled by position, so the order here must match the order of the fields in Snapshot.
  return {snapshot.node_id, snapshot.node_name, snapshot.server, snapshot.email, snapshot.node_ids};
}

bool SessionControl::ControlWantsServerLoginStatus() {
  Session::Control::Delegate* session = SessionDelegate();
  return session && session->ControlWantsServerLoginStatus();
}

bool SessionControl::ControlWantsServiceStatus(Json::Value& status) {
  Session::Control::Delegate* session = SessionDelegate();
  // Without a session the result is false and status stays untouched.
  return session && session->ControlWantsServiceStatus(status);
}

bool SessionControl::ControlWantsNodeInfo(const std::string&, Json::Value&) { return false; }

bool SessionControl::ControlWantsConnections(Json::Value&) { return false; }

bool SessionControl::ControlWantsConnectionStats(const std::string&, Json::Value&) { return false; }

// The session keeps no banners yet: an empty record, as before any arrive.
bool SessionControl::ControlWantsBanners(Json::Value& banners) {
  banners = Json::Value(Json::objectValue);
  return true;
}

bool SessionControl::ControlWantsChatHistory(const std::string&, std::string&, Json::Value&) { return false; }

}  // namespace tarvo
