#pragma once

#include <json/value.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gui/windows/chat/ChatMessage.h"

// The client's chat as the service reported it, per node: status, display
// name, messages in arrival order with an index by id, whether received
// messages wait unseen, and the one callback of the node's chat window.
// Any thread; every callback and handler runs after the lock is released,
// so it may call back in. Node ids are UTF-8 unless a member takes UTF-16.
namespace tarvo::gui::chat {

// Codes a node's callback receives.
enum ChatEvent : int { kEventStatus = 1, kEventHistory = 3, kEventMessage = 4, kEventName = 8 };

class Info {
 public:
  using Changed = std::function<void()>;
  using MessageSeen = std::function<void(const std::u16string& node_id, const MessagePtr& message)>;
  using Callback = std::function<void(int event)>;
  // A node's name from elsewhere (the model), asked while none is stored.
  using NameLookup = std::function<std::u16string(const std::u16string& node_id)>;

  void SetChatStatus(const std::string& node_id, const std::string& word);
  // `history` replaces the node's messages; a value that is not an array
  // changes nothing.
  void SetChatStatusAndHistory(const std::string& node_id, const std::string& word, const Json::Value& history);
  void SetChatMessage(const std::string& node_id, const Json::Value& value);
  // An empty name is ignored; a node without a record gets none.
  void SetNodeName(const std::u16string& node_id, const std::u16string& name);
  std::u16string GetNodeName(const std::string& node_id, const NameLookup& lookup);
  // Copies the node's messages (the objects are shared); its status.
  int GetMessages(const std::string& node_id, std::vector<MessagePtr>& messages) const;
  bool IsChatReady(const std::u16string& node_id) const;
  bool HasUnreadMessages(const std::u16string& node_id) const;
  // Marks every received message seen and reports each one that was not.
  void SetAllSeen(const std::u16string& node_id);
  void SetChatCallback(const std::string& node_id, Callback callback);
  void ClearChatCallback(const std::string& node_id);
  void ConnectChanged(Changed handler);
  void ConnectMessageSeen(MessageSeen handler);
  // Empties every node (names and callbacks stay) and tells each callback.
  void Reset();
  // A sample conversation for the debug window; window thread only.
  void FillTestData(const std::string& node_id, int status);

 private:
  struct NodeChat {
    std::string node_id;
    std::u16string name;
    int status = kChatIdle;
    std::vector<MessagePtr> messages;
    std::map<std::string, MessagePtr> index;
    bool unread = false;
    Callback callback;
  };

  NodeChat& GetOrCreateChat(const std::string& node_id);
  NodeChat* Find(const std::string& node_id);
  const NodeChat* Find(const std::string& node_id) const;
  static void AddMessage(NodeChat& chat, const MessagePtr& message);
  void NotifyChanged();
  void NotifyMessageSeen(const std::u16string& node_id, const MessagePtr& message);

  mutable std::mutex lock_;
  std::map<std::string, NodeChat> chats_;
  Changed changed_;
  MessageSeen message_seen_;
};

}  // namespace tarvo::gui::chat
