/*
 * Children are kept in a map by id, and switching hides the old one before it shows the new one.
 * AddItem only stores the item and marks visibility_dirty_; Select, SetVisible and Layout first
 * run ApplyVisibilities when the mark is set, which settles who is visible for all children and
 * clears it. Layout then places every child at the same anchor inside the margins.
 */
#include "gui/windows/layouts/SelectorLayout.h"

#include <algorithm>
#include <cassert>

// Runs before the members are destroyed, so items held by owned_ are still alive here; items that
// are not owned must outlive the layout.
CSelectorLayout::~CSelectorLayout() {
  for (auto& [id, child] : children_) {
    child->SetParentLayout(nullptr);
  }
}

SLayoutParams* CSelectorLayout::AddItem(ILayoutItem* item, int id, bool owned) {
  assert(item && "a layout item must not be null");
  children_[id] = item;
  visibility_dirty_ = true;
  if (owned) {
    owned_.emplace_back(item);
  }
  item->SetParentLayout(this);
  return item->GetLayoutParams();
}

SLayoutParams* CSelectorLayout::AddItem(ILayoutItem*, bool) { return nullptr; }

SLayoutParams* CSelectorLayout::AddSpacer(CSize, CSize) { return nullptr; }

ILayoutItem* CSelectorLayout::Selected() const {
  const auto found = children_.find(selected_);
  return found == children_.end() ? nullptr : found->second;
}

void CSelectorLayout::Select(int id) {
  // Comes before the test for the same id, so an item just added under the current id is shown
  // even though the selection does not change.
  if (visibility_dirty_) {
    ApplyVisibilities();
  }
  if (id == selected_) {
    return;
  }
  updates_on_ = false;
  if (ILayoutItem* old = Selected()) {
    old->SetVisible(false);
  }
  selected_ = id;
  if (ILayoutItem* now = Selected()) {
    now->SetVisible(true);
  }
  updates_on_ = true;
  Update();
}

void CSelectorLayout::SetUniformSize(bool uniform) {
  uniform_size_ = uniform;
  if (visibility_dirty_) {
    ApplyVisibilities();
  } else if (uniform) {
    ApplyUniformSize();
  }
}

void CSelectorLayout::ApplyVisibilities() {
  updates_on_ = false;
  for (auto& [id, child] : children_) {
    child->SetVisible(id == selected_);
  }
  updates_on_ = true;
  if (uniform_size_) {
    ApplyUniformSize();
  }
  visibility_dirty_ = false;
}

void CSelectorLayout::ApplyUniformSize() {
  // Children of 80 by 20 and 50 by 60 all become 80 by 60.
  CSize largest;
  for (auto& [id, child] : children_) {
    const CSize size = child->GetSize();
    largest = {std::max(largest.cx, size.cx), std::max(largest.cy, size.cy)};
  }
  for (auto& [id, child] : children_) {
    child->SetSize(largest);
  }
}

void CSelectorLayout::SetPosition(CPoint position) {
  position_ = position;
  Layout();
}

void CSelectorLayout::SetSize(CSize size) {
  size_ = size;
  Layout();
}

CSize CSelectorLayout::GetSize() {
  if (ILayoutItem* selected = Selected()) {
    const CSize size = selected->GetSize();
    return {size.cx + 2 * margins_.cx, size.cy + 2 * margins_.cy};
  }
  return size_;
}

void CSelectorLayout::SetVisible(bool visible) {
  // ApplyVisibilities shows the selected child whatever visible_ says, so it has to run before the
  // requested state is passed on.
  if (visibility_dirty_) {
    ApplyVisibilities();
  }
  visible_ = visible;
  if (ILayoutItem* selected = Selected()) {
    selected->SetVisible(visible);
  }
}

void CSelectorLayout::SetEnable(bool enable) {
  enabled_ = enable;
  updates_on_ = false;
  for (auto& [id, child] : children_) {
    child->SetEnable(enable);
  }
  updates_on_ = true;
  Update();
}

void CSelectorLayout::Layout() {
  if (visibility_dirty_) {
    ApplyVisibilities();
  }
  const CPoint anchor{position_.x + margins_.cx, position_.y + margins_.cy};
  const CSize inner = GetInnerSize();
  for (auto& [id, child] : children_) {
    child->SetPosition(anchor);
  }
  if (uniform_size_) {
    for (auto& [id, child] : children_) {
      child->SetSize(inner);
    }
  } else if (ILayoutItem* selected = Selected()) {
    selected->SetSize(inner);
  }
}



