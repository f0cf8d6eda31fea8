#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/canvas/Font.h"
#include "platform/ui/canvas/Geometry.h"
#include "platform/ui/canvas/TextMeasurer.h"

// The client's fonts: the system message font and its restyled set, the
// "Segoe UI" fonts by pixel height with their process-wide cache, text
// measurement and the width rules of buttons. Window thread only.

// What measures text for every font here: pango unless a test put a
// fixed-width measurer in place. Returns the previous one.
std::shared_ptr<platform::ui::TextMeasurer> SetFontMeasurer(std::shared_ptr<platform::ui::TextMeasurer> measurer);
const platform::ui::TextMeasurer& FontMeasurer();

// The system's message font at the screen scale (character height 12 at 96 DPI).
platform::ui::FontSpec CreateSystemMessageFont();

// A "Segoe UI" font, empty until created or copied.
class CFontX {
 public:
  CFontX() = default;
  // Character height `height` in pixels (already scaled), weight 700 or 400.
  void Create(int height, bool bold, bool italic);
  // New weight and slant, same height; nothing while empty.
  void SetStyle(bool bold, bool italic);
  // Takes the other font's description; nothing when it is null or empty.
  void CopyFrom(const CFontX* other);
  bool IsCreated() const { return spec_.has_value(); }
  platform::ui::Size GetTextExtent(std::u16string_view text) const;
  // The description to draw with; the default font while empty.
  platform::ui::FontSpec Spec() const { return spec_.value_or(platform::ui::FontSpec{}); }

 protected:
  std::optional<platform::ui::FontSpec> spec_;
};

// A font that starts as the system message font.
class CMFont : public CFontX {
 public:
  CMFont();
  CMFont(bool bold, double scale);
  CMFont(bool bold, bool italic, double scale);
  // New weight and slant; the height times `scale`, truncated toward zero.
  void SetStyle(bool bold, bool italic, double scale);
  void SetStyle(bool bold, double scale) { SetStyle(bold, false, scale); }
  platform::ui::Size GetSpaceExtent() const { return GetTextExtent(u" "); }
  platform::ui::Size GetMExtent() const { return GetTextExtent(u"M "); }
  platform::ui::Size GetNExtent() const { return GetTextExtent(u"N"); }
};

// One font per (height, bold, italic) for the whole run; callers keep the
// pointers and never delete them.
class CFontCache {
 public:
  static CFontCache& Instance();
  // Height with bit 31 set for bold and bit 30 for italic.
  static std::uint32_t Key(int height, bool bold, bool italic);
  CFontX* GetFont(int height, bool bold, bool italic);

 private:
  std::map<std::uint32_t, std::unique_ptr<CFontX>> fonts_;
};

// Six restyled copies of the system message font: normal, bold, bold x1.1,
// bold x1.5, normal x0.93, italic.
class CFontSet {
 public:
  CFontSet();
  // Copies `font` into every member and styles each again.
  void Rebuild(const CFontX& font);
  CMFont& operator[](size_t index) { return fonts_[index]; }

 private:
  std::array<CMFont, 6> fonts_;
};
CFontSet& GetFontSet();

// The width of a button for one caption in a font of `height`.
int CalcButtonWidth(std::u16string_view text, int height, int min_width);
// One common width for a row of buttons with these captions.
int CalcButtonsWidth(const std::vector<std::u16string>& texts, int height, int min_width);
