#pragma once

#include <json/value.h>

#include <atomic>
#include <map>
#include <boost/system/error_code.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"
#include "common/Session/BannerCache.h"
#include "common/Session/ChatManager.h"
#include "common/Session/Control.h"
#include "common/Session/DeviceConnections.h"
#include "common/Session/DeviceConnector.h"
#include "common/Session/NodesManager.h"
#include "common/Session/Session.h"
#include "common/Session/StatusFlags.h"

namespace tarvo {
namespace protocolv3::validate {
struct Schema;
}

// True, with each fault logged as an error, when `message` breaks `schema`.
bool has_errors(const protocolv3::validate::Schema& schema, const Json::Value& message);

// The session. Its life cycle is in SessionImpl.cpp, the account-server link
// and sign-in in SessionMaster.cpp, the server's commands in
// SessionCommands.cpp, the identity and its renewal in SessionIdentity.cpp.
// Unless a method says otherwise it runs on the session loop.
class SessionImpl : public Session,
                    public Session::ChatManager::Delegate,
                    public Session::Control::Delegate,
                    public Session::DeviceConnector::Delegate,
                    public Session::DeviceConnections::Delegate,
                    public Session::NodesManager::Delegate,
                    public std::enable_shared_from_this<SessionImpl> {
 public:
  // Result of a command handler: a code to answer with, or no answer.
  using CommandResult = std::optional<std::string>;

  // Construction launches the loop and the parts; it touches the network
  // only through the device connector's listening sockets.
  SessionImpl(std::shared_ptr<Settings::User> user, LogoutCallback logout, const Parts& parts);
  ~SessionImpl() override;

  // Session
  void Terminate() override;
  std::shared_ptr<Settings::User> GetUser() override;
  void UpdateDevices(const Devices& devices) override;
  bool AddControlClient(std::shared_ptr<JSON::Connection> client) override;

  // Session::Info
  SessionSnapshot GetSessionSnapshot() override;
  std::shared_ptr<Core::WorkLoop> GetWorkLoop() override;
  SSL::ContextPtr GetSSLContext() override;
  std::string GetNodeId() override;
  std::string GetSessionName() override;

  // Session::Control::Delegate; any thread.
  bool ControlWantsServiceStatus(Json::Value& status) override;
  bool ControlWantsServerLoginStatus() override;

  // Session::ChatManager::Delegate (SessionChat.cpp); any thread.
  bool ChatIsOnline() override;
  std::string ChatWantsNodeStatus(const std::string& node_id) override;
  bool ChatRequestsMaster(const Json::Value& request, JSON::Connection::PacketHandler on_ack,
                          JSON::Connection::PacketHandler on_response,
                          JSON::Connection::ErrorHandler on_failure) override;
  void ChatStatusChanged(const std::string& node_id, const std::string& status) override;
  void ChatMessageReceived(const std::string& node_id, const Json::Value& message) override;
  void ChatMessageStatusChanged(const std::string& node_id, const std::string& status,
                                const Json::Value& history) override;

  // --- Life cycle ---------------------------------------------------------

  // Signs in with the login answer: keeps the node id and server, starts the
  // parts that live while signed in and schedules the certificate check.
  void Activate(const Json::Value& answer);
  // Back to not signed in: cancels everything queued on the loop, closes
  // the account-server link and takes the nodes offline. Any thread.
  void Deactivate();
  void WaitForRunningOperations();
  // Tells the daemon, once, that the account must be signed out here.
  // Any thread.
  void NotifyLogout(const std::string& reason);
  // Raises the daemon's upgrade flag and tells the connected clients.
  void SetRequiredSoftwareUpgrade();
  // Any thread.
  void SetStatusFlag(int flag, bool value);

  // --- Account-server link (SessionMaster.cpp) ----------------------------

  // Queues one connection attempt after `delay_ms` (at once for 0); false
  // when terminating, signed in, or the loop refused it. Any thread.
  bool ScheduleConnectToMaster(uint64_t delay_ms);
  // One attempt: both endpoints in turn, TLS, then the framed link is
  // launched on the loop. Blocks the loop until the attempt is over.
  bool ConnectToMaster();
  void OnMasterConnectionFailure(const JSON::Connection* link, const boost::system::error_code& error);
  // The sign-in watchdog; true when signed in.
  bool MasterConnectionChecker();
  void SendLogin();
  // The node record that travels in the login request.
  Json::Value MakeNodeSnapshot();

  // --- Local devices (SessionDevices.cpp) ---------------------------------

  // The account server's device list of `added` with "st" "del" entries for
  // `removed`; locked devices are left out.
  Json::Value MakeDevlistInfo(const Devices& added, const std::set<std::string>& removed);
  // Reports a device difference as "inf_nod" and refreshes the clients' list
  // of this node.
  void SendDevicesDiff(const Devices& added, const std::set<std::string>& removed);

  // --- Account-server commands (SessionCommands.cpp) ----------------------

  void OnMasterCommand(const std::string& cmd, const std::string& tag, const Json::Value& command);
  // Answers a server command with `code`, copying its "cid", else "chid".
  void RespondToMaster(const Json::Value& command, const std::string& code);
  CommandResult OnMaster_hello(Json::Value& command);
  CommandResult OnMaster_goodbye(Json::Value& command);
  CommandResult OnMaster_ping(Json::Value& command);
  CommandResult OnMaster_banner(Json::Value& command);
  CommandResult OnMaster_inf_acc(Json::Value& command);

  // --- Account and banner information (SessionAccounts.cpp) ---------------

  // Takes in "x_accs": the accounts, their nodes, invitations and
  // connections; a difference before sign-in is refused.
  void UpdateAccounts(const Json::Value& accounts);
  void UpdateNode(const std::string& node_id, const std::string& owner_email, const Json::Value& record);
  // Takes in "x_banners" and tells the clients.
  void UpdateBanners(const Json::Value& banners);

  // --- Identity (SessionIdentity.cpp) ---------------------------------------

  // True when `identity` validates and the session and the device connector
  // use it from now on. Any thread.
  bool SetupIdentity(const std::string& identity);
  // Queues the next certificate check, or the renewal when it is due.
  void VerifyIdentityExpiration();
  void RequestNewCertificate();

 private:
  // Launches the framed link over a fresh TLS transport to the server.
  void LaunchMasterConnection(std::shared_ptr<IO::Transport> transport);
  // The account-server link the session holds now; empty when none.
  std::shared_ptr<JSON::Connection> MasterConnection();
  bool IsActivated();
  void PostLogout(const std::string& reason, bool upgrade_first);
  // The device update on the session loop.
  void ApplyDevices(const Devices& devices);
  // Applies one account record's "invites".
  void UpdateInvites(const Json::Value& account);

  // An invitation of one of this node's devices: its id and status.
  struct Invitation {
    std::string id;
    std::string status;
  };
  // Device id -> addressee e-mail -> invitation.
  using InvitationTable = std::map<std::string, std::map<std::string, Invitation>>;

  // Held while activation and deactivation change the flags below, the
  // node id and the server.
  std::mutex state_lock_;
  bool activated_ = false;
  // A device change came while a link existed but sign-in had not completed.
  bool pending_device_report_ = false;
  std::atomic<bool> terminating_ = false;
  // Set by activation just before the chat manager is launched, cleared
  // with the active flag.
  std::atomic<bool> chat_online_ = false;

  const std::shared_ptr<Settings::User> user_;
  std::mutex logout_lock_;
  LogoutCallback logout_;
  const Parts parts_;
  std::shared_ptr<Core::WorkLoop> work_loop_;

  mutable std::mutex identity_lock_;
  SSL::ContextPtr ssl_context_;

  mutable std::mutex master_lock_;
  std::shared_ptr<JSON::Connection> master_connection_;

  const std::set<int> supported_protocols_ = {3, 4};
  int protocol_ = 3;
  std::string node_id_ = "0";
  std::string server_;

  std::shared_ptr<Session::Control> control_;
  std::shared_ptr<Session::DeviceConnector> device_connector_;
  std::shared_ptr<Session::DeviceConnections> device_connections_;
  std::mutex nodes_lock_;
  std::shared_ptr<Session::NodesManager> nodes_manager_;
  std::shared_ptr<Session::ChatManager> chat_manager_;
  // The port the device connector listens on; 0 when none.
  uint16_t listen_port_ = 0;

  std::mutex devices_lock_;
  Devices devices_;

  std::mutex invitations_lock_;
  InvitationTable invitations_;
  std::unique_ptr<Session::BannerCache> banner_cache_;

  SessionStatus::StatusFlags status_flags_;
};

}  // namespace tarvo
