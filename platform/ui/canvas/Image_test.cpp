/*
 * Checks pictures by drawing into them through a Canvas and reading single pixels back, after a
 * PNG round trip or a rescale. Failure paths are covered too: a missing file, a file of another
 * kind and a folder that cannot be written to.
 */
#include "platform/ui/canvas/Image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/ui/canvas/Canvas.h"
#include "platform/ui/canvas/testing/PixelProbes.h"

namespace platform::ui {
namespace {

using testing::Near;

// The process id keeps test processes that run at the same time from sharing a file.
std::filesystem::path TempPng(const char* name) {
  return std::filesystem::path(::testing::TempDir()) / (std::string(name) + std::to_string(getpid()) + ".png");
}

TEST(Image, PngRoundTripKeepsColourAndAlpha) {
  auto image = Image::Create({3, 2});
  {
    Canvas canvas(image);
    canvas.FillRect({0, 0, 1, 2}, MakeRgb(10, 200, 30));
    auto half = Image::Create({1, 1});
    {
      Canvas on_half(half);
      on_half.FillRect({0, 0, 1, 1}, MakeRgb(255, 0, 0));
    }
    // Blends opaque red at strength 102, so the pixel is stored premultiplied; reading back full
    // red with alpha 102 proves that the colour survives the conversion.
    canvas.AlphaBlend(*half, {2, 0, 3, 1}, {0, 0, 1, 1}, 102);
  }
  const auto path = TempPng("roundtrip");
  ASSERT_TRUE(image->SavePng(path));
  const auto loaded = Image::LoadPng(path);
  // Removed before the checks, so that a failed one leaves no file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->GetSize(), (Size{3, 2}));
  EXPECT_EQ(loaded->PixelAt(0, 1), (Pixel{10, 200, 30, 255}));
  EXPECT_EQ(loaded->PixelAt(1, 1).alpha, 0);
  EXPECT_EQ(loaded->PixelAt(2, 0), (Pixel{255, 0, 0, 102}));
  EXPECT_EQ(loaded->PixelAt(5, 5), Pixel{}) << "outside the picture";
}

TEST(Image, LoadRefusesMissingAndForeignFiles) {
  EXPECT_EQ(Image::LoadPng(TempPng("missing")), nullptr);
  const auto path = TempPng("not-a-png");
  std::ofstream(path) << "GIF89a not a png";
  EXPECT_EQ(Image::LoadPng(path), nullptr);
  std::filesystem::remove(path);
  EXPECT_FALSE(Image::Create({1, 1})->SavePng("/nonexistent-folder/x.png"));
}

TEST(Image, RescaleKeepsAreasAndEdges) {
  auto image = Image::Create({40, 40});
  {
    Canvas canvas(image);
    canvas.FillRect({0, 0, 20, 40}, MakeRgb(0, 0, 255));
    canvas.FillRect({20, 0, 40, 40}, MakeRgb(255, 255, 0));
  }
  const auto small = image->Rescaled({10, 10});
  EXPECT_EQ(small->GetSize(), (Size{10, 10}));
  // The probes sit in corners far from the colour border at column 20. A corner that faded into
  // transparency or mixed with the other half would miss the tolerance of 2.
  EXPECT_TRUE(Near(small->PixelAt(0, 0), MakeRgb(0, 0, 255), 2));
  EXPECT_TRUE(Near(small->PixelAt(9, 9), MakeRgb(255, 255, 0), 2));
  // Scales by 2 across and 1.5 down, so the two axes must be handled separately.
  const auto large = image->Rescaled({80, 60});
  EXPECT_EQ(large->GetSize(), (Size{80, 60}));
  EXPECT_TRUE(Near(large->PixelAt(0, 59), MakeRgb(0, 0, 255), 2));
  EXPECT_TRUE(Near(large->PixelAt(79, 0), MakeRgb(255, 255, 0), 2));
  // An empty target skips the scaling but still keeps the size asked for, 0 x 5.
  EXPECT_EQ(image->Rescaled({0, 5})->GetSize(), (Size{0, 5}));
}

}  // namespace
}  // namespace platform::ui
