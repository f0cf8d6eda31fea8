/*
 * Picks the look for a button state and draws solid, gradient and focus frames inside a given
 * rectangle, with widths scaled to the display.
 */
#include "gui/windows/widgets/ButtonDrawing.h"

#include <algorithm>

#include "gui/windows/Scaling.h"

using platform::ui::Rect;

ButtonLook ChooseLook(const platform::ui::OwnerDrawState& state) {
  if (state.disabled) return kLookDisabled;
  if (state.selected) return kLookPressed;
  if (state.hot) return kLookHover;
  return kLookNormal;
}

namespace {
int BorderWidth(int thickness) { return std::max(1, ScaleX(thickness)); }
}  // namespace

void DrawSolidBorder(platform::ui::Canvas& canvas, const Rect& rect, platform::ui::ColorRef color, int thickness) {
  canvas.FrameRect(rect, color, BorderWidth(thickness));
}

// The side strips leave out the rows of the top and bottom ones, so no corner is copied twice: for
// a 100 by 30 rectangle at the origin and n = 2 they span rows 2 to 28. The right one is read from
// the gradient at {98, 2}.
void DrawPatternBorder(platform::ui::Canvas& canvas, const Rect& rect, CGradientCdc& gradient, int thickness) {
  const int n = BorderWidth(thickness);
  const platform::ui::Image& pixels = gradient.GetDC();
  const Rect strips[] = {
      {rect.left, rect.top, rect.right, rect.top + n},
      {rect.left, rect.bottom - n, rect.right, rect.bottom},
      {rect.left, rect.top + n, rect.left + n, rect.bottom - n},
      {rect.right - n, rect.top + n, rect.right, rect.bottom - n},
  };
  for (const Rect& strip : strips) {
    if (!strip.IsEmpty()) canvas.Copy(pixels, strip, {strip.left - rect.left, strip.top - rect.top});
  }
}

void DrawInsetFocusRect(platform::ui::Canvas& canvas, const Rect& rect, int inset) {
  const int d = ScaleX(inset);
  canvas.DrawFocusRect(rect.Deflated(d, d));
}
