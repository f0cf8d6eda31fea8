#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "gui/windows/chat/ChatInfo.h"
#include "gui/windows/chat/ChatWindowDelegate.h"
#include "gui/windows/controller/ControllerPorts.h"
#include "gui/windows/controller/ServiceFacade.h"

namespace tarvo::gui {

namespace chat {
class CChatDialog;
}

// The ids of the messages this program sends: the node, the time of the
// run's first send and a counter across all nodes ("N-1734450000-1").
class ChatMessageIds {
 public:
  // Seconds since 1970; the system clock unless a test passes one.
  using Clock = int64_t (*)();
  explicit ChatMessageIds(Clock clock = nullptr) : clock_(clock) {}
  std::string Next(const std::string& node_id);
  // The one the program's chat windows use.
  static ChatMessageIds& Process();

 private:
  Clock clock_;
  bool started_ = false;
  int64_t start_stamp_ = 0;
  int counter_ = 0;
};

// The controller's chat windows, one per node, and its chat commands:
// opening a chat, sending the user's messages, acknowledging the ones the
// user has seen. A window closed by the user is only hidden and shown again
// on the next open; all go when this object goes. Window thread only.
class CChatWindows : public IChatHub, public chat::ChatWindowDelegate {
 public:
  // The window side the chat windows need from the program.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual bool IsServiceLinkInitialised() = 0;
    // The model's name of a node, with its fallback.
    virtual std::u16string GetNodeName(const std::u16string& node_id) = 0;
    virtual platform::ui::Rect GetMainWindowRect() = 0;
    virtual bool IsMainWindowMaximized() = 0;
    virtual void BringToFront(platform::ui::Wnd& window) = 0;
    // "Failed to open the chat window" over the main window.
    virtual void ShowCantOpenChat() = 0;
  };

  CChatWindows(chat::Info& info, std::shared_ptr<IServiceFacade> facade, Delegate* delegate,
               ChatMessageIds& ids = ChatMessageIds::Process());
  ~CChatWindows() override;

  // IChatHub
  void SetChatStatus(const std::string& node_id, const std::string& status) override;
  void SetChatStatusAndHistory(const std::string& node_id, const std::string& status,
                               const Json::Value& history) override;
  void SetChatMessage(const std::string& node_id, const Json::Value& message) override;
  void Reset() override;
  bool OpenToNode(const std::string& node_id) override;
  void CloseAllWindows() override;
  void NotifyServiceConnection(bool connected) override;

  bool ChatAckMessage(const std::u16string& node_id, const std::string& message_id);
  // The window of a node, or null when it was never opened.
  chat::CChatDialog* FindWindow(const std::string& node_id) const;

  // chat::ChatWindowDelegate
  chat::Info& GetChatInfo() override { return info_; }
  std::u16string GetModelNodeName(const std::u16string& node_id) override;
  bool ChatOpenToNode(const std::u16string& node_id) override;
  bool ChatSendMessage(const std::u16string& node_id, const std::u16string& text) override;
  bool IsChatWindowAt(CPoint point, CSize offset) override;
  platform::ui::Rect GetMainWindowRect() override { return delegate_->GetMainWindowRect(); }
  bool IsMainWindowMaximized() override { return delegate_->IsMainWindowMaximized(); }
  void BringToFront(platform::ui::Wnd& window) override { delegate_->BringToFront(window); }

 private:
  chat::Info& info_;
  std::shared_ptr<IServiceFacade> facade_;
  Delegate* delegate_;
  ChatMessageIds& ids_;
  std::map<std::string, std::unique_ptr<chat::CChatDialog>> windows_;
};

}  // namespace tarvo::gui
