/*
 * Builds the pango contexts and one-line layouts that text is measured with. A context first gets
 * its resolution and font options from Configure; NewLineLayout then adds the font and the text,
 * and ContextMeasurer reads the size off the finished layout. Sizes stay comparable between
 * contexts only if each has been through Configure.
 */
#include "platform/ui/canvas/PangoText.h"

#include "platform/text/Unicode.h"

namespace platform::ui::pango_text {

namespace {

// The Debian font that stands in for faces Debian does not ship.
constexpr char kFallbackFace[] = "DejaVu Sans";

struct FontDescriptionFree {
  void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};

}  // namespace

// The names are compared exactly, case included. Any other face is put ahead of the fallback, as
// in "Arial,DejaVu Sans", and pango tries the list in order.
std::string FaceFor(const FontSpec& font) {
  if (font.face.empty() || font.face == u"Segoe UI" || font.face == u"MS Shell Dlg" ||
      font.face == u"MS Shell Dlg 2" || font.face == u"Tahoma") {
    return kFallbackFace;
  }
  return platform::text::Utf16ToUtf8(font.face) + "," + kFallbackFace;
}

void Configure(PangoContext* context) {
  pango_cairo_context_set_resolution(context, 96.0);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  // Unhinted metrics make widths independent of the surface drawn on.
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(context, options);
  // The context keeps its own copy of the options.
  cairo_font_options_destroy(options);
}

ContextPtr NewMeasuringContext() {
  // The default font map belongs to pango and is not released here; the new context belongs to the
  // caller.
  ContextPtr context(pango_font_map_create_context(pango_cairo_font_map_get_default()));
  Configure(context.get());
  return context;
}

LayoutPtr NewLineLayout(PangoContext* context, std::u16string_view text, const FontSpec& font) {
  LayoutPtr layout(pango_layout_new(context));
  std::unique_ptr<PangoFontDescription, FontDescriptionFree> description(pango_font_description_new());
  pango_font_description_set_family(description.get(), FaceFor(font).c_str());
  // An absolute size counts device units, not points, in steps of 1/PANGO_SCALE: height 12 becomes
  // 12 * 1024 = 12288.
  pango_font_description_set_absolute_size(description.get(), font.height * PANGO_SCALE);
  pango_font_description_set_weight(description.get(), static_cast<PangoWeight>(font.weight));
  pango_font_description_set_style(description.get(), font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_layout_set_font_description(layout.get(), description.get());
  if (font.underline) {
    PangoAttrList* attributes = pango_attr_list_new();
    // A new attribute covers the whole text, and the list takes ownership of it. The layout holds
    // its own reference to the list, so ours is dropped below.
    pango_attr_list_insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    pango_layout_set_attributes(layout.get(), attributes);
    pango_attr_list_unref(attributes);
  }
  const std::string utf8 = platform::text::Utf16ToUtf8(text);
  pango_layout_set_text(layout.get(), utf8.data(), static_cast<int>(utf8.size()));
  // Keeps line breaks in the text from starting a new line; RichText switches this off again for
  // its own layout.
  pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
  return layout;
}

Size ContextMeasurer::Measure(std::u16string_view text, const FontSpec& font) const {
  LayoutPtr layout = NewLineLayout(context_, text, font);
  PangoRectangle logical;
  // The logical rectangle counts advances and line height, so trailing spaces have width, which
  // the ink rectangle would leave out.
  pango_layout_get_pixel_extents(layout.get(), nullptr, &logical);
  return {logical.width, logical.height};
}

int ContextMeasurer::LineHeight(const FontSpec& font) const {
  // A layout without text still has one line as high as the font.
  return Measure(u"", font).cy;
}

}  // namespace platform::ui::pango_text
