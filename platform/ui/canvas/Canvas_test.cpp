/*
 * Draws on in-memory pictures and probes the pixels that result. The fixture gives each test white
 * paper and a canvas on it; a test draws, then compares chosen pixels with expected colours, with
 * tolerance 0 where coverage is whole and a small one where gradients or blending round. The text
 * fixture uses larger paper and black text, and compares the bounding box of the ink with the
 * rectangles given to or returned by the layout. The last test reads text positions through a
 * witness instead of pixels.
 */
#include "platform/ui/canvas/Canvas.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/ui/canvas/TextLayout.h"
#include "platform/ui/canvas/testing/PixelProbes.h"

namespace platform::ui {
namespace {

using testing::InkBounds;
using testing::Near;
using testing::SaveForInspection;

constexpr ColorRef kWhite = MakeRgb(255, 255, 255);
constexpr ColorRef kRed = MakeRgb(255, 0, 0);
constexpr ColorRef kBlue = MakeRgb(0, 0, 255);
constexpr ColorRef kBlack = MakeRgb(0, 0, 0);

class CanvasTest : public ::testing::Test {
 protected:
  void SetUp() override { Paper({200, 120}); }

  // A fresh white picture and a canvas on it.
  void Paper(Size size) {
    // The new canvas takes over no font, colour or clip from the old one, so a text test that
    // calls this again must set its font again.
    canvas_.reset();
    image_ = Image::Create(size);
    canvas_ = std::make_unique<Canvas>(image_);
    canvas_->FillRect({0, 0, size.cx, size.cy}, kWhite);
  }
  Pixel At(int x, int y) { return image_->PixelAt(x, y); }

  std::shared_ptr<Image> image_;
  std::unique_ptr<Canvas> canvas_;
};

TEST_F(CanvasTest, ShapesCoverExactlyTheirPixels) {
  canvas_->FillRect({10, 10, 20, 20}, kRed);
  canvas_->FrameRect({30, 10, 50, 30}, kBlue, 2);
  canvas_->Line({60, 15}, {70, 15}, kBlack);
  canvas_->FillRoundRect({80, 10, 120, 50}, 10, kRed);
  // Without the early return in Line, the horizontal branch would fill one pixel here, from
  // min(60, 61) to max(61, 60).
  canvas_->Line({60, 70}, {60, 70}, kBlack);
  canvas_->Line({70, 70}, {70, 70}, kBlack, 3);
  struct Probe {
    const char* name;
    Point at;
    ColorRef color;
  } const kProbes[] = {
      {"fill inside", {10, 10}, kRed},
      {"fill last pixel", {19, 19}, kRed},
      {"fill excludes right edge", {20, 19}, kWhite},
      {"frame outer", {30, 10}, kBlue},
      {"frame second pixel", {31, 11}, kBlue},
      {"frame inside", {32, 12}, kWhite},
      {"frame right edge", {49, 29}, kBlue},
      {"line start", {60, 15}, kBlack},
      {"line excludes end", {70, 15}, kWhite},
      // A line ending where it starts covers nothing, whatever its thickness.
      {"zero-length line", {60, 70}, kWhite},
      {"thick zero-length line", {71, 71}, kWhite},
      {"round rect centre", {100, 30}, kRed},
      {"round rect corner cut", {80, 10}, kWhite},
      {"round rect straight edge", {100, 10}, kRed},
  };
  // Tolerance 0 works because the probes keep to pixels wholly in or out: the corner pixel (80,
  // 10) lies more than 12 pixels from the arc centre (90, 20), whose radius is 10.
  for (const Probe& p : kProbes) {
    SCOPED_TRACE(p.name);
    EXPECT_TRUE(Near(At(p.at.x, p.at.y), p.color, 0)) << SaveForInspection(*image_, "shapes");
  }
}

TEST_F(CanvasTest, RoundedClipKeepsCornersUntouched) {
  canvas_->PushClip({0, 0, 40, 40}, 12);
  // The fill reaches far past the clip, so the clip alone decides what shows. (39, 20) is on the
  // straight part of its right edge, between y = 12 and 28.
  canvas_->FillRect({0, 0, 200, 120}, kBlue);
  canvas_->PopClip();
  canvas_->FillRect({50, 0, 60, 10}, kRed);  // the clip is gone again
  EXPECT_TRUE(Near(At(0, 0), kWhite, 0));
  EXPECT_TRUE(Near(At(20, 20), kBlue, 0));
  EXPECT_TRUE(Near(At(39, 20), kBlue, 0));
  EXPECT_TRUE(Near(At(45, 20), kWhite, 0));
  EXPECT_TRUE(Near(At(55, 5), kRed, 0));
}

TEST_F(CanvasTest, FocusRectIsDotted) {
  // Phases 0, 1 and 2 of the top row give dot, gap, dot; (15, 15) is inside and stays untouched.
  canvas_->DrawFocusRect({10, 10, 20, 20});
  EXPECT_TRUE(Near(At(10, 10), kBlack, 0));
  EXPECT_TRUE(Near(At(11, 10), kWhite, 0));
  EXPECT_TRUE(Near(At(12, 10), kBlack, 0));
  EXPECT_TRUE(Near(At(15, 15), kWhite, 0));
}

TEST_F(CanvasTest, AlphaBlendMixesByPixelAndConstantAlpha) {
  auto red = Image::Create({10, 10});
  {
    Canvas on_picture(red);
    on_picture.FillRect({0, 0, 10, 10}, kRed);
  }
  // Make the right half half-transparent by copying through alpha 128.
  auto picture = Image::Create({10, 10});
  {
    Canvas on_picture(picture);
    on_picture.AlphaBlend(*red, {0, 0, 5, 10}, {0, 0, 5, 10});
    on_picture.AlphaBlend(*red, {5, 0, 10, 10}, {5, 0, 10, 10}, 128);
  }
  // The picture began transparent, so blending opaque red at 128 leaves alpha 128.
  EXPECT_EQ(picture->PixelAt(7, 5).alpha, 128);

  canvas_->FillRect({0, 0, 40, 40}, kBlue);
  canvas_->DrawImage(*picture, {0, 0});
  canvas_->AlphaBlend(*picture, {20, 0, 40, 20}, {0, 0, 10, 10}, 255);  // doubled in size
  // At (7, 5) red counts 128 / 255 and the blue below keeps 127 / 255. In the doubled copy, x = 25
  // comes from column 2, in the opaque half, and (20, 30) lies below its 20 rows.
  EXPECT_TRUE(Near(At(2, 5), kRed, 0));
  EXPECT_TRUE(Near(At(7, 5), MakeRgb(128, 0, 127), 2));
  EXPECT_TRUE(Near(At(25, 10), kRed, 0));
  EXPECT_TRUE(Near(At(20, 30), kBlue, 0));
}

TEST_F(CanvasTest, CopyReplacesPixelsAlphaIncluded) {
  auto clear = Image::Create({4, 4});
  canvas_->FillRect({0, 0, 10, 10}, kRed);
  // The new picture is transparent. Blending it would leave the red as it was, so alpha 0 shows
  // that the pixels were replaced.
  canvas_->Copy(*clear, {0, 0, 4, 4}, {0, 0});
  EXPECT_EQ(At(1, 1).alpha, 0);
  EXPECT_TRUE(Near(At(5, 5), kRed, 0));
}

TEST_F(CanvasTest, RectGradientRunsFromEdgeToEdge) {
  // The stops sit at 0.5 and 100.5, so pixel x has the fraction x / 100 and pixel 50 is halfway.
  // The vertical gradient runs one row past the 120-row paper, so the last row probed is 119, at
  // 99 / 100: red about 3, blue about 252.
  canvas_->GradientFillRect({0, 0, 101, 10}, kBlack, kWhite, GradientDirection::kHorizontal);
  canvas_->GradientFillRect({0, 20, 10, 121}, kRed, kBlue, GradientDirection::kVertical);
  EXPECT_TRUE(Near(At(0, 5), kBlack, 1));
  EXPECT_TRUE(Near(At(50, 5), MakeRgb(128, 128, 128), 2));
  EXPECT_TRUE(Near(At(100, 5), kWhite, 1));
  EXPECT_TRUE(Near(At(5, 20), kRed, 1));
  EXPECT_TRUE(Near(At(5, 119), MakeRgb(3, 0, 252), 3));
}

TEST_F(CanvasTest, TriangleGradientInterpolatesVertexColours) {
  const TriVertex triangle[3] = {
      {0, 0, 0xFF00, 0, 0, 0}, {100, 0, 0, 0xFF00, 0, 0}, {0, 100, 0, 0, 0xFF00, 0}};
  canvas_->GradientFillTriangle(triangle);
  EXPECT_TRUE(Near(At(0, 0), kRed, 3));
  // The centre (99.5, 0.5) lies exactly on the slanted edge, where the first vertex has weight 0;
  // such pixels count as inside.
  EXPECT_TRUE(Near(At(99, 0), MakeRgb(0, 255, 0), 3));
  EXPECT_TRUE(Near(At(0, 99), kBlue, 3));
  // The centre (25.5, 25.5) has weights 0.49, 0.255 and 0.255, which give (124, 65, 65), within
  // the tolerance.
  EXPECT_TRUE(Near(At(25, 25), MakeRgb(127, 64, 64), 3));
  EXPECT_TRUE(Near(At(90, 90), kWhite, 0));  // outside the triangle
}

TEST_F(CanvasTest, BufferedDrawingReachesTheTargetWhenDone) {
  {
    BufferedCanvas buffered(*canvas_, {50, 50, 100, 100});
    buffered.canvas().FillRect({60, 60, 70, 70}, kRed);  // target coordinates
    // Nothing shows before the inner scope ends, since the destructor does the copying.
    EXPECT_TRUE(Near(image_->PixelAt(65, 65), kWhite, 0));
  }
  EXPECT_TRUE(Near(At(65, 65), kRed, 0));
  // The buffer replaced its whole area, so what it did not paint is clear.
  EXPECT_EQ(At(55, 55).alpha, 0);
  EXPECT_TRUE(Near(At(45, 45), kWhite, 0));
}

// Text is checked by where its ink falls, never by exact glyph pixels.
class CanvasTextTest : public CanvasTest {
 protected:
  void SetUp() override {
    Paper({400, 200});
    canvas_->SetFont({u"Segoe UI", 14, 400, false, false});
    canvas_->SetTextColor(kBlack);
  }
  std::optional<Rect> Ink() { return InkBounds(*image_, kWhite); }
  static bool Inside(const Rect& inner, const Rect& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
  }
};

TEST_F(CanvasTextTest, WrappedAndEllipsisedTextFitsItsRectangle) {
  struct Case {
    const char* name;
    std::u16string text;
    Rect rect;
    unsigned flags;
  } const kCases[] = {
      {"wrapped", u"The quick brown fox jumps over the lazy dog again and again", {20, 20, 140, 190},
       draw_text::kWordBreak},
      {"end ellipsis", u"A rather long device name that cannot fit", {20, 20, 140, 60},
       draw_text::kSingleLine | draw_text::kEndEllipsis},
      {"path ellipsis", u"C:\\Users\\someone\\Documents\\report.txt", {20, 20, 170, 60},
       draw_text::kSingleLine | draw_text::kPathEllipsis},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Paper({400, 200});
    canvas_->SetFont({u"Segoe UI", 14, 400, false, false});
    Rect rect = c.rect;
    canvas_->DrawText(c.text, rect, c.flags | draw_text::kNoClip);  // no clip hides an overflow
    const auto ink = Ink();
    ASSERT_TRUE(ink.has_value());
    // Anti-aliasing of a glyph's side bearing may touch one pixel beside.
    EXPECT_TRUE(Inside(*ink, c.rect.Deflated(-1, 0))) << ink->left << "," << ink->top << "," << ink->right << ","
                                      << ink->bottom << " " << SaveForInspection(*image_, c.name);
  }
}

TEST_F(CanvasTextTest, SizeCalculationAgreesWithDrawing) {
  struct Case {
    const char* name;
    std::u16string text;
    unsigned flags;
  } const kCases[] = {
      {"single line", u"Share this device", draw_text::kSingleLine},
      {"wrapped", u"Nobody has connected to this device yet. Invite someone by e-mail.", draw_text::kWordBreak},
      {"bold lines", u"First line\nSecond, longer line", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Paper({400, 200});
    canvas_->SetFont({u"Segoe UI", 14, 700, false, false});
    // The height starts at zero and measuring must fill it in. The drawn rectangle below has the
    // same corner and width of 200, so both layouts wrap alike.
    Rect calculated = {10, 10, 210, 10};
    const int height = canvas_->DrawText(c.text, calculated, c.flags | draw_text::kCalcRect);
    EXPECT_EQ(height, calculated.Height());
    EXPECT_FALSE(Ink().has_value()) << "size calculation drew";
    Rect drawn = {10, 10, 210, 190};
    EXPECT_EQ(canvas_->DrawText(c.text, drawn, c.flags | draw_text::kNoClip), height);
    const auto ink = Ink();
    ASSERT_TRUE(ink.has_value());
    EXPECT_TRUE(Inside(*ink, calculated)) << SaveForInspection(*image_, c.name);
    // The ink fills the box: no more than a glyph's side bearing and the
    // descender space of the last line are left over.
    EXPECT_LE(calculated.right - ink->right, 4);
    EXPECT_LE(calculated.bottom - ink->bottom, calculated.Height() / 2);
  }
}

TEST_F(CanvasTextTest, TextExtentMatchesInkAndGrowsWithFont) {
  const Size small = canvas_->GetTextExtent(u"Velmora");
  // The font size doubles, but the checks ask only for growth by more than half, as glyph widths
  // and line heights need not scale exactly.
  canvas_->SetFont({u"Segoe UI", 28, 400, false, false});
  const Size large = canvas_->GetTextExtent(u"Velmora");
  EXPECT_GT(small.cx, 30);
  EXPECT_GT(large.cx, small.cx * 3 / 2);
  EXPECT_GT(large.cy, small.cy * 3 / 2);
  canvas_->TextOut({5, 5}, u"Velmora");
  const auto ink = Ink();
  ASSERT_TRUE(ink.has_value());
  EXPECT_TRUE(Inside(*ink, Rect::FromOriginSize({5, 5}, large)));
}

// The witness reads what a window shows: each drawn text where it lands on
// the first canvas's device, through moved origins and an off-screen
// buffer, and not a text its clip hides.
TEST_F(CanvasTextTest, WitnessSeesShownTextsWhereTheyLand) {
  // Keeps each text as a string of its own, since the view points into a layout that TextOut frees
  // when it returns.
  struct Recorder : Canvas::TextWitness {
    std::vector<std::pair<std::string, Rect>> seen;
    void Drawn(std::string_view text, const Rect& where) override { seen.emplace_back(text, where); }
  } recorder;
  Canvas::SetTextWitness(&recorder);
  canvas_->TextOut({10, 20}, u"plain");
  canvas_->PushOrigin({100, 50});
  canvas_->TextOut({5, 5}, u"moved");
  // The clip is in the moved coordinates. The text at (50, 50) starts well outside its 10 by 10
  // area, so the witness is not told of it.
  canvas_->PushClip({0, 0, 10, 10});
  canvas_->TextOut({50, 50}, u"clipped away");
  canvas_->PopClip();
  {
    // The area's corner (20, 30) lands on the device at (120, 80). Text at (25, 40) is at (5, 10)
    // in the buffer, so it is reported at (125, 90).
    BufferedCanvas buffered(*canvas_, {20, 30, 220, 90});
    buffered.canvas().TextOut({25, 40}, u"buffered");
  }
  canvas_->PopOrigin();
  // Taken off before an ASSERT can leave the test, because the recorder is a local and the
  // thread's pointer would outlive it.
  EXPECT_EQ(Canvas::SetTextWitness(nullptr), &recorder);
  canvas_->TextOut({10, 20}, u"unseen");

  ASSERT_EQ(recorder.seen.size(), 3u);
  const Size extent = canvas_->GetTextExtent(u"plain");
  EXPECT_EQ(recorder.seen[0].first, "plain");
  EXPECT_EQ(recorder.seen[0].second.TopLeft(), (Point{10, 20}));
  EXPECT_NEAR(recorder.seen[0].second.Width(), extent.cx, 1);
  EXPECT_EQ(recorder.seen[1].first, "moved");
  EXPECT_EQ(recorder.seen[1].second.TopLeft(), (Point{105, 55}));
  EXPECT_EQ(recorder.seen[2].first, "buffered");
  EXPECT_EQ(recorder.seen[2].second.TopLeft(), (Point{125, 90}));
}

}  // namespace
}  // namespace platform::ui
