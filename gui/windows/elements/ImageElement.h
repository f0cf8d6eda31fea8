#pragma once

#include <memory>
#include <string>

#include "gui/windows/elements/Element.h"
#include "gui/windows/elements/Tooltips.h"
#include "gui/windows/images/DrawableImage.h"

// A picture as large as itself, with an optional tooltip.
class CImageElement : public IElementWithTooltip, public CElement {
 public:
  // The element is always as large as its picture.
  void SetSize(CSize) override {}
  CSize GetSize() override { return image_ ? image_->GetSize() : CSize{}; }
  CSize GetMinSize() override { return GetSize(); }

  // From the picture cache; notifies the layout.
  void SetImageById(unsigned id);
  // An empty pointer is ignored; notifies the layout.
  void SetImage(std::shared_ptr<IDrawableImage> image);
  // From the file cache, when the file loads; does not notify the layout.
  void SetImageFromFile(const std::u16string& path);
  // Reserves room for a picture that comes later: only while there is none.
  void SetStubSize(CSize size);
  void SetTooltipText(std::u16string text) { tooltip_ = std::move(text); }

  void Draw(platform::ui::Canvas& canvas) override;
  bool HasTooltip() override { return visible_ && !tooltip_.empty(); }
  bool HitTest(CPoint point) override;
  std::u16string GetTooltipText() override { return tooltip_; }

 private:
  std::shared_ptr<IDrawableImage> image_;
  CSize stub_size_;
  std::u16string tooltip_;
};
