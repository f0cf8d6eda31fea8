/*
 * Paints a list of widgets in a series of states and saves each picture as a PNG file. Small
 * factory functions set up a widget and return an Exhibit, whose paint function draws it into a
 * canvas; Exhibits collects them and the one test walks through the list. No window is created, as
 * the widgets are drawn through their OnDraw methods or their images. Nothing compares the
 * pictures: the test fails only on an empty size or a file that cannot be saved.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "gui/windows/images/ImageCache.h"
#include "gui/windows/widgets/BEdit.h"
#include "gui/windows/widgets/ButtonVlmImgHover.h"
#include "gui/windows/widgets/CheckBox.h"
#include "gui/windows/widgets/GradientButton.h"
#include "gui/windows/widgets/GradientLoginButton.h"
#include "gui/windows/widgets/FilterPanel.h"
#include "gui/windows/widgets/Hyperlink.h"
#include "gui/windows/widgets/MenuPanel.h"
#include "gui/windows/widgets/NotificationButton.h"
#include "gui/windows/widgets/ODImageButton.h"
#include "gui/windows/widgets/OfflinePanels.h"
#include "gui/windows/widgets/StaticPng.h"
#include "gui/windows/widgets/StaticText.h"
#include "gui/windows/widgets/Throbber.h"
#include "gui/windows/widgets/ODButton.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/widgets/testing/WidgetTesting.h"

namespace {

using namespace widgets_testing;
using platform::ui::Canvas;
using platform::ui::Rect;

// One widget of the gallery: how large it is and how it paints in a state.
struct Exhibit {
  // Becomes the start of the file name, so it must be unique in the list; a second exhibit of the
  // same name would overwrite the first one's pictures.
  const char* name;
  // Both sides must be above 0, which the test asserts before it paints.
  CSize size;
  // Called once per state with the same widget, so a paint function must set or pass whatever
  // depends on the state and not rely on the call before.
  std::function<void(Canvas&, State)> paint;
};

// For buttons drawn at a size chosen here, 80x25, rather than one asked of the widget. T needs
// InitColors and an OnDraw that takes the result of ButtonState.
template <typename T>
Exhibit TextButton(const char* name) {
  auto button = std::make_shared<T>();
  button->InitColors();
  // The lambda shares ownership of the button, which keeps it alive after this function returns.
  // std::function must be copyable, and copies of the exhibit then draw the same button.
  return {name, {80, 25}, [button](Canvas& canvas, State state) {
            button->OnDraw(canvas, {0, 0, 80, 25}, ButtonState(state));
          }};
}

// For buttons that know their own size once InitLook has run, so GetSize is read after it.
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
  // The caption is set before GetSize is read for the exhibit.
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
  // The disabled state borrows the normal picture; the caller passes only three ids.
  button->SetDisabledImage(cache.GetImage(normal), false);
  button->SetBackgroundColor(0xD87900);
  button->SetSize(ScaledSize(40, 40));
  // The size is read back from the button, so the picture follows the scaling applied above.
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
            // A new box for each state, unlike the shared buttons: no checked or disabled flag
            // carries over from the state painted before.
            T box;
            box.SetText(u"Remember me");
            box.SetFont(14, false, false);
            box.SetImages(box.DefaultImages());
            box.SetBackgroundColor(0xFFFFFF);
            box.SetEnable(state != State::kDisabled);
            box.SetChecked(state == State::kPressed || state == State::kHover);
            // Comes after the text, font and images are set and before the size is read for
            // drawing. The focus is not a flag of the box here but the last argument of OnDraw.
            box.RecalcLayout();
            const CSize size = box.GetSize();
            box.OnDraw(canvas, {0, 0, size.cx, size.cy}, state == State::kFocused);
          }};
}

// A state shown as itself where the widget has it, else as normal.
Exhibit StaticText() {
  auto text = std::make_shared<CStaticText>();
  text->SetFont(14, false, false);
  text->SetText(u"Proxy server IP address");
  text->SetTextColors(0x000000, 0xACACB6);
  text->SetBackgroundColor(0xFFFFFF);
  // The size is the text's own, as no size was fixed; SetFont has to come first, because without a
  // font the text is not measured.
  return {"static-text", text->GetSize(), [text](Canvas& canvas, State state) {
            const CSize size = text->GetSize();
            // Two looks only: the disabled colour for kDisabled and the normal one for the other
            // states.
            text->OnDraw(canvas, {0, 0, size.cx, size.cy}, state != State::kDisabled);
          }};
}

Exhibit StaticPicture() {
  auto picture = std::make_shared<CStaticPng>();
  picture->SetImageById(1094);
  picture->SetBackgroundColor(0xCECECE);
  // The state has no name here because the picture looks the same in each; its files differ only
  // in their names.
  return {"static-picture", picture->GetSize(), [picture](Canvas& canvas, State) {
            const CSize size = picture->GetSize();
            picture->OnDraw(canvas, {0, 0, size.cx, size.cy});
          }};
}

// The throbber's columns are its frames in turn.
Exhibit Throbber() {
  auto throbber = std::make_shared<CThrobber>();
  throbber->LoadFrames(true);
  throbber->SetBackgroundColor(0xFFFFFF);
  return {"throbber", throbber->GetSize(), [throbber](Canvas& canvas, State state) {
            // Draws the frame directly, since OnDraw would stay on frame 0 with no timer to step
            // it. The remainder keeps the index within the four frames: a state with the value 5
            // shows frame 1.
            throbber->Frame(static_cast<int>(state) % 4)->Draw(canvas, 0, 0);
          }};
}

Exhibit Hyperlink() {
  auto link = std::make_shared<CHyperlink>();
  link->SetUnderline(true);
  link->SetText(u"Show all");
  // Set on a link that is never created, so these colours stay; Create would replace them.
  link->SetTextColors(0x777777, 0x353535, 0xACACAC, 0x656565);
  link->SetBackgroundColor(0xF1F1F1);
  return {"hyperlink", link->GetSize(), [link](Canvas& canvas, State state) {
            const CSize size = link->GetSize();
            link->OnDraw(canvas, {0, 0, size.cx, size.cy}, ButtonState(state));
          }};
}

// The scheme selects the look, and the list below shows two of them under separate names.
Exhibit CloseButton(const char* name, int scheme) {
  auto button = std::make_shared<CODImageHoverButton>();
  button->SetScheme(scheme);
  return {name, {30, 30}, [button](Canvas& canvas, State state) {
            button->OnDraw(canvas, {0, 0, 30, 30}, ButtonState(state));
          }};
}

// The least a menu panel needs to be drawn: it reports activity and being online, and the menu and
// dialog requests do nothing.
class GalleryHost : public IMenuPanelHost {
 public:
  bool HasActivity() override { return true; }
  bool IsOnline() override { return true; }
  void ShowSettingsMenu(platform::ui::Point) override {}
  void ShowOptionsMenu(platform::ui::Point) override {}
  void ShowActivityPage() override {}
  void RunShareDialog() override {}
};

Exhibit MenuBar() {
  // Static because the panel lives on inside the paint function after this one returns, and its
  // host must still be there.
  static GalleryHost host;
  auto panel = std::make_shared<CMenuPanel>(1, host);
  // Only the width is chosen here. GetSize has to give a positive height after BuildLayout, or the
  // test stops at this exhibit.
  panel->SetSize({360, 0});
  panel->BuildLayout();
  return {"menu-panel", panel->GetSize(), [panel](Canvas& canvas, State state) {
            const CSize size = panel->GetSize();
            panel->OnDraw(canvas, {0, 0, size.cx, size.cy});
            // Puts the four buttons in the state asked for, over the panel. With the origin moved
            // to a button's position, its image is drawn at (0, 0); the origin is restored even
            // when a button has no image for the state, so the next one starts from the panel's
            // corner again.
            for (auto id : {CMenuPanel::kSettings, CMenuPanel::kActivity, CMenuPanel::kShare, CMenuPanel::kOptions}) {
              auto& button = panel->Button(id);
              canvas.PushOrigin(button.GetPosition());
              if (auto image = button.ImageFor(ButtonState(state))) image->Draw(canvas, 0, 0);
              canvas.PopOrigin();
            }
          }};
}

Exhibit FilterButton() {
  auto button = std::make_shared<FilterButton2>();
  button->InitContent();
  button->UpdateText();
  // At least 166x56, and larger where the content needs it: a computed 180x40 gives 180x56.
  // ComputedSize is read after UpdateText so that the text counts, and the lambda keeps a copy of
  // the result.
  const CSize size{std::max(166, button->ComputedSize().cx), std::max(56, button->ComputedSize().cy)};
  return {"filter-button", size, [button, size](Canvas& canvas, State) {
            button->OnDraw(canvas, {0, 0, size.cx, size.cy});
          }};
}

Exhibit OfflineNote() {
  auto note = std::make_shared<MWOfflineConnNote>();
  note->InitContent();
  // Drawn at a fixed 424x100 and without regard to the state.
  return {"offline-note", {424, 100}, [note](Canvas& canvas, State) { note->OnDraw(canvas, {0, 0, 424, 100}); }};
}

// The edit box's border by state; its text is the native field's own.
template <typename T>
Exhibit EditBox(const char* name) {
  return {name, {160, 23}, [](Canvas& canvas, State state) {
            // As with the check box, a fresh box per state keeps the error and disabled flags from
            // carrying over.
            T box;
            box.InitColors();
            box.ShowError(state == State::kError);
            box.SetEnable(state != State::kDisabled);
            box.OnDraw(canvas, {0, 0, 160, 23}, state == State::kFocused);
          }};
}

// To add a widget, return an Exhibit for it here. Most entries build their widget during this
// call; the check boxes and edit boxes build theirs on each paint.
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
      EditBox<CBEdit>("edit-box"),
      EditBox<CBEditVlm>("edit-box-vlm"),
      StaticText(),
      StaticPicture(),
      Throbber(),
      Hyperlink(),
      CloseButton("close-button-information", 2),
      CloseButton("close-button-error", 0),
      MenuBar(),
      FilterButton(),
      OfflineNote(),
  };
}

class WidgetGalleryTest : public HeadlessWidgetTest {};

// Every widget in every state, one picture per widget and state, in the
// build folder for a person to look at.
TEST_F(WidgetGalleryTest, RendersEveryWidgetInEveryState) {
  // The folder is a macro that the build must define. It is created with its parents if needed,
  // and an existing one is accepted.
  const std::filesystem::path folder = VELMORA_GALLERY_DIR;
  std::filesystem::create_directories(folder);
  for (const Exhibit& exhibit : Exhibits()) {
    // Adds the widget's name to the failure messages of the checks below.
    SCOPED_TRACE(exhibit.name);
    ASSERT_GT(exhibit.size.cx, 0);
    ASSERT_GT(exhibit.size.cy, 0);
    for (State state : kAllStates) {
      const auto image = Render(exhibit.size, [&](Canvas& canvas) { exhibit.paint(canvas, state); }, 0xF0F0F0);
      // The exhibit's name, a hyphen and the state's name: the files of the throbber all begin
      // with "throbber-".
      const auto path = folder / (std::string(exhibit.name) + "-" + StateName(state) + ".png");
      // A file that cannot be written is reported and the run goes on, whereas an empty size above
      // ends the test.
      EXPECT_TRUE(image->SavePng(path)) << path;
    }
  }
}

}  // namespace
