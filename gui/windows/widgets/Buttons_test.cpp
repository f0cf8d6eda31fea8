#include <gtest/gtest.h>

#include "gui/windows/Fonts.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/images/ImageCache.h"
#include "gui/windows/widgets/ButtonVlmImgHover.h"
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
  button.InitColors();
  return Render({80, 25}, [&](platform::ui::Canvas& canvas) { button.OnDraw(canvas, {0, 0, 80, 25}, ButtonState(state)); });
}

TEST_F(ButtonsTest, TextButtonsPaintTheirLooksBackgroundAndBorder) {
  struct Case {
    const char* name;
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
    ExpectColor(*image, 3, 3, c.background, std::string(c.name) + " background");
    ExpectColor(*image, 0, 12, c.border, std::string(c.name) + " border");
    ExpectColor(*image, 79, 24, c.border, std::string(c.name) + " border corner");
  }
}

TEST_F(ButtonsTest, DisabledWinsOverPressedAndPressedOverHover) {
  CBlueButton button;
  button.InitColors();
  platform::ui::OwnerDrawState state;
  state.disabled = state.selected = state.hot = true;
  auto image = Render({80, 25}, [&](auto& canvas) { button.OnDraw(canvas, {0, 0, 80, 25}, state); });
  ExpectColor(*image, 3, 3, 0xFABE80, "disabled, pressed and hot");
  state.disabled = false;
  image = Render({80, 25}, [&](auto& canvas) { button.OnDraw(canvas, {0, 0, 80, 25}, state); });
  ExpectColor(*image, 3, 3, 0xC66803, "pressed and hot");
}

TEST_F(ButtonsTest, TextButtonDefaultsAndDoubleScaleFrames) {
  EXPECT_EQ(CODButton().GetSize(), (CSize{80, 25}));
  SetScreenScale(ScreenScale::FromDpi(192, 192));
  CGrayButton button;
  EXPECT_EQ(button.GetSize(), (CSize{80, 50})) << "the width is not scaled";
  button.InitColors();
  auto image = Render({80, 50}, [&](auto& canvas) { button.OnDraw(canvas, {0, 0, 80, 50}, ButtonState(State::kFocused)); });
  ExpectColor(*image, 1, 20, 0xACACAC, "second pixel of the frame");
  ExpectColor(*image, 2, 20, 0xDCDCDC, "inside the frame");
  // The dotted focus frame starts 4 pixels inside the edge.
  EXPECT_FALSE(platform::ui::testing::Near(image->PixelAt(4, 4), 0xDCDCDC, 2));
  ExpectColor(*image, 3, 4, 0xDCDCDC, "outside the focus frame");
}

TEST_F(ButtonsTest, ActionButtonsLookAndSize) {
  ODStopSharing stop;
  stop.InitLook();
  EXPECT_EQ(stop.GetSize(), (CSize{132, 32}));
  EXPECT_EQ(stop.CaptionColor(), 0x1A1ABDu);
  EXPECT_EQ(stop.ShownIcon(), GetImageCache().GetImage(1150));
  stop.SetEnable(false);
  EXPECT_EQ(stop.CaptionColor(), 0x938E8Eu);
  EXPECT_EQ(stop.ShownIcon(), GetImageCache().GetImage(1151));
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
    auto image = Render({132, 32}, [&](auto& canvas) { stop.OnDraw(canvas, {0, 0, 132, 32}, ButtonState(look.state)); }, 0x00FF00);
    ExpectColor(*image, 4, 2, look.background, look.name);
    EXPECT_FALSE(platform::ui::testing::Near(image->PixelAt(0, 0), look.background, 8)) << "rounded corner";
  }

  ODActivityClear clear;
  clear.InitLook();
  EXPECT_EQ(clear.GetSize(), (CSize{358, 44}));
  auto image = Render({358, 44}, [&](auto& canvas) { clear.OnDraw(canvas, {0, 0, 358, 44}, ButtonState(State::kNormal)); }, 0x00FF00);
  ExpectColor(*image, 0, 0, 0xF1F1F1, "square corner");
}

TEST_F(ButtonsTest, LongCaptionWidensActionButtonToItsContent) {
  auto previous = SetFontMeasurer(std::make_shared<platform::ui::FixedWidthTextMeasurer>(30, 16));
  ODStartSharing share;  // "Share": 150 pixels wide here
  share.InitLook();
  const int icon = GetImageCache().GetImage(1148)->GetSize().cx;
  EXPECT_EQ(share.GetSize().cx, 12 + 1 + icon + 8 + 150 + 1 + 12);
  ODConnect connect;  // "Connect": 210, no icon
  connect.InitLook();
  EXPECT_EQ(connect.GetSize().cx, 12 + 1 + 210 + 1 + 12);
  EXPECT_EQ(connect.ShownIcon(), nullptr);
  SetFontMeasurer(previous);
}

}  // namespace
