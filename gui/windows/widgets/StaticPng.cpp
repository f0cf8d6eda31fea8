/*
 * A child window that paints one cached image over a configurable background. It takes its size
 * from the image, and position, size and visibility are kept in members that Create reads, so they
 * can be prepared before the window exists.
 */
#include "gui/windows/widgets/StaticPng.h"

#include "gui/windows/Scaling.h"
#include "gui/windows/images/ImageCache.h"
#include "gui/windows/widgets/ControlItem.h"
#include "platform/ui/canvas/SystemColors.h"

CStaticPng::CStaticPng() : background_(GetSysColorRgb(platform::ui::sys_color::kButtonFace)) {}

bool CStaticPng::Create(CPoint position, platform::ui::Wnd* parent) {
  position_ = position;
  namespace style = platform::ui::style;
  return Wnd::Create(parent, platform::ui::Rect::FromOriginSize(position_, size_),
                     style::kChild | (visible_ ? style::kVisible : 0), u"CStaticPng");
}

void CStaticPng::SetImageById(unsigned id) {
  image_ = GetImageCache().GetImage(id);
  const CSize size = image_->GetSize();
  // The window is resized only for an image of another size; the repaint below is needed either
  // way.
  if (size != size_) {
    ResizeControl(*this, size);
    size_ = size;
  }
  Invalidate();
}

void CStaticPng::SetPosition(CPoint position) {
  MoveControl(*this, position);
  position_ = position;
}

void CStaticPng::SetVisible(bool visible) {
  if (visible == visible_) return;
  ShowWindow(visible);
  visible_ = visible;
}

void CStaticPng::SetBackgroundColor(platform::ui::ColorRef color) { background_.SetColor(color); }

void CStaticPng::SetBackgroundMode(int mode) {
  background_.SetMode(mode);
  Invalidate();
}

void CStaticPng::SetParentBackground(CGradientCdc* provider) {
  background_.SetProvider(provider);
  Invalidate();
}

void CStaticPng::OnDraw(platform::ui::Canvas& canvas, const platform::ui::Rect& client) {
  // The background goes first so that it shows through transparent parts of the image, and it is
  // all that appears while no image is set.
  background_.Paint(canvas, *this, position_, client);
  if (image_) image_->Draw(canvas, 0, 0);
}
