/*
 * Runs dialogs and message boxes on wxDialog and wxMessageDialog, and turns their results into the
 * ids of Dialog.h. Both ways to open a dialog create the native window, then send kInitDialog,
 * which WindowProc passes to OnInitDialog. EndDialog, also reached through kClose, then either
 * ends the modal loop or destroys the window, depending on modal_.
 */
#include "platform/ui/window/Dialog.h"

#include <gtk/gtk.h>
#include <wx/dialog.h>
#include <wx/msgdlg.h>

#include "platform/ui/window/NativeText.h"
#include "platform/ui/window/WindowThread.h"

namespace platform::ui {

namespace {

// The toolkit maps a dialog at the screen's corner, whatever place it was
// given (a frame keeps its place): each time it is mapped it is put where
// the toolkit has it, which is the place it was given or moved to.
gboolean PlaceOnMap(GtkWidget* widget, GdkEvent*, gpointer native) {
  const wxPoint place = static_cast<wxWindow*>(native)->GetPosition();
  gtk_window_move(GTK_WINDOW(widget), place.x, place.y);
  // FALSE lets the map event go on to its other handlers.
  return FALSE;
}

}  // namespace

wxWindow* Dialog::CreateNative(wxWindow* parent, const Rect& rect, unsigned, std::u16string_view text) {
  auto* dialog = new wxDialog();
  // Constructed empty and created afterwards, so the background style is set before the native
  // window exists.
  dialog->SetBackgroundStyle(wxBG_STYLE_PAINT);
  dialog->Create(parent, wxID_ANY, ToWx(text), wxPoint(rect.left, rect.top), wxSize(rect.Width(), rect.Height()),
                 wxDEFAULT_DIALOG_STYLE);
  g_signal_connect(static_cast<GtkWidget*>(dialog->GetHandle()), "map-event", G_CALLBACK(PlaceOnMap), dialog);
  return dialog;
}

int Dialog::DoModal(Wnd* owner, const Rect& rect, std::u16string_view title) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (!Create(owner, rect, 0, title)) {
    return -1;
  }
  SendMessage(msg::kInitDialog, 0, 0);
  // OnInitDialog may have called EndDialog already. modal_ is still false then, so the window was
  // destroyed, and the caller gets -1 whatever result was given.
  if (!Exists()) {
    return -1;
  }
  modal_ = true;
  auto* dialog = static_cast<wxDialog*>(Native());
  const int result = dialog->ShowModal();
  modal_ = false;
  // ShowModal only hides the dialog when it ends; the native window has to be destroyed
  // separately.
  DestroyWindow();
  // Only the toolkit's own cancel id is translated; a result such as 42 passes through unchanged.
  return result == wxID_CANCEL ? id::kCancel : result;
}

bool Dialog::CreateModeless(Wnd* owner, const Rect& rect, std::u16string_view title) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (!Create(owner, rect, style::kVisible, title)) {
    return false;
  }
  SendMessage(msg::kInitDialog, 0, 0);
  return Exists();
}

void Dialog::EndDialog(int result) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (!Exists()) {
    return;
  }
  if (modal_) {
    static_cast<wxDialog*>(Native())->EndModal(result);
  } else {
    DestroyWindow();
  }
}

LRESULT Dialog::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  if (message == msg::kInitDialog) {
    OnInitDialog();
    return 1;
  }
  if (message == msg::kClose) {
    EndDialog(id::kCancel);
    return 0;
  }
  return Wnd::WindowProc(message, w, l);
}

int MessageBox(Wnd* owner, std::u16string_view text, std::u16string_view caption, unsigned type) {
  long style = wxCENTRE;
  // The low four bits choose the buttons and the next four the icon: 0x24 is kYesNo with
  // kIconQuestion.
  switch (type & 0xF) {
    case mb::kOkCancel: style |= wxOK | wxCANCEL; break;
    case mb::kYesNo: style |= wxYES_NO; break;
    default: style |= wxOK; break;
  }
  switch (type & 0xF0) {
    case mb::kIconError: style |= wxICON_ERROR; break;
    case mb::kIconQuestion: style |= wxICON_QUESTION; break;
    case mb::kIconWarning: style |= wxICON_WARNING; break;
    case mb::kIconInformation: style |= wxICON_INFORMATION; break;
    default: break;
  }
  wxMessageDialog box(owner ? owner->Native() : nullptr, ToWx(text), ToWx(caption), style);
  switch (box.ShowModal()) {
    case wxID_YES: return id::kYes;
    case wxID_NO: return id::kNo;
    case wxID_CANCEL: return id::kCancel;
    default: return id::kOk;
  }
}

}  // namespace platform::ui
