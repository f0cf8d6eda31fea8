/*
 * Builds the icon and title of a page, recentres them on layout, and turns the window's messages
 * and keys into virtual calls. Derived pages override the position hooks, OnEnter, OnEscape and
 * OnEditErrorReset, while unhandled messages go on to CBasePage. ShowInfo and ShowError share
 * ShowNotification, which keeps one bar at a time.
 */
#include "gui/windows/login/PageWithIconTitle.h"

#include "gui/windows/Scaling.h"
#include "gui/windows/WindowMessages.h"

namespace ui = platform::ui;

CPageWithIconTitle::CPageWithIconTitle() { size_ = {300, 300}; }

// Half the free width goes to the left: in a page 300 wide, an icon 100 wide starts at x = 100.
ui::Point CPageWithIconTitle::GetIconPos() { return {(size_.cx - icon_.GetSize().cx) / 2, ScaleY(60)}; }

ui::Point CPageWithIconTitle::GetTitlePos() { return {(size_.cx - title_.GetSize().cx) / 2, ScaleY(120)}; }

void CPageWithIconTitle::CreateChildren() {
  // The image comes before Create because GetIconPos centres by the icon's size.
  icon_.SetImageById(kDefaultIcon);
  icon_.SetBackgroundColor(GetBackgroundColor());
  icon_.Create(GetIconPos(), this);
  title_.SetFont(ScaleY(18), false, false);
  title_.SetTextColor(0x272727);
  title_.SetBackgroundColor(GetBackgroundColor());
  title_.Create(GetTitlePos(), this);
}

void CPageWithIconTitle::LayoutChildren() {
  icon_.SetPosition(GetIconPos());
  title_.SetPosition(GetTitlePos());
  if (notification_) notification_->SetSize({size_.cx, ScaleY(30)});
}

void CPageWithIconTitle::DrawContent(ui::Canvas& canvas) {
  canvas.Line({0, 0}, {size_.cx, 0}, kTopLineColor);
}

void CPageWithIconTitle::ShowNotification(int type, const std::u16string& text) {
  notification_ = std::make_shared<CNotificationHtmlStatic>(NotificationCommands());
  notification_->Create(type, text, {0, 0, size_.cx, ScaleY(30)}, this);
}

void CPageWithIconTitle::ShowInfo(const std::u16string& text) { ShowNotification(CNotification::kInformation, text); }

void CPageWithIconTitle::ShowError(const std::u16string& text) { ShowNotification(CNotification::kError, text); }

void CPageWithIconTitle::HideNotification(int type) {
  // The bar is hidden but kept, so Notification() still returns it afterwards.
  if (notification_ && (type == -1 || type == notification_->Type())) notification_->SetVisible(false);
}

bool CPageWithIconTitle::IsNotificationShown(int type) const {
  // Here -1 is no wildcard, unlike in HideNotification: the type must match exactly.
  return notification_ && notification_->IsShown() && notification_->Type() == type;
}

ui::LRESULT CPageWithIconTitle::WindowProc(unsigned message, ui::WPARAM w, ui::LPARAM l) {
  if (message == UWM_EDITBOX_ERROR_RESET) {
    OnEditErrorReset(static_cast<int>(w));
    return 0;
  }
  return CBasePage::WindowProc(message, w, l);
}

bool CPageWithIconTitle::PreTranslateKeyDown(ui::Wnd*, ui::WPARAM key) {
  if (key == kVirtualKeyReturn) {
    OnEnter();
    return true;
  }
  if (key == kVirtualKeyEscape) {
    OnEscape();
    return true;
  }
  return false;
}
