/*
 * Renders gradients off-screen and probes their pixels, then checks when a new picture is made.
 * Renders are told apart by the picture's address, which works because Render creates the new
 * picture while the old one is still alive. No window is needed, since the owner is only stored.
 */
#include "gui/windows/GradientCdc.h"

#include <gtest/gtest.h>

#include "platform/ui/canvas/testing/PixelProbes.h"

namespace {

using platform::ui::MakeRgb;
using platform::ui::testing::Near;
using platform::ui::testing::SaveForInspection;

// The expected colours are the member defaults of CGradientCdc. Red sits in the low byte there, so
// 0x0000FFFF is yellow and 0x00FF0000 blue.
TEST(GradientCdc, DefaultCornerColoursOfAHundredSquare) {
  CGradientCdc gradient(nullptr);
  gradient.SetSize(100, 100);
  const platform::ui::Image& image = gradient.GetDC();
  ASSERT_EQ(image.GetSize(), (platform::ui::Size{100, 100}));
  const auto path = SaveForInspection(image, "gradient");
  struct Probe {
    const char* name;
    int x, y;
    platform::ui::ColorRef color;
  } const kProbes[] = {
      {"top-left white", 0, 0, MakeRgb(255, 255, 255)},
      {"top-right yellow", 99, 0, MakeRgb(255, 255, 0)},
      {"bottom-left blue", 0, 99, MakeRgb(0, 0, 255)},
      {"bottom-right green", 99, 99, MakeRgb(0, 196, 0)},
      // Halfway along the shared diagonal: the mean of its two ends.
      {"centre", 50, 49, MakeRgb(127, 127, 127)},
  };
  // The centre probe has x + y = 99, which puts it on the diagonal from blue to yellow, where each
  // channel averages 127.5.
  for (const Probe& p : kProbes) {
    SCOPED_TRACE(p.name);
    EXPECT_TRUE(Near(image.PixelAt(p.x, p.y), p.color, 4)) << path;
  }
  // Walks the diagonal from bottom-left to top-right, one pixel per column. The vertices carry
  // alpha 0, yet the filled pixels have to come out opaque.
  for (int x = 0; x < 100; ++x) {
    EXPECT_EQ(image.PixelAt(x, 99 - x).alpha, 255) << "no seam on the diagonal at " << x;
  }
}

TEST(GradientCdc, RendersOnlyWhenSizeOrColoursChange) {
  CGradientCdc gradient(nullptr);
  gradient.SetSize(20, 10);
  const platform::ui::Image* first = &gradient.GetDC();
  EXPECT_EQ(&gradient.GetDC(), first) << "twice without changes renders once";
  gradient.SetSize(20, 10);
  EXPECT_EQ(&gradient.GetDC(), first) << "the same size is no change";
  // These are the default colours again: SetColors marks the picture without comparing, unlike
  // SetSize.
  gradient.SetColors(0x00FFFFFF, 0x0000FFFF, 0x00FF0000, 0x0000C400);
  const platform::ui::Image* recoloured = &gradient.GetDC();
  EXPECT_NE(recoloured, first) << "the same colours render again";
  gradient.SetSize(30, 10);
  const platform::ui::Image& resized = gradient.GetDC();
  EXPECT_NE(&resized, recoloured);
  EXPECT_EQ(resized.GetSize(), (platform::ui::Size{30, 10}));
}

// On 32 rows a channel that changes by 200 moves about 6 per pixel, hence a wider tolerance than
// for the larger square.
TEST(GradientCdc, OwnColoursReachTheirCorners) {
  CGradientCdc gradient(nullptr);
  gradient.SetColors(MakeRgb(10, 20, 30), MakeRgb(200, 0, 0), MakeRgb(0, 200, 0), MakeRgb(0, 0, 200));
  gradient.SetSize(64, 32);
  const platform::ui::Image& image = gradient.GetDC();
  EXPECT_TRUE(Near(image.PixelAt(0, 0), MakeRgb(10, 20, 30), 8));
  EXPECT_TRUE(Near(image.PixelAt(63, 0), MakeRgb(200, 0, 0), 8));
  EXPECT_TRUE(Near(image.PixelAt(0, 31), MakeRgb(0, 200, 0), 8));
  EXPECT_TRUE(Near(image.PixelAt(63, 31), MakeRgb(0, 0, 200), 8));
}

TEST(GradientCdc, EmptySizeGivesAnEmptyPicture) {
  // No SetSize call: the picture starts out marked, so GetDC renders even at 0 x 0 and has
  // something to return.
  CGradientCdc gradient(nullptr);
  EXPECT_EQ(gradient.GetDC().GetSize(), (platform::ui::Size{0, 0}));
}

}  // namespace
