/*
 * Gives callers one common handle on a list, whatever its rows show. Adding, removing, selecting,
 * folding and rebuilding are left to each concrete list, while the hooks for window, size, keys,
 * menu and editing have defaults that do nothing.
 */
#pragma once

#include <memory>
#include <string>

#include "gui/windows/layouts/LayoutItem.h"
#include "gui/windows/usb_tree/NodeSubtree.h"

// A scrolling list of rows. Window thread only.
namespace tarvo::gui {

class CListScrollWindow;
class CMapIdItem;
class IItem;
class IListController;

class IList {
 public:
  virtual ~IList() = default;
  virtual IItem* AddRow(const DeviceInfoPtr& info, CMapIdItem* map, bool relayout) = 0;
  virtual void RemoveRow(const DeviceInfoPtr& info) = 0;
  virtual DeviceInfoList GetInfos() = 0;
  virtual void SelectItem(IItem* row) = 0;
  virtual IItem* GetSelectedItem() = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual bool IsEnabled() = 0;
  virtual void ToggleFold(const std::u16string& node_id) = 0;
  virtual bool IsFolded(const std::u16string& node_id) = 0;
  virtual void Rebuild() = 0;
  virtual void Attach(IListController* controller, const std::string& key) = 0;
  virtual IListController* GetController() = 0;
  virtual void CreateListWindow(CListScrollWindow*) {}
  virtual void SetSize(CSize) {}
  virtual bool OnKey(unsigned /*key*/, unsigned /*flags*/) { return false; }
  virtual void ShowContextMenu() {}
  virtual void OnRowEvent(int, int, int) {}
  virtual void EditSelected() {}
  // A false result refuses the edit, as the invitations list does for the account's own address; a
  // list without editing accepts everything.
  virtual bool ApplyEditedName(bool, const std::u16string&, int, const std::u16string&) { return true; }
  virtual void NotifyEditEnded() {}
  virtual IItem* CreateRow(const DeviceInfoPtr& info) = 0;
};

}  // namespace tarvo::gui
