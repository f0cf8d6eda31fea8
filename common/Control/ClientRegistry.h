#pragma once

#include <json/value.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/Session/Control.h"

namespace tarvo::Control {

// The session's desktop-client registry (Session::Control): it adopts each
// connection the endpoint identified and the daemon routed to the session,
// launches it on the session's loop, sends it the current state at once (the
// status burst), keeps it until it fails or the registry terminates, pushes
// every later change to all clients as notifications, and serves the
// clients' commands through the session's delegate (ControlCommands.h).
//
// Add, the commands and the failures run on the session loop; broadcasts may
// come from any thread. Lock order: `delegate_lock_` is never held while
// `clients_lock_` is taken or the other way round; `clients_lock_` is held
// while a broadcast sends, so the delegate operations a sender calls must not
// broadcast themselves. The session's status lock comes before
// `clients_lock_`. Held by a shared pointer: the clients' handlers hold a weak
// reference to it.
class ClientRegistry : public Session::Control, public std::enable_shared_from_this<ClientRegistry> {
 public:
  // `upgrade_required` reads the daemon's flag that the account server
  // demands a newer program; empty means never.
  explicit ClientRegistry(std::function<bool()> upgrade_required = nullptr);
  ~ClientRegistry() override;
  ClientRegistry(const ClientRegistry&) = delete;
  ClientRegistry& operator=(const ClientRegistry&) = delete;

  // False ("Allready launched" or "Bad arguments") when launched already or
  // without a delegate.
  bool Launch(Delegate* delegate) override;
  void Terminate() override;
  bool Add(std::shared_ptr<JSON::Connection> client) override;
  bool HasClients() override;

  void NotifyServiceStatus() override;
  void NotifyNodeInfo() override;
  void NotifyListDevs(const std::string& node_id) override;
  void NotifyConnectionStatus(const std::string& connection_id, const std::string& node_id,
                              const std::string& device_id, const std::string& status, bool auto_connect) override;
  void NotifyBanners(const Json::Value& banners) override;
  void NotifyRequiredSoftwareUpgrade() override;
  void NotifyChatStatus(const std::string& node_id, const std::string& status) override;
  void NotifyChatMessage(const std::string& node_id, const Json::Value& message) override;
  void NotifyChatMessageStatus(const std::string& node_id, const std::string& status,
                               const Json::Value& history) override;

 private:
  using Client = std::shared_ptr<JSON::Connection>;

  // Session loop.
  void OnCommand(const Client& client, const std::string& cmd, const Json::Value& request);
  void OnFailure(const Client& client, int code, const std::string& text);
  void SendCurrentStatus(const Client& client);
  // Sends to every client under the lock.
  void Broadcast(const std::function<void(const Client&)>& send);

  void SendServiceStatus(const Client& client);
  void SendNodeInfo(const Client& client);
  void SendListDevs(const Client& client, const std::string& node_id);
  void SendConnectionStatus(const Client& client, const std::string& connection_id, const std::string& node_id,
                            const std::string& device_id, const std::string& status, bool auto_connect);
  void SendBanner(const Client& client);
  void SendChatHistory(const Client& client, const std::string& node_id, const std::string& status,
                       const Json::Value& history);

  Delegate* GetDelegate();

  const std::function<bool()> upgrade_required_;
  std::mutex delegate_lock_;  // guards launched_ and delegate_
  bool launched_ = false;
  Delegate* delegate_ = nullptr;
  std::mutex clients_lock_;  // guards clients_
  std::set<Client> clients_;
};

}  // namespace tarvo::Control
