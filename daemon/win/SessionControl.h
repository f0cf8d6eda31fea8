/*
 * Declares an adapter with two sides: the public methods are what a session drives, and the
 * private overrides are what the client registry calls back for data. Launch connects the two by
 * handing the registry this object and remembering the session, and Terminate separates them
 * again.
 */
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "common/Control/ClientRegistry.h"
#include "common/Session/Control.h"

namespace tarvo {

// The session's desktop-client registry as the session holds it: the client
// registry, fed from the session's delegate. What the session does not
// serve yet (node records, connections, chat) is answered as "nothing".
class SessionControl : public Session::Control, private tarvo::Control::ClientRegistry::Delegate {
 public:
  // The callable is moved on to registry_; this class neither keeps nor calls it.
  explicit SessionControl(std::function<bool()> upgrade_required);
  ~SessionControl() override;

  // A null delegate is accepted, and the registry is then launched without one too. False means
  // that the registry did not launch.
  bool Launch(Session::Control::Delegate* delegate) override;
  void Terminate() override;
  bool Add(std::shared_ptr<JSON::Connection> client) override;
  bool HasClients() override;
  void NotifyServiceStatus() override;
  void NotifyNodeInfo() override;
  void NotifyListDevs(const std::string& node_id) override;
  void NotifyBanners(const Json::Value& banners) override;
  void NotifyRequiredSoftwareUpgrade() override;
  void NotifyChatStatus(const std::string& node_id, const std::string& status) override;
  void NotifyChatMessage(const std::string& node_id, const Json::Value& message) override;
  void NotifyChatMessageStatus(const std::string& node_id, const std::string& status,
                               const Json::Value& history) override;

 private:
  // This and the overrides below are reached through the registry's delegate interface. Null when
  // there is no session.
  std::shared_ptr<Core::WorkLoop> GetWorkLoop() override;
  tarvo::Control::ClientRegistry::Snapshot GetControlSnapshot() override;
  bool ControlWantsServerLoginStatus() override;
  bool ControlWantsServiceStatus(Json::Value& status) override;
  bool ControlWantsNodeInfo(const std::string& node_id, Json::Value& record) override;
  bool ControlWantsConnections(Json::Value& connections) override;
  bool ControlWantsConnectionStats(const std::string& connection_id, Json::Value& stats) override;
  bool ControlWantsBanners(Json::Value& banners) override;
  bool ControlWantsChatHistory(const std::string& node_id, std::string& status, Json::Value& history) override;

  Session::Control::Delegate* SessionDelegate();

  tarvo::Control::ClientRegistry registry_;
  std::mutex lock_;  // guards session_
  // Not owned. Null before the first successful Launch and again after Terminate.
  Session::Control::Delegate* session_ = nullptr;
};

}  // namespace tarvo
