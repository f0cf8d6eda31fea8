#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "gui/windows/layouts/LayoutItem.h"

// What the row and the column layouts share: children in insertion order,
// position, size, flags, owned children, and the switch that swallows
// update requests while the layout changes all its children at once.
class CBaseLayout : public ILayoutManager {
 public:
  ~CBaseLayout() override;

  CPoint GetPosition() override { return position_; }
  // A layout never sized reports its minimum size at the first call, and
  // keeps that until SetSize.
  CSize GetSize() override;
  void SetVisible(bool visible) override;
  bool IsVisible() override { return visible_; }
  void SetEnable(bool enable) override;
  bool IsEnable() override { return enabled_; }

  // A null item is a programming error.
  SLayoutParams* AddItem(ILayoutItem* item, bool owned) override;
  SLayoutParams* AddSpacer(CSize size, CSize min_size) override;
  void Update() override;
  CSize GetMinSize() override;

  // Keeps the minimum size until an item below reports a change (items
  // report through Update) or the layout lays out again, as owners do after
  // changes that report nothing (a new font). For the rows of long lists,
  // which are asked for it on every rebuild although little changes.
  void CacheMinSize() { caches_min_size_ = true; }

 protected:
  CBaseLayout() = default;
  virtual CSize ComputeMinSize() = 0;
  void ForgetMinSize() { min_size_.reset(); }
  // Visible children in order, with their parameters.
  template <typename Visit>
  void ForVisible(Visit visit) {
    for (ILayoutItem* child : children_) {
      if (child->IsVisible()) visit(*child, *child->GetLayoutParams());
    }
  }

  std::vector<ILayoutItem*> children_;
  CPoint position_;
  CSize size_{-1, -1};

 private:
  bool visible_ = true;
  bool enabled_ = true;
  bool caches_min_size_ = false;
  std::optional<CSize> min_size_;
  std::vector<std::unique_ptr<ILayoutItem>> owned_;
};

// Children in a row, left to right.
class CHLayout : public CBaseLayout {
 public:
  // Moves the children along; sizes stay.
  void SetPosition(CPoint position) override;
  void SetSize(CSize size) override;
  // Distributes the width, fills the height, places.
  void Layout() override;

 protected:
  CSize ComputeMinSize() override;

 private:
  void Place();
};

// Children in a column, top to bottom.
class CVLayout : public CBaseLayout {
 public:
  void SetPosition(CPoint position) override;
  void SetSize(CSize size) override;
  // Fills the width, distributes the height, places.
  void Layout() override;

 protected:
  CSize ComputeMinSize() override;

 private:
  void Place();
};
