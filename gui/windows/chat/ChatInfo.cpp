#include "gui/windows/chat/ChatInfo.h"

#include <utility>

namespace tarvo::gui::chat {

void Info::ConnectChanged(Changed handler) {
  std::lock_guard lock(lock_);
  changed_ = std::move(handler);
}

void Info::Change(const std::u16string& node_id, const std::function<bool(NodeChat&)>& change) {
  Changed changed;
  {
    std::lock_guard lock(lock_);
    if (!change(chats_[node_id])) return;
    changed = changed_;
  }
  if (changed) changed();
}

void Info::SetNodeName(const std::u16string& node_id, const std::u16string& name) {
  if (name.empty()) return;
  Change(node_id, [&](NodeChat& chat) { return std::exchange(chat.name, name) != name; });
}

std::u16string Info::GetNodeName(const std::u16string& node_id) const {
  std::lock_guard lock(lock_);
  const auto found = chats_.find(node_id);
  return found == chats_.end() ? std::u16string() : found->second.name;
}

void Info::SetChatStatus(const std::u16string& node_id, const std::string& status) {
  Change(node_id, [&](NodeChat& chat) { return std::exchange(chat.status, status) != status; });
}

void Info::SetUnread(const std::u16string& node_id, bool unread) {
  Change(node_id, [&](NodeChat& chat) { return std::exchange(chat.unread, unread) != unread; });
}

bool Info::IsChatReady(const std::u16string& node_id) const {
  std::lock_guard lock(lock_);
  const auto found = chats_.find(node_id);
  return found != chats_.end() && found->second.status == "ready";
}

bool Info::HasUnreadMessages(const std::u16string& node_id) const {
  std::lock_guard lock(lock_);
  const auto found = chats_.find(node_id);
  return found != chats_.end() && found->second.unread;
}

}  // namespace tarvo::gui::chat
