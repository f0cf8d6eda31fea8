#pragma once

#include <memory>
#include <string>

#include "gui/windows/Fonts.h"
#include "gui/windows/images/DrawableImage.h"
#include "gui/windows/layouts/LayoutItem.h"
#include "platform/ui/window/Edit.h"
#include "platform/ui/window/Wnd.h"

// Where the edit boxes keep what was typed before: one value per entry,
// named by the entry's text.
inline constexpr char16_t kAutoCompleteKey[] = u"HKEY_CURRENT_USER\\Software\\Nembris\\Velmora\\AutoComplete";

// The system edit inside a CBEdit: refuses blanks in password mode (with a
// balloon tip) and completes from the history. Window thread only.
class CMyEdit : public platform::ui::Edit {
 public:
  void SetPassword(bool password) { password_ = password; }
  void SetCompletion(bool completion) { completion_ = completion; }
  // Completes the text from the history when the rules allow; runs after
  // each typed character has reached the text.
  void OnTextUpdate();
  // Writes the current text into the history; throws CRegistryException.
  void SaveAutoCompleteEntry();
  // The balloon tip shown, empty when none.
  const std::u16string& BalloonText() const { return balloon_; }
  void ShowBalloonTip(const std::u16string& title, const std::u16string& text);
  void HideBalloonTip();

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;

 private:
  bool password_ = false;
  bool completion_ = false;
  bool suppress_completion_ = false;
  bool busy_ = false;
  std::u16string balloon_;
};

// The client's single-line text entry: a container that paints a flat
// background and a border in the colour of its state (normal, focused,
// disabled, error; error wins, then disabled), an optional error icon to
// its left, and a system edit inside. It posts its parent
// UWM_NOTIFY_CHANGE_FOCUS, UWM_EDITBOX_ERROR_RESET and
// UWM_EDITBOX_CHANGE_TEXT. Window thread only.
class CBEdit : public platform::ui::Wnd, public ILayoutItem {
 public:
  static constexpr int kInnerId = 1;

  CBEdit();
  ~CBEdit() override;

  bool Create(const platform::ui::Rect& rect, platform::ui::Wnd* parent, int id, bool password, bool error_icon,
              bool inline_completion, bool border);
  void SetText(std::u16string_view text);
  std::u16string GetText() const;
  std::string GetTextUtf8(bool trim) const;
  void SetTextIfChanged(std::u16string_view text);
  void SetCueBanner(std::u16string_view text, bool show_while_focused);
  void ShowError(bool show);
  bool IsErrorShown() const { return error_; }
  void ShowBalloonTip(const std::u16string& title, const std::u16string& text);
  // 1 caret at the start, 2 at the end, 3 everything selected; else focus only.
  void FocusEdit(int mode);
  void SetTextColor(platform::ui::ColorRef color);
  void SetBackgroundColors(platform::ui::ColorRef enabled, platform::ui::ColorRef disabled);
  void SetNotifyFocusChange(bool notify) { notify_focus_ = notify; }
  void SetNotifyTextChange(bool notify) { notify_text_ = notify; }
  int GetBottom() const { return position_.y + size_.cy; }
  void SetRect(const platform::ui::Rect& rect);
  CMyEdit& Inner() { return edit_; }
  // The border colour the state shows now.
  platform::ui::ColorRef BorderColor() const;

  void SetPosition(CPoint position) override;
  CPoint GetPosition() override { return position_; }
  void SetSize(CSize size) override;
  CSize GetSize() override { return size_; }
  CSize GetMinSize() override;
  void SetVisible(bool visible) override;
  bool IsVisible() override { return visible_; }
  void SetEnable(bool enable) override;
  bool IsEnable() override { return enabled_; }

  // Paints the container; also what a headless test calls.
  void OnDraw(platform::ui::Canvas& canvas, const platform::ui::Rect& client, bool focused);
  // Fills the border colours, thickness and insets; Create runs it.
  virtual void InitColors();

 protected:
  struct Borders {
    platform::ui::ColorRef normal, disabled, focused, error, inner_top;
    int thickness;
    int inset_top, inset_bottom, inset_left, inset_right;  // at 96 DPI
  };
  virtual int GetFontHeight() const { return 12; }
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void OnPaint(platform::ui::Canvas& canvas) override;
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }

  Borders borders_{};
  platform::ui::ColorRef background_;

 private:
  platform::ui::Rect InnerRect() const;
  void PostToParent(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l);
  bool HasFocusInside() const;

  CPoint position_;
  CSize size_;
  CMyEdit edit_;
  CFontX font_;
  bool password_ = false;
  bool error_ = false;
  bool completion_ = false;
  bool border_ = true;
  bool enabled_ = true;
  bool visible_ = true;
  bool notify_focus_ = false;
  bool notify_text_ = false;
  platform::ui::ColorRef text_color_;
  platform::ui::ColorRef disabled_background_;
  CPoint window_position_;
  CSize icon_area_;
  std::shared_ptr<IDrawableImage> icon_;
  int icon_top_ = 0;
  std::u16string saved_text_;
  int min_width_ = 0;
};

// The product's colours and a larger font.
class CBEditVlm : public CBEdit {
 public:
  void InitColors() override;

 protected:
  int GetFontHeight() const override { return 15; }
};

// Only the larger font.
class CBEditShare : public CBEdit {
 protected:
  int GetFontHeight() const override { return 15; }
};
