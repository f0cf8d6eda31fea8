#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tarvo::gui::chat {

// Where a message stands: the peer has not confirmed it yet, has received
// it, or its user has seen it.
enum MessageState : int { kStateNone = 0, kStateReceived = 2, kStateSeen = 3 };

// The chat status as the client shows it; kNoService is the chat window's
// own, for a lost service connection, and never kept in the model.
enum ChatStatus : int {
  kChatIdle = 0,
  kChatConnecting = 1,
  kChatHandshake = 2,
  kChatReady = 3,
  kChatOffline = 4,
  kChatDeleted = 5,
  kChatCantChat = 6,
  kChatWrongProto = 7,
  kChatNoService = 8,
};

// A service word as a status; a word it does not know counts as idle.
int ChatStatusFromWord(const std::string& word);

// One chat message as the service reported it. Shared between a node's
// list and its index; only its state changes after it is built.
class Message {
 public:
  Message(std::string id, int64_t time, bool mine, std::string text, int state);

  // Empty when the value is not an object, lacks a key or holds a key of
  // another type.
  static std::shared_ptr<Message> FromJson(const Json::Value& value);
  // Takes "st" when present; false only for a value that is not an object.
  bool UpdateFromJson(const Json::Value& value);
  // False when the state was already `state`.
  bool SetState(int state);
  // A received message the user has not seen yet.
  bool IsUnread() const { return !mine_ && state_ != kStateSeen; }

  const std::string& GetId() const { return id_; }
  int64_t GetTime() const { return time_; }
  bool IsMine() const { return mine_; }
  const std::string& GetText() const { return text_; }
  int GetState() const { return state_; }

 private:
  std::string id_;
  int64_t time_;
  bool mine_;
  std::string text_;
  int state_;
};

using MessagePtr = std::shared_ptr<Message>;

// The "id" of a message value; empty when the value is not an object.
std::string MessageIdFromJson(const Json::Value& value);

}  // namespace tarvo::gui::chat
