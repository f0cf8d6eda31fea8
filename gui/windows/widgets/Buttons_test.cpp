/*
 * Paints widgets into images without creating their windows, and compares single pixels, sizes,
 * chosen pictures and layout positions with expected values. Where a button has InitColors or
 * InitLook, the test calls it before measuring or painting, and the state to paint is handed to
 * OnDraw as an argument. The font measurer and the screen scale are shared settings that affect
 * widgets measured afterwards, so tests that replace the measurer put the previous one back. Table
 * rows are traced by name or number so that a failure tells which row it belongs to.
 */
#include <gtest/gtest.h>

#include "gui/windows/Fonts.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/images/ImageCache.h"
#include "gui/windows/widgets/BEdit.h"
#include "gui/windows/widgets/ButtonVlmImgHover.h"
#include "gui/windows/widgets/CheckBox.h"
#include "gui/windows/widgets/GradientButton.h"
#include "gui/windows/widgets/GradientLoginButton.h"
#include "gui/windows/widgets/ODImageButton.h"
#include "gui/windows/widgets/ODButton.h"
#include "gui/windows/widgets/testing/WidgetTesting.h"
#include "platform/ui/canvas/testing/PixelProbes.h"

namespace {

using platform::ui::ColorRef;
using platform::ui::Rect;
using namespace widgets_testing;

class ButtonsTest : public HeadlessWidgetTest {};

// Paints a text button of `T` in the state, 80 x 25 on white.
template <typename T>
std::shared_ptr<platform::ui::Image> PaintTextButton(State state) {
  T button;
  // There is no window creation here to prepare the button, so the colours are set up by hand
  // before painting.
  button.InitColors();
  return Render({80, 25}, [&](platform::ui::Canvas& canvas) { button.OnDraw(canvas, {0, 0, 80, 25}, ButtonState(state)); });
}

TEST_F(ButtonsTest, TextButtonsPaintTheirLooksBackgroundAndBorder) {
  struct Case {
    const char* name;
    // Each row names an instantiation of PaintTextButton; they share one signature, so a single
    // loop can cover buttons of different classes.
    std::shared_ptr<platform::ui::Image> (*paint)(State);
    State state;
    ColorRef background;
    ColorRef border;  // the background where the look has no border
  } const kCases[] = {
      {"blue normal", PaintTextButton<CBlueButton>, State::kNormal, 0xFB8A11, 0xC66803},
      {"blue hover", PaintTextButton<CBlueButton>, State::kHover, 0xE17B0F, 0xC66803},
      {"blue pressed", PaintTextButton<CBlueButton>, State::kPressed, 0xC66803, 0xC66803},
      {"blue disabled", PaintTextButton<CBlueButton>, State::kDisabled, 0xFABE80, 0xFABE80},
      {"grey hover", PaintTextButton<CGrayButton>, State::kHover, 0xC5C5C5, 0xACACAC},
      {"plain normal", PaintTextButton<CODButton>, State::kNormal, 0xDDDDDD, 0x808080},
      // The pressed background is the border colour: no frame shows.
      {"plain pressed", PaintTextButton<CODButton>, State::kPressed, 0x808080, 0x808080},
      {"vlm blue normal has no border", PaintTextButton<CBlueButtonVlm>, State::kNormal, 0xD87900, 0xD87900},
      {"vlm blue hover gets one", PaintTextButton<CBlueButtonVlm>, State::kHover, 0xD87900, 0xB16300},
      {"vlm grey pressed", PaintTextButton<CGrayButtonVlm>, State::kPressed, 0x9A9A9A, 0x9A9A9A},
      {"connect invite hover", PaintTextButton<ODConnectInvite>, State::kHover, 0xE4E4E4, 0xE4E4E4},
      {"decline invite pressed", PaintTextButton<ODDeclineInvite>, State::kPressed, 0xDDDDDD, 0xDDDDDD},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto image = c.paint(c.state);
    // The probe at (3, 3) lies inside the frame but close to the corner, away from the centre.
    ExpectColor(*image, 3, 3, c.background, std::string(c.name) + " background");
    ExpectColor(*image, 0, 12, c.border, std::string(c.name) + " border");
    // Column 79 and row 24 are the last ones of an 80 x 25 image, so a frame that ends one pixel
    // short fails here.
    ExpectColor(*image, 79, 24, c.border, std::string(c.name) + " border corner");
  }
}

TEST_F(ButtonsTest, DisabledWinsOverPressedAndPressedOverHover) {
  CBlueButton button;
  button.InitColors();
  platform::ui::OwnerDrawState state;
  // With all three flags set, the first picture shows that disabled beats the other two. Clearing
  // only that flag then leaves pressed against hot, so two paintings settle the whole order.
  state.disabled = state.selected = state.hot = true;
  auto image = Render({80, 25}, [&](auto& canvas) { button.OnDraw(canvas, {0, 0, 80, 25}, state); });
  ExpectColor(*image, 3, 3, 0xFABE80, "disabled, pressed and hot");
  state.disabled = false;
  image = Render({80, 25}, [&](auto& canvas) { button.OnDraw(canvas, {0, 0, 80, 25}, state); });
  ExpectColor(*image, 3, 3, 0xC66803, "pressed and hot");
}

TEST_F(ButtonsTest, TextButtonDefaultsAndDoubleScaleFrames) {
  EXPECT_EQ(CODButton().GetSize(), (CSize{80, 25}));
  // 192 dpi is twice the usual 96, so the default height of 25 becomes 50. The scale is set before
  // the button is constructed, because the default size is checked with no further call.
  SetScreenScale(ScreenScale::FromDpi(192, 192));
  CGrayButton button;
  EXPECT_EQ(button.GetSize(), (CSize{80, 50})) << "the width is not scaled";
  button.InitColors();
  auto image = Render({80, 50}, [&](auto& canvas) { button.OnDraw(canvas, {0, 0, 80, 50}, ButtonState(State::kFocused)); });
  // The frame is 2 pixels thick at this scale: columns 0 and 1 have its colour, and column 2 is
  // already background.
  ExpectColor(*image, 1, 20, 0xACACAC, "second pixel of the frame");
  ExpectColor(*image, 2, 20, 0xDCDCDC, "inside the frame");
  // The dotted focus frame starts 4 pixels inside the edge.
  EXPECT_FALSE(platform::ui::testing::Near(image->PixelAt(4, 4), 0xDCDCDC, 2));
  // Column 3 lies between the frame and the focus rectangle and must still be plain background.
  ExpectColor(*image, 3, 4, 0xDCDCDC, "outside the focus frame");
}

TEST_F(ButtonsTest, ActionButtonsLookAndSize) {
  // Narrow letters: "Stop sharing" fits, and the button keeps its own size.
  auto previous = SetFontMeasurer(std::make_shared<platform::ui::FixedWidthTextMeasurer>(6, 16));
  ODStopSharing stop;
  stop.InitLook();
  // "Stop sharing" has 12 characters, so at 6 pixels each the caption took 72 pixels when InitLook
  // measured it. The size is settled by now, and the shared measurer can go back before the
  // checks.
  SetFontMeasurer(previous);
  EXPECT_EQ(stop.GetSize(), (CSize{132, 32}));
  EXPECT_EQ(stop.CaptionColor(), 0x1A1ABDu);
  EXPECT_EQ(stop.ShownIcon(), GetImageCache().GetImage(1150));
  stop.SetEnable(false);
  EXPECT_EQ(stop.CaptionColor(), 0x938E8Eu);
  EXPECT_EQ(stop.ShownIcon(), GetImageCache().GetImage(1151));
  // Enabling again must bring back both the first colour and the first icon, not just change the
  // flag.
  stop.SetEnable(true);
  EXPECT_EQ(stop.CaptionColor(), 0x1A1ABDu);
  EXPECT_EQ(stop.ShownIcon(), GetImageCache().GetImage(1150));

  const struct {
    const char* name;
    State state;
    ColorRef background;
  } kLooks[] = {{"normal", State::kNormal, 0xF1F1F1},
                {"hover", State::kHover, 0xD8D8EA},
                {"pressed", State::kPressed, 0xCBCBE6},
                {"disabled wins", State::kDisabled, 0xF1F1F1}};
  for (const auto& look : kLooks) {
    SCOPED_TRACE(look.name);
    // The last argument puts green under the button instead of white. No look has a background
    // near green, so a corner that the button leaves unpainted is easy to tell from a painted one.
    auto image = Render({132, 32}, [&](auto& canvas) { stop.OnDraw(canvas, {0, 0, 132, 32}, ButtonState(look.state)); }, 0x00FF00);
    ExpectColor(*image, 4, 2, look.background, look.name);
    EXPECT_FALSE(platform::ui::testing::Near(image->PixelAt(0, 0), look.background, 8)) << "rounded corner";
  }

  ODActivityClear clear;
  clear.InitLook();
  EXPECT_EQ(clear.GetSize(), (CSize{358, 44}));
  // Over the same green, the background colour at (0, 0) proves that this button paints right into
  // its corner.
  auto image = Render({358, 44}, [&](auto& canvas) { clear.OnDraw(canvas, {0, 0, 358, 44}, ButtonState(State::kNormal)); }, 0x00FF00);
  ExpectColor(*image, 0, 0, 0xF1F1F1, "square corner");
}

TEST_F(ButtonsTest, LongCaptionWidensActionButtonToItsContent) {
  // At 30 pixels a character the captions are far wider than the buttons' own sizes, so the
  // content decides the width.
  auto previous = SetFontMeasurer(std::make_shared<platform::ui::FixedWidthTextMeasurer>(30, 16));
  ODStartSharing share;  // "Start sharing": 390 pixels wide here
  share.InitLook();
  // The icon's width is read from the cache, so the sum below holds for whatever size the picture
  // has.
  const int icon = GetImageCache().GetImage(1148)->GetSize().cx;
  // Each side takes 12 + 1 pixels, and 8 pixels separate the icon from the caption.
  EXPECT_EQ(share.GetSize().cx, 12 + 1 + icon + 8 + 390 + 1 + 12);
  ODConnect connect;  // "Connect to device": 510, no icon
  connect.InitLook();
  // Without an icon the gap of 8 goes too, which leaves 12 + 1 + 510 + 1 + 12 = 536.
  EXPECT_EQ(connect.GetSize().cx, 12 + 1 + 510 + 1 + 12);
  EXPECT_EQ(connect.ShownIcon(), nullptr);
  SetFontMeasurer(previous);
}

}  // namespace

namespace {

using nembris::gui::CFoldButton;
using nembris::gui::CODImageButton;

TEST_F(ButtonsTest, ImageButtonChoosesItsPictureAndFramesAMissingOne) {
  CODImageButton button;
  EXPECT_EQ(button.GetSize(), (CSize{16, 16}));
  button.SetBackgroundColor(0x00FF00);
  auto image = Render({16, 16}, [&](auto& canvas) { button.OnDraw(canvas, {0, 0, 16, 16}, ButtonState(State::kNormal)); });
  // Colours are written with blue in the high byte and red in the low one, so 0x0000FF is red.
  ExpectColor(*image, 0, 0, 0x0000FF, "red frame without a picture");
  ExpectColor(*image, 8, 8, 0x00FF00, "solid background inside");

  auto normal = GetImageCache().GetImage(1086), hover = GetImageCache().GetImage(1087);
  // The pictures are added one at a time to show the order of fallback: pressed takes the hover
  // picture if there is one and otherwise the normal one. Disabled goes straight to the normal
  // picture, even when a hover picture is set.
  button.SetNormalImage(normal, false);
  EXPECT_EQ(button.ImageFor(ButtonState(State::kPressed)), normal) << "no pressed and no hover picture";
  button.SetHoverImage(hover, false);
  EXPECT_EQ(button.ImageFor(ButtonState(State::kPressed)), hover) << "pressed without a pressed picture";
  EXPECT_EQ(button.ImageFor(ButtonState(State::kHover)), hover);
  EXPECT_EQ(button.ImageFor(ButtonState(State::kDisabled)), normal) << "no disabled picture";
}

TEST_F(ButtonsTest, FoldButtonShowsTheImagesOfItsStateAndSet) {
  CFoldButton fold;
  EXPECT_EQ(fold.GetSize(), (CSize{15, 15}));
  // Both flags take part in the choice: folding adds 2 to the image id and the alternate set adds
  // 1, so folded and alternate together give 1055.
  const struct {
    bool alternate, folded;
    unsigned normal;
  } kCases[] = {{false, false, 1052}, {false, true, 1054}, {true, false, 1053}, {true, true, 1055}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.normal);
    // One button serves all rows, so each row also shows that switching the set or the fold
    // replaces what the row before it chose.
    c.alternate ? fold.SetAlternateImages() : fold.SetDefaultImages();
    fold.SetFolded(c.folded);
    EXPECT_EQ(fold.ImageFor(ButtonState(State::kNormal)), GetImageCache().GetImage(c.normal));
    EXPECT_EQ(fold.ImageFor(ButtonState(State::kPressed)), GetImageCache().GetImage(c.normal));
    // The disabled picture is the same one for all four combinations.
    EXPECT_EQ(fold.ImageFor(ButtonState(State::kDisabled)), GetImageCache().GetImage(1056));
  }
}

// Pictures of a fixed size that draw nothing: the check box's geometry.
std::shared_ptr<IDrawableImage> Stub(int side) { return std::make_shared<CStubImage>(side, side); }

TEST_F(ButtonsTest, CheckBoxPlacesPictureAndCaption) {
  struct Case {
    const char* name;
    int image;
    int caption_height;
    CPoint image_at, caption_at;
    CSize size;
  } const kCases[] = {
      {"caption smaller: centred", 16, 14, {0, 0}, {24, 1}, {24 + 35, 16}},
      {"caption taller: picture moves down", 16, 24, {0, 5}, {24, 0}, {24 + 35, 24}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The measurer has to be in place before SetFont and RecalcLayout, which both measure the
    // caption.
    auto previous = SetFontMeasurer(std::make_shared<platform::ui::FixedWidthTextMeasurer>(7, c.caption_height));
    CCustomCheckbox box;
    box.SetText(u"Alpha");
    box.SetFont(12, false, false);
    box.SetImages({Stub(c.image), Stub(c.image), Stub(c.image), Stub(c.image)});
    // Both positions are -1 until the layout has been computed, so this must come before the
    // checks.
    box.RecalcLayout();
    EXPECT_EQ(box.ImagePosition(), c.image_at);
    EXPECT_EQ(box.CaptionPosition(), c.caption_at);
    EXPECT_EQ(box.GetSize(), c.size);
    SetFontMeasurer(previous);
  }
}

TEST_F(ButtonsTest, DisabledCheckBoxDrawsItsDisabledPictureAndGreyCaption) {
  CCustomCheckbox box;
  // Large, bold, wide letters leave strokes thick enough to hold pixels of the pure caption
  // colour, not only smoothed edges.
  box.SetText(u"WWWWWWWW");
  box.SetFont(24, true, false);
  box.SetTextColor(0x0000FF);
  box.SetBackgroundColor(0xFFFFFF);
  box.SetEnable(false);
  box.SetImages(box.DefaultImages());
  box.RecalcLayout();
  const CSize size = box.GetSize();
  auto image = Render(size, [&](auto& canvas) { box.OnDraw(canvas, {0, 0, size.cx, size.cy}, false); });
  const CPoint caption = box.CaptionPosition();
  auto bounds = platform::ui::testing::InkBounds(*image, 0xFFFFFF);
  // This makes sure that something was painted at all before the colours are searched.
  ASSERT_TRUE(bounds);
  // Somewhere in the caption a pixel is the grey; none is the caption colour.
  bool grey = false, red = false;
  // The search starts at the caption's left edge so that pixels of the picture cannot count. Grey
  // must match closely, within 3, while red has the wide tolerance of 60 so that even a rather
  // blended red would be noticed.
  for (int x = caption.x; x < size.cx; ++x) {
    for (int y = 0; y < size.cy; ++y) {
      grey |= platform::ui::testing::Near(image->PixelAt(x, y), 0xACACB6, 3);
      red |= platform::ui::testing::Near(image->PixelAt(x, y), 0x0000FF, 60);
    }
  }
  EXPECT_TRUE(grey);
  EXPECT_FALSE(red);
}

TEST_F(ButtonsTest, GradientButtonLooks) {
  CWGradientButtonDark button;
  button.InitColors();
  auto paint = [&](State state) {
    return Render({80, 25}, [&](auto& canvas) { button.OnDraw(canvas, {0, 0, 80, 25}, ButtonState(state)); });
  };
  auto disabled = paint(State::kDisabled);
  // A disabled button has no gradient, so its middle row already shows the one flat colour.
  ExpectColor(*disabled, 3, 12, 0xDDDDDD, "flat disabled background");
  ExpectColor(*disabled, 0, 12, 0xACACAC, "disabled frame");
  auto normal = paint(State::kNormal), pressed = paint(State::kPressed);
  // With a frame one pixel thick, rows 1 and 23 are the first and the last row inside it, where
  // the gradient has its end colours.
  ExpectColor(*normal, 3, 1, 0xE2E2E2, "normal top");
  ExpectColor(*normal, 3, 23, 0xCFCFCF, "normal bottom");
  // Pressed turns the gradient upside down.
  ExpectColor(*pressed, 3, 1, normal->PixelAt(3, 23).Rgb(), "pressed top");
  // The expected colour is read from the normal picture, so the test checks the reversal itself
  // and not a second pair of constants.
  ExpectColor(*pressed, 3, 23, normal->PixelAt(3, 1).Rgb(), "pressed bottom");
  ExpectColor(*normal, 0, 0, 0xACACAC, "frame");
}

TEST_F(ButtonsTest, LoginButtonShadesBackgroundAndFrame) {
  CGradientLoginButton button;
  button.InitColors();
  const CSize size = button.GetSize();
  auto image = Render(size, [&](auto& canvas) { button.OnDraw(canvas, {0, 0, size.cx, size.cy}, ButtonState(State::kNormal)); });
  // The shading runs from left to right, so all probes share the middle row. Column size.cx - 3
  // mirrors column 2, and both lie just inside the frame.
  ExpectColor(*image, 0, size.cy / 2, 0xF9E1BB, "frame at the left");
  ExpectColor(*image, 2, size.cy / 2, 0xF1B755, "background at the left");
  ExpectColor(*image, size.cx - 3, size.cy / 2, 0xED8F6B, "background at the right");
}

TEST_F(ButtonsTest, EditBoxBorderShowsItsState) {
  // The rows overlap on purpose: the error row is also disabled and focused, so one picture
  // settles error against both, and the row before it settles disabled against focused.
  struct Case {
    const char* name;
    bool error, enabled, focused;
    platform::ui::ColorRef border;
  } const kCases[] = {
      {"normal", false, true, false, 0xACACAC},
      {"focused", false, true, true, 0xFB8A11},
      {"disabled wins over focused", false, false, true, 0xD4D4D4},
      {"error wins over everything", true, false, true, 0x7B7BFD},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CBEdit box;
    box.InitColors();
    box.ShowError(c.error);
    box.SetEnable(c.enabled);
    // The focus is an argument of OnDraw, so no window has to hold the real keyboard focus.
    auto image = Render({160, 23}, [&](auto& canvas) { box.OnDraw(canvas, {0, 0, 160, 23}, c.focused); });
    ExpectColor(*image, 0, 12, c.border, c.name);
  }
}

}  // namespace
