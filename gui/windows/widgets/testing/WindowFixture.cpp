#include "gui/windows/widgets/testing/WindowFixture.h"

#include "gui/windows/Scaling.h"
#include "gui/windows/images/DrawableImage.h"

namespace widgets_testing {

namespace ui = platform::ui;

void WidgetWindowTest::SetUp() {
  WindowTest::SetUp();
  SetScreenScale(ScreenScale{});
  SetPictureFolder(VELMORA_GUI_PICTURE_DIR);
  frame_.fill_rect = {};
  bool painted = false;
  frame_.on_message = [&](unsigned message, ui::WPARAM, ui::LPARAM) { painted |= message == ui::msg::kPaint; };
  ASSERT_TRUE(frame_.Create(nullptr, {40, 40, 520, 400}, ui::style::kVisible, u"Widgets"));
  // Pointer positions mean something only once the frame is on the screen.
  ASSERT_TRUE(Pump([&] { return painted; }));
  frame_.on_message = nullptr;
}

void WidgetWindowTest::TearDown() {
  frame_.DestroyWindow();
  WindowTest::TearDown();
}

size_t WidgetWindowTest::Clicks(int id) const {
  return frame_.Count(ui::msg::kCommand, ui::CommandWParam(id, ui::notify::kButtonClicked));
}

}  // namespace widgets_testing
