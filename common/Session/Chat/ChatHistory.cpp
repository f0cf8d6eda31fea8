/*
 * Keeps a chat's messages in order within a count and a byte limit, and turns them into JSON. The
 * deque and the index share the same message objects, so a status set through Find also shows in
 * ToJson.
 */
#include "common/Session/Chat/ChatHistory.h"

#include <utility>

namespace tarvo::chat {

Json::Value MessageToJson(const Message& message) {
  Json::Value json(Json::objectValue);
  json["id"] = message.id;
  json["mine"] = message.mine;
  json["time"] = static_cast<int32_t>(static_cast<uint32_t>(message.time));
  json["text"] = message.text;
  if (!message.st.empty()) json["st"] = message.st;
  return json;
}

bool History::Add(std::shared_ptr<Message> message) {
  if (!message || message->id.empty() || index_.count(message->id) != 0) return false;
  // Refusing an oversized text here drops nothing, and it makes the loop below end in time: once
  // the history is empty the message fits, so front() is not called on an empty deque.
  if (limit_ == 0 || message->text.size() > text_limit_) return false;
  while (messages_.size() >= limit_ || text_bytes_ + message->text.size() > text_limit_) {
    text_bytes_ -= messages_.front()->text.size();
    index_.erase(messages_.front()->id);
    messages_.pop_front();
  }
  text_bytes_ += message->text.size();
  index_.emplace(message->id, message);
  messages_.push_back(std::move(message));
  return true;
}

std::shared_ptr<Message> History::Find(const std::string& id) const {
  const auto found = index_.find(id);
  return found == index_.end() ? nullptr : found->second;
}

Json::Value History::ToJson() const {
  Json::Value array(Json::arrayValue);
  for (const auto& message : messages_) array.append(MessageToJson(*message));
  return array;
}

}  // namespace tarvo::chat
