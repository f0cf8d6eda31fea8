#pragma once

#include <memory>

#include "gui/windows/images/DrawableImage.h"
#include "gui/windows/widgets/ControlItem.h"
#include "platform/ui/window/OwnerDrawButton.h"

// The square close button at the right end of the notification bars and
// banners: the colour of its bar, darker under the mouse, thin lines at its
// top and bottom edge as its border mode asks, and a cross in the middle.
// Its size is fixed at creation. Window thread only.
class CODImageHoverButton : public platform::ui::OwnerDrawButton, public CControlItem {
 public:
  static constexpr int kSchemeCount = 5;
  // Border modes: lines at the bottom (1), the top (2), or both (3).
  enum { kNoLine = 0, kBottomLine = 1, kTopLine = 2, kBothLines = 3 };

  CODImageHoverButton();

  // False for a scheme outside 0 to 4 (nothing is created) or when the
  // window cannot be created.
  bool Create(int scheme, int border_mode, const platform::ui::Rect& rect, platform::ui::Wnd* parent, int id);
  // A scheme outside 0 to 4 is ignored.
  void SetScheme(int scheme);
  int Scheme() const { return scheme_; }

  // The size stays the one of creation.
  void SetSize(CSize) override {}
  // Stores the flag and tells the layout of a change; the window stays
  // enabled.
  void SetEnable(bool enable) override;

  // Paints for `state`; also what a headless test calls.
  void OnDraw(platform::ui::Canvas& canvas, const platform::ui::Rect& rect,
              const platform::ui::OwnerDrawState& state);

 protected:
  void DrawItem(platform::ui::Canvas& canvas, const platform::ui::Rect& rect,
                const platform::ui::OwnerDrawState& state) override;

 private:
  int scheme_ = 0;
  int border_mode_ = kNoLine;
  std::shared_ptr<IDrawableImage> image_;
};
