/*
 * Draws shapes, text, pictures and gradients through a cairo context that is either borrowed or
 * created on a shared Image. Upright shapes are built from whole pixels, while slanted lines and
 * rounded corners are left to cairo's anti-aliasing. Clips and moved origins live on cairo's save
 * stack, so they must be undone in reverse order. Text goes through a Pango context made from the
 * same cairo context and is reported to the thread's witness if one is set. BufferedCanvas draws
 * into a second Canvas and copies the result back in its destructor.
 */
#include "platform/ui/canvas/Canvas.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/ui/canvas/PangoText.h"
#include "platform/ui/canvas/RichText.h"
#include "platform/ui/canvas/TextLayout.h"

namespace platform::ui {

namespace {

double Channel(std::uint8_t value) { return value / 255.0; }

thread_local Canvas::TextWitness* text_witness = nullptr;

// Weights of the three vertices at a point. They sum to 1, and a negative one puts the point
// beyond the edge opposite its vertex.
struct Barycentric {
  double w0, w1, w2;
};

}  // namespace

Canvas::Canvas(cairo_t* cr)
    : cr_(cr), owns_cr_(false), pango_(pango_cairo_create_context(cr)) {
  pango_text::Configure(pango_);
  measurer_ = std::make_unique<pango_text::ContextMeasurer>(pango_);
}

Canvas::Canvas(std::shared_ptr<Image> image)
    : image_(std::move(image)), cr_(cairo_create(image_->surface())), owns_cr_(true),
      pango_(pango_cairo_create_context(cr_)) {
  pango_text::Configure(pango_);
  measurer_ = std::make_unique<pango_text::ContextMeasurer>(pango_);
}

// The measurer goes before the Pango context it was built on. An owned picture is flushed last, so
// that pixels read straight from its memory include the drawing.
Canvas::~Canvas() {
  measurer_.reset();
  g_object_unref(pango_);
  if (owns_cr_) {
    cairo_destroy(cr_);
  }
  if (image_) {
    cairo_surface_flush(image_->surface());
  }
}

// Starts from the identity matrix, so it replaces earlier origins rather than adding to them.
void Canvas::SetViewportOrigin(Point origin) {
  cairo_identity_matrix(cr_);
  cairo_translate(cr_, origin.x, origin.y);
}

void Canvas::SetSourceColor(ColorRef color) {
  cairo_set_source_rgb(cr_, Channel(RedOf(color)), Channel(GreenOf(color)), Channel(BlueOf(color)));
}

void Canvas::FillRect(const Rect& rect, ColorRef color) {
  if (rect.IsEmpty()) {
    return;
  }
  SetSourceColor(color);
  cairo_rectangle(cr_, rect.left, rect.top, rect.Width(), rect.Height());
  cairo_fill(cr_);
}

void Canvas::FrameRect(const Rect& rect, ColorRef color, int thickness) {
  // An oversized thickness is cut to the shorter side. The top and bottom bars take the full width
  // and the sides only what lies between: {30, 10, 50, 30} at 2 gives sides from y = 12 to 28.
  const int t = std::min({thickness, rect.Width(), rect.Height()});
  if (t <= 0) {
    return;
  }
  FillRect({rect.left, rect.top, rect.right, rect.top + t}, color);
  FillRect({rect.left, rect.bottom - t, rect.right, rect.bottom}, color);
  FillRect({rect.left, rect.top + t, rect.left + t, rect.bottom - t}, color);
  FillRect({rect.right - t, rect.top + t, rect.right, rect.bottom - t}, color);
}

// Walks the border clockwise with one running phase, visiting each corner once. A 10 by 10
// rectangle has phases 0 to 9 on top, 10 to 18 right, 19 to 27 bottom and 28 to 35 left, so 18
// dots.
void Canvas::DrawFocusRect(const Rect& rect) {
  if (rect.IsEmpty()) {
    return;
  }
  SetSourceColor(0);
  auto dot = [this](int x, int y) { cairo_rectangle(cr_, x, y, 1, 1); };
  // Dots keep their phase around the corners, as one dotted path would.
  int phase = 0;
  for (int x = rect.left; x < rect.right; ++x, ++phase) {
    if (phase % 2 == 0) dot(x, rect.top);
  }
  for (int y = rect.top + 1; y < rect.bottom; ++y, ++phase) {
    if (phase % 2 == 0) dot(rect.right - 1, y);
  }
  for (int x = rect.right - 2; x >= rect.left; --x, ++phase) {
    if (phase % 2 == 0) dot(x, rect.bottom - 1);
  }
  for (int y = rect.bottom - 2; y > rect.top; --y, ++phase) {
    if (phase % 2 == 0) dot(rect.left, y);
  }
  cairo_fill(cr_);
}

void Canvas::Line(Point from, Point to, ColorRef color, int thickness) {
  if (from == to) {
    return;  // the end point is never drawn, so nothing is left
  }
  // The start pixel is included and the end left out in both directions: x from 60 to 70 fills 60
  // to 69, while 70 to 60 fills 61 to 70. Thickness grows downward here, and to the right for a
  // vertical line.
  if (from.y == to.y) {
    FillRect({std::min(from.x, to.x + 1), from.y, std::max(from.x + 1, to.x), from.y + thickness}, color);
    return;
  }
  if (from.x == to.x) {
    FillRect({from.x, std::min(from.y, to.y + 1), from.x + thickness, std::max(from.y + 1, to.y)}, color);
    return;
  }
  SetSourceColor(color);
  cairo_set_line_width(cr_, thickness);
  cairo_move_to(cr_, from.x + 0.5, from.y + 0.5);
  cairo_line_to(cr_, to.x + 0.5, to.y + 0.5);
  cairo_stroke(cr_);
}

// Adds the outline to the path without painting it. The radius is cut to half the shorter side, so
// 30 on a 40 by 20 rectangle becomes 10. cairo_arc joins each arc to the one before with a
// straight edge.
void Canvas::RoundRectPath(const Rect& rect, double inset, int radius) {
  const double left = rect.left + inset;
  const double top = rect.top + inset;
  const double right = rect.right - inset;
  const double bottom = rect.bottom - inset;
  const double r = std::min({static_cast<double>(radius), (right - left) / 2, (bottom - top) / 2});
  // Keeps the first arc from being joined to a leftover current point.
  cairo_new_sub_path(cr_);
  if (r <= 0) {
    cairo_rectangle(cr_, left, top, right - left, bottom - top);
    return;
  }
  cairo_arc(cr_, right - r, top + r, r, -M_PI / 2, 0);
  cairo_arc(cr_, right - r, bottom - r, r, 0, M_PI / 2);
  cairo_arc(cr_, left + r, bottom - r, r, M_PI / 2, M_PI);
  cairo_arc(cr_, left + r, top + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr_);
}

void Canvas::FillRoundRect(const Rect& rect, int radius, ColorRef color) {
  if (rect.IsEmpty()) {
    return;
  }
  SetSourceColor(color);
  RoundRectPath(rect, 0, radius);
  cairo_fill(cr_);
}

void Canvas::FrameRoundRect(const Rect& rect, int radius, ColorRef color) {
  if (rect.IsEmpty()) {
    return;
  }
  SetSourceColor(color);
  cairo_set_line_width(cr_, 1);
  // Inset by half a pixel, the one-pixel stroke covers the outermost pixels whole along the
  // straight edges instead of half covering two rows.
  RoundRectPath(rect, 0.5, radius);
  cairo_stroke(cr_);
}

// Narrows the clip already in force and cannot widen it. The save also keeps the matrix and
// source, so PopClip brings those back too.
void Canvas::PushClip(const Rect& rect, int radius) {
  cairo_save(cr_);
  RoundRectPath(rect, 0, radius);
  cairo_clip(cr_);
}

void Canvas::PopClip() { cairo_restore(cr_); }

void Canvas::PushOrigin(Point origin) {
  cairo_save(cr_);
  cairo_translate(cr_, origin.x, origin.y);
}

void Canvas::PopOrigin() { cairo_restore(cr_); }

void Canvas::TextOut(Point at, std::u16string_view text) {
  pango_text::LayoutPtr layout = pango_text::NewLineLayout(pango_, text, font_);
  SetSourceColor(text_color_);
  cairo_move_to(cr_, at.x, at.y);
  if (text_witness) Witness(layout.get());
  pango_cairo_show_layout(cr_, layout.get());
  cairo_new_path(cr_);
}

int Canvas::DrawText(std::u16string_view text, Rect& rect, unsigned flags) {
  const TextBlock block = LayOutText(*measurer_, font_, text, rect, flags);
  if (flags & draw_text::kCalcRect) {
    rect = block.bounds;
    return block.bounds.Height();
  }
  const bool clip = !(flags & draw_text::kNoClip);
  if (clip) {
    PushClip(rect);
  }
  for (const TextLine& line : block.lines) {
    TextOut(line.origin, line.text);
  }
  if (clip) {
    PopClip();
  }
  return block.bounds.Height();
}

void Canvas::DrawRichText(const RichText& text, Point at) {
  cairo_move_to(cr_, at.x, at.y);
  if (text_witness) Witness(text.layout());
  pango_cairo_show_layout(cr_, text.layout());
  cairo_new_path(cr_);
}

Canvas::TextWitness* Canvas::SetTextWitness(TextWitness* witness) {
  return std::exchange(text_witness, witness);
}

Point Canvas::DeviceOf(double x, double y) const {
  cairo_user_to_device(cr_, &x, &y);
  return {static_cast<int>(std::lround(x)) + witness_shift_.x, static_cast<int>(std::lround(y)) + witness_shift_.y};
}

// Expects the current point at the text's top-left. The probed point is at most 4 units in: a text
// 100 wide is tested at x + 4, one 6 wide at x + 3.
void Canvas::Witness(PangoLayout* layout) {
  double x = 0;
  double y = 0;
  cairo_get_current_point(cr_, &x, &y);
  int width = 0;
  int height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  // A text counts as shown when a point near its start is: a clipped row
  // of a list, or a text under a scrolled-away part, is not.
  if (!cairo_in_clip(cr_, x + std::min(width, 8) / 2.0, y + std::min(height, 8) / 2.0)) return;
  const Point from = DeviceOf(x, y);
  const Point to = DeviceOf(x + width, y + height);
  text_witness->Drawn(pango_layout_get_text(layout), {from.x, from.y, to.x, to.y});
}

Size Canvas::GetTextExtent(std::u16string_view text) const { return measurer_->Measure(text, font_); }

const TextMeasurer& Canvas::Measurer() const { return *measurer_; }

void Canvas::AlphaBlend(const Image& image, const Rect& dest, const Rect& source, std::uint8_t constant_alpha) {
  if (dest.IsEmpty() || source.IsEmpty()) {
    return;
  }
  cairo_save(cr_);
  cairo_rectangle(cr_, dest.left, dest.top, dest.Width(), dest.Height());
  cairo_clip(cr_);
  // The clip above is set in target coordinates, before scaling. From here one unit becomes one
  // source pixel, so a 10 by 10 source in a 20 by 20 destination is scaled by 2.
  cairo_translate(cr_, dest.left, dest.top);
  cairo_scale(cr_, static_cast<double>(dest.Width()) / source.Width(),
              static_cast<double>(dest.Height()) / source.Height());
  cairo_set_source_surface(cr_, image.surface(), -source.left, -source.top);
  if (dest.GetSize() != source.GetSize()) {
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
  }
  cairo_paint_with_alpha(cr_, constant_alpha / 255.0);
  cairo_restore(cr_);
}

void Canvas::DrawImage(const Image& image, Point at) {
  const Size size = image.GetSize();
  AlphaBlend(image, Rect::FromOriginSize(at, size), Rect::FromOriginSize({}, size));
}

void Canvas::Copy(const Image& image, const Rect& dest, Point source_origin) {
  if (dest.IsEmpty()) {
    return;
  }
  cairo_save(cr_);
  // The clip is what limits the copy: with the SOURCE operator, painting replaces every pixel
  // inside it, even with clear ones where the picture does not reach.
  cairo_rectangle(cr_, dest.left, dest.top, dest.Width(), dest.Height());
  cairo_clip(cr_);
  cairo_set_source_surface(cr_, image.surface(), dest.left - source_origin.x, dest.top - source_origin.y);
  cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr_);
  cairo_restore(cr_);
}

void Canvas::GradientFillTriangle(const TriVertex (&v)[3]) {
  // Twice the signed area. The weights are divided by it, so its sign cancels and the vertices may
  // run either way round; zero means they lie on one line.
  const double area = static_cast<double>(v[1].x - v[0].x) * (v[2].y - v[0].y) -
                      static_cast<double>(v[2].x - v[0].x) * (v[1].y - v[0].y);
  if (area == 0) {
    return;
  }
  const int left = std::min({v[0].x, v[1].x, v[2].x});
  const int top = std::min({v[0].y, v[1].y, v[2].y});
  const int right = std::max({v[0].x, v[1].x, v[2].x});
  const int bottom = std::max({v[0].y, v[1].y, v[2].y});
  auto patch = Image::Create({right - left, bottom - top});
  cairo_surface_t* surface = patch->surface();
  // cairo must finish its own drawing before the memory is written directly, and mark_dirty must
  // tell it of the change afterwards.
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  auto weights = [&](double px, double py) {
    const double w0 = ((v[1].x - px) * (v[2].y - py) - (v[2].x - px) * (v[1].y - py)) / area;
    const double w1 = ((v[2].x - px) * (v[0].y - py) - (v[0].x - px) * (v[2].y - py)) / area;
    return Barycentric{w0, w1, 1.0 - w0 - w1};
  };
  // Lets pixel centres lying exactly on an edge pass despite rounding, so two triangles that share
  // it both paint them.
  constexpr double kEdge = -1e-9;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      const Barycentric w = weights(x + 0.5, y + 0.5);
      if (w.w0 < kEdge || w.w1 < kEdge || w.w2 < kEdge) {
        continue;
      }
      // Dividing by 256 brings 0xFF00 back to 255; the clamp catches weights slightly outside 0 to
      // 1.
      auto mix = [&w](std::uint16_t a, std::uint16_t b, std::uint16_t c) {
        const double value = (w.w0 * a + w.w1 * b + w.w2 * c) / 256.0;
        return static_cast<std::uint32_t>(std::clamp(value, 0.0, 255.0));
      };
      const std::uint32_t pixel = 0xFF000000u | (mix(v[0].red, v[1].red, v[2].red) << 16) |
                                  (mix(v[0].green, v[1].green, v[2].green) << 8) |
                                  mix(v[0].blue, v[1].blue, v[2].blue);
      std::memcpy(data + (y - top) * stride + (x - left) * 4, &pixel, 4);
    }
  }
  cairo_surface_mark_dirty(surface);
  cairo_set_source_surface(cr_, surface, left, top);
  cairo_paint(cr_);
}

void Canvas::GradientFillRect(const Rect& rect, ColorRef from, ColorRef to, GradientDirection direction) {
  if (rect.IsEmpty()) {
    return;
  }
  const bool horizontal = direction == GradientDirection::kHorizontal;
  // Stops at the first and last pixel centres, so both edge pixels show
  // their own colour exactly.
  cairo_pattern_t* pattern =
      horizontal ? cairo_pattern_create_linear(rect.left + 0.5, 0, rect.right - 0.5, 0)
                 : cairo_pattern_create_linear(0, rect.top + 0.5, 0, rect.bottom - 0.5);
  cairo_pattern_add_color_stop_rgb(pattern, 0, Channel(RedOf(from)), Channel(GreenOf(from)), Channel(BlueOf(from)));
  cairo_pattern_add_color_stop_rgb(pattern, 1, Channel(RedOf(to)), Channel(GreenOf(to)), Channel(BlueOf(to)));
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_set_source(cr_, pattern);
  cairo_rectangle(cr_, rect.left, rect.top, rect.Width(), rect.Height());
  cairo_fill(cr_);
  // The context holds its own reference to the pattern, so this drops only the creator's.
  cairo_pattern_destroy(pattern);
}

BufferedCanvas::BufferedCanvas(Canvas& target, const Rect& area)
    : target_(target), area_(area), image_(Image::Create(area.GetSize())),
      buffer_(std::make_unique<Canvas>(image_)) {
  // Lets callers draw in target coordinates: with area.left at 50, x = 60 falls on column 10 of
  // the picture. The witness shift maps buffer positions back to the first canvas's device.
  buffer_->SetViewportOrigin({-area.left, -area.top});
  buffer_->witness_shift_ = target.DeviceOf(area.left, area.top);
  // The font is copied but the text colour is not, so it starts at black.
  buffer_->SetFont(target.GetFont());
}

// The buffer canvas must end first, as its destructor flushes the picture that Copy then reads.
// The target still has to be alive.
BufferedCanvas::~BufferedCanvas() {
  buffer_.reset();
  target_.Copy(*image_, area_, {0, 0});
}

}  // namespace platform::ui
