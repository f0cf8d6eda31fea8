#pragma once

#include <map>
#include <memory>
#include <vector>

#include "gui/windows/layouts/LayoutItem.h"

// Shows one of several children at a time, chosen by id, like a card
// stack: all children sit at the same place, the selected one is visible
// and sized to the inner area, the others hidden.
class CSelectorLayout : public ILayoutManager {
 public:
  ~CSelectorLayout() override;

  // Stores the item under `id` (an earlier item of that id is dropped from
  // the map, not detached). A null item is a programming error. Visibility
  // is applied later, at the next Select, SetVisible, SetUniformSize or
  // Layout. No layout runs.
  SLayoutParams* AddItem(ILayoutItem* item, int id, bool owned);
  // Shows the item of `id` (an id without one shows nothing) and lays out;
  // the current id changes nothing.
  void Select(int id);
  // With the flag on, every child gets the largest width and height.
  void SetUniformSize(bool uniform);

  // Items without an id are not taken: these add nothing and return null.
  SLayoutParams* AddItem(ILayoutItem* item, bool owned) override;
  SLayoutParams* AddSpacer(CSize size, CSize min_size) override;

  void SetPosition(CPoint position) override;
  CPoint GetPosition() override { return position_; }
  void SetSize(CSize size) override;
  // The selected item's size plus the margins; the stored size without one.
  CSize GetSize() override;
  CSize GetMinSize() override { return GetSize(); }
  // Passed to the selected item only; the others are hidden already.
  void SetVisible(bool visible) override;
  bool IsVisible() override { return visible_; }
  void SetEnable(bool enable) override;
  bool IsEnable() override { return enabled_; }
  void Layout() override;

 private:
  ILayoutItem* Selected() const;
  void ApplyVisibilities();
  void ApplyUniformSize();

  CPoint position_;
  CSize size_;
  bool visible_ = true;
  bool enabled_ = true;
  bool uniform_size_ = false;
  std::map<int, ILayoutItem*> children_;
  int selected_ = -1;
  std::vector<std::unique_ptr<ILayoutItem>> owned_;
  bool visibility_dirty_ = false;
};
