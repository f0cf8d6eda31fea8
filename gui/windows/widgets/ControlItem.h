#pragma once

#include "gui/windows/layouts/LayoutItem.h"
#include "platform/ui/window/Wnd.h"

// The layout-item side that every control of the widget set shares: it
// stores position, size and the two flags, and touches its window only
// when that exists (moved or resized without z-order change, and only when
// the value changed). The rules where the controls differ are chosen by
// the control. Window thread only.
class CControlItem : public ILayoutItem {
 public:
  struct Rules {
    // SetVisible asks the parent layout to lay out again.
    bool visible_notifies_layout = true;
    // SetEnable with the current flag does nothing.
    bool enable_only_on_change = true;
    // Disabling the focused control gives the focus to the parent first.
    bool disable_moves_focus = true;
    // SetEnable asks the parent layout to lay out again.
    bool enable_notifies_layout = false;
  };

  CControlItem(platform::ui::Wnd& window, CSize size, Rules rules);

  void SetPosition(CPoint position) override;
  CPoint GetPosition() override { return position_; }
  void SetSize(CSize size) override;
  CSize GetSize() override { return size_; }
  CSize GetMinSize() override { return size_; }
  void SetVisible(bool visible) override;
  bool IsVisible() override { return visible_; }
  void SetEnable(bool enable) override;
  bool IsEnable() override { return enabled_; }

  int GetBottom() const { return position_.y + size_.cy; }
  int GetRight() const { return position_.x + size_.cx; }

 protected:
  // WS_CHILD with the tab stop when asked, plus WS_VISIBLE and WS_DISABLED
  // from the flags: the style a control is created with.
  unsigned CreationStyle(bool tab_stop = true) const;
  platform::ui::Rect StoredRect() const { return platform::ui::Rect::FromOriginSize(position_, size_); }
  // Runs when SetEnable changes the flag, before the window follows.
  virtual void OnEnableChanging(bool) {}
  platform::ui::Wnd& window() { return window_; }

  CPoint position_;
  CSize size_;
  bool visible_ = true;
  bool enabled_ = true;

 private:
  platform::ui::Wnd& window_;
  Rules rules_;
};

// Moves the focus to the parent when `window` (or a child of it) has it.
void MoveFocusToParent(platform::ui::Wnd& window);
// Moves an existing window without size or z-order change.
void MoveControl(platform::ui::Wnd& window, CPoint position);
// Resizes an existing window whose client size differs, without moving it.
void ResizeControl(platform::ui::Wnd& window, CSize size);
