#pragma once

#include <unordered_map>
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
  void SetPredecessor(std::shared_ptr<CMapIdItem> predecessor);
  // Hands over the predecessor with the rows nobody claimed, hidden, for
  // the caller to destroy when it suits it; empty without one.
  std::shared_ptr<CMapIdItem> TakeUnclaimed();
  bool Empty() const { return rows_.empty(); }
  IItem* FindById(const std::u16string& id) const;
  bool UpdateInfo(const DeviceInfoPtr& info);

 private:
  std::unordered_map<std::u16string, std::unique_ptr<IItem>> rows_;
  std::shared_ptr<CMapIdItem> predecessor_;
};

}  // namespace tarvo::gui
