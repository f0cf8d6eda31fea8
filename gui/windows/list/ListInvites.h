#pragma once

#include "gui/windows/list/ListDevices.h"

// The share dialog's list of addresses: an entry row first, then one row
// per address (the device's invitations and those the user adds). It sends
// nothing; the dialog reads the addresses with GetInfos. Each address is
// listed once, whatever rebuilds happen.
namespace tarvo::gui {

class CItemEmail;

class CListInvites : public CListDevices {
 public:
  CListInvites(const DeviceInfoPtr& device, platform::ui::ColorRef color);

  // With `append` the info joins the list and every row is built again.
  IItem* AddRow(const DeviceInfoPtr& info, CMapIdItem* map, bool append) override;
  void RemoveRow(const DeviceInfoPtr& info) override;
  void SetEnabled(bool enabled) override;
  bool IsEnabled() override;
  void Attach(IListController* controller, const std::string& key) override;
  void ShowContextMenu() override {}
  void EditSelected() override;
  bool ApplyEditedName(bool changed, const std::u16string& id, int type, const std::u16string& text) override;
  void NotifyEditEnded() override;

  CItemEmail* EntryRow() const { return entry_row_; }
  void CreateListFromDevice();

 private:
  void BuildRows(DeviceInfoList infos);

  DeviceInfoPtr device_;
  CItemEmail* entry_row_ = nullptr;
};

}  // namespace tarvo::gui
