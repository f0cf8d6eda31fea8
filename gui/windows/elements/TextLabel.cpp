/*
 * Measures, shortens and draws one line of text. The setters store their value and rebuild the
 * shown text through UpdateDisplayText, which compares the full text with the width limit. Extents
 * are kept behind dirty flags, so a change of text or font has to mark the extents it affects
 * before anything measures again. SetSize turns its width into that limit, so a text set later is
 * cut to the same room.
 */
#include "gui/windows/elements/TextLabel.h"

#include "gui/windows/Scaling.h"
#include "platform/ui/canvas/SystemColors.h"

CTextLabel::CTextLabel()
    : color_(GetSysColorRgb(platform::ui::sys_color::kWindowText)),
      disabled_color_(GetSysColorRgb(platform::ui::sys_color::kGrayText)) {}

int CTextLabel::Measure(std::u16string_view text) const { return FontMeasurer().Measure(text, Font()).cx; }

// The cache does not remember which text it measured; callers must pair each cache with one text
// and mark it dirty when that text changes.
CSize CTextLabel::Extent(CachedExtent& cached, const std::u16string& text) {
  if (cached.dirty) {
    cached.size = FontMeasurer().Measure(text, Font());
    cached.dirty = false;
  }
  return cached.size;
}

CTextLabel* CTextLabel::SetText(std::u16string text) {
  // Rows set all their texts again on every new record; most are the same.
  if (text == full_text_) return this;
  full_text_ = std::move(text);
  // Has to come before UpdateDisplayText, which would otherwise decide on shortening by the old
  // text's width.
  full_extent_.dirty = true;
  size_dirty_ = true;
  UpdateDisplayText();
  NotifyLayoutChanged();
  return this;
}

void CTextLabel::SetFont(CFontX* font, bool owns) {
  owned_font_.reset(owns ? font : nullptr);
  font_ = font;
  // The space and the ellipsis never change as texts, but their extents depend on the font too.
  for (CachedExtent* cached : {&space_extent_, &ellipsis_extent_, &full_extent_, &display_extent_}) {
    cached->dirty = true;
  }
  UpdateDisplayText();
}

void CTextLabel::SetMaxWidth(int width) {
  max_width_ = width;
  UpdateDisplayText();
}

CSize CTextLabel::GetFullTextSize() { return Extent(full_extent_, full_text_); }

CSize CTextLabel::GetDisplayTextSize() {
  return display_text_.empty() ? Extent(space_extent_, u" ") : Extent(display_extent_, display_text_);
}

void CTextLabel::SetSize(CSize size) {
  size_ = size;
  size_dirty_ = false;
  SetMaxWidth(size.cx);
}

CSize CTextLabel::GetSize() {
  if (size_dirty_) {
    size_ = GetDisplayTextSize();
    // A limit replaces the measured width even for narrower text: 40 wide under a limit of 100
    // reports 100.
    if (max_width_ >= 0) {
      size_.cx = max_width_;
    }
    size_dirty_ = false;
  }
  return size_;
}

void CTextLabel::Draw(platform::ui::Canvas& canvas) {
  if (!visible_) {
    return;
  }
  const platform::ui::FontSpec previous_font = canvas.GetFont();
  canvas.SetFont(Font());
  canvas.SetTextColor(enabled_ ? color_ : disabled_color_);
  canvas.TextOut(position_, display_text_);
  canvas.SetFont(previous_font);
}

// Tests the extent of the shown text, not the stored size, so the unused room beside a short text
// does not count.
bool CTextLabel::HitTest(CPoint point) {
  return platform::ui::Rect::FromOriginSize(position_, GetDisplayTextSize()).Contains(point);
}

// Finds the shortened text by halving the prefix length. The search is
// approximate by design: the result may be a character or so longer or
// shorter than the longest prefix that fits.
void CTextLabel::UpdateDisplayText() {
  const int max = max_width_;
  if (max < 0 || GetFullTextSize().cx <= max) {
    display_text_ = full_text_;
    truncated_ = false;
    display_extent_.dirty = true;
    return;
  }
  truncated_ = true;
  const int ellipsis = Extent(ellipsis_extent_, u"...").cx;
  if (ellipsis >= max) {
    display_text_ = u"...";
    display_extent_.dirty = true;
    return;
  }
  const int length = static_cast<int>(full_text_.size());
  int step = length / 2;
  int n = length / 2;
  // With 16 characters of width 10, an ellipsis of 30 and a limit of 100, n goes 8 (110, too
  // wide), 4 (70), 6 (90), 7 (100, exact). Without an exact match the loop ends once step reaches
  // 0.
  while (step > 0 && n > 0) {
    const int width = Measure(std::u16string_view(full_text_).substr(0, n)) + ellipsis;
    if (width == max) {
      break;
    }
    step /= 2;
    n += width > max ? -step : step;
  }
  display_text_ = full_text_.substr(0, n) + u"...";
  display_extent_.dirty = true;
}
