/*
 * Carries a change from an item up its chain of layouts; a layout with updates switched off ends
 * the climb, otherwise the top-most one lays out.
 */
#include "gui/windows/layouts/LayoutItem.h"

#include <algorithm>

void ILayoutItem::NotifyLayoutChanged() {
  if (parent_) {
    parent_->Update();
  }
}

void ILayoutManager::Update() {
  if (!updates_on_) {
    return;
  }
  if (ILayoutManager* parent = GetParentLayout()) {
    parent->Update();
  } else {
    Layout();
  }
}

void ILayoutManager::SetMargins(CSize margins) {
  margins_ = margins;
  Layout();
}

CSize ILayoutManager::GetInnerSize() {
  const CSize size = GetSize();
  return {std::max(0, size.cx - 2 * margins_.cx), std::max(0, size.cy - 2 * margins_.cy)};
}
