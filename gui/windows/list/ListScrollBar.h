#pragma once

#include "gui/windows/list/ScrollAxis.h"
#include "platform/ui/window/Wnd.h"

namespace tarvo::gui {

// The messages a scroll bar sends its parent; wParam: the scroll code.
inline constexpr unsigned kHScrollMessage = 0x0114;
inline constexpr unsigned kVScrollMessage = 0x0115;

// One scroll bar of a list's scrolling window, drawn by the client: a track
// and a thumb. A press on the track before the thumb asks for a page up,
// after it for a page down; dragging the thumb asks for thumb-track
// positions and, on release, the thumb position. The bar only shows the
// axis it is given: its parent scrolls. Window thread only.
class CListScrollBar : public platform::ui::Wnd {
 public:
  static constexpr int kThickness = 17;

  explicit CListScrollBar(bool vertical) : vertical_(vertical) {}

  bool Create(platform::ui::Wnd* parent);
  // The axis and the content extent to show; repaints.
  void SetAxis(const ScrollAxis& axis, int content);
  ThumbSpan Thumb() const { return ThumbOf(axis_, content_, Track()); }
  // Where a drag has taken the thumb, else the position.
  int TrackPosition() const { return dragging_ ? drag_position_ : axis_.pos; }
  bool Dragging() const { return dragging_; }

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void OnPaint(platform::ui::Canvas& canvas) override;
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }

 private:
  int Track() const;
  int Along(platform::ui::LPARAM l) const;
  void Press(int at);
  void Send(int code);

  const bool vertical_;
  ScrollAxis axis_;
  int content_ = 0;
  bool dragging_ = false;
  int grab_ = 0;  // where along the thumb the drag holds it
  int drag_position_ = 0;
};

}  // namespace tarvo::gui
