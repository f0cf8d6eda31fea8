#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ui/canvas/Font.h"
#include "platform/ui/window/WeakSelf.h"
#include "platform/ui/window/Wnd.h"

namespace platform::ui {

// Styles of a single-line edit field.
namespace edit_style {
inline constexpr unsigned kPassword = 0x0020;
inline constexpr unsigned kReadOnly = 0x0800;
}  // namespace edit_style

// A native single-line edit field. It tells its parent of changes and focus
// as commands with the edit notification codes (notify::kEditChange,
// kEditSetFocus, kEditKillFocus) and its own id. Each typed character
// (Enter 13, Esc 27 and backspace 8 included) first arrives at the field's
// own WindowProc as msg::kChar; a non-zero answer drops it. Window thread
// only.
class Edit : public Wnd {
 public:
  Edit();

  void SetText(std::u16string_view text);
  std::u16string GetText() const;
  // The grey prompt shown while the field is empty.
  void SetCueBanner(std::u16string_view text);
  std::u16string GetCueBanner() const;
  // Selection by character positions; (0, -1) selects everything.
  void SetSel(int start, int end);
  std::pair<int, int> GetSel() const;
  void ReplaceSel(std::u16string_view text);
  // The field's text in this font (its height in pixels); the toolkit's
  // own until then. Once the field exists.
  void SetFont(const FontSpec& font);
  // Words offered while typing (inline completion).
  void SetCompletions(const std::vector<std::u16string>& words);

 protected:
  wxWindow* CreateNative(wxWindow* parent, const Rect& rect, unsigned window_style,
                         std::u16string_view text) override;

 private:
  void NotifyParent(unsigned code);

  // The native field may outlive this object (a dialog's window is deleted
  // when the loop is idle): its handlers reach the object through this.
  WeakSelf<Edit> weak_self_{this};
};

// The clipboard's Unicode text. Window thread only.
bool SetClipboardText(std::u16string_view text);
// Empty when the clipboard holds no text.
std::u16string GetClipboardText();

}  // namespace platform::ui
