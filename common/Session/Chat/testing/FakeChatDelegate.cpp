/*
 * Plays the session and the account server for the chat manager's tests by recording instead of
 * sending. A request is stored with its callbacks and the current test time, and the test later
 * invokes a callback to act as the server's answer. Notifications from the manager go into one
 * list in order of arrival. A single mutex guards the statuses, requests and notices, because the
 * test thread and the work loop both reach them.
 */
#include "common/Session/Chat/testing/FakeChatDelegate.h"

#include <utility>

namespace tarvo::chat::Testing {

FakeChatDelegate::FakeChatDelegate(std::string node_id, std::function<int64_t()> now)
    : node_id_(std::move(node_id)), now_(std::move(now)), loop_(Core::WorkLoop::Create("chat-test")) {
  loop_->Launch(1);
}

FakeChatDelegate::~FakeChatDelegate() { loop_->Terminate(true); }

SessionSnapshot FakeChatDelegate::GetSessionSnapshot() {
  SessionSnapshot snapshot;
  snapshot.node_id = node_id_;
  return snapshot;
}

std::string FakeChatDelegate::ChatWantsNodeStatus(const std::string& node_id) {
  std::lock_guard<std::mutex> hold(lock_);
  // Looked up with find, so asking about an unknown node adds no entry; the answer is then an
  // empty string.
  const auto found = node_status_.find(node_id);
  return found == node_status_.end() ? "" : found->second;
}

JSON::Connection::PacketHandler FakeChatDelegate::OnLoop(JSON::Connection::PacketHandler handler) {
  if (!handler) return nullptr;
  // The lambda holds its own reference to the loop, so a stored callback does not depend on this
  // object. Capturing by reference inside is sound only because PostAndWait keeps `handler` and
  // `packet` alive until the call ends.
  return [loop = loop_, handler = std::move(handler)](const Json::Value& packet) {
    loop->PostAndWait([&] { handler(packet); });
  };
}

bool FakeChatDelegate::ChatRequestsMaster(const Json::Value& request, JSON::Connection::PacketHandler on_ack,
                                          JSON::Connection::PacketHandler on_response,
                                          JSON::Connection::ErrorHandler on_failure) {
  // A refused request leaves no record, so Requests() counts accepted ones only.
  if (!accept_requests) return false;
  std::lock_guard<std::mutex> hold(lock_);
  requests_.push_back(
      Request{request, now_(), OnLoop(std::move(on_ack)), OnLoop(std::move(on_response)), std::move(on_failure)});
  return true;
}

void FakeChatDelegate::ChatStatusChanged(const std::string& node_id, const std::string& status) {
  std::lock_guard<std::mutex> hold(lock_);
  notices_.push_back(Notice{"status", node_id, status, Json::Value()});
}

void FakeChatDelegate::ChatMessageReceived(const std::string& node_id, const Json::Value& message) {
  std::lock_guard<std::mutex> hold(lock_);
  notices_.push_back(Notice{"message", node_id, "", message});
}

void FakeChatDelegate::ChatMessageStatusChanged(const std::string& node_id, const std::string& status,
                                                const Json::Value& history) {
  std::lock_guard<std::mutex> hold(lock_);
  notices_.push_back(Notice{"history", node_id, status, history});
}

void FakeChatDelegate::SetNodeStatus(const std::string& node_id, const std::string& status) {
  std::lock_guard<std::mutex> hold(lock_);
  // Changes only what a later query returns; the manager is not told, so a test reports a change
  // through Node_StatusChanged itself.
  node_status_[node_id] = status;
}

std::vector<FakeChatDelegate::Request> FakeChatDelegate::Requests() {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

void FakeChatDelegate::Flush() { loop_->PostAndWait([] {}); }

std::vector<FakeChatDelegate::Notice> FakeChatDelegate::Notices() {
  // Must come before the lock: notices still queued on the loop take `lock_` themselves, and
  // waiting for them while holding it would deadlock.
  Flush();
  std::lock_guard<std::mutex> hold(lock_);
  return notices_;
}

std::vector<Json::Value> FakeChatDelegate::Messages(const std::string& node_id) {
  // Built from notices, which are never trimmed: five messages sent to a manager that keeps four
  // still give five here.
  std::vector<Json::Value> messages;
  for (const Notice& notice : Notices()) {
    if (notice.name == "message" && notice.nid == node_id) messages.push_back(notice.json);
  }
  return messages;
}

}  // namespace tarvo::chat::Testing
