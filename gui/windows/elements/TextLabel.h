#pragma once

#include <memory>
#include <string>

#include "gui/windows/Fonts.h"
#include "gui/windows/elements/Element.h"
#include "gui/windows/elements/Tooltips.h"
#include "platform/ui/canvas/Color.h"

// One line of text that shortens itself with "..." when it is wider than
// the room it is given, and then offers the full text as its tooltip.
// Text extents are cached and measured again only when text or font change.
class CTextLabel : public IElementWithTooltip, public CElement {
 public:
  CTextLabel();

  // Notifies the layout when the text changed.
  CTextLabel* SetText(std::u16string text);
  const std::u16string& GetDisplayText() const { return display_text_; }
  bool IsTruncated() const { return truncated_; }
  // Null: the default font. An owned font is freed when replaced or with
  // the label. Does not notify the layout.
  void SetFont(CFontX* font, bool owns);
  // Negative: no limit.
  void SetMaxWidth(int width);
  CTextLabel* SetTextColor(platform::ui::ColorRef color) { color_ = color; return this; }

  CSize GetFullTextSize();
  // An empty label measures as one space, keeping the height of a line.
  CSize GetDisplayTextSize();
  int GetBottom() const { return position_.y + size_.cy; }

  // Also makes the given width the maximum width.
  void SetSize(CSize size) override;
  CSize GetSize() override;
  // A label can shrink to the ellipsis.
  CSize GetMinSize() override { return Extent(ellipsis_extent_, u"..."); }

  // Not clipped to the size.
  void Draw(platform::ui::Canvas& canvas) override;

  bool HasTooltip() override { return visible_ && truncated_; }
  bool HitTest(CPoint point) override;
  std::u16string GetTooltipText() override { return full_text_; }

 private:
  struct CachedExtent {
    CSize size;
    bool dirty = true;
  };
  CSize Extent(CachedExtent& cached, const std::u16string& text);
  int Measure(std::u16string_view text) const;
  platform::ui::FontSpec Font() const { return font_ ? font_->Spec() : platform::ui::FontSpec{}; }
  void UpdateDisplayText();

  std::u16string full_text_;
  std::u16string display_text_;
  bool truncated_ = false;
  CFontX* font_ = nullptr;
  std::unique_ptr<CFontX> owned_font_;
  platform::ui::ColorRef color_;
  platform::ui::ColorRef disabled_color_;
  int max_width_ = -1;
  CSize size_{-1, -1};
  CachedExtent space_extent_;
  CachedExtent ellipsis_extent_;
  CachedExtent full_extent_;
  CachedExtent display_extent_;
  bool size_dirty_ = true;
};
