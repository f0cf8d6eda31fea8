/*
 * Checks how a DPI becomes factors and a percentage, how values scale and truncate, and how
 * colours are converted. The scaling tests store a scale first and then call the functions, which
 * read it from the process-wide state.
 */
#include "gui/windows/Scaling.h"

#include <gtest/gtest.h>

namespace {

class ScalingTest : public ::testing::Test {
 protected:
  // Puts the scale back to 1.0, so no test depends on the DPI an earlier one stored.
  void TearDown() override { SetScreenScale(ScreenScale{}); }
};

// The 144 x 96 case shows that the percentage follows the horizontal DPI, and the 72 case that
// only the percentage has a lower limit, not the factors.
TEST_F(ScalingTest, FactorsAndPercentByDpi) {
  struct Case {
    int dpi_x, dpi_y;
    double x_factor, y_factor;
    int percent;
  } const kCases[] = {
      {96, 96, 1.0, 1.0, 100},
      {120, 120, 1.25, 1.25, 125},
      {144, 144, 1.5, 1.5, 150},
      {72, 72, 0.75, 0.75, 100},  // pictures are never chosen below 100
      {0, -5, 1.0, 1.0, 100},     // nothing reported counts as 96
      {144, 96, 1.5, 1.0, 150},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.dpi_x << "x" << c.dpi_y);
    const ScreenScale scale = ScreenScale::FromDpi(c.dpi_x, c.dpi_y);
    EXPECT_DOUBLE_EQ(scale.x_factor, c.x_factor);
    EXPECT_DOUBLE_EQ(scale.y_factor, c.y_factor);
    EXPECT_EQ(scale.percent, c.percent);
  }
}

// Negative values tell truncation from rounding down: -3 at 144 DPI is -4.5 and must give -4, not
// -5. Likewise 3 at 120 DPI is 3.75 and stays 3.
TEST_F(ScalingTest, ScaledValuesTruncateTowardZero) {
  struct Case {
    int dpi;
    int value;
    int scaled;
  } const kCases[] = {
      {96, 13, 13},  {96, -7, -7},   {96, 0, 0},
      {120, 13, 16}, {120, 3, 3},    {120, -1, -1}, {120, 100, 125},
      {144, 13, 19}, {144, -3, -4},  {144, 1, 1},   {144, 200, 300},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.value << " at " << c.dpi);
    SetScreenScale(ScreenScale::FromDpi(c.dpi, c.dpi));
    EXPECT_EQ(ScaleX(c.value), c.scaled);
    EXPECT_EQ(ScaleY(c.value), c.scaled);
  }
}

TEST_F(ScalingTest, SizesAndPointsScaleEachAxisByItsOwnFactor) {
  // Different factors per axis would expose a swap: 13 becomes 19 across (19.5) and 16 down
  // (16.25).
  SetScreenScale(ScreenScale::FromDpi(144, 120));
  EXPECT_EQ(ScaledSize(13, 13), (platform::ui::Size{19, 16}));
  EXPECT_EQ(ScaledSize(platform::ui::Size{10, 10}), (platform::ui::Size{15, 12}));
  EXPECT_EQ(ScaledPoint(-3, 3), (platform::ui::Point{-4, 3}));
}

TEST_F(ScalingTest, ColourConversions) {
  for (int index = -1; index < 40; ++index) {
    EXPECT_EQ(GetSysColorRgb(index) & 0xFF000000u, 0u) << index;
  }
  EXPECT_EQ(GetSysColorRgb(5), platform::ui::MakeRgb(255, 255, 255));

  // Colours and alpha start at 1, so a channel left unwritten would show up in the checks.
  platform::ui::TriVertex pair[2] = {{3, 4, 1, 1, 1, 1}, {5, 6, 1, 1, 1, 1}};
  SetGradientVertexColors(pair, platform::ui::MakeRgb(64, 128, 255), platform::ui::MakeRgb(1, 2, 0));
  EXPECT_EQ(pair[0].red, 0x4000);
  EXPECT_EQ(pair[0].green, 0x8000);
  EXPECT_EQ(pair[0].blue, 0xFF00);
  EXPECT_EQ(pair[0].alpha, 0);
  EXPECT_EQ(pair[0].x, 3) << "positions stay";
  EXPECT_EQ(pair[1].red, 0x0100);
  EXPECT_EQ(pair[1].green, 0x0200);
  EXPECT_EQ(pair[1].blue, 0);
  EXPECT_EQ(pair[1].y, 6);

  platform::ui::TriVertex three[3] = {};
  // Red is the low byte of a colour, so 0x0000FF fills red and 0xFF0000 fills blue.
  SetGradientVertexColors3(three, 0x0000FF, 0x00FF00, 0xFF0000);
  EXPECT_EQ(three[0].red, 0xFF00);
  EXPECT_EQ(three[1].green, 0xFF00);
  EXPECT_EQ(three[2].blue, 0xFF00);
  EXPECT_EQ(three[2].red, 0);
}

}  // namespace
