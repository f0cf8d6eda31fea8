#pragma once

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/Core/WorkLoop.h"
#include "common/Session/DeviceConnector.h"
#include "tools/account-server/testing/TestServer.h"

namespace tarvo::AccountServer::Testing {

// A node that speaks the node's side of device connections and channels
// with the server, over the project's framed connection (a ScriptedNode),
// and makes the links with the project's real device connector: it answers
// the conn_* and chan_* commands, reports "connected" (or "disconnected")
// for the links it makes and the UDP endpoints it binds, and keeps what the
// links were handed over to. Every message the server sent it is kept in
// order, for tests to show and check.
class ConnectingNode : public Session::DeviceConnector::Delegate {
 public:
  ConnectingNode(AccountServer& server, const std::string& email, const std::string& hid,
                 const KeyAndRequest& key_and_request);
  ~ConnectingNode() override;

  // Launches the connector and signs in, reporting the connector's port as
  // its address, UDP, the devices given and the connections it holds.
  bool SignIn(int port, const Json::Value& devices = Json::Value(Json::objectValue));
  // The answer to the last login.
  Json::Value LoginAnswer();
  const std::string& nid() const { return node_.nid(); }
  ScriptedNode& scripted() { return node_; }
  // Where this node's UDP links start: on `local`, inside the network that
  // `enter` runs a function in. Loopback in the caller's network otherwise.
  using Network = std::function<void(const std::function<void()>& function)>;
  void SetUdpNetwork(const Net::NATT::IPv4& local, Network enter);
  // A request of this node; the answer past its "ACK".
  Json::Value Request(Json::Value packet, uint64_t wait_ms = 30000);

  // What the links were handed over to, once there; null otherwise.
  std::shared_ptr<IO::Transport> Connection(const std::string& cid);
  std::shared_ptr<IO::Transport> Chat(const std::string& peer_nid);
  std::shared_ptr<IO::Transport> Reconnected(const std::string& cid, std::string* key);
  // The key the server gave for connection `cid`.
  std::string KeyOf(const std::string& cid);
  // Waits until `ready` holds, checked after each event.
  bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The messages from the server so far, each as {"cmd", "err"?, and the
  // members that tell them apart}.
  std::vector<Json::Value> Received();
  // Ends a connection's link here only, as when it is lost.
  void DropLink(const std::string& cid);
  // Ends it and forgets it: the next login does not list it.
  void Forget(const std::string& cid);
  // The next login lists this connection record, as if the node held it.
  void List(const std::string& cid, const Json::Value& record);
  // The connections' links are stored (and reported) only this long after
  // they are up, as by a busy node; at once with 0, the default.
  void StoreLinksAfter(std::chrono::milliseconds delay);

  // Session::DeviceConnector::Delegate
  SessionSnapshot GetSessionSnapshot() override { return {}; }
  std::shared_ptr<Core::WorkLoop> GetWorkLoop() override { return loop_; }
  SSL::ContextPtr GetSSLContext() override { return context_; }
  std::string GetNodeId() override { return node_.nid(); }
  std::string GetSessionName() override { return "connecting-node"; }
  std::shared_ptr<Settings::User> GetUser() override { return {}; }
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

 private:
  // On the loop: the reaction to one message from the server.
  void React(const Json::Value& packet);
  void Answer(const Json::Value& command, const std::string& err);
  // A report to the server; its answer is not waited for.
  void Report(Json::Value report);
  void LinkReport(bool channel, const std::string& id, const std::string& st, const std::string& phase);
  void Changed();
  // The puncher's threads are started inside the node's UDP network.
  void InUdpNetwork(const std::function<void()>& function);
  void StoreLink(const std::string& connection_id, std::shared_ptr<IO::Transport> transport);

  ScriptedNode node_;
  std::shared_ptr<Core::WorkLoop> loop_;
  SSL::ContextPtr context_;
  std::shared_ptr<Session::DeviceConnector> connector_;
  uint16_t port_ = 0;
  Net::NATT::IPv4 udp_local_ = Net::NATT::IPv4::loopback();
  Network udp_enter_;  // set before signing in

  std::mutex lock_;  // guards everything below
  std::condition_variable changed_;
  std::vector<Json::Value> received_;
  std::set<std::string> making_;  // ids whose link this node makes, so reports
  std::map<std::string, std::string> phases_;
  std::map<std::string, std::string> keys_;
  std::map<std::string, std::shared_ptr<IO::Transport>> connections_;
  std::chrono::milliseconds store_after_{0};
  std::map<std::string, std::shared_ptr<IO::Transport>> chats_;
  std::map<std::string, std::pair<std::shared_ptr<IO::Transport>, std::string>> reconnected_;
  Json::Value conns_{Json::objectValue};  // the "conns" records the server sent, by "cid"
  Json::Value login_answer_;
  int next_report_ = 1;
};

}  // namespace tarvo::AccountServer::Testing
