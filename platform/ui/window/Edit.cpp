/*
 * Wraps a native wxTextCtrl as an edit window, and gives access to the clipboard's text. Calls on
 * Edit go straight to the control, which holds the text, selection and hint, so without a native
 * window setters do nothing and getters return empty values. In the other direction, handlers
 * bound in CreateNative report changes and focus to the parent as kCommand, and offer keys to the
 * Edit before the control acts on them. Fonts go around wx, as a style sheet on the GTK widget.
 */
#include "platform/ui/window/Edit.h"

#include <algorithm>
#include <string>

#include <gtk/gtk.h>
#include <wx/clipbrd.h>
#include <wx/textctrl.h>

#include "platform/ui/canvas/PangoText.h"
#include "platform/ui/window/NativeText.h"
#include "platform/ui/window/WindowThread.h"

namespace platform::ui {

namespace {

// Callers check Exists() first, as the result is null without a native window.
wxTextCtrl* TextOf(const Wnd& window) { return static_cast<wxTextCtrl*>(window.Native()); }

// Where the field keeps the style sheet of its font.
constexpr char kFontSheetKey[] = "velmora-font-sheet";

// The toolkit sizes a font of its own in points at its resolution; a style
// sheet takes the pixel height as it is. The face list is quoted, each face
// without the characters that would end a quote or a rule.
std::string StyleSheetOf(const FontSpec& font) {
  std::string face = pango_text::FaceFor(font);
  std::erase_if(face, [](char c) { return c == '"' || c == '\\' || c == ';' || c == '}'; });
  std::string families;
  // Splits at commas: "Segoe UI,Arial" gives 0 to 8, then 9 to 14, and ends as start becomes 15.
  // With <= an empty list still yields one quoted, empty name, which keeps the rule well formed.
  for (size_t start = 0; start <= face.size();) {
    const size_t end = std::min(face.find(',', start), face.size());
    families += (families.empty() ? "\"" : ", \"") + face.substr(start, end - start) + "\"";
    start = end + 1;
  }
  return "* { font-family: " + families + "; font-size: " + std::to_string(font.height) +
         "px; font-weight: " + std::to_string(font.weight) + "; font-style: " + (font.italic ? "italic" : "normal") +
         "; }";
}

}  // namespace

Edit::Edit() { SetNativeControl(); }

wxWindow* Edit::CreateNative(wxWindow* parent, const Rect& rect, unsigned window_style, std::u16string_view text) {
  if (!parent) {
    return nullptr;
  }
  // Enter reaches the character handler instead of a dialog's default button.
  long native_style = wxTE_PROCESS_ENTER;
  if (window_style & edit_style::kPassword) native_style |= wxTE_PASSWORD;
  if (window_style & edit_style::kReadOnly) native_style |= wxTE_READONLY;
  if (!(window_style & style::kBorder)) native_style |= wxBORDER_NONE;
  auto* control = new wxTextCtrl(parent, wxID_ANY, ToWx(text), wxPoint(rect.left, rect.top),
                                 wxSize(rect.Width(), rect.Height()), native_style);
  // The field is returned hidden even when window_style has kVisible, which is not looked at here.
  control->Hide();
  // The handlers belong to the control, which can outlive the Edit. A weak pointer lets them do
  // nothing then, where a captured `this` would dangle.
  const std::weak_ptr<Edit> weak = weak_self_.Get();
  control->Bind(wxEVT_TEXT, [weak](wxCommandEvent&) {
    if (auto self = weak.lock()) self->NotifyParent(notify::kEditChange);
  });
  control->Bind(wxEVT_CHAR, [weak](wxKeyEvent& e) {
    // Keys without a Unicode character, such as the arrows, are offered by their key code instead.
    const int key = e.GetUnicodeKey() != WXK_NONE ? static_cast<int>(e.GetUnicodeKey()) : e.GetKeyCode();
    auto self = weak.lock();
    // Skip passes the character on to the field. It is left out only when the Edit answers with
    // something other than 0, which drops the character.
    if (!self || self->SendMessage(msg::kChar, static_cast<WPARAM>(key), 0) == 0) e.Skip();
  });
  // Native controls get no key messages of their own, but a page or dialog
  // around them still takes Enter and Escape first.
  control->Bind(wxEVT_KEY_DOWN, [weak](wxKeyEvent& e) {
    auto self = weak.lock();
    // Returning without Skip ends the key here, so no character event follows from it.
    if (self && self->OfferKeyDown(VirtualKeyOf(e))) return;
    e.Skip();
  });
  control->Bind(wxEVT_SET_FOCUS, [weak](wxFocusEvent& e) {
    if (auto self = weak.lock()) self->NotifyParent(notify::kEditSetFocus);
    // The control needs the focus events for its own work, so they are passed on in either case.
    e.Skip();
  });
  control->Bind(wxEVT_KILL_FOCUS, [weak](wxFocusEvent& e) {
    if (auto self = weak.lock()) self->NotifyParent(notify::kEditKillFocus);
    e.Skip();
  });
  return control;
}

void Edit::SetFont(const FontSpec& font) {
  // A font set before the window is created is not remembered; it has to be set again afterwards.
  if (!Exists()) return;
  const std::string css = StyleSheetOf(font);
  GtkWidget* widget = static_cast<GtkWidget*>(Native()->GetHandle());
  auto* sheet = static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(widget), kFontSheetKey));
  // Each widget gets a single provider, found again by its key. Adding a new one for each font
  // would pile up style sheets on the widget.
  if (!sheet) {
    sheet = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(sheet),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context holds a reference of its own; the one from gtk_css_provider_new passes to
    // the widget, which releases it when it goes.
    g_object_set_data_full(G_OBJECT(widget), kFontSheetKey, sheet, g_object_unref);
  }
  // Loading replaces the sheet's earlier rules, so the last font set is the one in force; -1 says
  // that the text ends at its null.
  gtk_css_provider_load_from_data(sheet, css.c_str(), -1, nullptr);
}

void Edit::NotifyParent(unsigned code) {
  if (Exists() && GetParent()) {
    // The command carries the field's control id together with the notice code, so one parent can
    // tell several fields apart.
    GetParent()->SendMessage(msg::kCommand, CommandWParam(GetDlgCtrlID(), code), Handle());
  }
}

void Edit::SetText(std::u16string_view text) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  // SetValue raises a text event, so the parent receives kEditChange here just as it does for
  // typing.
  if (Exists()) TextOf(*this)->SetValue(ToWx(text));
}

std::u16string Edit::GetText() const { return Exists() ? FromWx(TextOf(*this)->GetValue()) : std::u16string(); }

void Edit::SetCueBanner(std::u16string_view text) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (Exists()) TextOf(*this)->SetHint(ToWx(text));
}

std::u16string Edit::GetCueBanner() const { return Exists() ? FromWx(TextOf(*this)->GetHint()) : std::u16string(); }

void Edit::SetSel(int start, int end) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (Exists()) TextOf(*this)->SetSelection(start, end);
}

std::pair<int, int> Edit::GetSel() const {
  long from = 0, to = 0;
  if (Exists()) TextOf(*this)->GetSelection(&from, &to);
  return {static_cast<int>(from), static_cast<int>(to)};
}

void Edit::ReplaceSel(std::u16string_view text) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  // With nothing selected, WriteText inserts at the caret.
  if (Exists()) TextOf(*this)->WriteText(ToWx(text));
}

void Edit::SetCompletions(const std::vector<std::u16string>& words) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (!Exists()) return;
  wxArrayString choices;
  for (const auto& word : words) choices.Add(ToWx(word));
  TextOf(*this)->AutoComplete(choices);
}

bool SetClipboardText(std::u16string_view text) {
  // The locker opens the clipboard and closes it on each way out; it tests false when opening
  // failed.
  wxClipboardLocker locker;
  if (!locker) {
    return false;
  }
  // The clipboard takes ownership of the data object, so it is not deleted here.
  return wxTheClipboard->SetData(new wxTextDataObject(ToWx(text)));
}

std::u16string GetClipboardText() {
  wxClipboardLocker locker;
  // A clipboard that cannot be opened or holds no text gives the same empty string as an empty
  // text.
  if (!locker || !wxTheClipboard->IsSupported(wxDF_UNICODETEXT)) {
    return {};
  }
  wxTextDataObject data;
  wxTheClipboard->GetData(data);
  return FromWx(data.GetText());
}

}  // namespace platform::ui
