/*
 * Shows a caption as a clickable link whose window is just as large as the measured text. Create
 * and SetText both measure the caption with the font, so the size follows the text. Painting takes
 * the colour from the look, lets the background object fill the area first, and then adds the text
 * and the optional underline.
 */
#include "gui/windows/widgets/Hyperlink.h"

#include "gui/windows/Scaling.h"
#include "platform/ui/canvas/TextLayout.h"

using platform::ui::Canvas;
using platform::ui::OwnerDrawState;
using platform::ui::Rect;
namespace draw_text = platform::ui::draw_text;

CHyperlink::CHyperlink() : CControlItem(*this, {0, 0}, Rules{}), font_height_(ScaleY(14)), background_(0xF1F1F1) {}

bool CHyperlink::Create(std::u16string caption, CPoint position, platform::ui::Wnd* parent, int id) {
  SetTextColors(0x777777, 0x353535, 0xACACAC, 0x656565);
  position_ = position;
  font_.Create(font_height_, false, false);
  // The parameter is empty of use after the move, so measuring and window creation read the
  // member. The font must exist by then, and the size is stored before the window rectangle is
  // taken from the stored values.
  caption_ = std::move(caption);
  size_ = font_.GetTextExtent(caption_);
  return OwnerDrawButton::Create(parent, StoredRect(), CreationStyle(false), caption_, id);
}

void CHyperlink::SetText(std::u16string caption) {
  caption_ = std::move(caption);
  SetWindowText(caption_);
  CControlItem::SetSize(font_.GetTextExtent(caption_));
  Invalidate();
}

void CHyperlink::SetTextColors(platform::ui::ColorRef normal, platform::ui::ColorRef pressed,
                               platform::ui::ColorRef disabled, platform::ui::ColorRef hover) {
  colors_[kLookNormal] = normal;
  colors_[kLookPressed] = pressed;
  colors_[kLookDisabled] = disabled;
  colors_[kLookHover] = hover;
  Invalidate();
}

void CHyperlink::SetBackgroundColor(platform::ui::ColorRef color) { background_.SetColor(color); }

void CHyperlink::SetBackgroundMode(int mode) {
  background_.SetMode(mode);
  Invalidate();
}

void CHyperlink::SetParentBackground(CGradientCdc* provider) {
  background_.SetProvider(provider);
  Invalidate();
}

platform::ui::LRESULT CHyperlink::WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) {
  // Returning 1 without calling the base keeps the hand cursor from being replaced; a disabled
  // link falls through to the base handling.
  if (message == platform::ui::msg::kSetCursor && IsWindowEnabled()) {
    SetCursor(platform::ui::Cursor::kHand);
    return 1;
  }
  return OwnerDrawButton::WindowProc(message, w, l);
}

void CHyperlink::DrawItem(Canvas& canvas, const Rect& rect, const OwnerDrawState& state) { OnDraw(canvas, rect, state); }

void CHyperlink::OnDraw(Canvas& canvas, const Rect& rect, const OwnerDrawState& state) {
  const platform::ui::ColorRef color = colors_[ChooseLook(state)];
  background_.Paint(canvas, *this, position_, rect);
  canvas.SetTextColor(color);
  canvas.SetFont(font_.Spec());
  Rect text = rect;
  canvas.DrawText(caption_, text, draw_text::kCenter | draw_text::kVCenter | draw_text::kSingleLine);
  if (underline_) {
    // The line is centred from the measured text, not the rectangle. In a 100 by 20 rectangle with
    // text of 60 by 14 and thickness 1, it starts at x 50 - 30 = 20, y 10 + 7 - 1 = 16, and ends
    // at x 80.
    const int thickness = ScaleY(1);
    const CSize extent = font_.GetTextExtent(caption_);
    const CPoint start{(rect.left + rect.right) / 2 - extent.cx / 2,
                       (rect.top + rect.bottom) / 2 + extent.cy / 2 - thickness};
    canvas.Line(start, {start.x + extent.cx, start.y}, color, thickness);
  }
}
