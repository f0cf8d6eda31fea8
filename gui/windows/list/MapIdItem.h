#pragma once

#include <map>
#include <memory>
#include <string>

#include "gui/windows/usb_tree/DeviceInfo.h"

// The rows of one rebuild by id. A rebuild's map takes over the rows of the
// previous one (its predecessor) whose id comes again; releasing the
// predecessor destroys the rows nobody claimed.
namespace tarvo::gui {

class IItem;
class IList;

class CMapIdItem {
 public:
  CMapIdItem() = default;
  ~CMapIdItem();
  CMapIdItem(const CMapIdItem&) = delete;
  CMapIdItem& operator=(const CMapIdItem&) = delete;

  IItem* GetOrCreateItem(IList& list, const DeviceInfoPtr& info);
  void SetPredecessor(std::shared_ptr<CMapIdItem> predecessor) { predecessor_ = std::move(predecessor); }
  void ReleasePredecessor() { predecessor_.reset(); }
  IItem* FindById(const std::u16string& id) const;
  bool UpdateInfo(const DeviceInfoPtr& info);

 private:
  std::map<std::u16string, std::unique_ptr<IItem>> rows_;
  std::shared_ptr<CMapIdItem> predecessor_;
};

}  // namespace tarvo::gui
