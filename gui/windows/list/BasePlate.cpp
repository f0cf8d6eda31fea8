/*
 * Saves window moves for the rows of a list: rows far from the view wait in deferred_, and each
 * position change of the plate recomputes the sight and moves those that came near. The spacer
 * works out its width from the parent layout at each query, so it stores none.
 */
#include "gui/windows/list/BasePlate.h"

#include <vector>

#include "gui/windows/list/ItemBase.h"

namespace tarvo::gui {

using namespace platform::ui;

CBasePlate::~CBasePlate() {
  // Rows that outlive their plate have no window left to move.
  for (CItemBase* row : deferred_) row->ForgetPlate();
}

bool CBasePlate::Create(Wnd* parent) {
  if (!Wnd::Create(parent, {0, 0, 0, 0}, style::kChild | style::kVisible)) return false;
  UpdateSight();
  return true;
}

void CBasePlate::UpdateSight() {
  Wnd* parent = GetParent();
  sight_known_ = Exists() && parent && parent->Exists();
  if (!sight_known_) return;
  // With the plate at -300 and a view 200 high, top is 300 and sight runs from 100 to 700.
  const int top = -GetWindowRect().top;
  const int view = parent->GetClientRect().Height();
  sight_top_ = top - view;
  sight_bottom_ = top + 2 * view;
}

bool CBasePlate::OutOfSight(int top, int bottom) const {
  return sight_known_ && (bottom <= sight_top_ || top >= sight_bottom_);
}

void CBasePlate::PlaceRowsInSight() {
  UpdateSight();
  if (deferred_.empty()) return;
  // Collected first, because PlaceWindow may end in Forget, which erases from deferred_ and would
  // invalidate the iterator of a running loop.
  std::vector<CItemBase*> coming;
  for (CItemBase* row : deferred_) {
    if (!row->StaysOutOfSight(*this)) coming.push_back(row);
  }
  for (CItemBase* row : coming) row->PlaceWindow();
}

LRESULT CBasePlate::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  // Scrolling moves the plate.
  if (message == msg::kWindowPosChanged) PlaceRowsInSight();
  return Wnd::WindowProc(message, w, l);
}

int CHLinearSpacer::Width() {
  ILayoutManager* parent = GetParentLayout();
  if (!parent) return 0;
  const int width = static_cast<int>(static_cast<float>(parent->GetInnerSize().cx) * fraction_);
  if (width < min_width_) return min_width_;
  if (width > max_width_) return max_width_;
  return width;
}

void CHLinearSpacer::SetVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  NotifyLayoutChanged();
}

void CHLinearSpacer::SetEnable(bool enable) {
  if (enable == enabled_) return;
  enabled_ = enable;
  NotifyLayoutChanged();
}

}  // namespace tarvo::gui
