#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

namespace tarvo::chat {

// One message of a chat.
struct Message {
  std::string id;     // unique within the chat
  int64_t time = 0;   // Unix seconds when sent or received here
  bool mine = false;  // written by the local user
  std::string text;   // UTF-8
  std::string st;     // delivery status; empty until acknowledged
};

// {"id", "mine", "time" (low 32 bits, signed), "text", "st" when not empty}.
Json::Value MessageToJson(const Message& message);

// The messages of one chat in the order they were added, with an index by
// id. It keeps at most `limit` messages holding at most `text_limit` bytes
// of text: a chat that runs for the whole life of a session, fed by a peer,
// must not grow without end, so the oldest messages make room for a new one.
class History {
 public:
  static constexpr size_t kDefaultLimit = 1000;
  static constexpr size_t kDefaultTextLimit = 8u << 20;

  explicit History(size_t limit = kDefaultLimit, size_t text_limit = kDefaultTextLimit)
      : limit_(limit), text_limit_(text_limit) {}

  // False when the id is empty or already held.
  bool Add(std::shared_ptr<Message> message);
  // The message with `id`, or none.
  std::shared_ptr<Message> Find(const std::string& id) const;
  const std::deque<std::shared_ptr<Message>>& messages() const { return messages_; }
  bool empty() const { return messages_.empty(); }
  // The messages as a JSON array, oldest first.
  Json::Value ToJson() const;

 private:
  size_t limit_;
  size_t text_limit_;
  size_t text_bytes_ = 0;
  std::deque<std::shared_ptr<Message>> messages_;
  std::unordered_map<std::string, std::shared_ptr<Message>> index_;
};

}  // namespace tarvo::chat
