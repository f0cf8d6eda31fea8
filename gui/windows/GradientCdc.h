#pragma once

#include <memory>

#include "platform/ui/canvas/Color.h"
#include "platform/ui/canvas/Geometry.h"
#include "platform/ui/canvas/Image.h"

namespace platform::ui {
class Wnd;
}

// The background of a page or panel shaded between four corner colours,
// rendered once into an off-screen picture and kept: the panel paints from
// it, and its transparent-looking children copy the part under them.
// Window thread only.
class CGradientCdc {
 public:
  // The owner is kept, not drawn on.
  explicit CGradientCdc(platform::ui::Wnd* owner);

  // Marks the picture for a new render, whatever the values.
  void SetColors(platform::ui::ColorRef top_left, platform::ui::ColorRef top_right,
                 platform::ui::ColorRef bottom_left, platform::ui::ColorRef bottom_right);
  // Marks the picture for a new render only when the size changes.
  void SetSize(int width, int height);
  void SetSize(platform::ui::Size size) { SetSize(size.cx, size.cy); }
  // Renders when marked and returns the picture to copy the background
  // from; it stays valid until the next render.
  const platform::ui::Image& GetDC();

  platform::ui::Wnd* Owner() const { return owner_; }

 private:
  void Render();

  bool dirty_ = true;
  platform::ui::ColorRef top_left_ = 0x00FFFFFF;
  platform::ui::ColorRef top_right_ = 0x0000FFFF;
  platform::ui::ColorRef bottom_left_ = 0x00FF0000;
  platform::ui::ColorRef bottom_right_ = 0x0000C400;
  std::shared_ptr<platform::ui::Image> bitmap_;
  platform::ui::Size size_;
  platform::ui::Wnd* owner_;
};
