/*
 * Adapts the pango measuring code to the TextMeasurer interface, with a measuring context of its
 * own for each measurer.
 */
#include "platform/ui/canvas/TextMeasurer.h"

#include "platform/ui/canvas/PangoText.h"

namespace platform::ui {

namespace {

class PangoTextMeasurer : public TextMeasurer {
 public:
  PangoTextMeasurer() : context_(pango_text::NewMeasuringContext()), measurer_(context_.get()) {}
  Size Measure(std::u16string_view text, const FontSpec& font) const override {
    return measurer_.Measure(text, font);
  }
  int LineHeight(const FontSpec& font) const override { return measurer_.LineHeight(font); }

 private:
  // Must stay declared before measurer_: members are initialised in declaration order, and
  // measurer_ is built from this pointer.
  pango_text::ContextPtr context_;
  pango_text::ContextMeasurer measurer_;
};

}  // namespace

std::unique_ptr<TextMeasurer> CreatePangoTextMeasurer() { return std::make_unique<PangoTextMeasurer>(); }

}  // namespace platform::ui
