/*
 * Wraps an edit field in a container window that reports to its own parent when the text changes
 * or editing ends. The inner edit sends Enter and Esc up as UWM_SPECIAL_CHAR, and its change and
 * focus notices arrive as kCommand; WindowProc turns these into posted messages carrying the
 * container's id. text_ holds the last text given to SetText, which Esc and RevertText bring back,
 * while what the user types stays in the edit.
 */
#include "gui/windows/widgets/WEdit.h"

#include "common/Core/Logging.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/widgets/ControlItem.h"

using platform::ui::LPARAM;
using platform::ui::LRESULT;
using platform::ui::Rect;
using platform::ui::WPARAM;
namespace msg = platform::ui::msg;
namespace notify = platform::ui::notify;
namespace style = platform::ui::style;

namespace {
constexpr WPARAM kEnter = 13;
constexpr WPARAM kEscape = 27;
}  // namespace

LRESULT CEditEscEnter::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  if (message == msg::kChar && (w == kEnter || w == kEscape) && GetParent()) {
    // Sent, not posted: the container has already put the old text back on Esc when the edit goes
    // on to handle the key.
    GetParent()->SendMessage(UWM_SPECIAL_CHAR, w, 0);
  }
  return Edit::WindowProc(message, w, l);
}

// The kCreate handler runs inside Wnd::Create and reads size_, font_ and border_, so they are set
// before it.
bool CWEdit::Create(const Rect& rect, platform::ui::Wnd* parent, int id, int font_height, bool border) {
  position_ = rect.TopLeft();
  size_ = rect.GetSize();
  font_.Create(font_height, false, false);
  border_ = border;
  return Wnd::Create(parent, rect, style::kChild | style::kTabStop | (visible_ ? style::kVisible : 0), u"CWEdit", id);
}

LRESULT CWEdit::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  if (message == UWM_SPECIAL_CHAR) {
    if (w == kEscape) edit_.SetText(text_);
    NotifyParentEditFinished();
    return 0;
  }
  switch (message) {
    case msg::kCreate: {
      if (edit_.Exists()) return -1;
      const LRESULT result = Wnd::WindowProc(message, w, l);
      if (result == -1) return result;
      const unsigned inner_style = style::kChild | style::kVisible | (border_ ? style::kBorder : 0);
      // The edit starts with text_, so a SetText made before Create is not lost. Returning -1
      // makes the creation of the container fail too.
      if (!edit_.Create(this, Rect::FromOriginSize({0, 0}, size_), inner_style, text_, kInnerId)) return -1;
      edit_.SetFont(font_.Spec());
      return result;
    }
    case msg::kSetFocus:
    // The container takes no typing itself; focus or a click on it goes to the edit.
    case msg::kLButtonDown:
      edit_.SetFocus();
      break;
    case msg::kCommand:
      if (platform::ui::CommandId(w) != kInnerId) break;
      if (platform::ui::CommandCode(w) == notify::kEditChange) {
        NotifyParentEditChanged();
        return 0;
      }
      if (platform::ui::CommandCode(w) == notify::kEditKillFocus) {
        NotifyParentEditFinished();
        return 0;
      }
      break;
    default:
      break;
  }
  return Wnd::WindowProc(message, w, l);
}

void CWEdit::NotifyParentEditChanged() {
  // A hidden box reports nothing. SetVisible relies on the same test in NotifyParentEditFinished.
  if (!visible_ || !GetParent()) return;
  TARVO_LOGGER(log);
  log.Trace("CWEdit::NotifyParentEditChanged");
  GetParent()->PostMessage(UWM_EDIT_CHANGED, static_cast<WPARAM>(GetDlgCtrlID()), 0);
}

void CWEdit::NotifyParentEditFinished() {
  if (!visible_ || !GetParent()) return;
  TARVO_LOGGER(log);
  log.Trace("CWEdit::NotifyParentEditFinished");
  GetParent()->PostMessage(UWM_EDIT_FINISHED, static_cast<WPARAM>(GetDlgCtrlID()), 0);
}

void CWEdit::SetText(std::u16string text) {
  text_ = std::move(text);
  if (!edit_.Exists()) return;
  edit_.SetText(text_);
  if (visible_) edit_.SetFocus();
  // An empty selection at the end puts the caret behind the last character: (5, 5) for five
  // characters.
  const int end = static_cast<int>(text_.size());
  edit_.SetSel(end, end);
}

// Once the edit exists its content counts, including typing that text_ does not have.
std::u16string CWEdit::GetText() const { return edit_.Exists() ? edit_.GetText() : text_; }

void CWEdit::RevertText() {
  edit_.SetText(text_);
  NotifyParentEditFinished();
}

void CWEdit::SetPosition(CPoint position) {
  MoveControl(*this, position);
  position_ = position;
}

void CWEdit::SetSize(CSize size) {
  ResizeControl(*this, size);
  // The edit fills the container from {0, 0}, so both get the same size.
  ResizeControl(edit_, size);
  size_ = size;
  // Scrolls the text back to its start.
  const auto selection = edit_.GetSel();
  edit_.SetSel(0, 0);
  edit_.SetSel(selection.first, selection.second);
}

void CWEdit::FocusOrPassOn(bool focus) {
  if (!Exists() || !edit_.Exists()) return;
  if (focus) {
    // When focus is to be given up, it moves to the parent only if the edit holds it; focus
    // elsewhere is left alone.
    edit_.SetFocus();
  } else if (GetFocus() == &edit_ && GetParent()) {
    GetParent()->SetFocus();
  }
}

void CWEdit::SetVisible(bool visible) {
  ShowWindow(visible);
  // Cleared before the focus moves on, so the edit's loss of focus while hiding posts no
  // UWM_EDIT_FINISHED.
  visible_ = visible;
  FocusOrPassOn(visible);
}

// The box stays visible here, so disabling it while the edit has the focus does report the edit as
// finished.
void CWEdit::SetEnable(bool enable) {
  EnableWindow(enable);
  enabled_ = enable;
  FocusOrPassOn(enable);
}
