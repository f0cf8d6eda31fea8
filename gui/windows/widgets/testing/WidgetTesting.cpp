#include "gui/windows/widgets/testing/WidgetTesting.h"

#include <cstdio>

#include "gui/windows/Scaling.h"
#include "gui/windows/images/DrawableImage.h"
#include "platform/ui/canvas/testing/PixelProbes.h"

namespace widgets_testing {

void HeadlessWidgetTest::SetUp() {
  SetScreenScale(ScreenScale{});
  SetPictureFolder(VELMORA_GUI_PICTURE_DIR);
}

void HeadlessWidgetTest::TearDown() {
  SetScreenScale(ScreenScale{});
}

const char* StateName(State state) {
  switch (state) {
    case State::kNormal: return "normal";
    case State::kHover: return "hover";
    case State::kPressed: return "pressed";
    case State::kDisabled: return "disabled";
    case State::kFocused: return "focused";
    case State::kError: return "error";
  }
  return "?";
}

platform::ui::OwnerDrawState ButtonState(State state) {
  platform::ui::OwnerDrawState s;
  s.hot = state == State::kHover || state == State::kPressed;
  s.selected = state == State::kPressed;
  s.disabled = state == State::kDisabled;
  s.focus = state == State::kFocused;
  return s;
}

std::shared_ptr<platform::ui::Image> Render(platform::ui::Size size,
                                            const std::function<void(platform::ui::Canvas&)>& paint,
                                            platform::ui::ColorRef background) {
  auto image = platform::ui::Image::Create(size);
  platform::ui::Canvas canvas(image);
  canvas.FillRect({0, 0, size.cx, size.cy}, background);
  paint(canvas);
  return image;
}

void ExpectColor(const platform::ui::Image& image, int x, int y, platform::ui::ColorRef expected,
                 const std::string& what) {
  const platform::ui::Pixel pixel = image.PixelAt(x, y);
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "%s at (%d, %d): got 0x%06X, want 0x%06X", what.c_str(), x, y,
                static_cast<unsigned>(pixel.Rgb()), static_cast<unsigned>(expected));
  EXPECT_TRUE(platform::ui::testing::Near(pixel, expected, 2)) << buffer;
  if (!platform::ui::testing::Near(pixel, expected, 2)) platform::ui::testing::SaveForInspection(image, what);
}

}  // namespace widgets_testing
