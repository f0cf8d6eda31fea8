/*
 * Checks the row, column and selector layouts with leaf items that record the size and position
 * they are given. The distribution and alignment tables are run through rows and columns alike by
 * swapping the axes. Leaf items can report a change to their layout, which is how the relayout and
 * cache tests set off updates from below, while counting subclasses show how often a layout ran or
 * a minimum size was asked for.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "gui/windows/layouts/BoxLayout.h"
#include "gui/windows/layouts/SelectorLayout.h"

namespace {

// A leaf like the client's elements: it keeps what it is given and tells
// its layout when its visibility changes.
class Item : public ILayoutItem {
 public:
  Item(CSize size, CSize min_size) : size_(size), min_size_(min_size) {}
  explicit Item(CSize size) : Item(size, size) {}
  ~Item() override {
    if (destroyed_) *destroyed_ = true;
  }
  void SetPosition(CPoint position) override { position_ = position; }
  CPoint GetPosition() override { return position_; }
  void SetSize(CSize size) override { size_ = size; }
  CSize GetSize() override { return size_; }
  CSize GetMinSize() override { return min_size_; }
  // Notifies on every call, even when the value stays the same, so a bulk change brings one notice
  // for each item. SetSize and SetPosition stay silent: layouts call them while laying out, and a
  // notice from there would start the layout again.
  void SetVisible(bool visible) override {
    visible_ = visible;
    NotifyLayoutChanged();
  }
  bool IsVisible() override { return visible_; }
  void SetEnable(bool enable) override { enabled_ = enable; }
  bool IsEnable() override { return enabled_; }
  // The flag must outlive the item, whose destructor writes through the pointer.
  void WatchDestruction(bool* destroyed) { destroyed_ = destroyed; }

 private:
  CSize size_;
  CSize min_size_;
  // A place that no test expects, so an item that was never placed fails the position checks.
  CPoint position_{-99, -99};
  bool visible_ = true;
  bool enabled_ = true;
  bool* destroyed_ = nullptr;
};

// Counts the layouts it runs.
template <typename Base>
class Counted : public Base {
 public:
  int layouts = 0;
  void Layout() override {
    ++layouts;
    Base::Layout();
  }
};

struct Child {
  CSize size;      // its own size (fixed) and, for stretched ones, its minimum
  int stretch;     // along the distributed axis
  int margin = 0;  // along the distributed axis
  bool visible = true;
};

struct Placed {
  int offset;  // along the distributed axis
  int length;
  friend bool operator==(const Placed&, const Placed&) = default;
};

std::ostream& operator<<(std::ostream& out, const Placed& p) { return out << "{" << p.offset << "," << p.length << "}"; }

// In the case with margins, 110 less 5 at each end leaves 100. The fixed child takes 10 plus 2 on
// each side and the stretched one at least 20, so 66 are free. The first starts at 5 + 2 = 7, the
// second at 5 + 14 = 19 with a length of 20 + 66 = 86.
TEST(BoxLayout, StretchDistributionAlongARowAndAColumn) {
  struct Case {
    const char* name;
    // The layout's whole extent along the axis, its own margins still included.
    int inner;
    int own_margin;
    std::vector<Child> children;
    std::vector<Placed> placed;  // visible children only
  } const kCases[] = {
      {"worked example", 100, 0, {{{10, 10}, 0}, {{20, 10}, 1}, {{20, 10}, 2}}, {{0, 10}, {10, 37}, {47, 53}}},
      {"no stretched child leaves the rest free", 100, 0, {{{10, 10}, 0}, {{20, 10}, 0}}, {{0, 10}, {10, 20}}},
      // Nothing is shrunk; the row runs past the layout.
      {"overflow keeps minimum sizes", 100, 0, {{{80, 10}, 0}, {{30, 10}, 1}}, {{0, 80}, {80, 30}}},
      // r = 2.5: the first gets 3, the second 3 capped to the 2 left.
      {"rounding capped by what is left", 25, 0, {{{10, 10}, 1}, {{10, 10}, 1}}, {{0, 13}, {13, 12}}},
      {"weights one to three", 60, 0, {{{0, 10}, 1}, {{0, 10}, 3}}, {{0, 15}, {15, 45}}},
      // The ratio is kept in single precision: 13 / 22 as a float times 11
      // lands just below 6.5, so each gets 6 and one pixel stays free (a
      // double would give 7 and 6) ...
      {"single-precision ratio rounds down", 13, 0, {{{0, 10}, 11}, {{0, 10}, 11}}, {{0, 6}, {6, 6}}},
      // ... and 15 / 22 as a float times 11 lands on 7.5, so the first gets
      // 8 and the second the 7 left (a double would give 7 and 7).
      {"single-precision ratio rounds up", 15, 0, {{{0, 10}, 11}, {{0, 10}, 11}}, {{0, 8}, {8, 7}}},
      {"margins of items and of the layout", 110, 5, {{{10, 10}, 0, 2}, {{20, 10}, 1}}, {{7, 10}, {19, 86}}},
      {"a hidden child takes no room", 100, 0, {{{10, 10}, 0}, {{50, 10}, 0, 0, false}, {{20, 10}, 1}},
       {{0, 10}, {10, 90}}},
  };
  for (const bool horizontal : {true, false}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << (horizontal ? "row: " : "column: ") << c.name);
      std::unique_ptr<CBaseLayout> layout;
      if (horizontal) {
        layout = std::make_unique<CHLayout>();
      } else {
        layout = std::make_unique<CVLayout>();
      }
      // The table is written for a row; swapping the two axes of each size turns the same case
      // into one for a column.
      auto along = [horizontal](CSize s) { return horizontal ? s : CSize{s.cy, s.cx}; };
      std::vector<Item*> items;
      for (const Child& child : c.children) {
        auto* item = new Item(along(child.size));
        SLayoutParams* params = layout->AddItem(item, true);
        (horizontal ? params->stretchX : params->stretchY) = child.stretch;
        (horizontal ? params->marginX : params->marginY) = child.margin;
        // Must follow AddItem, which gives a new item the layout's own visibility and would undo
        // an earlier call.
        item->SetVisible(child.visible);
        items.push_back(item);
      }
      layout->SetMargins(along({c.own_margin, 0}));
      layout->SetSize(along({c.inner, 50}));
      std::vector<Placed> placed;
      for (Item* item : items) {
        if (!item->IsVisible()) continue;
        const CPoint p = item->GetPosition();
        const CSize s = item->GetSize();
        placed.push_back(horizontal ? Placed{p.x, s.cx} : Placed{p.y, s.cy});
      }
      EXPECT_EQ(placed, c.placed);
    }
  }
}

// The row is 40 high, so a child of 10 centres at 15, and a margin of 2 on both sides changes
// nothing: 2 + (36 - 10) / 2 is 15 too. At the bottom with margin 5 it starts at 40 - 5 - 10 = 25,
// and when filled it gets 40 - 10 = 30. Taller children would start above the row and are held at
// 0.
TEST(BoxLayout, CrossAxisAlignmentAndFill) {
  struct Case {
    const char* name;
    int align;
    int margin;
    int offset;
    int stretch;
    int child_height;
    int top;
    int height;
  } const kCases[] = {
      {"top", 0, 0, 0, 0, 10, 0, 10},
      {"top with margin and offset", 0, 3, 4, 0, 10, 7, 10},
      {"centre", 1, 0, 0, 0, 10, 15, 10},
      {"centre with margin", 1, 2, 0, 0, 10, 15, 10},
      {"centre of a taller child clamps to the top", 1, 0, 0, 0, 60, 0, 60},
      {"bottom", 2, 0, 0, 0, 10, 30, 10},
      {"bottom with margin", 2, 5, 0, 0, 10, 25, 10},
      {"bottom of a taller child clamps", 2, 0, 0, 0, 70, 0, 70},
      {"filled height", 0, 5, 0, 1, 10, 5, 30},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CHLayout row;
    auto* item = new Item({20, c.child_height});
    row.AddItem(item, true)->SetAlignV(c.align)->SetOffsetY(c.offset)->SetStretchY(c.stretch)->marginY = c.margin;
    row.SetPosition({100, 200});
    row.SetSize({100, 40});
    EXPECT_EQ(item->GetPosition().y, 200 + c.top);
    EXPECT_EQ(item->GetSize().cy, c.height);

    CVLayout column;  // the transpose, without the offset
    auto* across = new Item({c.child_height, 20});
    SLayoutParams* params = column.AddItem(across, true)->SetAlignH(c.align)->SetOffsetY(c.offset)->SetStretchX(c.stretch);
    params->marginX = c.margin;
    column.SetSize({40, 100});
    // A column ignores offsetY, so the offset is taken off the expected value again: 7 - 4 leaves
    // the margin of 3.
    EXPECT_EQ(across->GetPosition().x, c.top - (c.align == 0 ? c.offset : 0));
    EXPECT_EQ(across->GetSize().cx, c.height);
  }
}

TEST(BoxLayout, MinimumSizeCountsHiddenChildrenAndSticksUntilSized) {
  CHLayout row;
  // This lays out the still empty row and so fixes its size at the margins alone, 4 by 6. The
  // check below asks GetMinSize, which does not depend on that size.
  row.SetMargins({2, 3});
  row.AddItem(new Item({10, 10}, {10, 5}), true)->marginX = 1;
  auto* hidden = new Item({30, 30}, {30, 20});
  row.AddItem(hidden, true);
  hidden->SetVisible(false);
  // The width is the sum with margins, 46, and the height is the largest minimum, 20 from the
  // hidden child, plus twice 3. The items' own heights of 10 and 30 play no part.
  EXPECT_EQ(row.GetMinSize(), (CSize{10 + 2 + 30 + 4, 20 + 6}));

  CHLayout never_sized;
  never_sized.AddItem(new Item({10, 10}, {8, 4}), true);
  const CSize first = never_sized.GetSize();
  // The first answer is the item's minimum, not its present size of 10 by 10.
  EXPECT_EQ(first, (CSize{8, 4}));
  never_sized.AddItem(new Item({50, 50}), true);
  EXPECT_EQ(never_sized.GetSize(), first) << "kept until SetSize";
  row.SetSize({300, 80});
  EXPECT_EQ(row.GetSize(), (CSize{300, 80}));
  EXPECT_EQ(row.GetInnerSize(), (CSize{296, 74}));
  // Twice the margins is 400 by 100, more than the row's 300 by 80, so both axes stop at 0.
  row.SetMargins({200, 50});
  EXPECT_EQ(row.GetInnerSize(), (CSize{0, 0}));
}

// A leaf whose minimum size changes, told to its layout or not; it counts
// the questions.
class Growing : public Item {
 public:
  using Item::Item;
  CSize GetMinSize() override {
    ++asked;
    return min;
  }
  void Grow(CSize to, bool tell) {
    min = to;
    if (tell) NotifyLayoutChanged();
  }
  int asked = 0;
  // Answered in place of the minimum given to the constructor, so a test can change it while the
  // item's size stays as it is.
  CSize min{4, 4};
};

TEST(BoxLayout, ACachedMinimumSizeLastsUntilAChangeIsReportedOrLaidOut) {
  CVLayout box;
  box.CacheMinSize();
  auto* line = new CHLayout;
  box.AddItem(line, true)->SetStretchX(1);
  auto* leaf = new Growing({4, 4});
  // Added only after the line went into the box: adding a nested layout makes it lay out, which
  // would ask the leaf for its minimum and spoil the count below.
  line->AddItem(leaf, true);
  line->AddHSpace(6);
  EXPECT_EQ(box.GetMinSize(), (CSize{10, 4}));
  EXPECT_EQ(box.GetMinSize(), (CSize{10, 4}));
  EXPECT_EQ(leaf->asked, 1) << "the second question is answered from the cache";

  // The notice climbs from the leaf through the line to the box, which forgets its cached size;
  // the new width is 8 + 6 = 14.
  leaf->Grow({8, 9}, true);
  EXPECT_EQ(box.GetMinSize(), (CSize{14, 9})) << "a change reported through the nested layout";
  // Owners lay out after changes that report nothing (a new font).
  leaf->Grow({20, 9}, false);
  // Layout drops the cached size first, so the silent growth is seen: 20 + 6 = 26.
  box.Layout();
  EXPECT_EQ(box.GetMinSize(), (CSize{26, 9}));
  box.AddItem(new Item({1, 1}), true);
  EXPECT_EQ(box.GetMinSize(), (CSize{26, 10})) << "a new item counts";

  // Layouts that do not cache ask every time.
  CHLayout plain;
  auto* counted = new Growing({4, 4});
  plain.AddItem(counted, true);
  plain.GetMinSize();
  counted->Grow({5, 5}, false);
  EXPECT_EQ(plain.GetMinSize(), (CSize{5, 5}));
  EXPECT_EQ(counted->asked, 2);
}

TEST(BoxLayout, SetPositionMovesChildrenWithoutResizing) {
  CVLayout column;
  auto* item = new Item({10, 10});
  column.AddItem(item, true)->SetStretchY(1);
  column.SetSize({50, 100});
  EXPECT_EQ(item->GetSize().cy, 100);
  // Set behind the column's back to a height that differs from the distributed 100; any resizing
  // by SetPosition would bring the 100 back.
  item->SetSize({10, 7});
  column.SetPosition({20, 30});
  EXPECT_EQ(item->GetPosition(), (CPoint{20, 30}));
  EXPECT_EQ(item->GetSize(), (CSize{10, 7}));
}

TEST(BoxLayout, ChangesRelayoutTheTopMostLayoutOnce) {
  Counted<CVLayout> top;
  auto* nested = new CHLayout;
  top.AddItem(nested, true)->SetStretchX(1);
  auto* a = new Item({10, 10});
  auto* b = new Item({10, 10});
  nested->AddItem(a, true);
  nested->AddItem(b, true);
  top.SetSize({100, 100});
  // The SetSize above has already run a layout, so counting starts afresh before each change.
  top.layouts = 0;
  a->SetVisible(false);
  EXPECT_EQ(top.layouts, 1) << "a leaf's change reaches the top";
  EXPECT_EQ(b->GetPosition().x, 0) << "the next child moves into the hidden one's place";
  top.layouts = 0;
  // Each child reports its own change to the nested layout, which swallows it and sends up a
  // single request when all are done.
  nested->SetVisible(false);
  EXPECT_EQ(top.layouts, 1) << "the children's own notices are swallowed";
  EXPECT_FALSE(b->IsVisible());
  // The flag passes down through the nested layout to its items.
  top.SetEnable(false);
  EXPECT_FALSE(b->IsEnable());
}

TEST(BoxLayout, OwnedChildrenDieWithTheLayoutOthersAreLetGo) {
  bool owned_destroyed = false;
  bool kept_destroyed = false;
  // Declared outside the block so that it outlives the row, as an item not owned by its layout
  // must: the row's destructor still writes to it.
  Item kept({5, 5});
  kept.WatchDestruction(&kept_destroyed);
  {
    CHLayout row;
    auto* owned = new Item({5, 5});
    owned->WatchDestruction(&owned_destroyed);
    row.AddItem(owned, true);
    row.AddItem(&kept, false);
    row.AddHSpace(7);
    EXPECT_EQ(kept.GetParentLayout(), &row);
    EXPECT_EQ(row.GetMinSize(), (CSize{17, 5}));
  }
  EXPECT_TRUE(owned_destroyed);
  EXPECT_FALSE(kept_destroyed);
  EXPECT_EQ(kept.GetParentLayout(), nullptr);
  kept.SetVisible(false);  // must not reach the destroyed layout
}

TEST(SelectorLayout, ShowsOnlyTheSelectedChildAtTheAnchor) {
  CSelectorLayout selector;
  auto* one = new Item({30, 20});
  auto* two = new Item({10, 40});
  selector.AddItem(one, 1, true);
  selector.AddItem(two, 2, true);
  EXPECT_TRUE(one->IsVisible()) << "nothing applied at AddItem";
  // Lives on the stack although the call below passes it as owned, so the test relies on the
  // selector refusing it.
  Item ignored({1, 1});
  EXPECT_EQ(selector.AddItem(&ignored, true), nullptr) << "items without an id are not taken";
  EXPECT_EQ(ignored.GetParentLayout(), nullptr);
  EXPECT_EQ(selector.AddHSpace(3), nullptr);
  selector.SetMargins({5, 6});
  selector.SetPosition({100, 100});
  selector.Select(1);
  EXPECT_TRUE(one->IsVisible());
  EXPECT_FALSE(two->IsVisible());
  EXPECT_EQ(one->GetPosition(), (CPoint{105, 106}));
  EXPECT_EQ(two->GetPosition(), (CPoint{105, 106})) << "hidden ones move too";
  // The child's 30 by 20 grows by twice the margins of 5 and 6. While a child is selected, the
  // size given to SetSize does not show in GetSize.
  EXPECT_EQ(selector.GetSize(), (CSize{40, 32})) << "the selected child's size plus margins";
  selector.SetSize({500, 500});
  EXPECT_EQ(selector.GetSize(), (CSize{40, 32}));

  selector.Select(7);  // no child: shows nothing
  EXPECT_FALSE(one->IsVisible());
  EXPECT_FALSE(two->IsVisible());
  // With no child selected, the size set earlier is reported instead.
  EXPECT_EQ(selector.GetSize(), (CSize{500, 500}));

  selector.Select(2);
  auto* three = new Item({5, 5});
  selector.AddItem(three, 3, true);
  // The new item does not match the selected id 2, yet stays visible until the selection is next
  // applied.
  EXPECT_TRUE(three->IsVisible());
  selector.SetVisible(false);
  EXPECT_FALSE(three->IsVisible()) << "applied at SetVisible";
  EXPECT_FALSE(two->IsVisible());
  selector.SetVisible(true);
  // Showing the selector again brings back only the selected child, unlike a row or column, which
  // shows all its children.
  EXPECT_TRUE(two->IsVisible());
  EXPECT_FALSE(one->IsVisible());
}

TEST(SelectorLayout, SelectingTheSameIdDoesNotRelayout) {
  Counted<CSelectorLayout> selector;
  selector.AddItem(new Item({10, 10}), 1, true);
  selector.Select(1);
  // Taken after the first selection, so layouts run up to here do not matter and only the later
  // calls are compared.
  const int layouts = selector.layouts;
  selector.Select(1);
  EXPECT_EQ(selector.layouts, layouts);
  selector.Select(2);
  EXPECT_EQ(selector.layouts, layouts + 1);
}

TEST(SelectorLayout, UniformSizeGivesEveryChildTheLargestSize) {
  CSelectorLayout selector;
  auto* wide = new Item({50, 10});
  auto* tall = new Item({10, 30});
  selector.AddItem(wide, 1, true);
  selector.AddItem(tall, 2, true);
  selector.Select(1);
  selector.SetUniformSize(true);
  // The largest width and the largest height are taken separately, 50 from one child and 30 from
  // the other, so the common size need not be that of a single child.
  EXPECT_EQ(wide->GetSize(), (CSize{50, 30}));
  EXPECT_EQ(tall->GetSize(), (CSize{50, 30}));
  selector.SetSize({0, 0});
  EXPECT_EQ(tall->GetSize(), (CSize{50, 30})) << "every child gets the inner size";
}

}  // namespace
