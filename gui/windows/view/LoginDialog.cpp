#include "gui/windows/view/LoginDialog.h"

#include "gui/windows/Scaling.h"

namespace ui = platform::ui;

CLoginDialog::CLoginDialog(CMultipageView::PageMakers pages, ui::Shell& shell)
    : shell_(shell), container_(std::move(pages)) {}

bool CLoginDialog::Create(ui::Wnd* parent, IPageEventSink* controller, const std::u16string& login_email) {
  if (!Wnd::Create(parent, {0, 0, 0, 0}, 0, kCaption)) return false;
  SendMessage(ui::msg::kInitDialog, 0, 0);
  const ui::Size window = WindowSizeForClient(ScaledSize(kClientSize.cx, kClientSize.cy));
  SetWindowPos(nullptr, 0, 0, window.cx, window.cy,
               ui::swp::kNoMove | ui::swp::kNoZOrder | ui::swp::kNoCopyBits | ui::swp::kNoOwnerZOrder);
  // The start page is made before the container has its page flow:
  // whatever it sends while it is made goes nowhere.
  container_.Create(this);
  container_.controller = controller;
  container_.SetParam("email", login_email);
  // Page 13 too: the page flow opens the proxy settings from the sign-in
  // pages' link inside the dialog and comes back from there.
  container_.SetAllowedPages({kProxySettingsPage, kUpgradeRequiredPage, kLoginEmailPage, kLoginTokenPage, kInvalidPage});
  return true;
}

void CLoginDialog::ShowAndActivate() {
  const bool was_minimized = minimized_;
  ShowWindow(true);
  shell_.BringToFront(*this);
  SetFocus();
  if (!was_minimized) container_.SetFocus();
}

void CLoginDialog::OnCancel() {
  const tarvo::CVariantsMap none;
  container_.SendPageEvent(kLoginStubPage, kCancelEvent, &none);
  Hide();
}

ui::LRESULT CLoginDialog::WindowProc(unsigned message, ui::WPARAM w, ui::LPARAM l) {
  switch (message) {
    case ui::msg::kSize:
      if (w == kSizeMinimized) {
        minimized_ = true;
      } else if (w == kSizeRestored || w == kSizeMaximized) {
        minimized_ = false;
        const ui::Point size = ui::PointFromLParam(l);
        container_.SetSize({size.x, size.y});
      }
      break;
    case ui::msg::kSetFocus:
      container_.SetFocus();
      return 0;
    case ui::msg::kClose:
      OnCancel();
      return 0;
    case ui::msg::kCommand:
      if (ui::CommandId(w) == ui::id::kCancel) {
        OnCancel();
        return 0;
      }
      if (ui::CommandId(w) == ui::id::kOk) return 0;
      break;
    default:
      break;
  }
  return Dialog::WindowProc(message, w, l);
}
