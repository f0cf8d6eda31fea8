#pragma once

#include <string>

#include "gui/windows/layouts/LayoutItem.h"
#include "gui/windows/usb_tree/DeviceInfo.h"

namespace platform::ui {
class Wnd;
}

// How a list drives one of its rows: a child window that is also a layout
// item, showing one record of the model. Window thread only.
namespace tarvo::gui {

class IList;

class IItem : public ILayoutItem {
 public:
  virtual bool CreateItemWindow(platform::ui::Wnd* parent) = 0;
  virtual bool IsCreated() = 0;
  virtual void OnSelected() {}
  virtual void OnDeselected() {}
  virtual void OnEnterKey() {}
  virtual void ShowContextMenu() {}
  virtual void BeginEdit() {}
  virtual bool CanLeave() { return true; }
  virtual void EndEdit() {}
  virtual void SetInfo(const DeviceInfoPtr& info, bool /*folded*/) { SetInfo(info); }
  virtual void SetInfo(const DeviceInfoPtr& info) = 0;
  virtual DeviceInfoPtr GetInfo() = 0;
  // Distinct among the rows of one list; the record's id.
  virtual std::u16string GetId() = 0;
  virtual void RefreshButtons() {}
  virtual void SetFolded(bool) {}
  virtual void UpdateContent() {}
  // The row's window.
  virtual platform::ui::Wnd& Window() = 0;

  void SetOwnerList(IList* list) { list_ = list; }
  IList* GetOwnerList() const { return list_; }

 private:
  IList* list_ = nullptr;
};

}  // namespace tarvo::gui
