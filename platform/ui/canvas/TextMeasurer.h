#pragma once

#include <memory>
#include <string_view>

#include "platform/ui/canvas/Font.h"
#include "platform/ui/canvas/Geometry.h"

namespace platform::ui {

// Measures single lines of text. Layout code takes it as a parameter so that
// its tests can use the fixed-width measurer and expect exact figures.
class TextMeasurer {
 public:
  virtual ~TextMeasurer() = default;
  // Width and height of the text on one line; line breaks are not interpreted.
  virtual Size Measure(std::u16string_view text, const FontSpec& font) const = 0;
  // Height of one line of the font, the step between wrapped lines.
  virtual int LineHeight(const FontSpec& font) const = 0;
};

// Measures with pango exactly as a Canvas draws. Window thread only.
std::unique_ptr<TextMeasurer> CreatePangoTextMeasurer();

// Every UTF-16 unit is `char_width` wide, every line `line_height` high,
// whatever the font: layout tests get exact, font-independent figures.
class FixedWidthTextMeasurer : public TextMeasurer {
 public:
  FixedWidthTextMeasurer(int char_width, int line_height)
      : char_width_(char_width), line_height_(line_height) {}
  Size Measure(std::u16string_view text, const FontSpec&) const override {
    return {static_cast<int>(text.size()) * char_width_, line_height_};
  }
  int LineHeight(const FontSpec&) const override { return line_height_; }

 private:
  int char_width_;
  int line_height_;
};

}  // namespace platform::ui
