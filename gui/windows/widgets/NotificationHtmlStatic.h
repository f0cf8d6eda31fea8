#pragma once

#include <vector>

#include "gui/windows/widgets/Notification.h"
#include "platform/ui/window/HtmlStatic.h"

// The text control over the bar: the mouse over the text is over the bar,
// which shows its close button then.
class CNotificationText : public platform::ui::HtmlStatic {
 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
};

// The notification bar whose text is a small markup with "APP:" command
// links, shown by an HTML static control over the bar.
class CNotificationHtmlStatic : public CNotification {
 public:
  static constexpr int kTextId = 100;

  // The links' commands, copied into the text control.
  explicit CNotificationHtmlStatic(std::vector<platform::ui::AppCommand> commands);

  CNotification* Create(int type, std::u16string text, const platform::ui::Rect& rect,
                        platform::ui::Wnd* parent) override;
  void SetSize(CSize size) override;
  platform::ui::HtmlStatic& TextControl() { return text_control_; }

  // The background and the lines; the text control draws the text.
  void OnDraw(platform::ui::Canvas& canvas, const platform::ui::Rect& client) { DrawBackground(canvas, client); }

 protected:
  void OnPaint(platform::ui::Canvas& canvas) override { OnDraw(canvas, GetClientRect()); }

 private:
  CNotificationText text_control_;
};
