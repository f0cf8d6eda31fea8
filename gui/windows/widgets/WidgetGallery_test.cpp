#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "gui/windows/images/ImageCache.h"
#include "gui/windows/widgets/ButtonVlmImgHover.h"
#include "gui/windows/widgets/CheckBox.h"
#include "gui/windows/widgets/GradientButton.h"
#include "gui/windows/widgets/GradientLoginButton.h"
#include "gui/windows/widgets/ODImageButton.h"
#include "gui/windows/widgets/ODButton.h"
#include "gui/windows/Scaling.h"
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

template <typename T>
Exhibit GradientButton(const char* name) {
  auto button = std::make_shared<T>();
  button->InitColors();
  button->SetText(u"Cancel");
  return {name, button->GetSize(), [button](Canvas& canvas, State state) {
            const CSize size = button->GetSize();
            button->OnDraw(canvas, {0, 0, size.cx, size.cy}, ButtonState(state));
          }};
}

Exhibit ImageButton(const char* name, unsigned normal, unsigned pressed, unsigned hover) {
  auto button = std::make_shared<nembris::gui::CODImageButton>();
  CImageCache& cache = GetImageCache();
  button->SetNormalImage(cache.GetImage(normal), false);
  button->SetPressedImage(cache.GetImage(pressed), false);
  button->SetHoverImage(cache.GetImage(hover), false);
  button->SetDisabledImage(cache.GetImage(normal), false);
  button->SetBackgroundColor(0xD87900);
  button->SetSize(ScaledSize(40, 40));
  return {name, button->GetSize(), [button](Canvas& canvas, State state) {
            const CSize size = button->GetSize();
            button->OnDraw(canvas, {0, 0, size.cx, size.cy}, ButtonState(state));
          }};
}

// A check box shows its state as the checked flag: checked in the pressed
// and hover columns, disabled in the disabled one.
template <typename T>
Exhibit CheckBox(const char* name) {
  return {name, {160, 24}, [](Canvas& canvas, State state) {
            T box;
            box.SetText(u"Remember me");
            box.SetFont(14, false, false);
            box.SetImages(box.DefaultImages());
            box.SetBackgroundColor(0xFFFFFF);
            box.SetEnable(state != State::kDisabled);
            box.SetChecked(state == State::kPressed || state == State::kHover);
            box.RecalcLayout();
            const CSize size = box.GetSize();
            box.OnDraw(canvas, {0, 0, size.cx, size.cy}, state == State::kFocused);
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
      GradientButton<CWGradientButton>("gradient-button"),
      GradientButton<CWGradientButtonDark>("gradient-button-dark"),
      TextButton<CGradientLoginButton>("login-button"),
      ImageButton("image-button-settings", 1137, 1139, 1138),
      CheckBox<CCustomCheckbox>("check-box"),
      CheckBox<CCustomRadioButton>("radio-button"),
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
