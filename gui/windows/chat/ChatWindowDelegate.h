#pragma once

#include <string>

#include "gui/windows/layouts/LayoutItem.h"
#include "platform/ui/canvas/Geometry.h"

namespace platform::ui {
class Wnd;
}

namespace tarvo::gui::chat {

class Info;

// What a chat window asks of the controller that owns it. Window thread.
class ChatWindowDelegate {
 public:
  virtual ~ChatWindowDelegate() = default;
  virtual Info& GetChatInfo() = 0;
  // The model's name of a node, with its fallback.
  virtual std::u16string GetModelNodeName(const std::u16string& node_id) = 0;
  // Shows the node's window and asks the service to open the chat.
  virtual bool ChatOpenToNode(const std::u16string& node_id) = 0;
  // True when the service link took the message.
  virtual bool ChatSendMessage(const std::u16string& node_id, const std::u16string& text) = 0;
  // Whether an open chat window's top-left corner lies near `point`.
  virtual bool IsChatWindowAt(CPoint point, CSize offset) = 0;
  // The main window on the screen; empty when there is none.
  virtual platform::ui::Rect GetMainWindowRect() = 0;
  virtual bool IsMainWindowMaximized() = 0;
  virtual void BringToFront(platform::ui::Wnd& window) = 0;
};

}  // namespace tarvo::gui::chat
