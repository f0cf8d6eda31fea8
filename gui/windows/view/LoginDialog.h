#pragma once

#include <string>

#include "gui/windows/view/MultipageView.h"
#include "platform/ui/desktop/Shell.h"
#include "platform/ui/window/Dialog.h"

// The modeless dialog of the sign-in pages: it holds their container
// (start page 21), makes the container follow its client area and gives it
// the focus. Made once by the controller and only shown and hidden after
// that. Window thread only.
class CLoginDialog : public platform::ui::Dialog {
 public:
  // At 96 DPI.
  static constexpr platform::ui::Size kClientSize{362, 486};
  static constexpr char16_t kCaption[] = u"Velmora - Login";
  // What closing the dialog tells the page flow: event 45058 of page 30.
  static constexpr int kCancelEvent = 45058;
  // Size kinds of kSize's wParam.
  static constexpr platform::ui::WPARAM kSizeRestored = 0;
  static constexpr platform::ui::WPARAM kSizeMinimized = 1;
  static constexpr platform::ui::WPARAM kSizeMaximized = 2;

  // `pages`: the sign-in pages by id; the shell brings the dialog to the
  // front and outlives it.
  CLoginDialog(CMultipageView::PageMakers pages, platform::ui::Shell& shell);

  // Makes the hidden dialog and its start page, then gives the container
  // its page flow, the last sign-in e-mail and the ids it may show. False
  // when the window could not be made.
  bool Create(platform::ui::Wnd* parent, IPageEventSink* controller, const std::u16string& login_email);
  void ShowAndActivate();
  void Hide() { ShowWindow(false); }
  IMultipageContainer& Container() { return container_; }
  bool IsMinimized() const { return minimized_; }

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;

 private:
  // Escape, the close box: tells the page flow, which brings the main
  // window back, and hides the dialog. Enter never closes it.
  void OnCancel();

  platform::ui::Shell& shell_;
  bool minimized_ = false;
  CMultiPageViewLoginDialog container_;
};
