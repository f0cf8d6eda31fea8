#pragma once

#include <json/value.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tarvo {
namespace Core {
struct WorkLoop;
}
namespace JSON {
class Connection;
}
}  // namespace tarvo

namespace tarvo::Control {

// The desktop-client connections of one session: it adopts each connection
// the endpoint identified and the daemon routed to the session, launches it
// on the session's loop, sends it the current state at once (the status
// burst), keeps it until it fails or the registry terminates, and pushes
// every later change to all clients as notifications.
//
// Add, the commands and the failures run on the session loop; broadcasts may
// come from any thread. The lock is held while a broadcast sends, so the
// delegate operations a sender calls must not broadcast themselves.
class ClientRegistry {
 public:
  // The account state shown in "node_info".
  struct Snapshot {
    std::string node_id;
    std::string node_name;
    std::string server;
    std::string email;
    std::vector<std::string> node_ids;
  };

  // Implemented by the session; each "Wants" operation answers false when
  // it has nothing to give (the notification is then skipped).
  class Delegate {
   public:
    virtual std::shared_ptr<Core::WorkLoop> GetWorkLoop() = 0;
    virtual Snapshot GetControlSnapshot() = 0;
    virtual bool ControlWantsServerLoginStatus() = 0;
    virtual bool ControlWantsServiceStatus(Json::Value& status) = 0;
    virtual bool ControlWantsNodeInfo(const std::string& node_id, Json::Value& record) = 0;
    virtual bool ControlWantsConnections(Json::Value& connections) = 0;
    virtual bool ControlWantsConnectionStats(const std::string& connection_id, Json::Value& stats) = 0;
    virtual bool ControlWantsBanners(Json::Value& banners) = 0;
    virtual bool ControlWantsChatHistory(const std::string& node_id, std::string& status, Json::Value& history) = 0;
    // A command of a client, on the session loop. Unanswered unless the
    // delegate answers it.
    virtual void OnControlCommand(const std::shared_ptr<JSON::Connection>& /*client*/, const std::string& /*cmd*/,
                                  const std::string& /*tag*/, const Json::Value& /*request*/) {}

   protected:
    virtual ~Delegate() = default;
  };

  // `upgrade_required` reads the daemon's flag that the account server
  // demands a newer program; empty means never.
  explicit ClientRegistry(std::function<bool()> upgrade_required = nullptr);
  ~ClientRegistry();
  ClientRegistry(const ClientRegistry&) = delete;
  ClientRegistry& operator=(const ClientRegistry&) = delete;

  // False ("Allready launched" or "Bad arguments") when launched already or
  // without a delegate, which must outlive the launch.
  bool Launch(Delegate* delegate);
  // Closes every client and forgets the delegate. Launch may follow again.
  void Terminate();
  // Adopts, launches and brings the client up to date; false when the
  // registry is not launched or the connection does not launch.
  bool Add(std::shared_ptr<JSON::Connection> client);
  bool HasClients();

  void NotifyServiceStatus();
  void NotifyNodeInfo();
  void NotifyListDevs(const std::string& node_id);
  void NotifyConnectionStatus(const std::string& connection_id, const std::string& node_id,
                              const std::string& device_id, const std::string& status, bool auto_connect);
  // `banners` goes under "x_banners".
  void NotifyBanners(const Json::Value& banners);
  void NotifyRequiredSoftwareUpgrade();
  void NotifyChatStatus(const std::string& node_id, const std::string& status);
  void NotifyChatMessage(const std::string& node_id, const Json::Value& message);
  void NotifyChatMessageStatus(const std::string& node_id, const std::string& status, const Json::Value& history);

 private:
  using Client = std::shared_ptr<JSON::Connection>;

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
  std::mutex clients_lock_;
  std::set<Client> clients_;
};

}  // namespace tarvo::Control
