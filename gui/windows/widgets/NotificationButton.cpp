/*
 * Draws a small image button whose fill and edge lines come from a table of colour schemes, with a
 * second set of colours while the mouse is over it. Create and SetScheme let only valid indexes
 * through, and OnDraw relies on that when it reads the table unchecked. The image is fetched after
 * the window exists, and painting does without it until then.
 */
#include "gui/windows/widgets/NotificationButton.h"

#include "gui/windows/Scaling.h"
#include "gui/windows/images/ImageCache.h"

using platform::ui::Canvas;
using platform::ui::ColorRef;
using platform::ui::OwnerDrawState;
using platform::ui::Rect;

namespace {
struct SchemeColors {
  ColorRef fill, fill_hot, line, line_hot;
};
// The scheme number is the row index, so the order of rows must stay in step with the numbers
// callers pass. The first row has four equal colours and therefore shows no hover change.
constexpr SchemeColors kSchemes[CODImageHoverButton::kSchemeCount] = {
    {0x8787FF, 0x8787FF, 0x8787FF, 0x8787FF},  // error bar and banner
    {0xCCFA9A, 0xB7E08A, 0xADD483, 0x9BBE75},  // green banners
    {0xFDDDBB, 0xE3C6A7, 0xE3C6A7, 0xCBB195},  // information
    {0x7B7BFD, 0x6E6EE3, 0x6E6EE3, 0x6262CB},  // warning
    {0xDDDDDD, 0xBCBCBC, 0xDDDDDD, 0xBCBCBC},  // grey
};
constexpr CControlItem::Rules kCloseButtonRules{false, true, false, true};

bool ValidScheme(int scheme) { return scheme >= 0 && scheme < CODImageHoverButton::kSchemeCount; }
}  // namespace

CODImageHoverButton::CODImageHoverButton() : CControlItem(*this, {0, 0}, kCloseButtonRules) {}

bool CODImageHoverButton::Create(int scheme, int border_mode, const Rect& rect, platform::ui::Wnd* parent, int id) {
  // An invalid scheme is refused before anything is stored, so the button keeps its previous
  // state.
  if (!ValidScheme(scheme)) return false;
  scheme_ = scheme;
  border_mode_ = border_mode;
  position_ = rect.TopLeft();
  size_ = rect.GetSize();
  if (!OwnerDrawButton::Create(parent, rect, CreationStyle(false), u"", id)) return false;
  image_ = GetImageCache().GetImage(1037);
  return true;
}

void CODImageHoverButton::SetScheme(int scheme) {
  if (!ValidScheme(scheme)) return;
  scheme_ = scheme;
  Invalidate();
}

void CODImageHoverButton::SetEnable(bool enable) {
  if (enable == enabled_) return;
  enabled_ = enable;
  NotifyLayoutChanged();
}

void CODImageHoverButton::DrawItem(Canvas& canvas, const Rect& rect, const OwnerDrawState& state) {
  OnDraw(canvas, rect, state);
}

void CODImageHoverButton::OnDraw(Canvas& canvas, const Rect& rect, const OwnerDrawState& state) {
  const SchemeColors& scheme = kSchemes[scheme_];
  canvas.FillRect(rect, state.hot ? scheme.fill_hot : scheme.fill);
  if (border_mode_ != kNoLine) {
    const int pen = ScaleY(1);
    const ColorRef line = state.hot ? scheme.line_hot : scheme.line;
    // The modes are tested as bits, so one value can ask for both lines. With a pen of 1 and a
    // height of 30, the bottom line fills row 29 and the top line row 0.
    if (border_mode_ & kBottomLine) canvas.FillRect({0, size_.cy - 1, size_.cx, size_.cy - 1 + pen}, line);
    if (border_mode_ & kTopLine) canvas.FillRect({0, pen - 1, size_.cx, 2 * pen - 1}, line);
  }
  if (image_) {
    const CSize image = image_->GetSize();
    // Half of the spare space goes before the image: one 12 wide in a button 30 wide starts at x
    // 9.
    image_->Draw(canvas, (size_.cx - image.cx) / 2, (size_.cy - image.cy) / 2);
  }
}
