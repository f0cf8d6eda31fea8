#pragma once

#include <string>

#include "gui/windows/Fonts.h"
#include "gui/windows/layouts/LayoutItem.h"
#include "platform/ui/window/Edit.h"
#include "platform/ui/window/Wnd.h"

// The edit inside a CWEdit: tells its parent of Enter and Esc with
// UWM_SPECIAL_CHAR (sent) before it handles them as usual.
class CEditEscEnter : public platform::ui::Edit {
 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
};

// The in-place editor of a name in a list row: while it is visible it posts
// its parent UWM_EDIT_CHANGED on each change and UWM_EDIT_FINISHED on
// Enter (text kept), Esc (text reverted) or the loss of the focus. Window
// thread only.
class CWEdit : public platform::ui::Wnd, public ILayoutItem {
 public:
  static constexpr int kInnerId = 1;

  // False when the container or its edit cannot be created.
  bool Create(const platform::ui::Rect& rect, platform::ui::Wnd* parent, int id, int font_height, bool border);
  // Keeps the text to revert to; focuses the edit while visible.
  void SetText(std::u16string text);
  std::u16string GetText() const;
  void RevertText();
  bool IsEditing() const { return visible_; }
  CEditEscEnter& Inner() { return edit_; }

  void SetPosition(CPoint position) override;
  CPoint GetPosition() override { return position_; }
  void SetSize(CSize size) override;
  CSize GetSize() override { return size_; }
  // The width and height of "..." in the box's font.
  CSize GetMinSize() override { return font_.GetTextExtent(u"..."); }
  void SetVisible(bool visible) override;
  bool IsVisible() override { return visible_; }
  void SetEnable(bool enable) override;
  bool IsEnable() override { return enabled_; }

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }

 private:
  void NotifyParentEditChanged();
  void NotifyParentEditFinished();
  void FocusOrPassOn(bool focus);

  CPoint position_;
  CSize size_;
  bool visible_ = true;
  bool enabled_ = true;
  std::u16string text_;
  CEditEscEnter edit_;
  CFontX font_;
  bool border_ = false;
};
