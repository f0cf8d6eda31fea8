/*
 * Shows the node's name and chat status on a coloured band and offers a Retry link while the chat
 * is idle. SetStatus chooses text and colour, then MaybeShowHyperlink places, shows or hides the
 * link. A click posts UWM_CHAT_RETRY to the parent and hides the link until a timer brings it back
 * or the status leaves idle.
 */
#include "gui/windows/chat/ChatWidgetHeader.h"

#include <memory>

#include "gui/windows/Scaling.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/chat/ChatMessage.h"
#include "gui/windows/i18n/StringIds.h"

namespace tarvo::gui::chat {
namespace {

namespace ui = platform::ui;

constexpr ui::ColorRef kWhite = 0xFFFFFF;
constexpr ui::ColorRef kReadyBackground = 0xFB8A11;
constexpr ui::ColorRef kGreyBackground = 0xACACAC;

// Allocates a separate font for each label.
CFontX* OwnedFont(int height) {
  auto* font = new CFontX();
  font->Create(height, false, false);
  return font;
}

}  // namespace

CChatWidgetHeader::CChatWidgetHeader() : CControlItem(*this, ScaledSize(100, 40), Rules{}) {}

bool CChatWidgetHeader::Create(ui::Wnd* parent) {
  unsigned window_style = ui::style::kChild;
  if (visible_) window_style |= ui::style::kVisible;
  return Wnd::Create(parent, StoredRect(), window_style, u"ChatWidgetHeader", 0);
}

void CChatWidgetHeader::OnCreate() {
  name_.SetFont(OwnedFont(ScaleY(16)), true);
  name_.SetText(u"Node")->SetTextColor(kWhite);
  status_.SetFont(OwnedFont(ScaleY(13)), true);
  status_.SetText(u"...")->SetTextColor(kWhite);
  retry_.SetFontHeight(ScaleY(13));
  retry_.SetUnderline(true);
  retry_.Create(TranslateId(IDS_CHAT_RETRY), {0, 0}, this, kRetryLinkId);
  retry_.SetTextColors(kWhite, kWhite, kWhite, kWhite);
  retry_.SetVisible(false);
  layout_.SetMargins(ScaledSize(30, 9));
  layout_.AddItem(&name_, false)->SetStretchX(1);
  layout_.AddItem(&status_, false)->SetStretchX(1);
  layout_.Layout();
  // The base version sets the size without touching the link; the second layout below then spreads
  // the labels over the final size.
  CControlItem::SetSize(layout_.GetMinSize());
  layout_.SetSize(size_);
  layout_.Layout();
}

ui::LRESULT CChatWidgetHeader::WindowProc(unsigned message, ui::WPARAM w, ui::LPARAM l) {
  switch (message) {
    case ui::msg::kCreate:
      OnCreate();
      break;
    case ui::msg::kCommand:
      if (ui::CommandId(w) == kRetryLinkId && ui::CommandCode(w) == ui::notify::kButtonClicked) {
        OnRetryClick();
        return 0;
      }
      break;
    case ui::msg::kTimer:
      if (w == kRetryTimer) {
        OnRetryTimer();
        return 0;
      }
      break;
    default:
      break;
  }
  return Wnd::WindowProc(message, w, l);
}

void CChatWidgetHeader::OnPaint(ui::Canvas& canvas) {
  canvas.FillRect(GetClientRect(), background_);
  name_.Draw(canvas);
  status_.Draw(canvas);
}

void CChatWidgetHeader::SetSize(CSize size) {
  CControlItem::SetSize(size);
  // The labels are laid out first because the link takes its place from the status label.
  layout_.SetSize(size);
  layout_.Layout();
  MaybeShowHyperlink(false);
}

void CChatWidgetHeader::SetStatus(int status) {
  status_code_ = status;
  int text = IDS_CHAT_STATUS_IDLE;
  ui::ColorRef background = kGreyBackground;
  switch (status) {
    case kChatConnecting:
    case kChatHandshake: text = IDS_CHAT_STATUS_CONNECTING; break;
    case kChatReady:
      text = IDS_CHAT_STATUS_READY;
      background = kReadyBackground;
      break;
    case kChatOffline: text = IDS_CHAT_STATUS_OFFLINE; break;
    case kChatDeleted: text = IDS_CHAT_STATUS_LOGOUT; break;
    case kChatCantChat: text = IDS_CHAT_STATUS_CANT_CHAT; break;
    case kChatWrongProto: text = IDS_CHAT_STATUS_WRONG_PROTO; break;
    case kChatNoService: text = IDSP_NO_SERVICE_TITLE; break;
    // Idle and unknown codes both end here, so an unknown one also gets the idle text and the
    // Retry link.
    default: status_code_ = kChatIdle; break;
  }
  // The idle text keeps a blank before the Retry link that follows it.
  status_.SetText(TranslateId(text) + (status_code_ == kChatIdle ? u" " : u""));
  // Must be set before the link is updated, which copies this colour as its own background.
  background_ = background;
  MaybeShowHyperlink(false);
  Invalidate();
}

void CChatWidgetHeader::MaybeShowHyperlink(bool repaint) {
  if (status_code_ != kChatIdle) {
    // Leaving idle ends the wait, so the link shows at once when the chat becomes idle again. The
    // timer is touched only when the window exists, since a status may come earlier.
    retry_pending_ = false;
    if (Exists()) KillTimer(kRetryTimer);
    retry_.SetVisible(false);
  } else {
    const CPoint at = status_.GetPosition();
    // The link starts where the status text ends: a label at 30 with text 50 wide puts it at 80.
    retry_.SetPosition({at.x + status_.GetFullTextSize().cx, at.y});
    retry_.SetBackgroundColor(background_);
    // During the wait after a click, a resize or another idle status must not bring the link back.
    retry_.SetVisible(!retry_pending_);
  }
  if (repaint) Invalidate();
}

void CChatWidgetHeader::OnRetryClick() {
  // Posted rather than sent, so the parent handles it after this method has finished hiding the
  // link.
  if (GetParent()) GetParent()->PostMessage(UWM_CHAT_RETRY, 0, 0);
  retry_pending_ = true;
  retry_.SetVisible(false);
  SetTimer(kRetryTimer, kRetryMilliseconds);
  Invalidate();
}

void CChatWidgetHeader::OnRetryTimer() {
  if (retry_pending_) {
    retry_pending_ = false;
    MaybeShowHyperlink(true);
  }
  // Stopped on its first tick, so one click gives one wait of 5 seconds.
  KillTimer(kRetryTimer);
}

void CChatWidgetHeader::SetNodeName(const std::u16string& name) {
  name_.SetText(name);
  Invalidate();
}

}  // namespace tarvo::gui::chat
