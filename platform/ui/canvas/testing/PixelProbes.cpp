/*
 * Helps drawing tests check pictures by pixel: where something was drawn, whether a colour is
 * close enough, and a saved copy to look at.
 */
#include "platform/ui/canvas/testing/PixelProbes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace platform::ui::testing {

std::optional<Rect> InkBounds(const Image& image, ColorRef background) {
  std::optional<Rect> bounds;
  const Size size = image.GetSize();
  for (int y = 0; y < size.cy; ++y) {
    for (int x = 0; x < size.cx; ++x) {
      const Pixel pixel = image.PixelAt(x, y);
      // A pixel that is not fully opaque counts as ink even when its colour equals the background.
      if (pixel.alpha == 255 && pixel.Rgb() == background) {
        continue;
      }
      if (!bounds) {
        // Right and bottom are exclusive, hence the + 1: a single pixel at (3, 4) gives {3, 4, 4,
        // 5}.
        bounds = Rect{x, y, x + 1, y + 1};
        continue;
      }
      bounds->left = std::min(bounds->left, x);
      bounds->top = std::min(bounds->top, y);
      bounds->right = std::max(bounds->right, x + 1);
      bounds->bottom = std::max(bounds->bottom, y + 1);
    }
  }
  return bounds;
}

bool Near(const Pixel& pixel, ColorRef expected, int tolerance) {
  auto close = [tolerance](int a, int b) { return std::abs(a - b) <= tolerance; };
  return pixel.alpha == 255 && close(pixel.red, RedOf(expected)) && close(pixel.green, GreenOf(expected)) &&
         close(pixel.blue, BlueOf(expected));
}

std::filesystem::path SaveForInspection(const Image& image, const std::string& label) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "image";
  // Names of parameterised tests contain slashes, which would otherwise be read as folders in the
  // path.
  std::replace(name.begin(), name.end(), '/', '_');
  // The process id keeps test processes running side by side from overwriting each other's
  // pictures.
  const std::filesystem::path path = std::filesystem::path(::testing::TempDir()) /
                                     (name + "-" + label + "-" + std::to_string(getpid()) + ".png");
  image.SavePng(path);
  return path;
}

}  // namespace platform::ui::testing
