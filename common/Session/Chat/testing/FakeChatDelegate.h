#pragma once

#include <json/value.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Core/WorkLoop.h"
#include "common/Session/ChatManager.h"

namespace tarvo::chat::Testing {

// The session as the chat manager sees it: a live work loop, a node id,
// node statuses the test sets, and "chat_open" requests kept with their
// callbacks so the test plays the account server.
class FakeChatDelegate : public Session::ChatManager::Delegate {
 public:
  struct Request {
    Json::Value packet;
    int64_t at_seconds = 0;  // the manual clock's time when sent
    // The answers reach the manager on the loop, as the account-server
    // link delivers them, and return once handled; a failure runs on the
    // caller's thread, as when the link closes.
    JSON::Connection::PacketHandler on_ack;
    JSON::Connection::PacketHandler on_response;
    JSON::Connection::ErrorHandler on_failure;
  };
  // One notification to the desktop clients.
  struct Notice {
    std::string name;  // "status", "message" or "history"
    std::string nid;
    std::string status;
    Json::Value json;
  };

  FakeChatDelegate(std::string node_id, std::function<int64_t()> now);
  ~FakeChatDelegate() override;

  // Session::Info
  SessionSnapshot GetSessionSnapshot() override;
  std::shared_ptr<Core::WorkLoop> GetWorkLoop() override { return loop_; }
  SSL::ContextPtr GetSSLContext() override { return nullptr; }
  std::string GetNodeId() override { return node_id_; }
  std::string GetSessionName() override { return "chat-test"; }
  std::shared_ptr<Settings::User> GetUser() override { return nullptr; }

  // Session::ChatManager::Delegate
  bool ChatIsOnline() override { return online; }
  std::string ChatWantsNodeStatus(const std::string& node_id) override;
  bool ChatRequestsMaster(const Json::Value& request, JSON::Connection::PacketHandler on_ack,
                          JSON::Connection::PacketHandler on_response,
                          JSON::Connection::ErrorHandler on_failure) override;
  void ChatStatusChanged(const std::string& node_id, const std::string& status) override;
  void ChatMessageReceived(const std::string& node_id, const Json::Value& message) override;
  void ChatMessageStatusChanged(const std::string& node_id, const std::string& status,
                                const Json::Value& history) override;

  void SetNodeStatus(const std::string& node_id, const std::string& status);
  std::vector<Request> Requests();
  // Runs everything posted to the loop so far.
  void Flush();
  std::vector<Notice> Notices();
  // The messages of "message" notices for `node_id`, in order.
  std::vector<Json::Value> Messages(const std::string& node_id);

  std::atomic<bool> online = true;
  std::atomic<bool> accept_requests = true;

 private:
  // `handler` run on the loop, waited for.
  JSON::Connection::PacketHandler OnLoop(JSON::Connection::PacketHandler handler);

  const std::string node_id_;
  const std::function<int64_t()> now_;
  std::shared_ptr<Core::WorkLoop> loop_;
  std::mutex lock_;
  std::map<std::string, std::string> node_status_;
  std::vector<Request> requests_;
  std::vector<Notice> notices_;
};

}  // namespace tarvo::chat::Testing
