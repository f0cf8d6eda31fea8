/*
 * Draws a push button with a vertical gradient, a border, a caption and an optional focus
 * rectangle. DrawItem hands the paint request to OnDraw, which picks a look from the state and
 * uses it as index into the colours that InitColors sets. Create sets colours and font before it
 * makes the window, so that the first paint finds them ready.
 */
#include "gui/windows/widgets/GradientButton.h"

#include "gui/windows/Scaling.h"
#include "platform/ui/canvas/TextLayout.h"

using platform::ui::Canvas;
using platform::ui::OwnerDrawState;
using platform::ui::Rect;
namespace draw_text = platform::ui::draw_text;

CWGradientButton::CWGradientButton() : CControlItem(*this, ScaledSize(80, 25), Rules{}) {}

bool CWGradientButton::Create(platform::ui::Wnd* parent, int id, bool draw_focus_rect) {
  InitColors();
  font_.Create(ScaleY(12), false, false);
  if (!OwnerDrawButton::Create(parent, StoredRect(), CreationStyle(), caption_, id)) return false;
  draw_focus_rect_ = draw_focus_rect;
  return true;
}

void CWGradientButton::SetText(std::u16string text) {
  // Kept besides the window's own text, because Create passes it on and OnDraw paints from it.
  caption_ = std::move(text);
  SetWindowText(caption_);
  Invalidate();
}

void CWGradientButton::InitColors() {
  text_colors_[kLookNormal] = text_colors_[kLookPressed] = text_colors_[kLookHover] = 0x353535;
  text_colors_[kLookDisabled] = 0x808080;
  border_ = disabled_border_ = 0xACACAC;
  disabled_background_ = 0xF5F5F5;
  gradients_[kLookNormal] = {0xFFFFFF, 0xE6E6E6};
  // The normal gradient upside down, which makes the button look pushed in.
  gradients_[kLookPressed] = {0xE6E6E6, 0xFFFFFF};
  gradients_[kLookHover] = {0xEAEAEA, 0xE6E6E6};
}

void CWGradientButtonDark::InitColors() {
  // Runs first, so that colours not set again below, such as the border, keep the base values.
  CWGradientButton::InitColors();
  text_colors_[kLookHover] = 0x000000;
  disabled_background_ = 0xDDDDDD;
  gradients_[kLookNormal] = {0xE2E2E2, 0xCFCFCF};
  gradients_[kLookPressed] = {0xCFCFCF, 0xE2E2E2};
  gradients_[kLookHover] = {0xDDDDDD, 0xC5C5C5};
}

void CWGradientButton::DrawItem(Canvas& canvas, const Rect& rect, const OwnerDrawState& state) {
  OnDraw(canvas, rect, state);
}

void CWGradientButton::OnDraw(Canvas& canvas, const Rect& rect, const OwnerDrawState& state) {
  const ButtonLook look = ChooseLook(state);
  platform::ui::ColorRef frame = border_;
  // InitColors sets no gradient for the disabled look, so it is filled flat instead.
  if (look == kLookDisabled) {
    canvas.FillRect(rect, disabled_background_);
    frame = disabled_border_;
  } else {
    const Gradient& gradient = gradients_[look];
    canvas.GradientFillRect({0, 0, rect.Width(), rect.Height()}, gradient.top, gradient.bottom,
                            platform::ui::GradientDirection::kVertical);
  }
  DrawSolidBorder(canvas, rect, frame, 1);
  canvas.SetTextColor(text_colors_[look]);
  canvas.SetFont(font_.Spec());
  Rect text = rect;
  canvas.DrawText(caption_, text, draw_text::kCenter | draw_text::kVCenter | draw_text::kSingleLine);
  if (draw_focus_rect_ && state.focus) DrawInsetFocusRect(canvas, rect, 2);
}
