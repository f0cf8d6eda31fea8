#pragma once

#include "gui/windows/list/IItem.h"
#include "platform/ui/window/Wnd.h"

// The window class of nearly every row: it paints its background and then
// its windowless elements, moves its window only when position or size
// really changed, and selects itself in its list on a click.
namespace tarvo::gui {

class CBasePlate;

class CItemBase : public platform::ui::Wnd, public IItem {
 public:
  CItemBase() = default;
  ~CItemBase() override;

  // ILayoutItem
  void SetPosition(CPoint position) override;
  CPoint GetPosition() override { return position_; }
  void SetSize(CSize size) override;
  CSize GetSize() override { return size_; }
  CSize GetMinSize() override;
  void SetVisible(bool visible) override;
  bool IsVisible() override { return visible_; }
  void SetEnable(bool enable) override;
  bool IsEnable() override { return enabled_; }

  // IItem
  bool CreateItemWindow(platform::ui::Wnd* parent) override;
  bool IsCreated() override { return Exists(); }
  platform::ui::Wnd& Window() override { return *this; }

  // The inner layout (owned by the derived row) or none; the row grows to
  // its minimum size, never shrinks here.
  void SetLayout(ILayoutItem* layout);
  void SetBkColor(platform::ui::ColorRef color);
  platform::ui::ColorRef GetBkColor() const { return background_; }

  // A row of a plate whose window is out of sight both where it is and
  // where the layout put it is moved later (see CBasePlate).
  bool StaysOutOfSight(const CBasePlate& plate) const;
  // Moves the window to the row's position.
  void PlaceWindow();
  void ForgetPlate() { deferred_ = false; }

 protected:
  virtual void CreateChildren() {}
  virtual void DrawElements(platform::ui::Canvas&) {}
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void OnPaint(platform::ui::Canvas& canvas) override;
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }
  void SelectInList();

  CPoint position_;
  CSize size_;
  bool visible_ = true;
  bool enabled_ = true;
  ILayoutItem* layout_ = nullptr;
  platform::ui::ColorRef background_ = 0xFFFFFF;

 private:
  CBasePlate* plate_ = nullptr;
  // Where the window is, which is the position unless it waits.
  CPoint window_position_;
  bool deferred_ = false;
};

// Rows without a record: they answer with no info and an empty id.
class CItemWithSize : public CItemBase {
 public:
  CSize GetMinSize() override { return min_size_; }
  void SetInfo(const DeviceInfoPtr&) override {}
  DeviceInfoPtr GetInfo() override { return nullptr; }
  std::u16string GetId() override { return {}; }

 protected:
  CSize min_size_;
};

class CItemEmpty : public CItemWithSize {
 public:
  explicit CItemEmpty(CSize size = {}) {
    min_size_ = size;
    size_ = size;
  }
};

class CSmallItem : public CItemEmpty {
 public:
  CSmallItem() : CItemEmpty({24, 24}) {}
};

class CBigItem : public CItemEmpty {
 public:
  CBigItem() : CItemEmpty({64, 64}) {}
};

// Fillers: a click on one (left or right) selects it, which leaves the list
// without a selection.
class CItemFiller : public CItemEmpty {
 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
};

// The last row of a list: fills the rest of the window.
class CItemFillerSolid : public CItemFiller {
 public:
  explicit CItemFillerSolid(platform::ui::ColorRef color = 0xF9F9F9) : color_(color) {}
  void SetColor(platform::ui::ColorRef color);

 protected:
  void OnPaint(platform::ui::Canvas& canvas) override;

 private:
  platform::ui::ColorRef color_;
};

class CItemFillerGradient : public CItemFiller {
 protected:
  void OnPaint(platform::ui::Canvas& canvas) override;
};

}  // namespace tarvo::gui
