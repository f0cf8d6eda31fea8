/*
 * Keeps a control's stored position, size and flags in step with its window. The setters act on
 * the window and store the value, so a position or size given before the window exists is kept for
 * its creation, which can read them through StoredRect and CreationStyle. The rules passed to the
 * constructor decide how SetVisible and SetEnable treat focus, repeats and the parent layout.
 */
#include "gui/windows/widgets/ControlItem.h"

using platform::ui::Wnd;
namespace swp = platform::ui::swp;

namespace {
constexpr unsigned kMoveFlags = swp::kNoSize | swp::kNoZOrder | swp::kNoOwnerZOrder | swp::kNoCopyBits;
constexpr unsigned kSizeFlags = swp::kNoMove | swp::kNoZOrder | swp::kNoOwnerZOrder | swp::kNoCopyBits;

bool HasFocusWithin(Wnd& window) {
  // Walks up from the focused window, so focus on a child of the control counts too.
  for (Wnd* focus = Wnd::GetFocus(); focus; focus = focus->GetParent()) {
    if (focus == &window) return true;
  }
  return false;
}
}  // namespace

void MoveFocusToParent(Wnd& window) {
  if (window.GetParent() && HasFocusWithin(window)) window.GetParent()->SetFocus();
}

void MoveControl(Wnd& window, CPoint position) {
  if (window.Exists()) window.SetWindowPos(nullptr, position.x, position.y, 0, 0, kMoveFlags);
}

void ResizeControl(Wnd& window, CSize size) {
  if (window.Exists() && window.GetClientRect().GetSize() != size) {
    window.SetWindowPos(nullptr, 0, 0, size.cx, size.cy, kSizeFlags);
  }
}

CControlItem::CControlItem(Wnd& window, CSize size, Rules rules) : size_(size), window_(window), rules_(rules) {}

void CControlItem::SetPosition(CPoint position) {
  MoveControl(window_, position);
  position_ = position;
}

void CControlItem::SetSize(CSize size) {
  ResizeControl(window_, size);
  size_ = size;
}

void CControlItem::SetVisible(bool visible) {
  window_.ShowWindow(visible);
  visible_ = visible;
  if (rules_.visible_notifies_layout) NotifyLayoutChanged();
}

void CControlItem::SetEnable(bool enable) {
  if (rules_.enable_only_on_change && enable == enabled_) return;
  // The focus leaves first, so that a control about to be disabled does not keep the keyboard.
  if (!enable && rules_.disable_moves_focus) MoveFocusToParent(window_);
  // enabled_ still holds the old flag here. With enable_only_on_change off, the hook also runs
  // when the flag stays the same.
  OnEnableChanging(enable);
  window_.EnableWindow(enable);
  enabled_ = enable;
  window_.Invalidate();
  if (rules_.enable_notifies_layout) NotifyLayoutChanged();
}

unsigned CControlItem::CreationStyle(bool tab_stop) const {
  namespace style = platform::ui::style;
  return style::kChild | (tab_stop ? style::kTabStop : 0) | (visible_ ? style::kVisible : 0) |
         (enabled_ ? 0 : style::kDisabled);
}
