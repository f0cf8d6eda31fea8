/*
 * Keeps a row's window in step with the position, size and visibility that the layout sets. A row
 * can exist before its window: the setters store their values, and CreateItemWindow builds the
 * window from them. The position is held twice, as wanted and as last applied, so that an unseen
 * move can wait with the plate until PlaceWindow carries it out. Clicks go to the owning list,
 * keys to the enclosing scroll window.
 */
#include "gui/windows/list/ItemBase.h"

#include <algorithm>
#include <cassert>

#include "gui/windows/list/BasePlate.h"
#include "gui/windows/list/IList.h"
#include "gui/windows/list/ListScrollWindow.h"

namespace tarvo::gui {

using namespace platform::ui;

CItemBase::~CItemBase() {
  if (Exists()) DestroyWindow();
  // deferred_ is set only while plate_ is non-null, so the flag alone guards this call.
  if (deferred_) plate_->Forget(*this);
}

void CItemBase::SetPosition(CPoint position) {
  if (position == position_) return;
  position_ = position;
  if (!Exists()) return;
  // Both places count: a row 20 high with its window at 2000 and its new position at 3000 asks
  // about 2000 to 2020 and 3000 to 3020. If either is in sight the window moves now, or the view
  // would show a stale row or a gap.
  if (plate_ && StaysOutOfSight(*plate_)) {
    if (!deferred_) plate_->Defer(*this);
    deferred_ = true;
    return;
  }
  PlaceWindow();
}

bool CItemBase::StaysOutOfSight(const CBasePlate& plate) const {
  return plate.OutOfSight(window_position_.y, window_position_.y + size_.cy) &&
         plate.OutOfSight(position_.y, position_.y + size_.cy);
}

void CItemBase::PlaceWindow() {
  if (deferred_) plate_->Forget(*this);
  deferred_ = false;
  // A row moved away and back while it waited is already in place.
  if (!Exists() || window_position_ == position_) return;
  window_position_ = position_;
  SetWindowPos(nullptr, position_.x, position_.y, 0, 0,
               swp::kNoSize | swp::kNoZOrder | swp::kNoOwnerZOrder | swp::kNoCopyBits);
}

void CItemBase::SetSize(CSize size) {
  if (size == size_) return;
  size_ = size;
  if (Exists()) {
    SetWindowPos(nullptr, 0, 0, size.cx, size.cy, swp::kNoMove | swp::kNoZOrder | swp::kNoOwnerZOrder | swp::kNoCopyBits);
  }
  if (layout_) layout_->SetSize(size);
}

CSize CItemBase::GetMinSize() { return layout_ ? layout_->GetMinSize() : CSize{}; }

void CItemBase::SetVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  // A window shown where the row was long ago would be seen there.
  if (visible && deferred_) PlaceWindow();
  if (Exists()) ShowWindow(visible);
  NotifyLayoutChanged();
}

void CItemBase::SetEnable(bool enable) {
  if (enable == enabled_) return;
  enabled_ = enable;
  if (Exists()) EnableWindow(enable);
  NotifyLayoutChanged();
}

bool CItemBase::CreateItemWindow(Wnd* parent) {
  assert(!Exists() && "a row window is created twice");
  if (deferred_) plate_->Forget(*this);
  deferred_ = false;
  // Under any other kind of parent plate_ is null, and moves are then carried out at once.
  plate_ = dynamic_cast<CBasePlate*>(parent);
  window_position_ = position_;
  const unsigned window_style = style::kChild | (visible_ ? style::kVisible : 0u);
  return Create(parent, Rect::FromOriginSize(position_, size_), window_style);
}

void CItemBase::SetLayout(ILayoutItem* layout) {
  layout_ = layout;
  if (layout) {
    layout->SetPosition({0, 0});
    const CSize min = layout->GetMinSize();
    // Size 100x20 with minimum 80x30 gives 100x30. SetSize passes a changed size on to the layout
    // but returns early on an equal one, hence the direct call in the else branch.
    const CSize wanted{std::max(size_.cx, min.cx), std::max(size_.cy, min.cy)};
    if (wanted != size_) {
      SetSize(wanted);
    } else {
      layout->SetSize(size_);
    }
  }
  Invalidate();
}

void CItemBase::SetBkColor(ColorRef color) {
  if (color == background_) return;
  background_ = color;
  Invalidate();
}

void CItemBase::SelectInList() {
  if (IList* list = GetOwnerList()) list->SelectItem(this);
}

LRESULT CItemBase::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  switch (message) {
    case msg::kCreate: {
      const LRESULT result = Wnd::WindowProc(message, w, l);
      // A result of -1 makes the window's creation fail, so no children are created.
      if (result == -1) return -1;
      CreateChildren();
      return result;
    }
    case msg::kLButtonDown:
      SelectInList();
      return 0;
    case msg::kKeyDown:
      // On Windows the click that selects a row gives its list the keys;
      // the toolkit here may leave them with the row, which passes them on.
      for (Wnd* above = GetParent(); above; above = above->GetParent()) {
        if (dynamic_cast<CListScrollWindow*>(above)) return above->SendMessage(message, w, l);
      }
      return Wnd::WindowProc(message, w, l);
    case msg::kContextMenu:
      // The row's own menu, if it has one; the list below never shows the
      // menu of another row for it.
      ShowContextMenu();
      return 0;
    default:
      return Wnd::WindowProc(message, w, l);
  }
}

void CItemBase::OnPaint(Canvas& canvas) {
  // OnEraseBackground paints nothing, so this fill must cover the whole client area before the
  // elements are drawn.
  canvas.FillRect(GetClientRect(), background_);
  DrawElements(canvas);
}

void CItemFillerSolid::SetColor(ColorRef color) {
  color_ = color;
  if (Exists()) Invalidate();
}

void CItemFillerSolid::OnPaint(Canvas& canvas) { canvas.FillRect(GetClientRect(), color_); }

LRESULT CItemFiller::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  if (message == msg::kRButtonDown) {
    SelectInList();
    return 0;
  }
  return CItemEmpty::WindowProc(message, w, l);
}

void CItemFillerGradient::OnPaint(Canvas& canvas) {
  canvas.GradientFillRect(GetClientRect(), 0x00F500, 0x00FF00, GradientDirection::kVertical);
}

}  // namespace tarvo::gui
