#pragma once

#include <json/value.h>

#include <string>

#include "common/Session/SessionInfo.h"

namespace tarvo {

// Chat between the nodes of a session. Launched at construction and again at
// every sign-in, when it announces every known chat anew.
class Session::ChatManager {
 public:
  // Implemented by the session.
  class Delegate : public Session::Info {};

  virtual ~ChatManager() = default;

  virtual bool Launch(Delegate* delegate) = 0;
  virtual void Terminate() = 0;

  // --- The desktop clients' side --------------------------------------------

  // Opens (or reuses) the chat with a node.
  virtual bool Gui_OpenChat(const std::string& node_id) = 0;
  virtual bool Gui_SendMsg(const std::string& node_id, const std::string& message_id, const std::string& text) = 0;
  virtual bool Gui_AckMsg(const std::string& node_id, const std::string& message_id, const std::string& status) = 0;
  // The chat's status word and its history; false when there is no chat.
  virtual bool Gui_GetChatHistory(const std::string& node_id, std::string& status, Json::Value& history) = 0;
};

}  // namespace tarvo
