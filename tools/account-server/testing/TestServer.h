#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"
#include <condition_variable>
#include <deque>
#include <mutex>
#include "common/Net/SSLContext.h"
#include "tools/account-server/AccountServer.h"
#include "testing/TempFolder.h"

// Helpers for tests against the account server: a server of the test's own
// on loopback, and a node scripted frame by frame over the project's framed
// connection.
namespace tarvo::AccountServer::Testing {

// A server in a temporary folder (its authority made there) listening on
// 127.0.0.1 on ports the system chose. The process-wide trust settings are
// pointed at its root, as a node's machine root would be.
class TestServer {
 public:
  // `adjust` may change the configuration before the start.
  explicit TestServer(const std::function<void(ServerConfig&)>& adjust = nullptr);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool ok() const { return ok_; }
  AccountServer& operator*() { return *server_; }
  AccountServer* operator->() { return server_.get(); }
  const std::shared_ptr<AccountServer>& server() const { return server_; }
  const std::string& folder() const { return folder_.path(); }
  const ServerConfig& config() const { return config_; }

  // Stops the server and starts a new one on the same folder and
  // configuration (its ports chosen again).
  bool Restart();

 private:
  velmora::test::TempFolder folder_{"account-server"};
  ServerConfig config_;
  std::shared_ptr<AccountServer> server_;
  bool ok_ = false;
};

// A fresh key and a request whose description is `hid`, made by the node's
// own code. The key generation takes a moment: share one between nodes that
// need no key of their own.
struct KeyAndRequest {
  std::string key;
  std::string request;
};
KeyAndRequest MakeKeyAndRequest(const std::string& hid);

// A node with its own identity, talking to the server as a script says.
class ScriptedNode {
 public:
  // Registers a node of `email` with `hid` (through the scenario interface)
  // and keeps its identity.
  ScriptedNode(AccountServer& server, const std::string& email, const std::string& hid,
               const KeyAndRequest& key_and_request);
  // An identity given whole (certificate, root, key), for nodes the server
  // does not know.
  explicit ScriptedNode(std::string identity, std::string email);
  ~ScriptedNode();

  const std::string& nid() const { return nid_; }
  const std::string& identity() const { return identity_; }
  // True once the link failed or was closed by the server.
  bool Failed();

  // Handshakes with 127.0.0.1:`port` and reads the hello; false on failure.
  bool Connect(int port);
  // Connects, then sends a login and returns the answer (null when none
  // came); `adjust` may change the login first.
  Json::Value SignIn(int port, const std::function<void(Json::Value&)>& adjust = nullptr);
  // The login this node would send.
  Json::Value LoginPacket() const;
  const Json::Value& hello() const { return hello_; }
  // Sends a request with a tag of its own and returns the server's answer
  // (past an "ACK" with `past_ack`), null when none came within `wait_ms`.
  Json::Value Request(Json::Value packet, bool past_ack = false, uint64_t wait_ms = 10000);
  void SendFrame(const Json::Value& packet);
  // Sees every message from the server as it arrives, on the link's loop,
  // before Next or Request can take it. Set before Connect.
  void Observe(std::function<void(const Json::Value& packet)> observer) { observer_ = std::move(observer); }
  // Pings the server as a node does, failing the link without pongs.
  void SetPingInterval(int seconds);
  // The next message the server sent with this "cmd", skipping others; null
  // (and a test failure) when none came in time.
  Json::Value Next(const std::string& cmd, uint64_t wait_ms = 10000);
  // True when no message with this "cmd" arrives within `wait_ms`.
  bool NothingOf(const std::string& cmd, uint64_t wait_ms);
  void Close();

 private:
  std::string identity_;
  std::string email_;
  std::string nid_;
  std::string hid_;
  SSL::ContextPtr context_;
  std::shared_ptr<Core::WorkLoop> loop_;  // the connection's handlers and keep-alive
  std::shared_ptr<JSON::Connection> connection_;
  // Next and NothingOf wait on these without failing a test by themselves.
  bool Take(const std::string& cmd, uint64_t wait_ms, Json::Value& packet);
  std::mutex lock_;  // guards received_, failed_, next_tag_ and connection_number_
  std::condition_variable arrived_;
  std::deque<Json::Value> received_;
  bool failed_ = false;
  uint64_t connection_number_ = 0;  // of the current link; an older link's reports are dropped
  std::function<void(const Json::Value&)> observer_;
  Json::Value hello_;
  int next_tag_ = 1;
};

}  // namespace tarvo::AccountServer::Testing
