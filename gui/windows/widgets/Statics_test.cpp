/*
 * Checks the size, position and painting of the text and picture controls without creating their
 * windows. Sizes come from a text measurer with fixed character cells, so the expected numbers can
 * be worked out by hand. Painting goes through OnDraw into an image whose pixels are then probed.
 */
#include <gtest/gtest.h>

#include "gui/windows/Fonts.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/GradientCdc.h"
#include "gui/windows/images/ImageCache.h"
#include "gui/windows/widgets/StaticPng.h"
#include "gui/windows/widgets/StaticText.h"
#include "gui/windows/widgets/testing/WidgetTesting.h"
#include "platform/ui/canvas/SystemColors.h"
#include "platform/ui/canvas/testing/PixelProbes.h"

namespace {

using namespace widgets_testing;

class StaticsTest : public HeadlessWidgetTest {
 protected:
  void SetUp() override {
    HeadlessWidgetTest::SetUp();
    // Each character counts as 7 wide and each line as 16 high, whatever font a test sets.
    previous_ = SetFontMeasurer(std::make_shared<platform::ui::FixedWidthTextMeasurer>(7, 16));
  }
  void TearDown() override {
    // The measurer is shared beyond this fixture, so the earlier one goes back even when a test
    // has already restored it.
    SetFontMeasurer(previous_);
    HeadlessWidgetTest::TearDown();
  }
  std::shared_ptr<platform::ui::TextMeasurer> previous_;
};

// "Proxy server" has 12 characters, 12 * 7 = 84 wide; the longer text has 23, so 161. From {10,
// 20} that puts the right edge at 10 + 161 = 171 and the bottom at 20 + 16 = 36.
TEST_F(StaticsTest, TextTakesItsTextsSizeUntilTheOwnerFixesOne) {
  CStaticText text;
  text.SetFont(12, false, false);
  text.SetText(u"Proxy server");
  EXPECT_EQ(text.GetSize(), (CSize{84, 16}));
  text.SetSize({50, 40});
  EXPECT_EQ(text.GetSize(), (CSize{50, 40}));
  text.SetText(u"Longer text than before");
  EXPECT_EQ(text.GetSize(), (CSize{50, 40})) << "a fixed size stays";
  text.SetSize({0, 0});
  EXPECT_EQ(text.GetSize(), (CSize{161, 16})) << "back to the text's size at once";
  text.SetPosition({10, 20});
  EXPECT_EQ(text.GetBottom(), 36);
  EXPECT_EQ(text.GetRight(), 171);
}

TEST_F(StaticsTest, WrappedTextFitsItsHeightInsideTheFixedWidth) {
  CStaticText text;
  text.SetFont(12, false, false);
  text.SetText(u"one two three four five six seven eight nine ten");  // 48 characters
  text.SetFormat(false, true, false);
  // FitToText does nothing without a fixed size. Only the width of 200 matters to it; the height
  // of 10 is replaced.
  text.SetSize({200, 10});
  text.FitToText();
  // 28 characters fit in 200 pixels: two lines of words, plus 2.
  EXPECT_EQ(text.GetSize().cy, 2 * 16 + 2);
  // The first line ends after "six": 27 characters, 189 pixels. The range leaves room for the 2
  // added and for a space counted at the line's end.
  EXPECT_LE(text.GetSize().cx, 202);
  EXPECT_GT(text.GetSize().cx, 150);
}

TEST_F(StaticsTest, DisabledTextDrawsInTheGreyTextColour) {
  SetFontMeasurer(previous_);  // real text for the ink
  CStaticText text;
  text.SetFont(20, true, false);
  text.SetText(u"WWWW");
  text.SetTextColor(0x0000FF);
  text.SetBackgroundColor(0xFFFFFF);
  const CSize size = text.GetSize();
  for (bool enabled : {true, false}) {
    // The enabled state is an argument of OnDraw, so one control without a window can be drawn
    // both ways.
    const auto image = Render(size, [&](auto& canvas) { text.OnDraw(canvas, {0, 0, size.cx, size.cy}, enabled); });
    const platform::ui::ColorRef expected = enabled ? 0x0000FF : GetSysColorRgb(platform::ui::sys_color::kGrayText);
    bool found = false;
    for (int x = 0; x < size.cx && !found; ++x) {
      for (int y = 0; y < size.cy && !found; ++y) found = platform::ui::testing::Near(image->PixelAt(x, y), expected, 2);
    }
    EXPECT_TRUE(found) << (enabled ? "enabled" : "disabled");
  }
}

// The page's gradient shows under the control at the control's own place,
// whatever the background mode says.
TEST_F(StaticsTest, BackgroundProviderWinsOverTheBackgroundColour) {
  CGradientCdc page(nullptr);
  page.SetColors(0x0000FF, 0x00FF00, 0x0000FF, 0x00FF00);
  page.SetSize(200, 50);
  const platform::ui::Image& shaded = page.GetDC();
  CStaticPng picture;
  picture.SetBackgroundColor(0x123456);
  picture.SetParentBackground(&page);
  CStaticText text;
  text.SetBackgroundColor(0x123456);
  text.SetParentBackground(&page);
  text.SetPosition({150, 10});
  const auto image = Render({20, 20}, [&](auto& canvas) { text.OnDraw(canvas, {0, 0, 20, 20}, true); });
  // Pixel (5, 5) of a control at {150, 10} lies at (155, 15) on the page.
  ExpectColor(*image, 5, 5, shaded.PixelAt(155, 15).Rgb(), "text over the gradient at its place");
  const auto png = Render({20, 20}, [&](auto& canvas) { picture.OnDraw(canvas, {0, 0, 20, 20}); });
  ExpectColor(*png, 5, 5, shaded.PixelAt(5, 5).Rgb(), "picture at (0, 0)");
  // The colour set before the provider was kept all along and shows again once the provider is
  // gone.
  text.SetParentBackground(nullptr);
  const auto solid = Render({20, 20}, [&](auto& canvas) { text.OnDraw(canvas, {0, 0, 20, 20}, true); });
  ExpectColor(*solid, 5, 5, 0x123456, "solid without the provider");
}

TEST_F(StaticsTest, PictureTakesThePicturesSize) {
  CStaticPng picture;
  picture.SetImageById(1094);
  // The expected size is read from the cache, so the test does not depend on the picture's
  // measurements.
  EXPECT_EQ(picture.GetSize(), GetImageCache().GetImage(1094)->GetSize());
  picture.SetPosition({3, 4});
  EXPECT_EQ(picture.GetBottom(), 4 + picture.GetSize().cy);
}

}  // namespace
