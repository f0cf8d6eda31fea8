/*
 * Fills a control's client area from a single source; a provider that is set wins, whatever the
 * mode says.
 */
#include "gui/windows/widgets/ControlBackground.h"

void CControlBackground::Paint(platform::ui::Canvas& canvas, platform::ui::Wnd& window, CPoint position,
                               const platform::ui::Rect& client) const {
  if (provider_) {
    canvas.Copy(provider_->GetDC(), client, position);
  } else if (mode_ == kParentMode) {
    window.PaintParentBackground(canvas);
  } else {
    canvas.FillRect(client, color_);
  }
}

