#pragma once

#include "platform/ui/canvas/Geometry.h"

using CPoint = platform::ui::Point;
using CSize = platform::ui::Size;

class ILayoutManager;

// How a layout treats one of its items. Sizes are device pixels; the layout
// engine never scales (callers scale before they pass values in).
struct SLayoutParams {
  int stretchX = 0;  // horizontal weight; 0: the item keeps its own width
  int stretchY = 0;  // vertical weight; 0: the item keeps its own height
  int marginX = 0;   // kept free left and right of the item
  int marginY = 0;   // kept free above and below the item
  int alignH = 0;    // inside a vertical layout: 0 left, 1 centre, 2 right
  int alignV = 0;    // inside a horizontal layout: 0 top, 1 centre, 2 bottom
  int offsetY = 0;   // extra downward shift of a top-aligned item in a row

  // Each stores one field and returns the record, so that calls chain.
  SLayoutParams* SetStretchX(int value) { stretchX = value; return this; }
  SLayoutParams* SetStretchY(int value) { stretchY = value; return this; }
  SLayoutParams* SetMarginX(int value) { marginX = value; return this; }
  SLayoutParams* SetAlignH(int value) { alignH = value; return this; }
  SLayoutParams* SetAlignV(int value) { alignV = value; return this; }
  SLayoutParams* SetOffsetY(int value) { offsetY = value; return this; }
};

// Everything the layout engine can place: windowless elements, controls,
// rows and layouts. Window thread only.
class ILayoutItem {
 public:
  virtual void SetPosition(CPoint position) = 0;
  virtual CPoint GetPosition() = 0;
  virtual void SetSize(CSize size) = 0;
  virtual CSize GetSize() = 0;
  // The smallest size the item accepts.
  virtual CSize GetMinSize() = 0;
  virtual void SetVisible(bool visible) = 0;
  virtual bool IsVisible() = 0;
  virtual void SetEnable(bool enable) = 0;
  virtual bool IsEnable() = 0;
  virtual ~ILayoutItem() = default;
  // Recomputes the placement of children; items without any do nothing.
  virtual void Layout() {}

  // Asks the layout that holds the item, if any, to lay out again; leaf
  // items call it when their size or visibility changes.
  void NotifyLayoutChanged();

  SLayoutParams* GetLayoutParams() { return &params_; }
  ILayoutManager* GetParentLayout() const { return parent_; }
  // Set by the layout that takes the item; null while in none.
  void SetParentLayout(ILayoutManager* parent) { parent_ = parent; }

 private:
  SLayoutParams params_;
  ILayoutManager* parent_ = nullptr;
};

// A layout item that holds child items and places them.
class ILayoutManager : public ILayoutItem {
 public:
  // Appends a child; an owned child dies with the layout. Lays nothing out.
  virtual SLayoutParams* AddItem(ILayoutItem* item, bool owned) = 0;
  // Appends an owned empty item.
  virtual SLayoutParams* AddSpacer(CSize size, CSize min_size) = 0;
  SLayoutParams* AddFixedSpacer(CSize size) { return AddSpacer(size, size); }
  SLayoutParams* AddHSpace(int n) { return AddSpacer({n, 0}, {n, 0}); }
  SLayoutParams* AddVSpace(int n) { return AddSpacer({0, n}, {0, n}); }
  // Lays out again from the top-most layout, at its current size; nothing
  // while this layout changes all its children at once.
  virtual void Update();
  // Stores the margins (kept free at the edges) and lays out.
  virtual void SetMargins(CSize margins);
  CSize GetMargins() const { return margins_; }
  // The size less twice the margins, each axis at least 0.
  virtual CSize GetInnerSize();

 protected:
  CSize margins_;
  bool updates_on_ = true;
};

// The empty item that the spacer operations add. It never notifies its
// parent.
class CSpacer : public ILayoutItem {
 public:
  CSpacer(CSize size, CSize min_size) : size_(size), min_size_(min_size) {}
  void SetPosition(CPoint position) override { position_ = position; }
  CPoint GetPosition() override { return position_; }
  void SetSize(CSize size) override { size_ = size; }
  CSize GetSize() override { return size_; }
  CSize GetMinSize() override { return min_size_; }
  void SetVisible(bool visible) override { visible_ = visible; }
  bool IsVisible() override { return visible_; }
  void SetEnable(bool enable) override { enabled_ = enable; }
  bool IsEnable() override { return enabled_; }

 private:
  CSize size_;
  CSize min_size_;
  CPoint position_;
  bool visible_ = true;
  bool enabled_ = true;
};
