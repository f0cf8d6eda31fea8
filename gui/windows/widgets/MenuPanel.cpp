/*
 * Builds a bar of image buttons around a logo and turns their clicks into calls on the host.
 * Creating the window runs BuildLayout, which sets up the buttons, places them and derives the
 * bar's height. Changes of size or visibility post a message to the panel itself, and the stored
 * callback runs when that message is handled. The state behind the activity images and the share
 * button is read from the host when the layout is built and again on each change notice.
 */
#include "gui/windows/widgets/MenuPanel.h"

#include "gui/windows/Scaling.h"
#include "gui/windows/images/ImageCache.h"
#include "gui/windows/widgets/ControlItem.h"

using platform::ui::Canvas;
using platform::ui::LPARAM;
using platform::ui::LRESULT;
using platform::ui::Rect;
using platform::ui::WPARAM;
namespace msg = platform::ui::msg;

namespace {
// Posted to itself: the resize callback runs later, never inside the call
// that changed the size.
constexpr unsigned kRunResizeCallback = msg::kUser + 1;

// The ids come in the order normal, pressed, hover, disabled. Only the last call passes on the
// repaint flag, so a full swap asks for one repaint at the end instead of showing a half-changed
// set.
void SetImages(nembris::gui::CODImageButton& button, const unsigned (&ids)[4], bool repaint) {
  CImageCache& cache = GetImageCache();
  button.SetNormalImage(cache.GetImage(ids[0]), false);
  button.SetPressedImage(cache.GetImage(ids[1]), false);
  button.SetHoverImage(cache.GetImage(ids[2]), false);
  button.SetDisabledImage(cache.GetImage(ids[3]), repaint);
}

constexpr unsigned kSettingsImages[] = {1137, 1139, 1138, 1137};
constexpr unsigned kNoActivityImages[] = {1128, 1130, 1129, 1128};
constexpr unsigned kActivityImages[] = {1131, 1133, 1132, 1131};
constexpr unsigned kShareImages[] = {1140, 1142, 1141, 1140};
constexpr unsigned kOptionsImages[] = {1134, 1136, 1135, 1134};
}  // namespace

CMenuPanel::CMenuPanel(unsigned char number, IMenuPanelHost& host) : number_(number), host_(host) {}

bool CMenuPanel::Create(CPoint position, int width, platform::ui::Wnd* parent) {
  position_ = position;
  // The size must be stored before the window is created, because the create message runs
  // BuildLayout, which reads the width from it. The window starts one pixel high and gets its real
  // height there.
  size_ = {width, 0};
  namespace style = platform::ui::style;
  return Wnd::Create(parent, Rect::FromOriginSize(position_, {width, 1}),
                     style::kChild | (visible_ ? style::kVisible : 0), u"CMenuPanel", 0);
}

void CMenuPanel::SetActivityImages(bool has_activity) {
  SetImages(Button(kActivity), has_activity ? kActivityImages : kNoActivityImages, true);
}

void CMenuPanel::BuildLayout() {
  layout_ = std::make_unique<CHLayout>();
  auto add_button = [&](ButtonId id, const unsigned (&images)[4], int align) {
    nembris::gui::CODImageButton& button = Button(id);
    SetImages(button, images, false);
    button.SetSize(GetImageCache().GetImage(images[0])->GetSize());
    // Without a panel window the buttons are still given images, sizes and places, which is enough
    // for layout and painting of the bar.
    if (Exists()) button.Create(this, id);
    layout_->AddItem(&button, false)->SetAlignH(align)->SetAlignV(1);
  };
  // This spacer has no width; it holds the bar at a minimum height of 38 units before scaling.
  layout_->AddFixedSpacer(ScaledSize(0, 38));
  layout_->AddFixedSpacer(ScaledSize(12, 0));
  add_button(kSettings, kSettingsImages, 0);
  layout_->AddFixedSpacer(ScaledSize(12, 0));
  add_button(kActivity, host_.HasActivity() ? kActivityImages : kNoActivityImages, 0);
  // This space and the one after the logo stretch with the same weight, so the leftover width is
  // shared between the two sides of the logo.
  layout_->AddHSpace(ScaleX(1))->SetStretchX(1);
  logo_.SetImageById(1154);
  layout_->AddItem(&logo_, false)->SetAlignH(1)->SetAlignV(1);
  layout_->AddHSpace(ScaleX(1))->SetStretchX(1);
  if (IsFullVariant()) {
    add_button(kShare, kShareImages, 2);
    Button(kShare).SetEnable(host_.IsOnline());
    layout_->AddFixedSpacer(ScaledSize(12, 0));
    add_button(kOptions, kOptionsImages, 2);
    layout_->AddFixedSpacer(ScaledSize(12, 0));
  }
  SetSize({size_.cx, layout_->GetMinSize().cy});
}

void CMenuPanel::SetSize(CSize size) {
  size_ = size;
  // Before BuildLayout has run there is nothing to arrange, and the call leaves the width that
  // BuildLayout will use.
  if (layout_) {
    layout_->SetSize(size);
    layout_->Layout();
  }
  ResizeControl(*this, size);
  Invalidate();
  RequestResize();
}

void CMenuPanel::SetWidth(int width) { SetSize({width, GetBottom()}); }

void CMenuPanel::SetTop(int y) {
  position_.y = y;
  MoveControl(*this, position_);
  Invalidate();
}

void CMenuPanel::SetVisible(bool visible) {
  ShowWindow(visible);
  visible_ = visible;
  RequestResize();
}

void CMenuPanel::SetResizeCallback(std::function<void()> callback) {
  resize_callback_ = std::move(callback);
  RequestResize();
}

void CMenuPanel::RequestResize() {
  // Nothing is queued without a callback. Setting one later posts its own first request, so
  // earlier changes are not lost to it.
  if (resize_callback_) PostMessage(kRunResizeCallback);
}

void CMenuPanel::OnActivityChanged() { SetActivityImages(host_.HasActivity()); }

void CMenuPanel::OnOnlineChanged() {
  // The share button is only set up in the full variant, so the other one ignores the change.
  if (IsFullVariant()) Button(kShare).SetEnable(host_.IsOnline());
}

platform::ui::Point CMenuPanel::ButtonCorner(ButtonId id) {
  const Rect screen = Button(id).GetScreenRect();
  return {screen.right, screen.bottom};
}

LRESULT CMenuPanel::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  if (message == kRunResizeCallback) {
    // The callback can have been replaced by an empty one after the message was posted. Running a
    // copy lets it call SetResizeCallback without destroying the function that is still executing.
    if (resize_callback_) {
      auto callback = resize_callback_;
      callback();
    }
    return 0;
  }
  switch (message) {
    case msg::kCreate: {
      const LRESULT result = Wnd::WindowProc(message, w, l);
      // A result of -1 means the window is not being created, so no buttons are built for it.
      if (result == -1) return result;
      BuildLayout();
      return result;
    }
    case msg::kCommand:
      if (platform::ui::CommandCode(w) != platform::ui::notify::kButtonClicked) break;
      switch (platform::ui::CommandId(w)) {
        case kSettings:
          host_.ShowSettingsMenu(ButtonCorner(kSettings));
          return 0;
        case kActivity:
          // The click itself clears the activity look, without asking the host whether entries
          // remain; a later OnActivityChanged sets it from the host again.
          SetActivityImages(false);
          host_.ShowActivityPage();
          return 0;
        case kShare:
          host_.RunShareDialog();
          return 0;
        case kOptions:
          host_.ShowOptionsMenu(ButtonCorner(kOptions));
          return 0;
        default:
          break;
      }
      break;
    default:
      break;
  }
  return Wnd::WindowProc(message, w, l);
}

void CMenuPanel::OnDraw(Canvas& canvas, const Rect& client) {
  // The background is never erased separately, so the gradient has to cover the whole client area,
  // and the logo is drawn after it.
  canvas.GradientFillRect({0, 0, client.Width(), client.Height()}, kLeftColor, kRightColor,
                          platform::ui::GradientDirection::kHorizontal);
  logo_.Draw(canvas);
}
