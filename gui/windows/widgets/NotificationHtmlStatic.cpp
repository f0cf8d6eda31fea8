/*
 * Lays a markup text control over a notification bar and keeps the two in step. The base bar works
 * out the text's place, size, font and colours, so creation and resizing run the base first and
 * then copy its results to the control. Mouse moves over the text are passed on to the bar, which
 * would otherwise not notice them.
 */
#include "gui/windows/widgets/NotificationHtmlStatic.h"

#include "gui/windows/widgets/ControlItem.h"

platform::ui::LRESULT CNotificationText::WindowProc(unsigned message, platform::ui::WPARAM w,
                                                   platform::ui::LPARAM l) {
  const platform::ui::LRESULT result = HtmlStatic::WindowProc(message, w, l);
  if (message == platform::ui::msg::kMouseMove && GetParent()) {
    const platform::ui::Point at = platform::ui::PointFromLParam(l);
    const platform::ui::Rect place = GetWindowRect();
    // The point is shifted by the control's own place to fit the parent: with the control at (20,
    // 5), a move at (10, 5) arrives as (30, 10).
    GetParent()->SendMessage(message, w, platform::ui::PointToLParam({place.left + at.x, place.top + at.y}));
  }
  return result;
}

CNotificationHtmlStatic::CNotificationHtmlStatic(std::vector<platform::ui::AppCommand> commands) {
  text_control_.SetAppCommands(std::move(commands));
}

CNotification* CNotificationHtmlStatic::Create(int type, std::u16string text, const platform::ui::Rect& rect,
                                               platform::ui::Wnd* parent) {
  if (!CNotification::Create(type, std::move(text), rect, parent)) return nullptr;
  namespace style = platform::ui::style;
  text_control_.SetFont(font_.Spec());
  text_control_.SetTextColor(text_color_);
  text_control_.SetBackgroundColor(background_);
  text_control_.Create(this, platform::ui::Rect::FromOriginSize(text_position_, text_size_),
                       style::kChild | style::kVisible, u"", kTextId);
  text_control_.SetHtml(text_);
  return this;
}

void CNotificationHtmlStatic::SetSize(CSize size) {
  CNotification::SetSize(size);
  MoveControl(text_control_, text_position_);
  ResizeControl(text_control_, text_size_);
}
