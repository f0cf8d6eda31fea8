#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/ui/canvas/Color.h"
#include "platform/ui/canvas/Font.h"
#include "platform/ui/canvas/Geometry.h"
#include "platform/ui/canvas/Image.h"
#include "platform/ui/canvas/TextMeasurer.h"

typedef struct _cairo cairo_t;
typedef struct _PangoContext PangoContext;
typedef struct _PangoLayout PangoLayout;

namespace platform::ui {

// A vertex of a shaded triangle: position, then 16-bit colour channels (the
// 8-bit value in the high byte); alpha is carried but not drawn.
struct TriVertex {
  int x = 0;
  int y = 0;
  std::uint16_t red = 0;
  std::uint16_t green = 0;
  std::uint16_t blue = 0;
  std::uint16_t alpha = 0;
};

enum class GradientDirection { kHorizontal, kVertical };

// All owner drawing of the client: fills, frames, lines, text, pictures and
// gradients, on a window's cairo context while it paints, or on an Image
// (off-screen buffers, cached backgrounds, tests that save PNG files).
// Coordinates are device pixels. Window thread only.
class Canvas {
 public:
  // Draws through `cr`, owned by the caller, which must outlive the canvas.
  explicit Canvas(cairo_t* cr);
  // Draws on the picture, which the canvas keeps alive.
  explicit Canvas(std::shared_ptr<Image> image);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // Where the logical point (0, 0) lands on the device, as a viewport origin.
  void SetViewportOrigin(Point origin);

  void FillRect(const Rect& rect, ColorRef color);
  // A frame of `thickness` pixels inside the rectangle.
  void FrameRect(const Rect& rect, ColorRef color, int thickness = 1);
  // The dotted frame of a focused control, every second pixel.
  void DrawFocusRect(const Rect& rect);
  // From `from` up to, but not including, `to`.
  void Line(Point from, Point to, ColorRef color, int thickness = 1);
  void FillRoundRect(const Rect& rect, int radius, ColorRef color);
  void FrameRoundRect(const Rect& rect, int radius, ColorRef color);

  // Limits drawing to a (rounded) rectangle until the matching PopClip.
  void PushClip(const Rect& rect, int radius = 0);
  void PopClip();
  // Moves the logical (0, 0) to `origin` of the present coordinates until
  // the matching PopOrigin, which also ends clips pushed meanwhile.
  void PushOrigin(Point origin);
  void PopOrigin();

  void SetFont(const FontSpec& font) { font_ = font; }
  const FontSpec& GetFont() const { return font_; }
  void SetTextColor(ColorRef color) { text_color_ = color; }
  // Text is always drawn without a background box.
  void TextOut(Point at, std::u16string_view text);
  // Lays the text out in `rect` by the draw_text flags (TextLayout.h) and
  // draws it, clipped to `rect` unless kNoClip. With kCalcRect it draws
  // nothing and sets `rect` to the size the text needs. Returns the height
  // of the text.
  int DrawText(std::u16string_view text, Rect& rect, unsigned flags);
  Size GetTextExtent(std::u16string_view text) const;
  // Styled runs as laid out, their top-left at `at`.
  void DrawRichText(const class RichText& text, Point at);
  // The measurer that DrawText uses, for layout code that measures first.
  const TextMeasurer& Measurer() const;

  // Sees the texts drawn on this thread's canvases while it is set: each
  // text (UTF-8) that is not clipped away, and where it lands on the device
  // of the canvas drawn into first (an off-screen buffer's text lands where
  // the buffer is copied). For tools that read what a window shows.
  class TextWitness {
   public:
    virtual ~TextWitness() = default;
    virtual void Drawn(std::string_view text, const Rect& where) = 0;
  };
  // Sets the calling thread's witness (null: none); the one it replaces.
  static TextWitness* SetTextWitness(TextWitness* witness);

  // Blends the part `source` of the picture into `dest` by its per-pixel
  // (premultiplied) alpha times `constant_alpha` / 255, scaling when the
  // sizes differ.
  void AlphaBlend(const Image& image, const Rect& dest, const Rect& source, std::uint8_t constant_alpha = 255);
  void DrawImage(const Image& image, Point at);
  // Replaces the pixels of `dest` with those of the picture from
  // `source_origin` on, alpha included (a plain copy).
  void Copy(const Image& image, const Rect& dest, Point source_origin);

  // Colours interpolated across the triangle from its three vertices; both
  // triangles of a shared edge paint it, so meshes show no seam.
  void GradientFillTriangle(const TriVertex (&vertices)[3]);
  // From `from` at the left (top) edge to `to` at the right (bottom) edge.
  void GradientFillRect(const Rect& rect, ColorRef from, ColorRef to, GradientDirection direction);

 private:
  void SetSourceColor(ColorRef color);
  void RoundRectPath(const Rect& rect, double inset, int radius);
  // Hands a laid-out text, its top-left at the current point, to the witness.
  void Witness(PangoLayout* layout);
  Point DeviceOf(double x, double y) const;

  std::shared_ptr<Image> image_;
  cairo_t* cr_;
  bool owns_cr_;
  PangoContext* pango_;
  std::unique_ptr<TextMeasurer> measurer_;
  FontSpec font_;
  ColorRef text_color_ = 0;
  // Where this canvas's device (0, 0) lands for the witness.
  Point witness_shift_;
  friend class BufferedCanvas;
};

// Double buffering: drawing goes to an off-screen picture of `area` (in the
// target's coordinates) and is copied onto the target when this ends.
class BufferedCanvas {
 public:
  BufferedCanvas(Canvas& target, const Rect& area);
  ~BufferedCanvas();
  Canvas& canvas() { return *buffer_; }

 private:
  Canvas& target_;
  Rect area_;
  std::shared_ptr<Image> image_;
  std::unique_ptr<Canvas> buffer_;
};

}  // namespace platform::ui
