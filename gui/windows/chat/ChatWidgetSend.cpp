/*
 * Builds and runs the input bar of a chat window. Creating the window makes the edit box and the
 * button; a status then sets the colour, enables the button and shows or hides the box. A button
 * click or an Enter arriving as UWM_SPECIAL_CHAR leads to Send, which trims the text and hands it
 * to the delegate with the node id. Code that may run before the edit box exists tests
 * edit_.Exists() first.
 */
#include "gui/windows/chat/ChatWidgetSend.h"

#include <algorithm>
#include <utility>

#include "gui/windows/Scaling.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/chat/ChatMessage.h"
#include "gui/windows/chat/ChatWindowDelegate.h"
#include "gui/windows/images/ImageCache.h"

namespace tarvo::gui::chat {
namespace {

namespace ui = platform::ui;

constexpr ui::ColorRef kSendReadyBackground = 0xFFFFFF;
constexpr ui::ColorRef kSendGreyBackground = 0xACACAC;
constexpr char16_t kEnter = 13;
constexpr char16_t kEscape = 27;

// Returns a copy without outer blanks; inner ones stay. For "  hello there " first stops at 2 and
// last at 13, giving 11 characters; an all-blank text ends with first == last and gives an empty
// string.
std::u16string Trimmed(const std::u16string& text) {
  const auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
  size_t first = 0;
  size_t last = text.size();
  while (first < last && blank(text[first])) ++first;
  while (last > first && blank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

}  // namespace

CChatWidgetSend::CChatWidgetSend() : CControlItem(*this, ScaledSize(100, 50), Rules{}), fixed_height_(ScaleY(50)) {}

void CChatWidgetSend::SetSender(ChatWindowDelegate* delegate, std::u16string node_id) {
  delegate_ = delegate;
  node_id_ = std::move(node_id);
}

bool CChatWidgetSend::Create(ui::Wnd* parent) {
  unsigned window_style = ui::style::kChild;
  if (visible_) window_style |= ui::style::kVisible;
  return Wnd::Create(parent, StoredRect(), window_style, u"ChatWidgetSend", 0);
}

ui::LRESULT CChatWidgetSend::WindowProc(unsigned message, ui::WPARAM w, ui::LPARAM l) {
  if (message == ui::msg::kCreate) {
    const ui::LRESULT result = Wnd::WindowProc(message, w, l);
    // The base handles the message first, then the children are made; -1 reports that one of them
    // could not be created.
    return OnCreate() ? result : -1;
  }
  if (message == ui::msg::kCommand && ui::CommandId(w) == kSendId &&
      ui::CommandCode(w) == ui::notify::kButtonClicked) {
    Send();
    return 0;
  }
  if (message == UWM_SPECIAL_CHAR) {
    // Enter is the window's OK, Escape its Cancel.
    if (w == kEnter) Send();
    // Posted, not sent, so the parent handles the close after this handler has returned.
    if (w == kEscape && GetParent()) GetParent()->PostMessage(ui::msg::kClose, 0, 0);
    return 0;
  }
  return Wnd::WindowProc(message, w, l);
}

bool CChatWidgetSend::OnCreate() {
  line_.SetPosition({0, 0});
  line_.SetSize({size_.cx, ScaleY(1)});
  font_.Create(ScaleY(14), false, false);
  if (!edit_.Create(this, {0, 0, 100, ScaleY(23)}, ui::style::kChild | ui::style::kVisible | ui::style::kTabStop, u"",
                    kEditId)) {
    return false;
  }
  button_.SetBackgroundColor(background_);
  button_.SetNormalImage(GetImageCache().GetImage(1075), false);
  button_.SetHoverImage(GetImageCache().GetImage(1077), false);
  button_.SetDisabledImage(GetImageCache().GetImage(1076), false);
  const CSize image = GetImageCache().GetImage(1075)->GetSize();
  button_.SetSize({image.cx + 2 * ScaleX(10), image.cy + 2 * ScaleY(8)});
  if (!button_.Create(this, kSendId)) return false;
  // Calls the base version, which skips this class's override; the line already has its width and
  // the layout follows below.
  CControlItem::SetSize({size_.cx, fixed_height_});
  LayoutChildren();
  return true;
}

// Places the button from the right edge and gives the edit box the rest. Unscaled, a width of 500
// and a button of 40 put the button at 450 and the box from 20 to 430; the max keeps the width at
// least 1 in a very narrow window.
void CChatWidgetSend::LayoutChildren() {
  const int gap = ScaleX(20);
  const CSize button = button_.GetSize();
  const int button_x = size_.cx - button.cx - gap / 2;
  button_.SetPosition({button_x, (size_.cy - button.cy) / 2});
  const int edit_height = ScaleY(23);
  if (edit_.Exists()) {
    edit_.SetWindowPos(nullptr, gap, (size_.cy - edit_height) / 2, std::max(button_x - 2 * gap, 1), edit_height,
                       ui::swp::kNoZOrder);
  }
}

void CChatWidgetSend::SetSize(CSize size) {
  CControlItem::SetSize(size);
  line_.SetSize({size.cx, ScaleY(1)});
  LayoutChildren();
}

CSize CChatWidgetSend::GetMinSize() { return {ScaleX(200), fixed_height_}; }

bool CChatWidgetSend::OnEraseBackground(ui::Canvas& canvas) {
  canvas.FillRect(GetClientRect(), background_);
  return true;
}

void CChatWidgetSend::OnPaint(ui::Canvas& canvas) {
  canvas.FillRect(GetClientRect(), background_);
  line_.Draw(canvas);
}

void CChatWidgetSend::SetStatus(int status) {
  const bool ready = status == kChatReady;
  background_ = ready ? kSendReadyBackground : kSendGreyBackground;
  button_.SetBackgroundColor(background_);
  button_.SetEnable(ready);
  if (edit_.Exists()) edit_.ShowWindow(ready);
  Invalidate();
}

void CChatWidgetSend::Send() {
  if (!delegate_ || !edit_.Exists()) return;
  const std::u16string text = Trimmed(edit_.GetText());
  if (text.empty()) return;
  // The box is cleared only once the delegate accepts, so a refused text stays as typed, outer
  // blanks included.
  if (delegate_->ChatSendMessage(node_id_, text)) edit_.SetText(u"");
}

void CChatWidgetSend::FocusEdit() {
  if (edit_.Exists()) edit_.SetFocus();
}

}  // namespace tarvo::gui::chat
