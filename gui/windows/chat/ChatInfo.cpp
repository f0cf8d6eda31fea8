/*
 * Keeps the chat state of each node behind one mutex and tells listeners when it changes. The
 * service side feeds in status words, whole histories and single messages; the windows read copies
 * and mark messages seen. Setters change the record and copy the node's callback under the lock,
 * then call the callback and after it the general changed handler with the lock released. That
 * order lets a listener read the new state from inside its call.
 */
#include "gui/windows/chat/ChatInfo.h"

#include <ctime>
#include <utility>

#include "common/Core/Logging.h"
#include "platform/text/Unicode.h"

namespace tarvo::gui::chat {
namespace {

std::string ToUtf8(const std::u16string& text) { return platform::text::Utf16ToUtf8(text); }

void Call(const Info::Callback& callback, int event) {
  if (callback) callback(event);
}

}  // namespace

// The caller holds lock_. The reference stays valid while other nodes are added, since std::map
// does not move its elements.
Info::NodeChat& Info::GetOrCreateChat(const std::string& node_id) {
  NodeChat& chat = chats_[node_id];
  chat.node_id = node_id;
  return chat;
}

Info::NodeChat* Info::Find(const std::string& node_id) {
  const auto found = chats_.find(node_id);
  return found == chats_.end() ? nullptr : &found->second;
}

const Info::NodeChat* Info::Find(const std::string& node_id) const {
  const auto found = chats_.find(node_id);
  return found == chats_.end() ? nullptr : &found->second;
}

// List and index share one object, so a state changed through the index shows in the list too. The
// unread flag is only ever raised here; SetAllSeen and Reset lower it.
void Info::AddMessage(NodeChat& chat, const MessagePtr& message) {
  chat.messages.push_back(message);
  chat.index[message->GetId()] = message;
  if (message->IsUnread()) chat.unread = true;
}

void Info::SetChatStatus(const std::string& node_id, const std::string& word) {
  const int status = ChatStatusFromWord(word);
  Callback callback;
  {
    std::lock_guard lock(lock_);
    NodeChat& chat = GetOrCreateChat(node_id);
    // A new record starts idle, so a first word that maps to idle creates the record but tells
    // nobody.
    if (chat.status == status) return;
    chat.status = status;
    callback = chat.callback;
  }
  Call(callback, kEventStatus);
  NotifyChanged();
}

void Info::SetChatStatusAndHistory(const std::string& node_id, const std::string& word, const Json::Value& history) {
  TARVO_LOGGER(logger);
  if (!history.isArray()) {
    logger.Debug("invalid history");
    return;
  }
  const int status = ChatStatusFromWord(word);
  Callback callback;
  {
    std::lock_guard lock(lock_);
    NodeChat& chat = GetOrCreateChat(node_id);
    logger.Debug("set data of chat with node %s (old status=%d): new status=%d, history has %d message(s)",
                 node_id.c_str(), chat.status, status, static_cast<int>(history.size()));
    chat.status = status;
    callback = chat.callback;
    // The index goes with the list, otherwise an id from the old history would count as known and
    // its message would never be listed again. The unread flag keeps its value.
    chat.messages.clear();
    chat.index.clear();
    for (const Json::Value& element : history) {
      if (MessagePtr message = Message::FromJson(element)) AddMessage(chat, message);
    }
  }
  Call(callback, kEventHistory);
  NotifyChanged();
}

void Info::SetChatMessage(const std::string& node_id, const Json::Value& value) {
  const std::string id = MessageIdFromJson(value);
  if (id.empty()) return;
  Callback callback;
  {
    std::lock_guard lock(lock_);
    NodeChat& chat = GetOrCreateChat(node_id);
    callback = chat.callback;
    // An id decides the path: a known one updates the stored object, a new one must parse as a
    // full message. If either step fails, the function returns without telling anyone.
    if (const auto known = chat.index.find(id); known != chat.index.end()) {
      // Only the delivery state of a known message moves.
      if (!known->second->UpdateFromJson(value)) return;
      if (known->second->IsUnread()) chat.unread = true;
    } else {
      MessagePtr message = Message::FromJson(value);
      if (!message) return;
      AddMessage(chat, message);
    }
  }
  Call(callback, kEventMessage);
  NotifyChanged();
}

// Only the node's window hears of a new name; the general changed handler is not called.
void Info::SetNodeName(const std::u16string& node_id, const std::u16string& name) {
  if (name.empty()) return;
  Callback callback;
  {
    std::lock_guard lock(lock_);
    NodeChat* chat = Find(ToUtf8(node_id));
    if (!chat || chat->name == name) return;
    chat->name = name;
    callback = chat->callback;
  }
  Call(callback, kEventName);
}

std::u16string Info::GetNodeName(const std::string& node_id, const NameLookup& lookup) {
  std::lock_guard lock(lock_);
  NodeChat* chat = Find(node_id);
  if (!chat) return {};
  // The lookup runs while lock_ is held and the mutex is not recursive, so it must not call back
  // into this object. A name it finds is stored and ends further lookups; an empty answer is asked
  // for again next time.
  if (chat->name.empty() && lookup) chat->name = lookup(platform::text::Utf8ToUtf16(node_id));
  return chat->name;
}

int Info::GetMessages(const std::string& node_id, std::vector<MessagePtr>& messages) const {
  std::lock_guard lock(lock_);
  const NodeChat* chat = Find(node_id);
  // An unknown node reads as idle with no messages, and the caller's vector is emptied rather than
  // left with old content.
  if (!chat) {
    messages.clear();
    return kChatIdle;
  }
  messages = chat->messages;
  return chat->status;
}

bool Info::IsChatReady(const std::u16string& node_id) const {
  std::lock_guard lock(lock_);
  const NodeChat* chat = Find(ToUtf8(node_id));
  return chat && chat->status == kChatReady;
}

bool Info::HasUnreadMessages(const std::u16string& node_id) const {
  std::lock_guard lock(lock_);
  const NodeChat* chat = Find(ToUtf8(node_id));
  return chat && chat->unread;
}

void Info::SetAllSeen(const std::u16string& node_id) {
  std::vector<MessagePtr> seen;
  {
    std::lock_guard lock(lock_);
    NodeChat* chat = Find(ToUtf8(node_id));
    if (!chat) return;
    chat->unread = false;
    for (const MessagePtr& message : chat->messages) {
      // SetState tells whether the state moved, so a message already seen is not reported again.
      // The reports wait until the lock is released.
      if (!message->IsMine() && message->SetState(kStateSeen)) seen.push_back(message);
    }
  }
  for (const MessagePtr& message : seen) NotifyMessageSeen(node_id, message);
  NotifyChanged();
}

void Info::SetChatCallback(const std::string& node_id, Callback callback) {
  std::lock_guard lock(lock_);
  // Creates the record if needed, so a window can register before the service has said anything
  // about its node.
  GetOrCreateChat(node_id).callback = std::move(callback);
}

// A callback copied out just before this call can still run once afterwards, so it must not rely
// on its window being alive.
void Info::ClearChatCallback(const std::string& node_id) {
  std::lock_guard lock(lock_);
  if (NodeChat* chat = Find(node_id)) chat->callback = nullptr;
}

void Info::ConnectChanged(Changed handler) {
  std::lock_guard lock(lock_);
  changed_ = std::move(handler);
}

void Info::ConnectMessageSeen(MessageSeen handler) {
  std::lock_guard lock(lock_);
  message_seen_ = std::move(handler);
}

void Info::Reset() {
  // Callbacks are gathered first because they may call back in, which would block while the map is
  // walked under the lock.
  std::vector<Callback> callbacks;
  {
    std::lock_guard lock(lock_);
    for (auto& [id, chat] : chats_) {
      chat.unread = false;
      chat.status = kChatIdle;
      chat.messages.clear();
      chat.index.clear();
      if (chat.callback) callbacks.push_back(chat.callback);
    }
  }
  for (const Callback& callback : callbacks) callback(kEventStatus);
  NotifyChanged();
}

void Info::FillTestData(const std::string& node_id, int status) {
  NodeChat& chat = GetOrCreateChat(node_id);
  chat.status = status;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const struct {
    int minutes_ago;
    bool mine;
    const char* text;
  } kSample[] = {{42, false, "Is the scanner shared yet?"},
                 {40, true, "Sharing it now, connect from your side."},
                 {37, false, "Connected, thanks. It is slow over the VPN."},
                 {33, true, "Turn compression on in the connection settings."},
                 {30, false, "Much better."}};
  int n = 0;
  for (const auto& line : kSample) {
    // Times count back from now: the first line, 42 minutes ago, lies 42 * 60 = 2520 seconds in
    // the past. The lines are appended, so messages already in the record stay.
    AddMessage(chat, std::make_shared<Message>("sample-" + std::to_string(++n), now - line.minutes_ago * 60, line.mine,
                                               line.text, kStateSeen));
  }
  Call(chat.callback, kEventHistory);
}

void Info::NotifyChanged() {
  Changed changed;
  {
    std::lock_guard lock(lock_);
    // The copy lets a handler even replace itself through ConnectChanged while it runs.
    changed = changed_;
  }
  if (changed) changed();
}

void Info::NotifyMessageSeen(const std::u16string& node_id, const MessagePtr& message) {
  MessageSeen handler;
  {
    std::lock_guard lock(lock_);
    handler = message_seen_;
  }
  if (handler) handler(node_id, message);
}

}  // namespace tarvo::gui::chat
