#pragma once

#include <json/value.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"
#include "common/Session/AccountRecords.h"
#include "common/Session/AutoReconnect.h"
#include "common/Session/ChatManager.h"
#include "common/Session/ClientRequests.h"
#include "common/Session/ConnectionCommands.h"
#include "common/Session/ConnectionEvents.h"
#include "common/Session/Identity.h"
#include "common/Session/LocalDevices.h"
#include "common/Session/MasterReports.h"
#include "common/Session/NodeAddresses.h"
#include "common/Session/NodeEvents.h"
#include "common/Session/Session.h"
#include "common/Session/StatusFlags.h"
#include "common/Session/Subsystems.h"

namespace tarvo {
namespace protocolv3::validate {
struct Schema;
}

// True, with each fault logged as an error, when `message` breaks `schema`.
bool has_errors(const protocolv3::validate::Schema& schema, const Json::Value& message);

// The session: its life cycle (SessionImpl.cpp), the account-server link with
// sign-in (SessionMaster.cpp) and the server's commands (SessionCommands.cpp).
// The rest is in its parts, each with what it needs of the session behind
// its delegate, which the session implements. Unless a method says
// otherwise it runs on the session loop.
class SessionImpl : public Session,
                    public SessionParts::AccountRecords::Delegate,
                    public SessionParts::AutoReconnect::Delegate,
                    public Session::ChatManager::Delegate,
                    public SessionParts::ClientRequests::Delegate,
                    public SessionParts::ConnectionCommands::Delegate,
                    public SessionParts::ConnectionEvents::Delegate,
                    public SessionParts::Identity::Delegate,
                    public SessionParts::LocalDevices::Delegate,
                    public SessionParts::MasterReports::Delegate,
                    public SessionParts::NodeAddresses::Delegate,
                    public SessionParts::NodeEvents::Delegate,
                    public std::enable_shared_from_this<SessionImpl> {
 public:
  using CommandResult = SessionParts::CommandResult;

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

  // The parts the session owns.
  SessionParts::ClientRequests& Requests() { return *requests_; }
  SessionParts::NodeEvents& NodeEvents() { return *node_events_; }
  SessionParts::ConnectionEvents& ConnectionEvents() { return *connection_events_; }
  SessionParts::ConnectionCommands& Commands() { return *commands_; }
  SessionParts::AutoReconnect& Reconnection() { return *reconnect_; }
  SessionParts::Identity& OwnIdentity() { return *identity_; }
  SessionParts::MasterReports& Reports() { return *reports_; }
  SessionParts::LocalDevices& OwnDevices() { return *local_devices_; }
  SessionParts::NodeAddresses& Addresses() { return *addresses_; }

  // --- Life cycle ---------------------------------------------------------

  // Signs in with the login answer: keeps the node id and server, starts the
  // parts that live while signed in and schedules the certificate check.
  void Activate(const Json::Value& answer);
  // Launches the chat manager, at construction (once the session is owned)
  // and again at every sign-in.
  void LaunchChat();
  // Back to not signed in: cancels everything queued on the loop, closes
  // the account-server link and takes the nodes offline. Any thread.
  void Deactivate();
  // The end of Terminate: the session loop stops for good and, from any
  // other thread, its worker is joined.
  void StopWorkLoop();
  // Every node offline; what no live connection keeps is dropped, and the
  // clients see the device lists that changed. Any thread.
  void SwitchToOfflineMode();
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
  // SessionParts::MasterLink, for every part.
  std::shared_ptr<JSON::Connection> MasterConnection() override;
  bool IsActivated() override;
  bool RequestMaster(const Json::Value& request, JSON::Connection::PacketHandler on_ack,
                     JSON::Connection::PacketHandler on_response, JSON::Connection::ErrorHandler on_failure) override;
  void RespondToMaster(const Json::Value& command, const std::string& code) override;

  // --- Account-server commands (SessionCommands.cpp) ----------------------

  void OnMasterCommand(const std::string& cmd, const std::string& tag, const Json::Value& command);
  CommandResult OnMaster_hello(Json::Value& command);
  CommandResult OnMaster_goodbye(Json::Value& command);
  CommandResult OnMaster_ping(Json::Value& command);
  CommandResult OnMaster_banner(Json::Value& command);
  CommandResult OnMaster_inf_acc(Json::Value& command);

  // --- The parts' delegates (SessionDelegates.cpp, SessionChat.cpp) --------
  // Any thread unless said.

  bool ChatIsOnline() override;
  std::string ChatWantsNodeStatus(const std::string& node_id) override;
  bool ChatRequestsMaster(const Json::Value& request, JSON::Connection::PacketHandler on_ack,
                          JSON::Connection::PacketHandler on_response,
                          JSON::Connection::ErrorHandler on_failure) override;
  void ChatStatusChanged(const std::string& node_id, const std::string& status) override;
  void ChatMessageReceived(const std::string& node_id, const Json::Value& message) override;
  void ChatMessageStatusChanged(const std::string& node_id, const std::string& status,
                                const Json::Value& history) override;
  void AccountsListOwnAccount() override;
  bool DevicesServedElsewhere(const std::string& device_id) override;
  bool DevicesServedHere(const std::string& device_id) override;
  int DevicesProtocol() override;
  void DevicesAddClientMembers(const std::string& device_id, Json::Value& entry) override;
  void DevicesListChanged() override;
  bool NodeReportNow() override;
  bool NodeReportLater() override;
  void NodeReportDifference(const Json::Value& node) override;
  bool AddressesTerminating() override;
  void ConnectionEventsEndedOffline() override;
  bool CommandsClaimDevice(const std::string& device_id) override;

 private:
  // Launches the framed link over a fresh TLS transport to the server.
  void LaunchMasterConnection(std::shared_ptr<IO::Transport> transport);
  void PostLogout(const std::string& reason, bool upgrade_first);
  // At sign-in: the whole list of each kind that changed while signing in.
  void SendPendingReports();
  // The account server's records of the open connections, by id.
  Json::Value MakeConnectionsInfo();

  // Locks. Each guards only what is listed with it, and none is held while
  // another of the session's is taken, nor across a call into a part, except
  // where said: the session's locks never nest. A part's own lock (the
  // control registry's client lock above all) may be taken under none of
  // them but `state_lock_`, which comes first.

  // Guards activated_, node_id_ and server_.
  std::mutex state_lock_;
  bool activated_ = false;
  std::atomic<bool> terminating_ = false;
  // Set by activation just before the chat manager is launched, cleared
  // with the active flag.
  std::atomic<bool> chat_online_ = false;

  std::mutex logout_lock_;  // guards logout_
  LogoutCallback logout_;
  const Parts parts_;

  mutable std::mutex master_lock_;  // guards master_connection_
  std::shared_ptr<JSON::Connection> master_connection_;

  const std::set<int> supported_protocols_ = {3, 4};
  // Session loop only.
  int protocol_ = 3;
  // Under state_lock_.
  std::string node_id_ = "0";
  std::string server_;

  // The loop, user and subsystems, of which each part holds a copy. Each
  // subsystem guards itself: the session takes no lock around them. Set up
  // before the parts and released after them; the destructor ends the loop.
  SessionParts::Subsystems subsystems_;
  // The port the device connector listens on; 0 when none.
  uint16_t listen_port_ = 0;

  const std::unique_ptr<SessionParts::LocalDevices> local_devices_;
  // Made once the loop runs, before the device connector may use them.
  std::unique_ptr<SessionParts::MasterReports> reports_;
  std::unique_ptr<SessionParts::AccountRecords> accounts_;
  std::shared_ptr<SessionParts::NodeAddresses> addresses_;

  SessionStatus::StatusFlags status_flags_;

  // Made once the loop runs, before the parts they serve are launched.
  std::shared_ptr<SessionParts::Identity> identity_;
  std::unique_ptr<SessionParts::ClientRequests> requests_;
  std::unique_ptr<SessionParts::NodeEvents> node_events_;
  std::shared_ptr<SessionParts::ConnectionEvents> connection_events_;
  std::unique_ptr<SessionParts::ConnectionCommands> commands_;
  // Automatic reconnection with its loop, stopped at the end of destruction
  // while the rest of the session still exists.
  std::shared_ptr<SessionParts::AutoReconnect> reconnect_;
};

}  // namespace tarvo
