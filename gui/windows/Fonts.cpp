/*
 * Turns heights, weights and slants into font descriptions and derives text and button widths from
 * them. Every measurement hands a font's Spec() to the one measurer in MeasurerSlot, so replacing
 * it changes all later results. The message font's height is scaled as the font is built, so the
 * screen scale has to be set first: existing fonts, the static set included, keep their height.
 * CFontX::Create takes pixels and scales nothing.
 */
#include "gui/windows/Fonts.h"

#include <algorithm>

#include "gui/windows/Scaling.h"

using platform::ui::FontSpec;
using platform::ui::Size;

namespace {

std::shared_ptr<platform::ui::TextMeasurer>& MeasurerSlot() {
  static std::shared_ptr<platform::ui::TextMeasurer> measurer;
  return measurer;
}

constexpr int kMessageFontHeight = 12;

// Rounds up to the next multiple of ten unless the width stays at the minimum.
int ButtonWidth(int text_width, int margin, int min_width) {
  const int width = text_width + 2 * margin;
  if (width <= min_width) {
    return min_width;
  }
  // A width of 67 gives 76 / 10 * 10 = 70, while 90 gives 99 / 10 * 10 = 90, so an exact multiple
  // is not raised.
  return (width + 9) / 10 * 10;
}

}  // namespace

std::shared_ptr<platform::ui::TextMeasurer> SetFontMeasurer(std::shared_ptr<platform::ui::TextMeasurer> measurer) {
  // The swap leaves the previous measurer in the parameter; it is null if none was set or needed
  // before.
  std::swap(MeasurerSlot(), measurer);
  return measurer;
}

const platform::ui::TextMeasurer& FontMeasurer() {
  auto& measurer = MeasurerSlot();
  if (!measurer) {
    measurer = platform::ui::CreatePangoTextMeasurer();
  }
  return *measurer;
}

FontSpec CreateSystemMessageFont() {
  FontSpec font;
  font.height = ScaleY(kMessageFontHeight);
  return font;
}

void CFontX::Create(int height, bool bold, bool italic) {
  spec_ = FontSpec{u"Segoe UI", height, bold ? 700 : 400, italic, false};
}

void CFontX::SetStyle(bool bold, bool italic) {
  if (spec_) {
    spec_->weight = bold ? 700 : 400;
    spec_->italic = italic;
  }
}

void CFontX::CopyFrom(const CFontX* other) {
  if (other && other->spec_) {
    spec_ = other->spec_;
  }
}

Size CFontX::GetTextExtent(std::u16string_view text) const { return FontMeasurer().Measure(text, Spec()); }

CMFont::CMFont() { spec_ = CreateSystemMessageFont(); }

CMFont::CMFont(bool bold, double scale) : CMFont() { SetStyle(bold, false, scale); }

CMFont::CMFont(bool bold, bool italic, double scale) : CMFont() { SetStyle(bold, italic, scale); }

void CMFont::SetStyle(bool bold, bool italic, double scale) {
  if (!spec_) {
    return;
  }
  // The qualifier matters: a plain SetStyle(bold, italic) would pick the (bool, double) overload,
  // take italic as the scale and call back into this method without end.
  CFontX::SetStyle(bold, italic);
  spec_->height = static_cast<int>(spec_->height * scale);
}

CFontCache& CFontCache::Instance() {
  static CFontCache cache;
  return cache;
}

std::uint32_t CFontCache::Key(int height, bool bold, bool italic) {
  return static_cast<std::uint32_t>(height) | (bold ? 0x80000000u : 0) | (italic ? 0x40000000u : 0);
}

CFontX* CFontCache::GetFont(int height, bool bold, bool italic) {
  // The first request inserts an empty slot. Each font is its own heap object, so pointers handed
  // out survive later insertions.
  auto& font = fonts_[Key(height, bold, italic)];
  if (!font) {
    font = std::make_unique<CFontX>();
    font->Create(height, bold, italic);
  }
  return font.get();
}

CFontSet::CFontSet() {
  CMFont message_font;
  Rebuild(message_font);
}

void CFontSet::Rebuild(const CFontX& font) {
  struct Style {
    bool bold;
    bool italic;
    double scale;
  };
  static constexpr Style kStyles[6] = {{false, false, 1.0}, {true, false, 1.0},  {true, false, 1.1},
                                       {true, false, 1.5},  {false, false, 0.93}, {false, true, 1.0}};
  for (size_t i = 0; i < fonts_.size(); ++i) {
    // Copying first restores the unscaled height. SetStyle multiplies in place, so styling alone
    // would compound: 12 becomes 13 at 1.1, then 14.
    fonts_[i].CopyFrom(&font);
    fonts_[i].SetStyle(kStyles[i].bold, kStyles[i].italic, kStyles[i].scale);
  }
}

CFontSet& GetFontSet() {
  static CFontSet set;
  return set;
}

int CalcButtonWidth(std::u16string_view text, int height, int min_width) {
  CFontX font;
  font.Create(height, false, false);
  const int margin = std::max(font.GetTextExtent(u"  ").cx, 10);
  return ButtonWidth(font.GetTextExtent(text).cx, margin, min_width);
}

int CalcButtonsWidth(const std::vector<std::u16string>& texts, int height, int min_width) {
  CFontX font;
  font.Create(height, false, false);
  int widest = 0;
  for (const auto& text : texts) {
    widest = std::max(widest, font.GetTextExtent(text).cx);
  }
  // Integer arithmetic: an "A" of 7 pixels gives 10.
  const int margin = std::max(font.GetTextExtent(u"A").cx * 3 / 2, ScaleX(10));
  return ButtonWidth(widest, margin, min_width);
}
