/*
 * Holds one shared picture that also decides the element's size, so the setters that swap it
 * through a cache id, a pointer or a stub notify the layout.
 */
#include "gui/windows/elements/ImageElement.h"

#include "gui/windows/images/ImageCache.h"

void CImageElement::SetImageById(unsigned id) {
  image_ = GetImageCache().GetImage(id);
  NotifyLayoutChanged();
}

void CImageElement::SetImage(std::shared_ptr<IDrawableImage> image) {
  if (!image) {
    return;
  }
  image_ = std::move(image);
  NotifyLayoutChanged();
}

void CImageElement::SetImageFromFile(const std::u16string& path) {
  if (auto image = CPngCache::Instance().GetImageFromFile(path, false)) {
    image_ = std::move(image);
  }
}

void CImageElement::SetStubSize(CSize size) {
  stub_size_ = size;
  if (!image_) {
    image_ = std::make_shared<CStubImage>(size);
    NotifyLayoutChanged();
  }
}

void CImageElement::Draw(platform::ui::Canvas& canvas) {
  if (image_ && visible_) {
    image_->Draw(canvas, position_.x, position_.y);
  }
}

bool CImageElement::HitTest(CPoint point) {
  // Without a picture the size is zero, so the rectangle is empty and no point hits it.
  return visible_ && platform::ui::Rect::FromOriginSize(position_, GetSize()).Contains(point);
}
