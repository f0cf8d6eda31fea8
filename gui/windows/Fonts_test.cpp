/*
 * Checks the font cache, the button widths, the restyled set and the message font's scaling. A
 * measurer of one pixel per character replaces the real one, so each expected width can be worked
 * out by hand from the caption's length.
 */
#include "gui/windows/Fonts.h"

#include <gtest/gtest.h>

#include "gui/windows/Scaling.h"

namespace {

class FontsTest : public ::testing::Test {
 protected:
  // One pixel per character: a caption of n characters is n pixels wide.
  void SetUp() override { previous_ = SetFontMeasurer(std::make_shared<platform::ui::FixedWidthTextMeasurer>(1, 16)); }
  // The measurer and the screen scale are process-wide, so both go back here; otherwise a test
  // that sets 144 DPI would change the heights and margins of the next one.
  void TearDown() override {
    SetFontMeasurer(previous_);
    SetScreenScale(ScreenScale{});
  }
  std::shared_ptr<platform::ui::TextMeasurer> previous_;
};

TEST_F(FontsTest, CacheKeepsOneFontPerHeightWeightAndSlant) {
  EXPECT_EQ(CFontCache::Key(12, true, false), 0x8000000Cu);
  EXPECT_EQ(CFontCache::Key(14, false, true), 0x4000000Eu);
  EXPECT_EQ(CFontCache::Key(15, true, true), 0xC000000Fu);
  CFontCache& cache = CFontCache::Instance();
  CFontX* bold = cache.GetFont(12, true, false);
  // Pointer identity is what counts: callers keep these pointers, so an equal copy would not do.
  EXPECT_EQ(cache.GetFont(12, true, false), bold);
  EXPECT_NE(cache.GetFont(12, false, false), bold);
  EXPECT_NE(cache.GetFont(13, true, false), bold);
  EXPECT_TRUE(bold->IsCreated());
  EXPECT_EQ(bold->Spec(), (platform::ui::FontSpec{u"Segoe UI", 12, 700, false, false}));
}

TEST_F(FontsTest, ButtonWidthRoundsUpAboveTheMinimum) {
  const std::u16string caption(47, u'x');  // 47 pixels; "  " is 2, so the margin is 10
  struct Case {
    std::u16string text;
    int min_width;
    int width;
  } const kCases[] = {
      {caption, 80, 80},                     // 67 is not above 80
      {caption, 60, 70},                     // 67 rounds up
      {std::u16string(70, u'x'), 60, 90},    // exactly 90 stays
      {std::u16string(71, u'x'), 91, 91},    // 91 is not above 91
      {u"", 0, 20},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(CalcButtonWidth(c.text, 12, c.min_width), c.width);
  }
}

// At 96 DPI the row needs 47 + 2 x 10 = 67 and rounds up to 70; the 77 at 144 DPI rounds up to 80.
TEST_F(FontsTest, ButtonsShareTheWidestCaptionsWidth) {
  // "A" is 1 pixel, so the margin is ScaleX(10).
  EXPECT_EQ(CalcButtonsWidth({u"Yes", std::u16string(47, u'x'), u"No"}, 12, 60), 70);
  EXPECT_EQ(CalcButtonsWidth({}, 12, 10), 20) << "no captions: text width 0";
  SetScreenScale(ScreenScale::FromDpi(144, 144));
  EXPECT_EQ(CalcButtonsWidth({std::u16string(47, u'x')}, 12, 60), 80) << "47 + 2 x 15 = 77";
}

TEST_F(FontsTest, FontSetStylesTheMessageFont) {
  CFontX message;
  message.Create(12, false, false);
  CFontSet set;
  // The constructor has already styled the set once, so this also shows that Rebuild starts again
  // from the given font: 12 x 1.1 is 13, where scaling the old 13 would give 14.
  set.Rebuild(message);
  struct Expected {
    int height;
    int weight;
    bool italic;
  } const kExpected[6] = {{12, 400, false}, {12, 700, false}, {13, 700, false},
                          {18, 700, false}, {11, 400, false}, {12, 400, true}};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(set[i].Spec().height, kExpected[i].height);
    EXPECT_EQ(set[i].Spec().weight, kExpected[i].weight);
    EXPECT_EQ(set[i].Spec().italic, kExpected[i].italic);
  }
  CFontX empty;
  CFontX copy;
  // Neither an empty source nor a null one may turn an empty font into a created one.
  copy.CopyFrom(&empty);
  copy.CopyFrom(nullptr);
  EXPECT_FALSE(copy.IsCreated());
  EXPECT_EQ(CMFont().GetMExtent().cx, 2);
}

TEST_F(FontsTest, SystemMessageFontFollowsTheScreenScale) {
  EXPECT_EQ(CreateSystemMessageFont().height, 12);
  SetScreenScale(ScreenScale::FromDpi(120, 120));
  EXPECT_EQ(CreateSystemMessageFont().height, 15);
  // Truncation applies at each step: 12 x 1.25 is 15, then 15 x 1.5 = 22.5 becomes 22.
  EXPECT_EQ(CMFont(true, 1.5).Spec().height, 22);
}

}  // namespace
