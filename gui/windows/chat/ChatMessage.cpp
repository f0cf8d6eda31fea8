#include "gui/windows/chat/ChatMessage.h"

#include <iterator>
#include <optional>
#include <utility>

namespace tarvo::gui::chat {
namespace {

// The state word of "st"; empty when the word names no state.
std::optional<int> StateFromWord(const std::string& word) {
  if (word.empty()) return kStateNone;
  if (word == "recv") return kStateReceived;
  if (word == "seen") return kStateSeen;
  return std::nullopt;
}

}  // namespace

int ChatStatusFromWord(const std::string& word) {
  static const char* const kWords[] = {"idle", "connecting", "handshake", "ready",
                                       "offline", "deleted", "cant_chat", "wrong_proto"};
  for (int status = 0; status < static_cast<int>(std::size(kWords)); ++status) {
    if (word == kWords[status]) return status;
  }
  return kChatIdle;
}

Message::Message(std::string id, int64_t time, bool mine, std::string text, int state)
    : id_(std::move(id)), time_(time), mine_(mine), text_(std::move(text)), state_(state) {}

std::shared_ptr<Message> Message::FromJson(const Json::Value& value) {
  if (!value.isObject()) return nullptr;
  const Json::Value& id = value["id"];
  const Json::Value& mine = value["mine"];
  const Json::Value& time = value["time"];
  const Json::Value& text = value["text"];
  // A message without an id could never be told apart from another one, nor
  // have its delivery state moved: the history drops it, as new messages do.
  if (!id.isString() || id.asString().empty() || !mine.isBool() || !time.isInt() || !text.isString()) return nullptr;
  int state = kStateNone;
  if (value["st"].isString()) state = StateFromWord(value["st"].asString()).value_or(kStateNone);
  return std::make_shared<Message>(id.asString(), static_cast<int64_t>(time.asInt()), mine.asBool(), text.asString(),
                                   state);
}

bool Message::UpdateFromJson(const Json::Value& value) {
  if (!value.isObject()) return false;
  if (value["st"].isString()) {
    if (const auto state = StateFromWord(value["st"].asString())) state_ = *state;
  }
  return true;
}

bool Message::SetState(int state) { return std::exchange(state_, state) != state; }

std::string MessageIdFromJson(const Json::Value& value) {
  if (!value.isObject() || !value["id"].isString()) return {};
  return value["id"].asString();
}

}  // namespace tarvo::gui::chat
