#include "gui/windows/GradientCdc.h"

#include "gui/windows/Scaling.h"
#include "platform/ui/canvas/Canvas.h"

using platform::ui::TriVertex;

CGradientCdc::CGradientCdc(platform::ui::Wnd* owner) : owner_(owner) {}

void CGradientCdc::SetColors(platform::ui::ColorRef top_left, platform::ui::ColorRef top_right,
                             platform::ui::ColorRef bottom_left, platform::ui::ColorRef bottom_right) {
  top_left_ = top_left;
  top_right_ = top_right;
  bottom_left_ = bottom_left;
  bottom_right_ = bottom_right;
  dirty_ = true;
}

void CGradientCdc::SetSize(int width, int height) {
  const platform::ui::Size size{width, height};
  if (size != size_) {
    size_ = size;
    dirty_ = true;
  }
}

const platform::ui::Image& CGradientCdc::GetDC() {
  if (dirty_ || !bitmap_) {
    Render();
  }
  return *bitmap_;
}

void CGradientCdc::Render() {
  // The new picture is made before the old one goes, so a render never
  // hands out the same picture object twice.
  auto bitmap = platform::ui::Image::Create(size_);
  {
    platform::ui::Canvas canvas(bitmap);
    const int w = size_.cx;
    const int h = size_.cy;
    // Two triangles that share the diagonal from bottom-left to top-right,
    // so the colours blend across the whole rectangle without a seam.
    TriVertex first[3] = {{0, 0}, {0, h}, {w, 0}};
    SetGradientVertexColors3(first, top_left_, bottom_left_, top_right_);
    TriVertex second[3] = {{w, h}, {0, h}, {w, 0}};
    SetGradientVertexColors3(second, bottom_right_, bottom_left_, top_right_);
    canvas.GradientFillTriangle(first);
    canvas.GradientFillTriangle(second);
  }
  bitmap_ = std::move(bitmap);
  dirty_ = false;
}
