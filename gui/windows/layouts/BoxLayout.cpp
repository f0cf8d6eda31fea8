/*
 * Arranges children in a row or a column: free length along the main axis goes to stretched
 * children by weight, and the other axis is filled or aligned, with hidden children left out of
 * both. A new size runs Layout, which sizes the children and then places them; a new position only
 * repeats the placing. Changes below climb through Update to the top-most layout and drop cached
 * minimum sizes on the way.
 */
#include "gui/windows/layouts/BoxLayout.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

namespace {

// Hands the free space `free` to the stretched children by weight: each
// gets its weight times the ratio, rounded half up, never more than what is
// left; a rounding remainder stays free. `length` reads and `resize` sets
// the extent along the distributed axis.
template <typename Stretch, typename MinLength, typename Length, typename Resize>
void Distribute(const std::vector<ILayoutItem*>& children, int available, Stretch stretch, MinLength min_length,
                Length length,
                int (*margin)(const SLayoutParams&), Resize resize) {
  // A fixed child counts with its present length, a stretched one only with its minimum, and both
  // with their margin on either side.
  int used = 0;
  std::uint32_t weights = 0;
  for (ILayoutItem* child : children) {
    if (!child->IsVisible()) continue;
    const SLayoutParams& params = *child->GetLayoutParams();
    if (stretch(params) == 0) {
      used += length(*child);
    } else {
      used += min_length(*child);
      weights += static_cast<std::uint32_t>(stretch(params));
    }
    used += 2 * margin(params);
  }
  // Nothing is shrunk when room runs out: a fixed 80 and a stretched minimum of 30 need 110 of
  // 100, so free is 0, the stretched child stays at 30 and the content runs past the end.
  int free = (used < available && weights != 0) ? available - used : 0;
  const float ratio = weights != 0 ? static_cast<float>(static_cast<double>(free) / weights) : 0.0f;
  for (ILayoutItem* child : children) {
    if (!child->IsVisible() || stretch(*child->GetLayoutParams()) == 0) continue;
    int extra = 0;
    if (free != 0) {
      // The product is still a float and only the sum is a double, which decides the halves. With
      // 50 free and weights 1 and 2 the ratio is about 16.67, so the first child gets 17 and the
      // second 33.
      extra = static_cast<int>(static_cast<std::uint32_t>(stretch(*child->GetLayoutParams())) * ratio + 0.5);
      // With 5 free and two weights of 1, both shares of 2.5 round up to 3; the cap leaves 2 for
      // the second.
      extra = std::min(extra, free);
      free -= extra;
    }
    resize(*child, min_length(*child) + extra);
  }
}

int MarginX(const SLayoutParams& params) { return params.marginX; }
int MarginY(const SLayoutParams& params) { return params.marginY; }

}  // namespace

CBaseLayout::~CBaseLayout() {
  // Runs before owned_ is destroyed, so owned children are still alive here. The others outlive
  // the layout and must not notify it afterwards.
  for (ILayoutItem* child : children_) {
    child->SetParentLayout(nullptr);
  }
}

CSize CBaseLayout::GetSize() {
  if (size_ == CSize{-1, -1}) {
    size_ = GetMinSize();
  }
  return size_;
}

void CBaseLayout::SetVisible(bool visible) {
  visible_ = visible;
  // Children may report their own change through Update. With the switch off those requests end
  // here, and the one Update below lays out once for all of them.
  updates_on_ = false;
  for (ILayoutItem* child : children_) child->SetVisible(visible);
  updates_on_ = true;
  Update();
}

void CBaseLayout::SetEnable(bool enable) {
  enabled_ = enable;
  updates_on_ = false;
  for (ILayoutItem* child : children_) child->SetEnable(enable);
  updates_on_ = true;
  Update();
}

CSize CBaseLayout::GetMinSize() {
  if (min_size_) return *min_size_;
  const CSize size = ComputeMinSize();
  // Without CacheMinSize nothing is stored, so a change that no child reported still shows at the
  // next call.
  if (caches_min_size_) min_size_ = size;
  return size;
}

void CBaseLayout::Update() {
  // Before the switch: a change during a bulk change counts too.
  ForgetMinSize();
  ILayoutManager::Update();
}

SLayoutParams* CBaseLayout::AddItem(ILayoutItem* item, bool owned) {
  assert(item && "a layout item must not be null");
  ForgetMinSize();
  // Comes before the parent is set, so a notice from an item that is in no layout yet does not
  // start a layout run here.
  item->SetVisible(visible_);
  children_.push_back(item);
  if (owned) {
    owned_.emplace_back(item);
  }
  item->SetParentLayout(this);
  return item->GetLayoutParams();
}

SLayoutParams* CBaseLayout::AddSpacer(CSize size, CSize min_size) {
  return AddItem(new CSpacer(size, min_size), true);
}

void CHLayout::SetPosition(CPoint position) {
  position_ = position;
  Place();
}

void CHLayout::SetSize(CSize size) {
  size_ = size;
  Layout();
}

CSize CHLayout::ComputeMinSize() {
  int width = 0;
  int height = 0;
  for (ILayoutItem* child : children_) {  // hidden ones count too
    const CSize min = child->GetMinSize();
    const SLayoutParams& params = *child->GetLayoutParams();
    width += min.cx + 2 * params.marginX;
    height = std::max(height, min.cy + 2 * params.marginY);
  }
  return {width + 2 * margins_.cx, height + 2 * margins_.cy};
}

void CHLayout::Layout() {
  ForgetMinSize();
  const CSize inner = GetInnerSize();
  Distribute(
      children_, inner.cx, [](const SLayoutParams& p) { return p.stretchX; },
      [](ILayoutItem& c) { return c.GetMinSize().cx; }, [](ILayoutItem& c) { return c.GetSize().cx; }, MarginX,
      [](ILayoutItem& c, int width) { c.SetSize({width, c.GetSize().cy}); });
  // Each pass sets one axis and reads the other back, so the widths just distributed survive the
  // filling of the height.
  ForVisible([&](ILayoutItem& child, const SLayoutParams& params) {
    if (params.stretchY != 0) {
      child.SetSize({child.GetSize().cx, std::max(0, inner.cy - 2 * params.marginY)});
    }
  });
  Place();
}

void CHLayout::Place() {
  const int height = GetInnerSize().cy;
  CPoint cursor{position_.x + margins_.cx, position_.y + margins_.cy};
  ForVisible([&](ILayoutItem& child, const SLayoutParams& params) {
    const CSize size = child.GetSize();
    int top;
    switch (params.alignV) {
      // At height 40 and margin 2, a child of 10 lands at 2 + (36 - 10) / 2 = 15. A child taller
      // than the row would get a negative top and is held at 0.
      case 1: top = std::max(0, params.marginY + (height - 2 * params.marginY - size.cy) / 2); break;
      case 2: top = std::max(0, height - params.marginY - size.cy); break;
      default: top = params.marginY + params.offsetY; break;
    }
    child.SetPosition({cursor.x + params.marginX, cursor.y + top});
    cursor.x += size.cx + 2 * params.marginX;
  });
}

void CVLayout::SetPosition(CPoint position) {
  position_ = position;
  Place();
}

void CVLayout::SetSize(CSize size) {
  size_ = size;
  Layout();
}

CSize CVLayout::ComputeMinSize() {
  int width = 0;
  int height = 0;
  for (ILayoutItem* child : children_) {
    const CSize min = child->GetMinSize();
    const SLayoutParams& params = *child->GetLayoutParams();
    width = std::max(width, min.cx + 2 * params.marginX);
    height += min.cy + 2 * params.marginY;
  }
  return {width + 2 * margins_.cx, height + 2 * margins_.cy};
}

void CVLayout::Layout() {
  ForgetMinSize();
  const CSize inner = GetInnerSize();
  // Widths come first, so a child whose minimum height depends on its width is asked for it with
  // the filled width already set.
  ForVisible([&](ILayoutItem& child, const SLayoutParams& params) {
    if (params.stretchX != 0) {
      child.SetSize({std::max(0, inner.cx - 2 * params.marginX), child.GetSize().cy});
    }
  });
  Distribute(
      children_, inner.cy, [](const SLayoutParams& p) { return p.stretchY; },
      [](ILayoutItem& c) { return c.GetMinSize().cy; }, [](ILayoutItem& c) { return c.GetSize().cy; }, MarginY,
      [](ILayoutItem& c, int height) { c.SetSize({c.GetSize().cx, height}); });
  Place();
}

void CVLayout::Place() {
  const int width = GetInnerSize().cx;
  CPoint cursor{position_.x + margins_.cx, position_.y + margins_.cy};
  ForVisible([&](ILayoutItem& child, const SLayoutParams& params) {
    const CSize size = child.GetSize();
    int left;
    switch (params.alignH) {
      case 1: left = std::max(0, params.marginX + (width - 2 * params.marginX - size.cx) / 2); break;
      case 2: left = std::max(0, width - params.marginX - size.cx); break;
      default: left = params.marginX; break;
    }
    child.SetPosition({cursor.x + left, cursor.y + params.marginY});
    cursor.y += size.cy + 2 * params.marginY;
  });
}
