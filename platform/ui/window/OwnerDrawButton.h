#pragma once

#include "platform/ui/window/Wnd.h"

namespace platform::ui {

// What an owner-drawn control shows at a paint.
struct OwnerDrawState {
  bool selected = false;  // pressed, with the mouse over it
  bool focus = false;
  bool disabled = false;
  bool hot = false;  // the mouse is over it
};

// A button that draws itself: it follows the mouse (hover with a leave
// notice, press with the mouse captured) and the focus, repaints on each
// change, and tells its parent of a click by the button-clicked command
// with its id. Window thread only.
class OwnerDrawButton : public Wnd {
 public:
  OwnerDrawButton() = default;

  OwnerDrawState State() const;

 protected:
  // Paints the whole button for `state`.
  virtual void DrawItem(Canvas& canvas, const Rect& rect, const OwnerDrawState& state) = 0;

  LRESULT WindowProc(unsigned message, WPARAM w, LPARAM l) override;
  void OnPaint(Canvas& canvas) override;
  // The button paints its whole background itself.
  bool OnEraseBackground(Canvas&) override { return true; }

 private:
  bool pressed_ = false;
  bool hot_ = false;
};

}  // namespace platform::ui
