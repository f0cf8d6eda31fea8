/*
 * Lets a chat window run without a real controller: questions get fixed or preset answers, and
 * requests to open a node or send a text are kept in order for a test to compare afterwards.
 */
#pragma once

#include <string>
#include <vector>

#include "gui/windows/chat/ChatInfo.h"
#include "gui/windows/chat/ChatWindowDelegate.h"

namespace tarvo::gui::chat::testing {

// The controller side of a chat window, recording what the window asks.
struct FakeChatOwner : ChatWindowDelegate {
  Info info;
  std::vector<std::u16string> sent;
  std::vector<std::u16string> opened;
  bool accept_sends = true;
  platform::ui::Rect main_window{100, 100, 500, 400};

  Info& GetChatInfo() override { return info; }
  std::u16string GetModelNodeName(const std::u16string& node_id) override { return u"Node " + node_id; }
  bool ChatOpenToNode(const std::u16string& node_id) override {
    opened.push_back(node_id);
    return true;
  }
  // The text is recorded before accept_sends is returned, so a refused send shows up in sent too.
  bool ChatSendMessage(const std::u16string&, const std::u16string& text) override {
    sent.push_back(text);
    return accept_sends;
  }
  bool IsChatWindowAt(CPoint, CSize) override { return false; }
  platform::ui::Rect GetMainWindowRect() override { return main_window; }
  bool IsMainWindowMaximized() override { return false; }
  void BringToFront(platform::ui::Wnd&) override {}
};

}  // namespace tarvo::gui::chat::testing
