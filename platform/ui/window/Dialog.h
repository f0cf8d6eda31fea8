#pragma once

#include <string_view>

#include "platform/ui/window/Wnd.h"

namespace platform::ui {

// Results of dialogs and message boxes.
namespace id {
inline constexpr int kOk = 1;
inline constexpr int kCancel = 2;
inline constexpr int kYes = 6;
inline constexpr int kNo = 7;
}  // namespace id

// A dialog window, modal or modeless. While a modal dialog runs its own
// message loop, timers, posted messages and other windows' paints go on.
// Window thread only.
class Dialog : public Wnd {
 public:
  // Creates the dialog over `owner` (or none), sends kInitDialog, and runs
  // it modally until EndDialog; returns EndDialog's result (kCancel when
  // the dialog was closed by its frame), or -1 when it could not be made.
  int DoModal(Wnd* owner, const Rect& rect, std::u16string_view title);
  // Creates the dialog without waiting; it stays until destroyed.
  bool CreateModeless(Wnd* owner, const Rect& rect, std::u16string_view title);
  // Ends the modal loop with `result`, or destroys a modeless dialog.
  void EndDialog(int result);

 protected:
  // kInitDialog's handler; the default does nothing.
  virtual void OnInitDialog() {}
  LRESULT WindowProc(unsigned message, WPARAM w, LPARAM l) override;
  wxWindow* CreateNative(wxWindow* parent, const Rect& rect, unsigned window_style,
                         std::u16string_view text) override;

 private:
  bool modal_ = false;
};

// Message box kinds and buttons, as the client's code passes them.
namespace mb {
inline constexpr unsigned kOk = 0x0;
inline constexpr unsigned kOkCancel = 0x1;
inline constexpr unsigned kYesNo = 0x4;
inline constexpr unsigned kIconError = 0x10;
inline constexpr unsigned kIconQuestion = 0x20;
inline constexpr unsigned kIconWarning = 0x30;
inline constexpr unsigned kIconInformation = 0x40;
}  // namespace mb

// A modal message box over `owner`; returns the id of the button chosen.
int MessageBox(Wnd* owner, std::u16string_view text, std::u16string_view caption, unsigned type);

}  // namespace platform::ui
