#pragma once

#include <filesystem>
#include <memory>

#include "platform/ui/canvas/Color.h"
#include "platform/ui/canvas/Geometry.h"

typedef struct _cairo_surface cairo_surface_t;

namespace platform::ui {

// A picture in memory: 32-bit pixels with premultiplied alpha (what a blit
// with per-pixel alpha expects). Off-screen drawing, PNG files and pixel
// probes all go through it. Window thread only, like everything it draws on.
class Image {
 public:
  // A transparent picture; an empty size gives a 0 x 0 picture.
  static std::shared_ptr<Image> Create(Size size);
  // Null when the file is missing or not a PNG picture.
  static std::shared_ptr<Image> LoadPng(const std::filesystem::path& path);

  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // False when the file cannot be written.
  bool SavePng(const std::filesystem::path& path) const;

  Size GetSize() const { return size_; }
  // Straight-alpha colour of one pixel; a transparent black pixel outside.
  Pixel PixelAt(int x, int y) const;
  // A copy rescaled with a high-quality filter (box filtering when shrinking).
  std::shared_ptr<Image> Rescaled(Size size) const;

  cairo_surface_t* surface() const { return surface_; }

 private:
  Image(cairo_surface_t* surface, Size size);

  cairo_surface_t* surface_;
  Size size_;
};

}  // namespace platform::ui
