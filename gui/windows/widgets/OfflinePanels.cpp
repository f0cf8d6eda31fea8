/*
 * Two child windows tell the user about offline state: a note with icon, text and link, and a
 * strip whose link shows or hides offline nodes. Both build their content while handling the
 * creation message, once the base class has accepted it, and both turn a click on their link into
 * a posted message. The note posts to its parent, the strip to the command target it was given.
 * The strip does not watch its source, so UpdateState has to be called after the filter, the
 * setting or the model changes.
 */
#include "gui/windows/widgets/OfflinePanels.h"

#include <algorithm>

#include "gui/windows/Scaling.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/i18n/Placeholders.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/widgets/ControlItem.h"

using platform::ui::Canvas;
using platform::ui::LPARAM;
using platform::ui::LRESULT;
using platform::ui::Rect;
using platform::ui::WPARAM;
namespace msg = platform::ui::msg;
namespace style = platform::ui::style;

namespace {
constexpr platform::ui::ColorRef kNoteIconArea = 0xCECECE;
constexpr platform::ui::ColorRef kNoteTextArea = 0xD5D5D5;
constexpr platform::ui::ColorRef kNoteText = 0x353535;
constexpr platform::ui::ColorRef kStrip = 0xDDDDDD;

// Id and notification code must both match, so other notifications from the same link go on to the
// base class.
bool IsClickFrom(WPARAM w, int id) {
  return platform::ui::CommandId(w) == static_cast<unsigned>(id) &&
         platform::ui::CommandCode(w) == platform::ui::notify::kButtonClicked;
}
}  // namespace

MWOfflineConnNote::MWOfflineConnNote() : size_{424, 100} {}

bool MWOfflineConnNote::Create(platform::ui::Wnd* parent) {
  return Wnd::Create(parent, Rect::FromOriginSize(position_, size_), style::kChild, u"MWOfflineConnNote", 0);
}

// Works from size_ and the scaling alone and needs no window, so a note that was never created can
// be laid out and drawn.
void MWOfflineConnNote::InitContent() {
  const int icon_width = ScaleX(80);
  icon_area_ = {0, 0, icon_width, size_.cy};
  text_area_ = {icon_width, 0, size_.cx, size_.cy};
  icon_.SetImageById(1094);
  icon_.SetPosition({(icon_width - icon_.GetSize().cx) / 2, ScaleY(22)});
  font_.Create(ScaleY(12), false, false);
  text_.SetText(TranslateId(IDSP_OFFLINE_CONN_NOTE));
  text_.SetFont(font_);
  text_.SetTextColor(kNoteText);
  CSize text = text_.CalcTextSize(text_.GetText(), ScaleX(314), 10000);
  // A short text still counts as 314 wide, so its left edge does not move with the length of the
  // wrapped lines.
  text.cx = std::max(text.cx, ScaleX(314));
  text_.SetSize(text);
  // Centres the text in the area right of the icon: unscaled, 424 - 80 - 314 leaves 30, half of it
  // is 15, so x is 95.
  text_.SetPosition({(size_.cx - icon_width - text.cx) / 2 + icon_width, ScaleY(16)});
}

LRESULT MWOfflineConnNote::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  if (message == msg::kCreate) {
    const LRESULT result = Wnd::WindowProc(message, w, l);
    if (result == -1) return result;
    // Has to come before the link is created, because the link's place is taken from the text's
    // position and measured height.
    InitContent();
    link_.SetBackgroundColor(kNoteTextArea);
    link_.SetFontHeight(ScaleY(12));
    const CPoint text = text_.GetPosition();
    link_.Create(TranslateId(IDSP_OFFLINE_BTN_STOP), {text.x, text.y + text_.GetSize().cy + ScaleY(5)}, this,
                 kLinkId);
    // The disabled link keeps the look of the enabled one.
    link_.SetTextColors(kNoteText, kNoteText, kNoteText, 0x000000);
    link_.SetUnderline(true);
    const CSize link = link_.GetSize();
    link_.SetSize({link.cx + 1, link.cy + 5});
    return result;
  }
  if (message == msg::kCommand && IsClickFrom(w, kLinkId)) {
    // Posted, not sent, so the parent acts only after this click handler has returned.
    if (GetParent()) GetParent()->PostMessage(UWM_OFFLINE_DISCONNECT_ALL, 0, 0);
    return 0;
  }
  return Wnd::WindowProc(message, w, l);
}

void MWOfflineConnNote::OnDraw(Canvas& canvas, const Rect&) {
  // The two areas meet at the icon width and together cover the note's size, which is why
  // OnEraseBackground can report success without painting.
  canvas.FillRect(icon_area_, kNoteIconArea);
  icon_.Draw(canvas);
  canvas.FillRect(text_area_, kNoteTextArea);
  text_.Draw(canvas);
}

OfflineNodesPanel::OfflineNodesPanel(IOfflineNodesSource* source, platform::ui::Wnd* command_target)
    : line_(0x979797), source_(source), command_target_(command_target) {}

bool OfflineNodesPanel::Create(platform::ui::Wnd* parent) {
  return Wnd::Create(parent, Rect::FromOriginSize(position_, size_),
                     style::kChild | (visible_ ? style::kVisible : 0), u"OfflineNodesPanel", 0);
}

LRESULT OfflineNodesPanel::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  if (message == msg::kCreate) {
    const LRESULT result = Wnd::WindowProc(message, w, l);
    if (result == -1) return result;
    // A width set before creation is kept; only a zero width or height gets its default.
    if (size_.cx == 0) size_.cx = ScaleX(480);
    if (size_.cy == 0) size_.cy = ScaleY(28);
    ResizeControl(*this, size_);
    line_.SetSize({size_.cx, ScaleY(1)});
    line_.SetPosition({0, 0});
    link_.SetFontHeight(ScaleY(12));
    link_.SetUnderline(true);
    link_.SetBackgroundColor(kStrip);
    link_.Create(FormatPlaceholder(TranslateId(IDSP_OFFLINE_PANEL_SHOW), "{count}", u"..."),
                 ScaledPoint(20, 5), this, kLinkId);
    link_.SetTextColors(0x000000, 0x000000, 0x000000, 0x000000);
    // Needs the link to exist: it replaces the provisional text given above and decides whether
    // the strip is seen at first.
    UpdateState();
    return result;
  }
  if (message == msg::kCommand && IsClickFrom(w, kLinkId)) {
    if (command_target_) {
      // Notification code 0 makes this look like a menu command to the target's command handler.
      command_target_->PostMessage(msg::kCommand, platform::ui::CommandWParam(kCmdViewOffline, 0), 0);
    }
    return 0;
  }
  return Wnd::WindowProc(message, w, l);
}

// Shows the strip only under filter 1, and then if there is no model or the model has a matching
// node. The order of the tests matters: a null source ends in the hidden branch, and the node
// question is asked only once a model exists. The link names the action and not the state, so it
// reads "hide" while offline nodes are shown.
void OfflineNodesPanel::UpdateState() {
  const bool all_devices = source_ && source_->GetViewDevFilter() == 1;
  if (all_devices && (!source_->HasModel() || source_->HasOfflineOwnNodeWithoutDevices())) {
    link_.SetText(TranslateId(source_->GetShowOfflineNodes() ? IDSP_OFFLINE_PANEL_HIDE : IDSP_OFFLINE_PANEL_SHOW));
    ShowWindow(true);
  } else {
    SetVisible(false);
  }
}

void OfflineNodesPanel::SetVisible(bool visible) {
  visible_ = visible;
  ShowWindow(visible);
  Invalidate();
}

void OfflineNodesPanel::SetWidth(int width) {
  size_.cx = width;
  ResizeControl(*this, size_);
  line_.SetSize({width, 0});
  Invalidate();
}

void OfflineNodesPanel::SetTop(int y) {
  position_.y = y;
  MoveControl(*this, position_);
}

// The strip's colour is laid down here, which leaves only the line for OnPaint.
bool OfflineNodesPanel::OnEraseBackground(Canvas& canvas) {
  canvas.FillRect(GetClientRect(), kStrip);
  return true;
}
