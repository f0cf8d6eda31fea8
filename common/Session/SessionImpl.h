#pragma once

#include <json/value.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"
#include "common/Session/AccountRecords.h"
#include "common/Session/ChatManager.h"
#include "common/Session/Control.h"
#include "common/Session/DeviceConnections.h"
#include "common/Session/DeviceConnector.h"
#include "common/Session/LocalDevices.h"
#include "common/Session/MasterReports.h"
#include "common/Session/NodeAddresses.h"
#include "common/Session/NodesManager.h"
#include "common/Session/ReconnectQueue.h"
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
                    public SessionParts::AccountRecords::Delegate,
                    public Session::ChatManager::Delegate,
                    public Session::Control::Delegate,
                    public Session::DeviceConnector::Delegate,
                    public Session::DeviceConnections::Delegate,
                    public Session::NodesManager::Delegate,
                    public SessionParts::LocalDevices::Delegate,
                    public SessionParts::MasterReports::Delegate,
                    public SessionParts::NodeAddresses::Delegate,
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

  // --- The desktop clients' requests (SessionControlRequests.cpp) ---------

  bool ControlRequestsMaster(const Json::Value& request, JSON::Connection::PacketHandler on_ack,
                             JSON::Connection::PacketHandler on_response,
                             JSON::Connection::ErrorHandler on_failure) override;
  bool ControlUpdatesDeviceDescription(const std::string& device_id, const std::string& description) override;
  bool ControlUpdatesDeviceStatus(const std::string& device_id, bool locked, bool shared) override;
  bool ControlUpdatesDisconnectTimeout(const std::string& device_id, int timeout) override;
  int ControlUpdatesComportVirtualName(const std::string& device_id, const std::string& node_id,
                                       const std::string& name) override;
  bool ControlUpdatesConnectionParameters(const std::string& connection_id, const std::string& compression) override;
  bool ControlEnablesDeviceReconnect(const std::string& device_id, const std::string& node_id,
                                     const std::string& compression) override;
  bool ControlDisablesDeviceReconnect(const std::string& device_id, const std::string& node_id) override;
  bool ControlDisablesConnectionKeepdev(const std::string& connection_id) override;
  bool ControlClosesDeviceConnection(const std::string& connection_id) override;
  bool ControlWantsDisconnectAll() override;
  bool ControlClosesLocalDeviceConnection(const std::string& device_id) override;
  bool ControlWantsLocalDevices(std::string& node_id, std::string& node_name, Json::Value& devices) override;
  bool ControlWantsNodeInfo(const std::string& node_id, Json::Value& record) override;
  bool ControlWantsConnections(Json::Value& connections) override;
  bool ControlWantsConnectionStats(const std::string& connection_id, Json::Value& stats) override;
  bool ControlWantsBanners(Json::Value& banners) override;
  bool ControlWantsToChat(const Json::Value& request) override;
  bool ControlSendsChatMessage(const Json::Value& request) override;
  bool ControlAcksChatMessage(const Json::Value& request) override;
  bool ControlWantsChatHistory(const std::string& node_id, std::string& status, Json::Value& history) override;
  void ControlDeletesInvite(const std::string& invite_id) override;
  // Sends `request` to the account server under a tag of the link's own, so
  // requests of several clients (and the session's) never collide; the
  // handlers get the answer with the request's own "cmd" and "tag" back.
  // False without a link or while not signed in.
  bool RequestMaster(const Json::Value& request, JSON::Connection::PacketHandler on_ack,
                     JSON::Connection::PacketHandler on_response, JSON::Connection::ErrorHandler on_failure);

  // --- Node and connection events (SessionEvents.cpp) ---------------------

  // An invitation from another account's node: accepted at once.
  void NodesManagerGotInvite(const std::string& invite_id) override;
  void NodesManagerUpdatedConnection(const std::string& connection_id, const std::string& server_node_id,
                                     const std::string& device_id, const std::string& status,
                                     bool restore) override;
  void NodesManagerDisablesDeviceReconnect(const std::string& device_id, const std::string& node_id) override;
  bool NodesManagerAsksConnectionOpen(const std::string& connection_id) override;
  void NodesManagerUpdatedNodeStatus(const std::string& node_id, const std::string& status) override;
  // A device of another node that comes back is reconnected when the user
  // asked for it.
  void NodesManagerUpdatedDeviceVisibility(const std::string& node_id, const std::string& device_id,
                                           bool appeared) override;
  void NodesManagerUpdatedNodeVisibility(const std::string& node_id, bool visible, bool batch) override;
  bool NodesManagerUpdatesMasterInfo(const std::string& connection_id, const Json::Value& record) override;
  bool NodesManagerAsksConnectionReconnecting(const std::string& connection_id) override;
  bool NodesManagerAsksConnectionKeepdev(const std::string& connection_id) override;
  void NodesManagerSetsConnectionInfo(const std::string& connection_id, const Json::Value& record) override;
  void DeviceConnectorEstablishedChannel(const std::string& channel_id, const Json::Value& parameters,
                                         std::shared_ptr<IO::Transport> transport) override;
  void DeviceConnectorEstablishedConnection(const std::string& connection_id, const Json::Value& parameters,
                                            std::shared_ptr<IO::Transport> transport) override;
  void DeviceConnectorFailedToEstablishChannel(const std::string& channel_id, const std::string& phase,
                                               int error) override;
  void DeviceConnectorFailedToEstablishConnection(const std::string& connection_id, const std::string& device_id,
                                                  const std::string& phase, int error) override;
  void DeviceConnectorBoundUDPEndpoint2(const std::string& id, const Net::NATT::IPv4& address, uint16_t port,
                                        bool is_connection) override;
  void DeviceConnectorUsesChannelForChat(const std::string& node_id,
                                         std::shared_ptr<IO::Transport> transport) override;
  void DeviceConnectorReconnectingOK(const std::string& connection_id, std::shared_ptr<IO::Transport> transport,
                                     const std::string& key) override;
  void DeviceConnectionParametersUpdated(const std::string& connection_id, const Json::Value& parameters) override;
  void DeviceConnectionWasTerminated(const std::string& connection_id, const std::string& device_id,
                                     const std::string& server_node_id, const std::string& phase, int error,
                                     int64_t seconds) override;
  void DeviceConnectionReconnectStateChanged(const std::string& connection_id) override;
  void DeviceConnectionWantsDisconnect(const std::string& connection_id) override;
  bool DeviceConnectionWantsComportName(const std::string& device_id, const std::string& node_id,
                                        std::string& name) override;
  bool DeviceConnectionWantsReconnect(const std::string& connection_id) override;
  // Shows the clients the current statistics of every connection and
  // queues the next run while signed in.
  void OnDeviceConnectionsStatsTimer();

  // --- Reports to the account server (MasterReports.h, SessionEventReports.cpp)

  // SessionParts::MasterReports::Delegate; any thread.
  std::shared_ptr<JSON::Connection> ReportsLink() override;
  SessionParts::MasterReports& Reports() { return *reports_; }
  // "reconnect_dev" for a kept connection; false when not signed in or
  // without a link. A failure is retried on the session loop.
  bool SendReconnectDevice(const std::string& connection_id);
  // The retry of "reconnect_dev" while the connection still waits for it
  // and its peer is online. Session loop.
  void OnKeepdevReconnect(const std::string& connection_id);

  // --- Life cycle ---------------------------------------------------------

  // Signs in with the login answer: keeps the node id and server, starts the
  // parts that live while signed in and schedules the certificate check.
  void Activate(const Json::Value& answer);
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

  // --- This node's own devices (LocalDevices.h) ----------------------------

  // SessionParts::LocalDevices::Delegate; any thread unless said.
  bool DevicesServedElsewhere(const std::string& device_id) override;
  bool DevicesServedHere(const std::string& device_id) override;
  int DevicesProtocol() override;
  // "conn" and "invites" of a local device in the desktop clients' list.
  // Session loop.
  void DevicesAddClientMembers(const std::string& device_id, Json::Value& entry) override;
  void DevicesListChanged() override;
  SessionParts::LocalDevices& OwnDevices() { return *local_devices_; }

  // --- Where peers reach this node (NodeAddresses.h) ---------------------

  // SessionParts::NodeReports, for both parts; any thread.
  bool NodeReportNow() override;
  bool NodeReportLater() override;
  void NodeReportDifference(const Json::Value& node) override;
  // SessionParts::NodeAddresses::Delegate; any thread.
  bool AddressesTerminating() override;
  // 0.0.0.0 while unknown. Any thread.
  Net::NATT::IPv4 GetLocalUDPAddress();
  SessionParts::NodeAddresses& Addresses() { return *addresses_; }
  // At sign-in: the whole list of each kind that changed while signing in.
  void SendPendingReports();
  // The account server's records of the open connections, by id.
  Json::Value MakeConnectionsInfo();

  // --- Account-server commands (SessionCommands.cpp) ----------------------

  void OnMasterCommand(const std::string& cmd, const std::string& tag, const Json::Value& command);
  // Answers a server command with `code`, copying its "cid", else "chid".
  void RespondToMaster(const Json::Value& command, const std::string& code);
  CommandResult OnMaster_hello(Json::Value& command);
  CommandResult OnMaster_goodbye(Json::Value& command);
  CommandResult OnMaster_ping(Json::Value& command);
  CommandResult OnMaster_banner(Json::Value& command);
  CommandResult OnMaster_inf_acc(Json::Value& command);

  // --- Connection and channel commands (SessionConnections.cpp) -----------

  CommandResult OnMaster_conn_accept(Json::Value& command);
  CommandResult OnMaster_conn_tcp(Json::Value& command);
  CommandResult OnMaster_conn_udp(Json::Value& command);
  CommandResult OnMaster_conn_share(Json::Value& command);
  CommandResult OnMaster_conn_add_remote(Json::Value& command);
  CommandResult OnMaster_conn_stop(Json::Value& command);
  CommandResult OnMaster_chan_accept(Json::Value& command);
  CommandResult OnMaster_chan_tcp(Json::Value& command);
  CommandResult OnMaster_chan_udp_start(Json::Value& command);
  CommandResult OnMaster_chan_udp(Json::Value& command);
  CommandResult OnMaster_chan_stop(Json::Value& command);
  CommandResult OnMaster_chan_use(Json::Value& command);
  // Session::DeviceConnections::Delegate: answers the kept "conn_share" or
  // "conn_add_remote" with the result's code. Any thread.
  void DeviceConnectionWasLaunched(const std::string& connection_id, const Json::Value& command,
                                   int result) override;

  // --- Owners of the local devices, across the service's sessions ---------
  // (DeviceOwners.cpp). Any thread.

  // False while a session of another node serves the device.
  static bool SetDeviceOwner(const std::string& device_id, const std::shared_ptr<SessionImpl>& session);
  static void ClearDeviceOwner(const std::string& device_id);
  // The live session serving the device; empty when none.
  static std::shared_ptr<SessionImpl> GetDeviceOwner(const std::string& device_id);

  // --- Automatic reconnection (SessionReconnect.cpp) ----------------------

  // Starts the deferred loop; a second call only logs.
  void LaunchAutoReconnect();
  // Stops the deferred loop, dropping what is queued on it; a waiting
  // attempt is woken first. Any thread but the deferred loop.
  void TerminateAutoReconnect();
  // Stores the pending connection of a device this node uses now; false
  // when the device or its connection's account-server record is unknown.
  bool EnableAutoReconnect(const std::string& device_id, const std::string& node_id,
                           const std::string& compression);
  // Removes the pending connection; always true. Any thread.
  bool DisableAutoReconnect(const std::string& device_id, const std::string& node_id);
  // Ends the connection's keep-device hold and, on the using node, the
  // automatic reconnection of its device.
  bool DisableConnectionKeepdev(const std::string& connection_id);
  // Each queues its step on the deferred loop; false when automatic
  // reconnection is not launched. Any thread.
  // Holds the device back until its node can be reached, or a deferral.
  bool DeferAutoReconnect(const std::string& device_id, const std::string& node_id);
  // Attempts every held-back device of the node now.
  bool ReconnectNodeDevices(const std::string& node_id);
  // One "connect_remote_dev" attempt, retried on failure.
  bool DoAutoReconnect(const std::string& device_id, const std::string& node_id);

  // --- Account and banner information (AccountRecords.h) ------------------

  // SessionParts::AccountRecords::Delegate.
  bool AccountsSignedIn() override;
  void AccountsListOwnAccount() override;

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

  // Shared steps of the connection and channel commands.
  CommandResult do_connect(const Json::Value& command, bool with_tcp);
  CommandResult do_connect_channel(const Json::Value& command, bool with_tcp);
  // The user shows activity: saved in the user record.
  void RecordActivity();
  // True, with the reason logged, when this node serves `device_id` of the
  // connection and the user locked it.
  bool IsDeviceLockedHere(const std::string& device_id, const std::string& server_node_id, bool debug_level);
  // The steps of automatic reconnection, on the deferred loop.
  void RunDeferAutoReconnect(const std::string& device_id, const std::string& node_id);
  void RunReconnectNodeDevices(const std::string& node_id);
  void RunAutoReconnect(const std::string& device_id, const std::string& node_id);
  // Sends "connect_remote_dev" and waits for its outcome; the failure
  // reason, empty on success.
  std::optional<std::string> RequestReconnection(const Json::Value& request);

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

  const std::shared_ptr<Settings::User> user_;
  std::mutex logout_lock_;  // guards logout_
  LogoutCallback logout_;
  const Parts parts_;
  std::shared_ptr<Core::WorkLoop> work_loop_;

  mutable std::mutex identity_lock_;  // guards ssl_context_
  SSL::ContextPtr ssl_context_;

  mutable std::mutex master_lock_;  // guards master_connection_
  std::shared_ptr<JSON::Connection> master_connection_;

  const std::set<int> supported_protocols_ = {3, 4};
  // Session loop only.
  int protocol_ = 3;
  // Under state_lock_.
  std::string node_id_ = "0";
  std::string server_;

  std::shared_ptr<Session::Control> control_;
  std::shared_ptr<Session::DeviceConnector> device_connector_;
  std::shared_ptr<Session::DeviceConnections> device_connections_;
  // Guards itself (NodesManager.h): the session takes no lock around it.
  std::shared_ptr<Session::NodesManager> nodes_manager_;
  std::shared_ptr<Session::ChatManager> chat_manager_;
  // The port the device connector listens on; 0 when none.
  uint16_t listen_port_ = 0;

  const std::unique_ptr<SessionParts::LocalDevices> local_devices_;
  // Made once the loop runs, before the device connector may use them.
  std::unique_ptr<SessionParts::MasterReports> reports_;
  std::unique_ptr<SessionParts::AccountRecords> accounts_;
  std::shared_ptr<SessionParts::NodeAddresses> addresses_;

  // Node visibility collected for one "direct" report; empty between
  // reports. Session loop only.
  std::map<std::string, bool> node_visibility_;

  SessionStatus::StatusFlags status_flags_;

  // Automatic reconnection's loop and its held-back devices.
  const std::unique_ptr<SessionParts::ReconnectQueue> reconnect_queue_;
};

}  // namespace tarvo
