/*
 * Declares one do-nothing class for each replaceable session part, plus the function that puts
 * them in place. A session reaches them through the base interfaces, so swapping one for a working
 * part needs no change at the call site. Where a class has a Launch, it can report success, which
 * keeps start-up going; the requests that follow are then refused or answered as if nothing were
 * there. A true from Launch therefore says nothing about whether later calls will succeed.
 */
#pragma once

#include <map>
#include <mutex>

#include "common/Session/ChatManager.h"
#include "common/Session/Control.h"
#include "common/Session/DeviceConnections.h"
#include "common/Session/DeviceConnector.h"
#include "common/Session/LocalNetwork.h"
#include "common/Session/NodesManager.h"

// Stand-ins for the parts of a session whose subsystems are not wired: they
// accept every call and do nothing, so a session runs (signs in, renews its
// identity, reports its status) without them. Session::Create uses them for
// the empty factories of Session::Parts.
namespace tarvo::SessionParts {

// Keeps no clients: Add refuses every connection.
class IdleControl : public Session::Control {
 public:
  // The one Launch here that can fail; the other four return true whatever delegate they get.
  bool Launch(Delegate* delegate) override;
  void Terminate() override;
  bool Add(std::shared_ptr<JSON::Connection> client) override;
  // Stays false after Add, since no client is ever taken in.
  bool HasClients() override;

 private:
  // True from a successful Launch until Terminate; while it is set, another Launch is refused.
  bool launched_ = false;
};

// Listens on no port and makes no links: it refuses every ticket.
class IdleDeviceConnector : public Session::DeviceConnector {
 public:
  // port is an output. It comes back as 0 together with true, so the result alone does not mean
  // that a port is open.
  bool Launch(Delegate* delegate, uint16_t& port) override;
  void Terminate() override;
  // The context is not kept, so it makes no difference whether this comes before or after Launch.
  void SetSSLContext(SSL::ContextPtr context) override;
  void CancelAll() override;
  // False for every id, so later calls such as GetPhase, Cancel or ConnectWithTCP never have an
  // entry to work on.
  bool RegisterChannel(const std::string& channel_id, const Json::Value& command) override;
  bool RegisterConnection(const std::string& connection_id, const Json::Value& command) override;
  bool ConnectWithTCP(const std::string& id, const Json::Value& addresses, const std::string& relay_id) override;
  bool PrepareUDP2(const std::string& id, const Net::NATT::IPv4& local_address, bool is_connection) override;
  bool ConnectWithUDP(const std::string& id, const Net::NATT::IPv4& peer_address, uint16_t peer_port) override;
  // phase is not written, so test the result before reading it.
  bool GetPhase(const std::string& id, std::string& phase) override;
  bool Cancel(const std::string& id) override;
  bool UseChannel(const Json::Value& command) override;
};

// Holds no connections.
class IdleDeviceConnections : public Session::DeviceConnections {
 public:
  bool Launch(std::weak_ptr<Delegate> delegate) override;
  void Terminate() override;
  void CancelIncomplete() override;
  // Empty, as is the list from GetConnectionIds; closing or querying by id fails to match.
  std::vector<std::string> GetConnections() override;
  std::vector<std::string> FindConnectionsByDevice(const std::string& server_node_id,
                                                   const std::string& device_id) override;
  bool Close(const std::string& connection_id) override;
  // Nothing here keeps device alive once the call returns, and neither the phase nor the idle time
  // has any effect.
  int StartDeviceServer(const std::string& connection_id, const std::string& phase, std::shared_ptr<BaseDevice> device,
                        int idle_seconds, const Json::Value& command) override;
  int StartDeviceClient(const std::string& connection_id, const std::string& phase, int idle_seconds,
                        const Json::Value& command) override;
  bool DisableKeepdev(const std::string& connection_id) override;
  bool IsConnectionReconnecting(const std::string& connection_id) override;
  // connection_id is an output: it is emptied although the result is false.
  bool FindClientConnection(const std::string& server_node_id, const std::string& device_id,
                            std::string& connection_id) override;
  bool GetConnectionInfo(const std::string& connection_id, Json::Value& info) override;
  // A null value for every connection, even after SetMasterInfo, which refuses its record.
  Json::Value GetMasterInfo(const std::string& connection_id) override;
  std::vector<std::string> GetConnectionIds() override;
  // False for every id, including one just passed to Add, because Add keeps nothing.
  bool IsConnectionOpen(const std::string& connection_id) override;
  bool IsKeepingDevice(const std::string& connection_id) override;
  bool GetConnectionStats(const std::string& connection_id, Json::Value& stats) override;
  bool SetCompression(const std::string& connection_id, const std::string& compression) override;
  bool SetComportName(const std::string& node_id, const std::string& device_id, const std::string& name) override;
  bool Add(const std::string& connection_id, const Json::Value& parameters,
           std::shared_ptr<IO::Transport> transport) override;
  bool SetIoTransport(const std::string& connection_id, std::shared_ptr<IO::Transport> transport,
                      const std::string& key) override;
  bool SetMasterInfo(const std::string& connection_id, const Json::Value& record) override;
  bool SetDeviceInfo(const std::string& connection_id, const Json::Value& record) override;
  std::string GetConnectionPeer(const std::string& connection_id) override;
  std::map<std::string, Json::Value> GetConnectedDevices(const std::string& node_id) override;
};

// Knows no nodes; keeps only what the session itself reads back: the
// account table and the invitations' fields.
class IdleNodesManager : public Session::NodesManager {
 public:
  bool Launch(Delegate* delegate) override;
  void Terminate() override;
  bool SetOfflineMode(std::vector<std::string>& changed) override;
  std::vector<std::string> GetAccountNodeIds() override;
  // Does not empty the two maps: e-mails and invitation fields last as long as the object.
  void Reset() override;
  // The record is dropped, so a GetNodeInfo for the same node still returns false.
  void UpdateNode(const std::string& node_id, const std::string& owner_email, const Json::Value& record) override;
  void ProcessNetworkInterfaces(const std::string& node_id, const Json::Value& record) override;
  // Returns the field's value after the merge, or null when neither record nor the table has it.
  // Pass a null record to look up a remembered field without giving a new value.
  Json::Value MergeInviteField(const std::string& invite_id, const Json::Value& record,
                               const std::string& key) override;
  void UpdateInvites(const Json::Value& account) override;
  void UpdateConnections(const Json::Value& account) override;
  // Replaces any e-mail already held for the account. This pair may be called from different
  // threads, as both methods take lock_.
  void SetAccountEmail(const std::string& account_id, const std::string& email) override;
  std::string GetAccountEmail(const std::string& account_id) override;
  bool GetDeviceInfo(const std::string& node_id, const std::string& device_id, Json::Value& info) override;
  bool GetConnectionInfo(const std::string& node_id, const std::string& device_id, Json::Value& connections) override;
  // Zero for every device; no record is consulted.
  int GetIdleTimeoutForDevice(const std::string& node_id, const std::string& device_id) override;
  Json::Value GetNodeTCPAddresses(const std::string& node_id) override;
  bool GetNodeInfo(const std::string& node_id, Json::Value& record) override;
  bool GetInviteInfo(const std::string& node_id, const std::string& device_id, Json::Value& invites) override;
  std::vector<std::string> GetConnectionIds() override;
  std::string GetNodeStatus(const std::string& node_id) override;
  bool IsOwnAccountNode(const std::string& node_id) override;
  bool IsNodeVisible(const std::string& node_id) override;
  void UpdateConnectionReconnectState(const std::string& connection_id) override;
  // Neither node_id nor device_id is written.
  bool GetConnectionDevice(const std::string& connection_id, std::string& node_id, std::string& device_id) override;

 private:
  // Guards both maps below. It is not recursive, so a method that holds it must not call another
  // that takes it; MergeInviteField calling GetAccountEmail, for instance, would lock up.
  std::mutex lock_;
  // Account id to e-mail. Entries are added or replaced, and no method removes one.
  std::map<std::string, std::string> account_emails_;
  // Invitation id to a JSON object: the first record in full, then single fields replaced by key.
  // It grows by one entry for each new id that comes with the wanted field.
  std::map<std::string, Json::Value> invites_;
};

// Has no chats.
class IdleChatManager : public Session::ChatManager {
 public:
  bool Launch(std::weak_ptr<Delegate> delegate) override;
  void Terminate() override;
  bool Gui_OpenChat(const std::string& node_id) override;
  // The text is dropped and false returned, so the message cannot pass for sent.
  bool Gui_SendMsg(const std::string& node_id, const std::string& message_id, const std::string& text) override;
  bool Gui_AckMsg(const std::string& node_id, const std::string& message_id, const std::string& status) override;
  // Neither status nor history is filled in; read them only after a true result.
  bool Gui_GetChatHistory(const std::string& node_id, std::string& status, Json::Value& history) override;
  // Terminates a non-null transport before returning false, so the caller must not go on using it.
  bool Channel_HasEstablished(const std::string& node_id, std::shared_ptr<IO::Transport> transport) override;
};

// Registers nowhere: no interfaces, no mappings, no verdicts.
class IdleLocalNetwork : public Session::LocalNetwork {
 public:
  // The id is 0 for each caller, and the callback will not be called.
  int AddInterfacesClient(Net::Info::Callback callback) override;
  void RemoveInterfacesClient(int id) override;
  // saved_mappings is ignored and, as with the interfaces client, the id is 0 and no callback
  // follows.
  int AddPortMapperClient(uint16_t port, const std::string& saved_mappings,
                          Net::NATT::PortMapper::Callback callback) override;
  void RemovePortMapperClient(int id) override;
  // Gives the same default-made state for every address, even after AddGateway, which stores
  // nothing.
  AddressState GetAddressState(const Net::NATT::IPv4& local_ip) override;
  void AddGateway(const Net::NATT::IPv4& local_ip, const Net::NATT::IPv4& gateway_ip) override;
};

// `parts` with every empty factory replaced by the matching stand-in.
Session::Parts WithIdleDefaults(Session::Parts parts);

}  // namespace tarvo::SessionParts
