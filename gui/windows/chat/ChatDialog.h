#pragma once

#include <string>

#include "gui/windows/chat/ChatWidgetError.h"
#include "gui/windows/chat/ChatWidgetHeader.h"
#include "gui/windows/chat/ChatWidgetMessages.h"
#include "gui/windows/chat/ChatWidgetSend.h"
#include "gui/windows/layouts/BoxLayout.h"
#include "platform/ui/window/Dialog.h"

namespace tarvo::gui::chat {

class ChatWindowDelegate;

// One node's chat window, a modeless top-level window: header, error
// strip, message list and send bar from top to bottom. It reads what it
// shows from the chat model and refreshes on every change the model
// reports for its node. Closing only hides it; the controller shows the
// same window again on the next open. Window thread only.
class CChatDialog : public platform::ui::Dialog {
 public:
  static constexpr unsigned kSeenTimer = 111;
  static constexpr unsigned kSeenMilliseconds = 500;
  static constexpr unsigned kDateTimer = 113;
  static constexpr unsigned kDateMilliseconds = 15000;

  CChatDialog();
  ~CChatDialog() override;

  // False without a delegate or when the window cannot be made.
  bool CreateForNode(ChatWindowDelegate* delegate, const std::u16string& node_id);
  // A window without controller that shows a given title and status.
  bool CreateDebug(const std::u16string& title, int status, bool with_sample);
  void SetDebugStatus(int status, bool with_sample);
  void ShowAndActivate();
  void OnServiceConnectionChanged(bool connected);
  void Refresh();
  CPoint GetWindowPos() const;
  bool IsMinimized() const { return minimized_; }
  bool IsClosed() const { return closed_; }
  bool IsSeenTimerRunning() const { return seen_timer_ != 0; }
  bool IsDateTimerRunning() const { return date_timer_ != 0; }

  CChatWidgetHeader& Header() { return header_; }
  CChatWidgetError& ErrorStrip() { return error_; }
  CChatWidgetMessages& Messages() { return messages_; }
  CChatWidgetSend& SendBar() { return send_; }

  // The size new windows open at: the last size the user gave one.
  static CSize GetDefaultSize();

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void OnPaint(platform::ui::Canvas& canvas) override;

 private:
  bool CreateWindowAt(CPoint position, const std::u16string& title);
  bool InitChildren();
  CPoint GetDefaultPosition() const;
  CPoint PlaceWindow() const;
  std::u16string GetNodeDisplayName();
  std::u16string Title(const std::u16string& name) const;
  void RegisterChatCallback();
  void UnregisterChatCallback();
  void SetChatSeen();
  void StartTimer(unsigned id, unsigned milliseconds, unsigned& slot);
  void StopTimer(unsigned& slot);
  void OnSize(CSize client);
  void OnActivate(bool active);
  void OnTimer(unsigned id);
  void OnCancel();
  void ApplyStatus(int status);

  bool minimized_ = false;
  bool closed_ = true;
  bool shown_once_ = false;
  bool active_ = false;
  ChatWindowDelegate* delegate_ = nullptr;
  std::u16string node_id_;
  std::string node_id_utf8_;
  CChatWidgetHeader header_;
  CChatWidgetError error_;
  CChatWidgetMessages messages_;
  CChatWidgetSend send_;
  // After the widgets: it lets go of them when it goes.
  CVLayout layout_;
  unsigned seen_timer_ = 0;
  bool unread_pending_ = false;
  unsigned date_timer_ = 0;
  std::u16string debug_title_;
  int debug_status_ = 0;
};

}  // namespace tarvo::gui::chat
