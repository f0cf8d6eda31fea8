#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "gui/windows/widgets/ButtonVlmImgHover.h"
#include "gui/windows/widgets/ODButton.h"
#include "gui/windows/widgets/testing/WidgetTesting.h"

namespace {

using namespace widgets_testing;
using platform::ui::Canvas;
using platform::ui::Rect;

// One widget of the gallery: how large it is and how it paints in a state.
struct Exhibit {
  const char* name;
  CSize size;
  std::function<void(Canvas&, State)> paint;
};

template <typename T>
Exhibit TextButton(const char* name) {
  auto button = std::make_shared<T>();
  button->InitColors();
  return {name, {80, 25}, [button](Canvas& canvas, State state) {
            button->OnDraw(canvas, {0, 0, 80, 25}, ButtonState(state));
          }};
}

template <typename T>
Exhibit ActionButton(const char* name) {
  auto button = std::make_shared<T>();
  button->InitLook();
  return {name, button->GetSize(), [button](Canvas& canvas, State state) {
            const CSize size = button->GetSize();
            button->OnDraw(canvas, {0, 0, size.cx, size.cy}, ButtonState(state));
          }};
}

std::vector<Exhibit> Exhibits() {
  return {
      TextButton<CODButton>("od-button"),
      TextButton<CBlueButton>("blue-button"),
      TextButton<CGrayButton>("gray-button"),
      TextButton<CBlueButtonVlm>("blue-button-vlm"),
      TextButton<CGrayButtonVlm>("gray-button-vlm"),
      TextButton<ODConnectInvite>("connect-invite"),
      TextButton<ODDeclineInvite>("decline-invite"),
      ActionButton<ODStartSharing>("start-sharing"),
      ActionButton<ODStopSharing>("stop-sharing"),
      ActionButton<ODDisconnect>("disconnect"),
      ActionButton<ODConnect>("connect"),
      ActionButton<ODRemoveFromList>("remove-from-list"),
      ActionButton<ODActivityDone>("activity-done"),
      ActionButton<ODActivityClear>("activity-clear"),
  };
}

class WidgetGalleryTest : public HeadlessWidgetTest {};

// Every widget in every state, one picture per widget and state, in the
// build folder for a person to look at.
TEST_F(WidgetGalleryTest, RendersEveryWidgetInEveryState) {
  const std::filesystem::path folder = VELMORA_GALLERY_DIR;
  std::filesystem::create_directories(folder);
  for (const Exhibit& exhibit : Exhibits()) {
    SCOPED_TRACE(exhibit.name);
    ASSERT_GT(exhibit.size.cx, 0);
    ASSERT_GT(exhibit.size.cy, 0);
    for (State state : kAllStates) {
      const auto image = Render(exhibit.size, [&](Canvas& canvas) { exhibit.paint(canvas, state); }, 0xF0F0F0);
      const auto path = folder / (std::string(exhibit.name) + "-" + StateName(state) + ".png");
      EXPECT_TRUE(image->SavePng(path)) << path;
    }
  }
}

}  // namespace
