/*
 * Implements a framed text box as two windows: a container that paints the border, background and
 * error icon, and an inner edit that holds the text. Create stores the options and geometry first,
 * and the container's creation message then builds the inner edit from them. Notifications from
 * the inner edit come back as commands, which the container turns into messages posted to its own
 * parent. While the box is disabled, saved_text_ holds the owner's text, because the inner edit
 * may be showing the prompt. The inner edit also completes typed text from names stored in the
 * registry.
 */
#include "gui/windows/widgets/BEdit.h"

#include "gui/windows/Scaling.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/images/ImageCache.h"
#include "gui/windows/utils/Registry.h"
#include "gui/windows/utils/SystemText.h"
#include "gui/windows/widgets/ButtonDrawing.h"
#include "gui/windows/widgets/ControlItem.h"
#include "platform/text/Unicode.h"
#include "platform/ui/canvas/SystemColors.h"

using platform::ui::Canvas;
using platform::ui::LPARAM;
using platform::ui::LRESULT;
using platform::ui::Rect;
using platform::ui::WPARAM;
namespace msg = platform::ui::msg;
namespace notify = platform::ui::notify;
namespace style = platform::ui::style;
namespace sys_color = platform::ui::sys_color;

namespace {
// Sent by the edit to itself: it puts completion behind the key now being handled.
constexpr unsigned kCompleteMessage = msg::kUser + 1;
}  // namespace

LRESULT CMyEdit::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  if (message == kCompleteMessage) {
    OnTextUpdate();
    return 0;
  }
  if (message == msg::kChar) {
    // The blank never reaches the text. The next other character takes the balloon away again.
    if (password_ && w == u' ') {
      ShowBalloonTip(u"", TranslateId(IDSP_ERR_NO_SPACE_IN_PASSWORD));
      return 1;
    }
    if (password_) HideBalloonTip();
    if (completion_) {
      // A dot or a backspace (8) goes in without completion. The flag also stops a completion
      // still queued from an earlier key, which could otherwise put back the tail the user is
      // deleting.
      if (w == u'.' || w == 8) {
        suppress_completion_ = true;
        return Edit::WindowProc(message, w, l);
      }
      suppress_completion_ = false;
      if (w >= 0x20) {
        // Typed here, so that the key changes the text in one step, and
        // completed once the toolkit has finished with the key (which
        // would otherwise move the caret over the completed tail).
        const char16_t typed = static_cast<char16_t>(w);
        ReplaceSel(std::u16string_view(&typed, 1));
        PostMessage(kCompleteMessage);
        return 1;
      }
    }
  }
  return Edit::WindowProc(message, w, l);
}

void CMyEdit::ShowBalloonTip(const std::u16string& title, const std::u16string& text) {
  balloon_ = title.empty() ? text : title + u"\n" + text;
  SetToolTipText(balloon_);
}

void CMyEdit::HideBalloonTip() {
  if (balloon_.empty()) return;
  balloon_.clear();
  SetToolTipText(u"");
}

// Takes the first stored name that starts with the text, case-sensitively, in the order the
// registry lists them. With "ab" typed and "abcd" stored, "cd" is appended and positions 2 to 4
// are selected, so the next key replaces the suggestion. busy_ keeps the edits made here from
// starting another completion.
void CMyEdit::OnTextUpdate() {
  if (busy_ || !completion_ || suppress_completion_) return;
  busy_ = true;
  const std::u16string text = GetText();
  CRegistry history;
  if (!text.empty() && history.Open(kAutoCompleteKey, 0, platform::registry::KEY_READ)) {
    std::vector<std::u16string> names;
    try {
      history.GetValueNames(names);
    } catch (const CRegistryException&) {
      names.clear();
    }
    for (const std::u16string& name : names) {
      if (name.empty() || name.compare(0, text.size(), text) != 0) continue;
      // The text is the name's start: adding the tail makes it the name
      // without replacing the text (which the toolkit follows with a
      // selection of everything).
      const int start = GetSel().first;
      const int end = static_cast<int>(text.size());
      SetSel(end, end);
      ReplaceSel(std::u16string_view(name).substr(text.size()));
      SetSel(start, static_cast<int>(name.size()));
      break;
    }
  }
  busy_ = false;
}

// The text is stored as the value's name with empty data, since OnTextUpdate reads only names.
// Saving the same text again writes the same value instead of adding one.
void CMyEdit::SaveAutoCompleteEntry() {
  CRegistry history;
  history.Create(kAutoCompleteKey, 0, platform::registry::KEY_ALL_ACCESS);
  history.SetString(GetText(), u"");
}

CBEdit::CBEdit()
    : background_(GetSysColorRgb(sys_color::kWindow)),
      text_color_(GetSysColorRgb(sys_color::kWindowText)),
      disabled_background_(GetSysColorRgb(sys_color::kButtonFace)) {}

// Ends the inner window while font_ still exists; as members, font_ would be destroyed before
// edit_.
CBEdit::~CBEdit() { edit_.DestroyWindow(); }

// In the struct's order: normal, disabled, focused, error, the strip under the top border,
// thickness, then the insets top, bottom, left and right.
void CBEdit::InitColors() {
  borders_ = {0xACACAC, 0xD4D4D4, 0xFB8A11, 0x7B7BFD, 0xDDDDDD, 1, 4, 2, 5, 5};
}

// Starts from the base values and changes five of them. The strip takes the background as it is
// when Create runs, so it does not stand out from the fill.
void CBEditVlm::InitColors() {
  CBEdit::InitColors();
  borders_.thickness = 2;
  borders_.normal = 0xEB7D73;
  borders_.error = 0x8787FF;
  borders_.inner_top = background_;
  borders_.inset_top = 5;
}

bool CBEdit::Create(const Rect& rect, platform::ui::Wnd* parent, int id, bool password, bool error_icon,
                    bool inline_completion, bool border) {
  // The options and sizes must be in place before Wnd::Create, since the kCreate handler lays out
  // the inner edit from them. InitColors is virtual and runs here rather than in the constructor,
  // where a derived class's override would not be reached.
  InitColors();
  password_ = password;
  completion_ = inline_completion;
  border_ = border;
  position_ = rect.TopLeft();
  size_ = rect.GetSize();
  if (error_icon) {
    icon_ = GetImageCache().GetImage(1057);
    const CSize icon = icon_->GetSize();
    icon_top_ = (size_.cy - icon.cy) / 2;
    // The rectangle passed in is the box alone; the icon lies outside it to the left. At 100 % an
    // icon 16 wide gives an area of 26, so a box at x = 100 gets a window starting at x = 74.
    icon_area_ = {icon.cx + ScaleX(10), size_.cy};
  } else {
    icon_ = std::make_shared<CStubImage>(0, 0);
    icon_area_ = {0, size_.cy};
  }
  window_position_ = {position_.x - icon_area_.cx, position_.y};
  const unsigned window_style = style::kChild | style::kTabStop | (visible_ ? style::kVisible : 0) |
                                (enabled_ ? 0 : style::kDisabled);
  return Wnd::Create(parent, Rect::FromOriginSize(window_position_, {icon_area_.cx + size_.cx, size_.cy}),
                     window_style, u"CBEdit", id);
}

// The inner edit's place in container coordinates. At 100 % with the base insets and no icon, a
// 200 by 30 box gives (5, 4) to (195, 28).
Rect CBEdit::InnerRect() const {
  const Rect client = Rect::FromOriginSize({0, 0}, {icon_area_.cx + size_.cx, size_.cy});
  return {client.left + icon_area_.cx + ScaleX(borders_.inset_left), client.top + ScaleY(borders_.inset_top),
          client.right - ScaleX(borders_.inset_right), client.bottom - ScaleY(borders_.inset_bottom)};
}

LRESULT CBEdit::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  switch (message) {
    case msg::kCreate: {
      const LRESULT result = Wnd::WindowProc(message, w, l);
      // -1 means the window's creation failed, so no inner edit is made.
      if (result == -1) return result;
      const unsigned inner_style = style::kChild | style::kVisible | style::kTabStop |
                                   (enabled_ ? 0 : style::kDisabled) |
                                   (password_ ? platform::ui::edit_style::kPassword : 0);
      if (edit_.Create(this, InnerRect(), inner_style, u"", kInnerId)) {
        edit_.SetPassword(password_);
        edit_.SetCompletion(completion_);
        // GetFontHeight is virtual, and creation comes after construction, so derived classes get
        // their larger size.
        font_.Create(ScaleY(GetFontHeight()), false, false);
        edit_.SetFont(font_.Spec());
      }
      return result;
    }
    case msg::kSetFocus:
      // The container keeps no focus for itself: tabbing to it lands in the inner edit.
      edit_.SetFocus();
      break;
    case msg::kLButtonDown: {
      // A click on the frame or the insets goes to the text; a click on the icon does not.
      const Rect icon_area = Rect::FromOriginSize({0, 0}, icon_area_);
      if (!icon_area.Contains(platform::ui::PointFromLParam(l))) edit_.SetFocus();
      break;
    }
    case msg::kCommand:
      if (platform::ui::CommandId(w) != kInnerId) break;
      switch (platform::ui::CommandCode(w)) {
        case notify::kEditChange:
          // Only tells the parent. The error stays shown until ShowError(false) is called.
          if (error_) PostToParent(UWM_EDITBOX_ERROR_RESET, GetDlgCtrlID(), 0);
          if (notify_text_) PostToParent(UWM_EDITBOX_CHANGE_TEXT, GetDlgCtrlID(), 0);
          return 0;
        case notify::kEditSetFocus:
        case notify::kEditKillFocus:
          // The border colour depends on the focus, so it is repainted on both gain and loss.
          Invalidate();
          if (notify_focus_) {
            PostToParent(UWM_NOTIFY_CHANGE_FOCUS, platform::ui::CommandCode(w) == notify::kEditSetFocus ? 1 : 0,
                         static_cast<LPARAM>(reinterpret_cast<std::intptr_t>(this)));
          }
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

// Posted, not sent, so the parent handles it after the current message is done.
void CBEdit::PostToParent(unsigned message, WPARAM w, LPARAM l) {
  if (GetParent()) GetParent()->PostMessage(message, w, l);
}

bool CBEdit::HasFocusInside() const {
  const platform::ui::Wnd* focus = GetFocus();
  return focus == this || focus == &edit_;
}

platform::ui::ColorRef CBEdit::BorderColor() const {
  if (error_) return borders_.error;
  if (!enabled_) return borders_.disabled;
  if (GetFocus() == &edit_) return borders_.focused;
  return borders_.normal;
}

void CBEdit::OnPaint(Canvas& canvas) { OnDraw(canvas, GetClientRect(), GetFocus() == &edit_); }

// The focus comes in as an argument, so the focused look can be drawn without a window that really
// has the focus.
void CBEdit::OnDraw(Canvas& canvas, const Rect& client, bool focused) {
  // Like the parent while no error shows, so a cleared error leaves nothing.
  if (icon_area_.cx > 0) {
    PaintParentBackground(canvas);
    if (error_) icon_->Draw(canvas, 0, icon_top_);
  }
  const Rect area{client.left + icon_area_.cx, client.top, client.right, client.bottom};
  canvas.FillRect(area, enabled_ ? background_ : disabled_background_);
  if (border_) {
    platform::ui::ColorRef color = borders_.normal;
    if (error_) {
      color = borders_.error;
    } else if (!enabled_) {
      color = borders_.disabled;
    } else if (focused) {
      color = borders_.focused;
    }
    DrawSolidBorder(canvas, area, color, borders_.thickness);
  }
  if (enabled_) {
    // The strip lies right under the top border and is as thick as the border: thickness 2 at 150
    // % gives n = 3 and rows 3 to 5. The minimum of 1 keeps it from vanishing at small scales.
    const int n = std::max(1, ScaleX(borders_.thickness));
    canvas.FillRect({area.left + n, n, area.right - n, 2 * n}, borders_.inner_top);
  }
}

void CBEdit::SetText(std::u16string_view text) {
  if (enabled_) {
    edit_.SetText(text);
    return;
  }
  // While disabled the inner edit may show the prompt as its text: the
  // owner's text waits for the enable.
  saved_text_ = text;
  edit_.SetText(text.empty() ? edit_.GetCueBanner() : saved_text_);
}

// While disabled the inner edit may hold the prompt, so the answer comes from saved_text_ and the
// prompt is never taken for input.
std::u16string CBEdit::GetText() const { return enabled_ ? edit_.GetText() : saved_text_; }

std::string CBEdit::GetTextUtf8(bool trim) const {
  std::string text = platform::text::Utf16ToUtf8(GetText());
  if (trim) {
    // Trimming bytes is sound in UTF-8, where these four characters never occur inside a longer
    // sequence. A text of blanks alone finds no first position and becomes empty; "  a b " gives
    // positions 2 and 4, hence "a b".
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  }
  return text;
}

void CBEdit::SetTextIfChanged(std::u16string_view text) {
  if (GetText() != text) SetText(text);
}

void CBEdit::SetCueBanner(std::u16string_view text, bool) {
  edit_.SetCueBanner(IsVistaOrLater() ? std::u16string(text) : u" " + std::u16string(text));
}

void CBEdit::ShowError(bool show) {
  error_ = show;
  Invalidate();
}

void CBEdit::ShowBalloonTip(const std::u16string& title, const std::u16string& text) {
  edit_.ShowBalloonTip(title, text);
}

void CBEdit::FocusEdit(int mode) {
  edit_.SetFocus();
  const int length = static_cast<int>(GetText().size());
  if (mode == 1) {
    edit_.SetSel(0, 0);
  } else if (mode == 2 && length > 0) {
    edit_.SetSel(length, length);
  } else if (mode == 3 && length > 0) {
    edit_.SetSel(0, -1);
  }
}

void CBEdit::SetTextColor(platform::ui::ColorRef color) {
  text_color_ = color;
  edit_.Invalidate();
}

void CBEdit::SetBackgroundColors(platform::ui::ColorRef enabled, platform::ui::ColorRef disabled) {
  background_ = enabled;
  disabled_background_ = disabled;
  edit_.SetBackgroundColor(enabled);
  edit_.Invalidate();
  Invalidate();
}

void CBEdit::SetRect(const Rect& rect) {
  SetPosition(rect.TopLeft());
  SetSize(rect.GetSize());
}

// position_ is the box's corner, without the icon; the window itself starts further left by the
// icon area's width.
void CBEdit::SetPosition(CPoint position) {
  MoveControl(*this, {position.x - icon_area_.cx, position.y});
  position_ = position;
}

void CBEdit::SetSize(CSize size) {
  ResizeControl(*this, {icon_area_.cx + size.cx, size.cy});
  // Stored before InnerRect is called, which reads it. The inner edit's corner depends only on the
  // icon area and the insets, so a new size needs no move.
  size_ = size;
  icon_area_.cy = size.cy;
  const Rect inner = InnerRect();
  ResizeControl(edit_, inner.GetSize());
}

CSize CBEdit::GetMinSize() {
  // Worked out once, 0 meaning not yet: 5 + 5 + 30 = 40 at 100 % with the base insets. Call it
  // after Create, which fills the insets.
  if (min_width_ == 0) min_width_ = ScaleX(borders_.inset_left) + ScaleX(borders_.inset_right) + ScaleX(30);
  return {min_width_, size_.cy};
}

void CBEdit::SetVisible(bool visible) {
  ShowWindow(visible);
  visible_ = visible;
}

void CBEdit::SetEnable(bool enable) {
  // Needed for more than speed: enabling twice would write the already cleared saved_text_ over
  // the user's text.
  if (enable == enabled_) return;
  if (!enable && HasFocusInside()) {
    if (notify_focus_) {
      PostToParent(UWM_NOTIFY_CHANGE_FOCUS, 1, static_cast<LPARAM>(reinterpret_cast<std::intptr_t>(this)));
    }
    // The focus moves to the parent before the windows are disabled, so that it does not stay on a
    // control that takes no input.
    if (GetParent()) GetParent()->SetFocus();
  }
  if (enable) {
    // Replaces the prompt with the owner's text, including anything SetText stored meanwhile.
    edit_.SetText(saved_text_);
    saved_text_.clear();
  } else {
    // enabled_ must still be true here, because GetText then reads the inner edit; that is why the
    // flag changes only at the end.
    saved_text_ = GetText();
    // A disabled edit shows no prompt: the prompt becomes its text meanwhile.
    if (saved_text_.empty()) edit_.SetText(edit_.GetCueBanner());
  }
  EnableWindow(enable);
  edit_.EnableWindow(enable);
  enabled_ = enable;
  Invalidate();
}
