/*
 * Shows a strip with the reason why a chat is impossible, and keeps its height fitted to the
 * wrapped text. SetStatus picks the text and the visibility; text and width changes both end in
 * FitText, which measures, resizes the control and lays it out again. The parent layout is told
 * when the status or the height changes.
 */
#include "gui/windows/chat/ChatWidgetError.h"

#include <algorithm>

#include "gui/windows/Scaling.h"
#include "gui/windows/chat/ChatMessage.h"
#include "gui/windows/i18n/StringIds.h"

namespace tarvo::gui::chat {
namespace {
namespace ui = platform::ui;
constexpr int kUnlimited = 10000;
}  // namespace

CChatWidgetError::CChatWidgetError() : CControlItem(*this, {100, 20}, Rules{}) {}

bool CChatWidgetError::Create(ui::Wnd* parent) {
  unsigned window_style = ui::style::kChild;
  if (visible_) window_style |= ui::style::kVisible;
  return Wnd::Create(parent, StoredRect(), window_style, u"ChatWidgetError", 0);
}

ui::LRESULT CChatWidgetError::WindowProc(unsigned message, ui::WPARAM w, ui::LPARAM l) {
  if (message == ui::msg::kCreate) OnCreate();
  return Wnd::WindowProc(message, w, l);
}

void CChatWidgetError::OnCreate() {
  font_.Create(ScaleY(13), false, false);
  text_.SetText(TranslateId(IDS_CHAT_ERROR_CANT_CHAT))->SetTextColor(0xFFFFFF);
  text_.SetFont(font_);
  layout_.SetMargins(ScaledSize(30, 8));
  layout_.AddItem(&text_, false)->SetStretchX(1);
  FitText(size_.cx);
}

void CChatWidgetError::OnPaint(ui::Canvas& canvas) {
  canvas.FillRect({0, 0, size_.cx, size_.cy}, background_);
  text_.Draw(canvas);
}

void CChatWidgetError::SetStatus(int status) {
  // The status starts as 6, kChatCantChat, whose text OnCreate already puts in.
  if (status == status_) return;
  status_ = status;
  if (status == kChatCantChat || status == kChatWrongProto) {
    SetText(TranslateId(status == kChatCantChat ? IDS_CHAT_ERROR_CANT_CHAT : IDS_CHAT_ERROR_WRONG_PROTO));
    SetVisible(true);
  } else {
    SetText(u"");
    SetVisible(false);
  }
  layout_.Layout();
  NotifyLayoutChanged();
}

void CChatWidgetError::SetText(const std::u16string& text) {
  text_.SetText(text);
  FitText(size_.cx);
  Invalidate();
}

void CChatWidgetError::FitText(int width) {
  const CSize margins = layout_.GetMargins();
  // At least 1 is left for the text: a width of 40 with side margins of 30 would otherwise give
  // -20.
  const int inner = std::max(width - 2 * margins.cx, 1);
  text_size_ = {inner, text_.CalcTextSize(text_.GetText(), inner, kUnlimited).cy};
  text_.SetSize(text_size_);
  // The base version is called because this class's own SetSize would come back into FitText.
  CControlItem::SetSize(GetMinSize());
  layout_.SetSize(size_);
  layout_.Layout();
}

void CChatWidgetError::SetSize(CSize size) {
  if (size == size_) return;
  // The old height is kept because FitText overwrites size_.
  const int height = size_.cy;
  FitText(size.cx);
  // Narrower means more lines: the strip asks for the height they need.
  if (size_.cy != height) NotifyLayoutChanged();
  Invalidate();
}

CSize CChatWidgetError::GetMinSize() {
  const CSize margins = layout_.GetMargins();
  return {text_size_.cx + 2 * margins.cx, text_size_.cy + 2 * margins.cy};
}

}  // namespace tarvo::gui::chat
