#pragma once

#include <pango/pangocairo.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/ui/canvas/Font.h"
#include "platform/ui/canvas/Geometry.h"
#include "platform/ui/canvas/TextMeasurer.h"

// Pango helpers shared by the Canvas and the measurer, so that measuring and
// drawing use the same font choice, resolution and hinting.
namespace platform::ui::pango_text {

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
using ContextPtr = std::unique_ptr<PangoContext, GObjectUnref>;
using LayoutPtr = std::unique_ptr<PangoLayout, GObjectUnref>;

// The face list Pango draws a font with: faces Debian lacks fall back.
std::string FaceFor(const FontSpec& font);
// Sets the resolution and font options that every context here uses.
void Configure(PangoContext* context);
// A context for measuring only, not tied to a drawing surface.
ContextPtr NewMeasuringContext();
// One line of text in the font, ready to measure or to show.
LayoutPtr NewLineLayout(PangoContext* context, std::u16string_view text, const FontSpec& font);

// A measurer over a context owned by someone else (a Canvas).
class ContextMeasurer : public TextMeasurer {
 public:
  explicit ContextMeasurer(PangoContext* context) : context_(context) {}
  Size Measure(std::u16string_view text, const FontSpec& font) const override;
  int LineHeight(const FontSpec& font) const override;

 private:
  PangoContext* context_;
};

}  // namespace platform::ui::pango_text
