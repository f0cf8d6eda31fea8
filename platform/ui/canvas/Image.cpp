/*
 * Keeps each picture in one cairo ARGB32 surface and moves pixels in and out of it through PNG
 * files, single-pixel probes and scaled copies. Loading and rescaling both start from a fresh
 * transparent picture made by Create and paint the source into it, so every result has the same
 * pixel format. Cairo stores colour premultiplied by alpha, and PixelAt turns it back into
 * straight colour.
 */
#include "platform/ui/canvas/Image.h"

#include <cairo.h>

#include <algorithm>
#include <cstdint>

namespace platform::ui {


// Takes over the caller's one reference to the surface, which the destructor gives back.
Image::Image(cairo_surface_t* surface, Size size) : surface_(surface), size_(size) {}

Image::~Image() { cairo_surface_destroy(surface_); }

std::shared_ptr<Image> Image::Create(Size size) {
  const Size clamped{std::max(size.cx, 0), std::max(size.cy, 0)};
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, clamped.cx, clamped.cy);
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<Image>(new Image(surface, clamped));
}

std::shared_ptr<Image> Image::LoadPng(const std::filesystem::path& path) {
  cairo_surface_t* loaded = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(loaded) != CAIRO_STATUS_SUCCESS) {
    // Cairo reports failure with an error surface instead of null, and that is released like any
    // other.
    cairo_surface_destroy(loaded);
    return nullptr;
  }
  // PNG files without alpha load as RGB24; every picture here is ARGB32 so
  // that blits and probes treat all of them alike.
  const Size size{cairo_image_surface_get_width(loaded), cairo_image_surface_get_height(loaded)};
  auto image = Create(size);
  cairo_t* cr = cairo_create(image->surface_);
  cairo_set_source_surface(cr, loaded, 0, 0);
  // SOURCE replaces the target's colour and alpha instead of blending over them.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(loaded);
  return image;
}

bool Image::SavePng(const std::filesystem::path& path) const {
  cairo_surface_flush(surface_);
  return cairo_surface_write_to_png(surface_, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

Pixel Image::PixelAt(int x, int y) const {
  if (x < 0 || y < 0 || x >= size_.cx || y >= size_.cy) {
    return {};
  }
  // Finishes pending drawing, so that the bytes read next are up to date.
  cairo_surface_flush(surface_);
  const unsigned char* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
  std::uint32_t value;
  // An ARGB32 pixel is a native-endian 32-bit word with alpha on top; copying it whole keeps the
  // shifts below right on either byte order.
  std::copy_n(row + x * 4, 4, reinterpret_cast<unsigned char*>(&value));
  const std::uint8_t alpha = value >> 24;
  if (alpha == 0) {
    return {};
  }
  // Divides with rounding to the nearest value. Stored red 102 under alpha 102 gives (102 * 255 +
  // 51) / 102 = 255. Alpha is not zero here, as that case has returned.
  auto unpremultiply = [alpha](std::uint32_t channel) {
    return static_cast<std::uint8_t>((channel * 255 + alpha / 2) / alpha);
  };
  return {unpremultiply((value >> 16) & 0xFF), unpremultiply((value >> 8) & 0xFF),
          unpremultiply(value & 0xFF), alpha};
}

std::shared_ptr<Image> Image::Rescaled(Size size) const {
  auto result = Create(size);
  // An empty source would divide by zero below, and an empty target would give a zero scale, which
  // cairo rejects.
  if (size_.cx == 0 || size_.cy == 0 || result->size_.cx == 0 || result->size_.cy == 0) {
    return result;
  }
  cairo_t* cr = cairo_create(result->surface_);
  // Set before the source, because cairo ties a source to the coordinates in force when it is set.
  // Going from 40 to 10 pixels gives 0.25.
  cairo_scale(cr, static_cast<double>(result->size_.cx) / size_.cx,
              static_cast<double>(result->size_.cy) / size_.cy);
  cairo_set_source_surface(cr, surface_, 0, 0);
  cairo_pattern_t* pattern = cairo_get_source(cr);
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_BEST);
  // Edge pixels keep their colour instead of fading into transparency.
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  return result;
}

}  // namespace platform::ui
