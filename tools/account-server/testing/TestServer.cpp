/*
 * Runs an account server inside the test process and plays a node against it over TLS on loopback.
 * Each server start points the process's trust settings at that server's root, so a server comes
 * up before any node connects. A node's link runs its handlers on a work loop, which queue
 * incoming messages under a lock and wake the test's thread. Requests and waits search that queue
 * and remove only what they match, so messages may be asked for in another order than they came.
 */
#include "tools/account-server/testing/TestServer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "common/JSON/Helpers.h"
#include "common/Net/SSLTransport.h"
#include "common/Net/identity/NodeIdentity.h"
#include "common/Net/testing/LoopbackPair.h"
#include "tools/account-server/CertificateAuthority.h"
#include "tools/account-server/PasswordHash.h"

namespace tarvo::AccountServer::Testing {

TestServer::TestServer(const std::function<void(ServerConfig&)>& adjust) {
  SSL::Initialize();
  config_.host = "localhost";
  config_.bind = "127.0.0.1";
  config_.tls_ports = {0, 0};
  config_.https_port = 0;
  config_.probe_port = 0;
  config_.relay_port = 0;
  config_.ca_dir = folder_ / "ca";
  config_.signing_key = VELMORA_REQUEST_SIGNING_KEY;
  // The sanitizers make each round of the key derivation slow.
  config_.password_iterations = PasswordHash::kMinIterations;
  // Runs after the defaults, so it can override each of them, and before the authority is made, so
  // a changed ca_dir or host counts there too.
  if (adjust) adjust(config_);
  std::string error;
  // ADD_FAILURE does not end the test: on this path server_ stays null, so a test checks ok()
  // before it uses * or ->.
  if (!CertificateAuthority::Initialize(config_.ca_dir, config_.host, error)) {
    ADD_FAILURE() << "no authority: " << error;
    return;
  }
  ok_ = Restart();
}

TestServer::~TestServer() {
  // Stopped explicitly, since a test may still hold the shared pointer from server() and keep the
  // object alive.
  if (server_) server_->Stop();
  server_.reset();
}

bool TestServer::Restart() {
  if (server_) server_->Stop();
  // The old server is stopped first, as both work on the same ca_dir. References taken through *
  // or -> before a restart must be fetched again.
  server_ = AccountServer::Create(config_);
  std::string error;
  if (!server_->Start(error)) {
    ADD_FAILURE() << "server did not start: " << error;
    return false;
  }
  const std::string root = server_->RootPem();
  SSL::TrustSettings trust = SSL::DefaultTrustSettings();
  // The root is captured by value because the settings outlive this call. They are process-wide,
  // so with two servers the one started last decides.
  trust.root_certificate = [root] { return root; };
  trust.root_file_path = [] { return std::string(); };
  SSL::SetTrustSettings(trust);
  return true;
}

KeyAndRequest MakeKeyAndRequest(const std::string& hid) {
  KeyAndRequest made;
  SSL::GenerateCSR(2048, hid, "_", made.request, made.key);
  return made;
}

ScriptedNode::ScriptedNode(AccountServer& server, const std::string& email, const std::string& hid,
                           const KeyAndRequest& key_and_request)
    : email_(email), hid_(hid) {
  const AccountServer::Registration registration =
      server.RegisterNode(email, hid, "node " + hid, key_and_request.request);
  EXPECT_EQ(registration.error, "");
  nid_ = registration.nid;
  // The certificate is issued for the public key in the request, so the key joined to it must come
  // from the same pair.
  identity_ = registration.certificate + key_and_request.key;
}

// Nothing is registered here, so nid() stays empty.
ScriptedNode::ScriptedNode(std::string identity, std::string email)
    : identity_(std::move(identity)), email_(std::move(email)), hid_("hid") {}

bool ScriptedNode::Failed() {
  std::lock_guard lock(lock_);
  return failed_;
}

bool ScriptedNode::Connect(int port) {
  Close();
  uint64_t number = 0;
  {
    std::lock_guard lock(lock_);
    received_.clear();
    failed_ = false;
    // What the old link reported before this block is cleared by it; what it reports later carries
    // a smaller number and is dropped.
    number = ++connection_number_;
  }
  // The context and the loop are made on the first Connect and kept for later ones.
  if (!context_) context_ = SSL::CreateContext(identity_, "");
  if (!loop_) {
    loop_ = Core::WorkLoop::Create("scripted-node");
    loop_->Launch(1);
  }
  const int socket = Net::Testing::ConnectLoopback(port);
  if (!context_ || socket < 0) return false;
  std::shared_ptr<IO::Transport> transport =
      Net::CreateSSLTransportWithSharedContext("account server", socket, context_, false);
  if (!transport) {
    ::close(socket);
    return false;
  }
  connection_ = JSON::Connection::Create(transport, "account server", "n-");
  connection_->Launch(
      [this, number](const std::string&, const std::string&, const Json::Value& packet) {
        // Called without lock_ held, so an observer may call Failed() or SendFrame(). It precedes
        // the number check, so it also sees late messages of a replaced link.
        if (observer_) observer_(packet);
        std::lock_guard lock(lock_);
        if (number != connection_number_) return;
        received_.push_back(packet);
        arrived_.notify_all();
      },
      // The end of a link this node has replaced (a server that dropped it
      // reports it late) says nothing about the new one.
      [this, number](const boost::system::error_code&) {
        std::lock_guard lock(lock_);
        if (number != connection_number_) return;
        failed_ = true;
        arrived_.notify_all();
      },
      loop_);
  // A refused handshake shows on this side only as a closed link.
  return Take("hello", 10000, hello_);
}

Json::Value ScriptedNode::LoginPacket() const {
  Json::Value login;
  login["cmd"] = "login";
  login["email"] = email_;
  login["hid"] = hid_;
  login["app_ver"] = "1.0.0";
  login["os"]["name"] = "Linux";
  login["os"]["ver"] = "6";
  login["os"]["bits"] = 64;
  login["proto"] = 4;
  for (const char* feature : {"chat2", "chandev", "keepdev", "multiconn"}) login["supported"].append(feature);
  // Set explicitly so that it is sent as an empty object, not as null.
  login["x_node"]["node"]["devs"] = Json::Value(Json::objectValue);
  login["x_node"]["node"]["addr"]["127.0.0.1:7001"] = true;
  login["x_node"]["node"]["udp"] = true;
  return login;
}

Json::Value ScriptedNode::SignIn(int port, const std::function<void(Json::Value&)>& adjust) {
  if (!Connect(port)) return Json::Value();
  Json::Value login = LoginPacket();
  // May change any member, but Request overwrites "tag".
  if (adjust) adjust(login);
  return Request(login);
}

void ScriptedNode::SendFrame(const Json::Value& packet) {
  if (connection_) connection_->Send(packet);
}

void ScriptedNode::SetPingInterval(int seconds) {
  if (connection_) connection_->SetPingInterval(seconds, true);
}

Json::Value ScriptedNode::Request(Json::Value packet, bool past_ack, uint64_t wait_ms) {
  std::string tag;
  {
    std::lock_guard lock(lock_);
    // Tags run on across reconnects ("n-1", "n-2"), so no two requests of a node share one.
    tag = "n-" + std::to_string(next_tag_++);
  }
  packet["tag"] = tag;
  SendFrame(packet);
  Json::Value answer;
  std::unique_lock lock(lock_);
  // The queue is searched before the first sleep, so an answer that beat this thread here is not
  // lost.
  const bool found = arrived_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] {
    for (auto it = received_.begin(); it != received_.end(); ++it) {
      if (JSON::MemberText(*it, "tag") == tag && it->isMember("err") &&
          !(past_ack && JSON::MemberText(*it, "err") == "ACK")) {
        answer = *it;
        received_.erase(it);
        return true;
      }
    }
    // Tested after the search, so an answer queued before the link ended still counts. Otherwise a
    // failed link ends the wait at once with a null answer and no test failure; only a timeout
    // records one.
    return failed_;
  });
  if (!found) ADD_FAILURE() << "no answer to " << JSON::MemberText(packet, "cmd");
  return answer;
}

bool ScriptedNode::Take(const std::string& cmd, uint64_t wait_ms, Json::Value& packet) {
  packet = Json::Value();
  std::unique_lock lock(lock_);
  return arrived_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] {
    for (auto it = received_.begin(); it != received_.end(); ++it) {
      if (JSON::MemberText(*it, "cmd") == cmd) {
        packet = *it;
        received_.erase(it);
        return true;
      }
    }
    // Ends the wait with the packet still null, which the isObject() test turns into false.
    return failed_;
  }) && packet.isObject();
}

Json::Value ScriptedNode::Next(const std::string& cmd, uint64_t wait_ms) {
  Json::Value packet;
  if (!Take(cmd, wait_ms, packet)) ADD_FAILURE() << "no '" << cmd << "' within " << wait_ms << " ms";
  return packet;
}

bool ScriptedNode::NothingOf(const std::string& cmd, uint64_t wait_ms) {
  Json::Value packet;
  // A matching message already queued counts too, and is removed. A failed link gives true without
  // waiting out the time.
  return !Take(cmd, wait_ms, packet);
}

void ScriptedNode::Close() {
  if (connection_) connection_->Close();
  connection_.reset();
}

ScriptedNode::~ScriptedNode() {
  // The handlers hold `this`, so the link and the loop end before the members go.
  Close();
  if (loop_) loop_->Terminate(true);
}

}  // namespace tarvo::AccountServer::Testing
