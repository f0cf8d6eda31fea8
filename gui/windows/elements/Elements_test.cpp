/*
 * Checks the sizes, drawing, tooltips and layout notifications of the windowless elements. The
 * fixture swaps in a measurer with fixed character widths, so expected sizes can be worked out by
 * hand, and puts the old measurer and the default scale back after each test; tests that need real
 * glyphs restore the old one early. Notification tests put an element in a row that counts its
 * layout passes. The tooltip group test stands apart from the fixture because it measures no text.
 */
#include <gtest/gtest.h>

#include "gui/windows/Scaling.h"
#include "gui/windows/elements/ImageElement.h"
#include "gui/windows/elements/Lines.h"
#include "gui/windows/elements/MultilineText.h"
#include "gui/windows/elements/TextLabel.h"
#include "gui/windows/elements/Tooltips.h"
#include "gui/windows/layouts/BoxLayout.h"
#include "platform/ui/canvas/testing/PixelProbes.h"

namespace {

using platform::ui::MakeRgb;
using platform::ui::testing::InkBounds;

// Characters 7 pixels wide, full stops 3 (so "..." is 9), lines 16 high.
class TestMeasurer : public platform::ui::TextMeasurer {
 public:
  // Ignores the font, so a bold or scaled font measures the same as a plain one. Width is a plain
  // sum: five letters and an ellipsis give 5 * 7 + 3 * 3 = 44.
  CSize Measure(std::u16string_view text, const platform::ui::FontSpec&) const override {
    int width = 0;
    for (char16_t c : text) width += c == u'.' ? 3 : 7;
    return {width, 16};
  }
  int LineHeight(const platform::ui::FontSpec&) const override { return 16; }
};

class ElementsTest : public ::testing::Test {
 protected:
  // The setter hands back the measurer it replaces, which is kept so that TearDown can reinstall
  // it; left in place, the test one would change the sizes seen by later tests.
  void SetUp() override { previous_ = SetFontMeasurer(std::make_shared<TestMeasurer>()); }
  void TearDown() override {
    SetFontMeasurer(previous_);
    SetScreenScale(ScreenScale{});
  }
  std::shared_ptr<platform::ui::TextMeasurer> previous_;
};

TEST_F(ElementsTest, LabelShortensByHalvingSearch) {
  const std::u16string sixteen = u"abcdefghijklmnop";  // 112 pixels
  struct Case {
    const char* name;
    std::u16string text;
    int max_width;
    std::u16string display;
    bool truncated;
  } const kCases[] = {
      {"no limit never truncates", sixteen, -1, sixteen, false},
      {"the worked example", sixteen, 60, u"abcdefg...", true},
      {"fits exactly", sixteen, 112, sixteen, false},
      // 8, 12, 14 and 15 characters are tried; the last, 114 wide, stays:
      // the search may overshoot by up to a character.
      {"one pixel short", sixteen, 111, u"abcdefghijklmno...", true},
      {"narrower than the ellipsis", sixteen, 8, u"...", true},
      {"as wide as the ellipsis", sixteen, 9, u"...", true},
      // The search is approximate: n = 8 gives 65, then 4 (37), 6 (51),
      // 7 (58): it stops at 7 where 8 would not fit either.
      {"approximate search stops early", sixteen, 64, u"abcdefg...", true},
      {"empty text", u"", 10, u"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CTextLabel label;
    label.SetText(c.text);
    // A limit of -1 means none. With 60, eight letters plus the ellipsis need 65 pixels and seven
    // need 58, so seven stay.
    label.SetMaxWidth(c.max_width);
    EXPECT_EQ(label.GetDisplayText(), c.display);
    EXPECT_EQ(label.IsTruncated(), c.truncated);
    EXPECT_EQ(label.HasTooltip(), c.truncated);
    if (c.truncated) {
      EXPECT_EQ(label.GetTooltipText(), c.text);
    }
  }
}

TEST_F(ElementsTest, LabelSizeFollowsTheRoomItIsGiven) {
  CTextLabel label;
  label.SetText(u"abcdefghijklmnop");
  EXPECT_EQ(label.GetSize(), (CSize{112, 16}));
  EXPECT_EQ(label.GetMinSize(), (CSize{9, 16}));
  // Six letters and the ellipsis would need 51 pixels, one more than the room, so the shown text
  // ends up narrower than the 50 the label reports as its size.
  label.SetSize({50, 16});
  EXPECT_TRUE(label.IsTruncated());
  EXPECT_LT(label.GetDisplayTextSize().cx, 50);
  EXPECT_EQ(label.GetSize(), (CSize{50, 16})) << "the given width, not the shortened text's";

  CTextLabel empty;
  EXPECT_EQ(empty.GetDisplayTextSize(), (CSize{7, 16})) << "one space keeps the line height";
  EXPECT_FALSE(empty.HasTooltip());

  label.SetPosition({10, 20});
  EXPECT_TRUE(label.HitTest({10, 20}));
  // The hit area is as wide as the shown text, not the given width, and its right edge is already
  // outside.
  EXPECT_FALSE(label.HitTest({10 + label.GetDisplayTextSize().cx, 20}));
  label.SetVisible(false);
  EXPECT_FALSE(label.HasTooltip());
}

TEST_F(ElementsTest, LabelTellsItsLayoutOnTextAndRealVisibilityChanges) {
  CTextLabel label;  // outlives the row, which lets go of it
  struct CountingRow : CHLayout {
    int layouts = 0;
    void Layout() override {
      ++layouts;
      CHLayout::Layout();
    }
  } row;
  row.AddItem(&label, false);
  row.SetSize({300, 20});
  // Adding the item and sizing the row may already have run layouts, so counting starts afresh
  // here.
  row.layouts = 0;
  label.SetText(u"changed");
  EXPECT_EQ(row.layouts, 1);
  label.SetText(u"changed");
  EXPECT_EQ(row.layouts, 1) << "the same text again is no change";
  label.SetVisible(true);
  EXPECT_EQ(row.layouts, 1) << "the same flag again is no change";
  label.SetVisible(false);
  EXPECT_EQ(row.layouts, 2);
  label.SetMaxWidth(3);
  EXPECT_EQ(row.layouts, 2);
}

TEST_F(ElementsTest, MultilineTextWrapsByWordsAndMeasuresHeights) {
  CMultilineText text;
  text.SetText(u"one three fifteen");  // words of 21, 35 and 49 pixels
  struct Case {
    int width;
    CSize size;
  } const kCases[] = {
      {0, {49, 48}},      // one line per word, as wide as the widest
      {200, {119, 16}},   // one line, as wide as the text
      {70, {63, 32}},     // "one three" is 63 wide
      {40, {49, 48}},     // a wider word widens the block
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.width);
    // With a limit of 70, "one three" takes 9 * 7 = 63 pixels and the next word would bring it to
    // 119, so there are two lines of 16.
    EXPECT_EQ(text.CalcTextSize(text.GetText(), c.width, 1000), c.size);
  }
  EXPECT_EQ(text.GetSize(), (CSize{49, 48})) << "never sized: the minimum text size";
  // GetSize stores its first result and a new text does not reset it, while GetMinSize, with no
  // fixed size set, measures the current text.
  text.SetText(u"a");
  EXPECT_EQ(text.GetSize(), (CSize{49, 48})) << "kept once computed";
  EXPECT_EQ(text.GetMinSize(), (CSize{7, 16}));
  text.SetFixedSize({30, 40});
  EXPECT_EQ(text.GetMinSize(), (CSize{30, 40}));
  // A fixed size of zero by zero counts as not set, so the measured size is back.
  text.SetFixedSize({0, 0});
  EXPECT_EQ(text.GetMinSize(), (CSize{7, 16}));

  CMultilineTextV column;
  column.SetText(u"one two\nthree");
  // "three" is 5 * 7 = 35 wide; the height counts just the two lines the line break makes,
  // although wrapping at 35 would need three.
  EXPECT_EQ(column.GetMinSize(), (CSize{35, 32})) << "widest word, unwrapped height";
  EXPECT_EQ(column.CalcUnwrappedSize(), (CSize{49, 32}));
}

TEST_F(ElementsTest, MultilineTextBoldComesOnlyFromItsOwnSetting) {
  // The test measurer ignores weight and height and would make the comparisons below come out
  // equal.
  SetFontMeasurer(previous_);  // real fonts for this one
  CFontX bold;
  bold.Create(20, true, false);
  CMultilineText text;
  text.SetText(u"Weight");
  text.SetFont(bold);
  const CSize normal_size = text.CalcTextSize(text.GetText(), 1000, 1000);
  text.SetBoldAndScale(true, 1.0f);
  const CSize bold_size = text.CalcTextSize(text.GetText(), 1000, 1000);
  EXPECT_GT(bold_size.cx, normal_size.cx) << "the given bold font alone draws normal weight";
  text.SetBoldAndScale(false, 2.0f);
  EXPECT_GT(text.CalcTextSize(text.GetText(), 1000, 1000).cy, normal_size.cy * 3 / 2);
}

TEST_F(ElementsTest, ElementsDrawOnlyInsideTheirRectangleAndOnlyWhenVisible) {
  SetFontMeasurer(previous_);
  auto image = platform::ui::Image::Create({200, 100});
  platform::ui::Canvas canvas(image);
  canvas.FillRect({0, 0, 200, 100}, MakeRgb(255, 255, 255));
  CHLine line(MakeRgb(255, 0, 0));
  line.SetPosition({10, 5});
  line.SetSize({100, 30});
  EXPECT_EQ(line.GetSize(), (CSize{100, 1})) << "the thickness stays";
  line.Draw(canvas);
  CMultilineText text;
  text.SetText(u"Wrapped words in a block");
  text.SetPosition({10, 20});
  // The block gets exactly the size its text needs when wrapped at 80 pixels, so the ink must end
  // within its rectangle.
  text.SetSize(text.CalcTextSize(text.GetText(), 80, 1000));
  text.Draw(canvas);
  CTextLabel hidden;
  hidden.SetText(u"hidden");
  hidden.SetPosition({150, 60});
  hidden.SetVisible(false);
  hidden.Draw(canvas);
  EXPECT_EQ(image->PixelAt(10, 5).Rgb(), MakeRgb(255, 0, 0));
  // The line starts at 10 and is 100 long, so 109 is its last column and 110 stays white.
  EXPECT_EQ(image->PixelAt(110, 5).Rgb(), MakeRgb(255, 255, 255));
  const auto ink = InkBounds(*image, MakeRgb(255, 255, 255));
  ASSERT_TRUE(ink);
  const platform::ui::Rect text_rect = platform::ui::Rect::FromOriginSize(text.GetPosition(), text.GetSize());
  EXPECT_LE(ink->bottom, text_rect.bottom);
  EXPECT_LE(ink->right, 111);
  EXPECT_LT(ink->right, 150) << "the hidden label drew nothing";
}

TEST_F(ElementsTest, LinesKeepTheirScaledThickness) {
  // Must come before the lines are made: they scale their thickness once, in the constructor. 192
  // dpi is twice the usual 96, so one pixel becomes two.
  SetScreenScale(ScreenScale::FromDpi(192, 192));
  CHLine horizontal;
  horizontal.SetSize({200, 30});
  EXPECT_EQ(horizontal.GetSize(), (CSize{200, 2}));
  EXPECT_EQ(horizontal.GetMinSize(), (CSize{0, 2}));
  CVLine vertical;
  vertical.SetSize({30, 50});
  EXPECT_EQ(vertical.GetSize(), (CSize{2, 50}));
  EXPECT_EQ(vertical.GetMinSize(), (CSize{2, 0}));
}

TEST_F(ElementsTest, ImageElementReservesRoomAndTellsItsLayout) {
  struct CountingRow : CHLayout {
    int layouts = 0;
    void Layout() override {
      ++layouts;
      CHLayout::Layout();
    }
  };
  CImageElement element;
  CountingRow row;
  row.AddItem(&element, false);
  row.SetSize({100, 50});
  EXPECT_EQ(element.GetSize(), (CSize{0, 0})) << "no picture, no stub: no room";
  row.layouts = 0;
  element.SetStubSize({16, 16});
  // The stub becomes the picture itself, which is why the element takes its size and a second stub
  // size changes nothing visible.
  EXPECT_EQ(element.GetSize(), (CSize{16, 16}));
  EXPECT_EQ(row.layouts, 1);
  element.SetStubSize({30, 30});
  EXPECT_EQ(element.GetSize(), (CSize{16, 16})) << "a picture is there already";
  element.SetImage(nullptr);
  EXPECT_EQ(row.layouts, 1) << "an empty picture is ignored";
  element.SetImage(std::make_shared<CStubImage>(20, 10));
  EXPECT_EQ(element.GetSize(), (CSize{20, 10}));
  EXPECT_EQ(row.layouts, 2);
  element.SetSize({99, 99});
  EXPECT_EQ(element.GetSize(), (CSize{20, 10}));
  element.SetPosition({5, 5});
  EXPECT_FALSE(element.HasTooltip()) << "an empty tooltip text is never shown";
  element.SetTooltipText(u"Shared");
  EXPECT_TRUE(element.HasTooltip());
  EXPECT_TRUE(element.HitTest({5, 5}));
  EXPECT_FALSE(element.HitTest({25, 5})) << "the right edge is outside";
}

// An element with a fixed rectangle and tooltip, for the group.
class Tip : public IElementWithTooltip {
 public:
  Tip(platform::ui::Rect rect, std::u16string text) : rect_(rect), text_(std::move(text)) {}
  bool HasTooltip() override { return !text_.empty(); }
  bool HitTest(CPoint p) override { return rect_.Contains(p); }
  std::u16string GetTooltipText() override { return text_; }

 private:
  platform::ui::Rect rect_;
  std::u16string text_;
};

// Elements of an array have rising addresses, so tips[0] must win although tips[1] was added
// first. The point (30, 30) lies in all three, (60, 60) in the last two, and (90, 90) only in the
// third, whose text is empty.
TEST(TooltipsGroup, LowestAddressAmongElementsUnderThePointWins) {
  Tip tips[3] = {{{0, 0, 50, 50}, u"first"}, {{25, 25, 75, 75}, u"second"}, {{0, 0, 100, 100}, u""}};
  CTooltipsGroup group;
  group.AddElement(&tips[1]);
  group.AddElement(&tips[0]);
  group.AddElement(&tips[2]);
  group.AddElement(&tips[0]);
  EXPECT_EQ(group.HitTest({30, 30}), reinterpret_cast<std::uintptr_t>(&tips[0]));
  EXPECT_EQ(group.GetTooltipText(group.HitTest({60, 60})), u"second");
  EXPECT_EQ(group.HitTest({90, 90}), 0u) << "an empty tooltip is never shown";
  EXPECT_EQ(group.GetTooltipText(12345), u"");
}

}  // namespace
