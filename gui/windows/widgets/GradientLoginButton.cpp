/*
 * Paints a button from two ready-made gradients per look, one for the background and one for the
 * frame. InitColors fills both with the colours of each look and then sends the current size
 * through SetSize, which keeps them as large as the button. OnDraw only picks a look and copies or
 * overlays what is already prepared.
 */
#include "gui/windows/widgets/GradientLoginButton.h"

using platform::ui::Canvas;
using platform::ui::ColorRef;
using platform::ui::OwnerDrawState;
using platform::ui::Rect;

// The gradients exist from construction on, so InitColors and SetSize dereference them without a
// null check.
CGradientLoginButton::CGradientLoginButton() {
  for (Look& look : looks_) {
    look.background = std::make_unique<CGradientCdc>(this);
    look.border = std::make_unique<CGradientCdc>(this);
  }
}

void CGradientLoginButton::InitColors() {
  // Each shades from its left colour to its right one.
  struct Set {
    ColorRef background_left, background_right, border_left, border_right, text;
  } const kSets[4] = {
      {0xF1B755, 0xED8F6B, 0xF9E1BB, 0xF7D2C3, 0xFFFFFF},  // normal
      {0xF8DBAA, 0xF6C7B5, 0xF8DBAA, 0xF6C7B5, 0xFFFFFF},  // pressed
      {0xF2B955, 0xED906A, 0xF2B955, 0xED906A, 0xF6C18E},  // disabled
      {0xF4C97F, 0xF1AB8F, 0xFCEED8, 0xFAE6DD, 0xFFFFFF},  // hover
  };
  for (int i = 0; i < 4; ++i) {
    const Set& set = kSets[i];
    looks_[i].background->SetColors(set.background_left, set.background_right, set.background_left,
                                    set.background_right);
    looks_[i].border->SetColors(set.border_left, set.border_right, set.border_left, set.border_right);
    looks_[i].text = set.text;
  }
  SetSize(GetSize());
}

void CGradientLoginButton::SetSize(CSize size) {
  CODButton::SetSize(size);
  for (Look& look : looks_) {
    look.background->SetSize(size);
    look.border->SetSize(size);
  }
}

void CGradientLoginButton::OnDraw(Canvas& canvas, const Rect& rect, const OwnerDrawState& state) {
  Look& look = looks_[ChooseLook(state)];
  canvas.Copy(look.background->GetDC(), Rect::FromOriginSize({0, 0}, GetSize()), {0, 0});
  // The order matters: the frame covers the outer two pixels of the copied background, and the
  // caption goes on top.
  DrawPatternBorder(canvas, rect, *look.border, 2);
  DrawCaption(canvas, rect, look.text);
}
