#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

// The client's chat store as the model and the node header rows use it: per
// node its display name, its status word and whether received messages wait
// unseen. Any thread; the changed handler runs after the lock is released.
namespace tarvo::gui::chat {

class Info {
 public:
  using Changed = std::function<void()>;

  void ConnectChanged(Changed handler);
  // An empty name is ignored; a new name notifies.
  void SetNodeName(const std::u16string& node_id, const std::u16string& name);
  std::u16string GetNodeName(const std::u16string& node_id) const;
  void SetChatStatus(const std::u16string& node_id, const std::string& status);
  void SetUnread(const std::u16string& node_id, bool unread);
  bool IsChatReady(const std::u16string& node_id) const;
  bool HasUnreadMessages(const std::u16string& node_id) const;

 private:
  struct NodeChat {
    std::u16string name;
    std::string status;
    bool unread = false;
  };
  // Runs `change` on the node's record under the lock; notifies when it
  // answers true.
  void Change(const std::u16string& node_id, const std::function<bool(NodeChat&)>& change);

  mutable std::mutex lock_;
  std::map<std::u16string, NodeChat> chats_;
  Changed changed_;
};

}  // namespace tarvo::gui::chat
