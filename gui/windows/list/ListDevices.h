#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gui/windows/layouts/BoxLayout.h"
#include "gui/windows/list/BasePlate.h"
#include "gui/windows/list/IList.h"
#include "gui/windows/list/ItemBase.h"
#include "gui/windows/list/MapIdItem.h"
#include "platform/ui/window/WeakSelf.h"

// The device list: the model's nodes and devices as rows (headers, devices,
// errors above their device, the invitations row under its device, a last
// row that fills the window), with selection, keys and rows kept across
// rebuilds by id. Kind 0 is the devices page's list, kind 1 the share
// dialog's device choice. Window thread only.
namespace tarvo::gui {

class CModel;

class CListDevices : public IList {
 public:
  // List kinds: 0 the devices page; 1 the share dialog's dongles; 2 its
  // "Show more", every USB device of this computer not shared yet.
  CListDevices(int list_kind, platform::ui::ColorRef filler_color);
  ~CListDevices() override;

  IItem* AddRow(const DeviceInfoPtr& info, CMapIdItem* map, bool relayout) override;
  void RemoveRow(const DeviceInfoPtr& info) override;
  DeviceInfoList GetInfos() override { return infos_ ? *infos_ : DeviceInfoList(); }
  void SelectItem(IItem* row) override;
  IItem* GetSelectedItem() override { return selected_; }
  void SetEnabled(bool enabled) override;
  bool IsEnabled() override;
  void ToggleFold(const std::u16string& node_id) override;
  bool IsFolded(const std::u16string& node_id) override;
  void Rebuild() override { CreateListFromModel(); }
  void Attach(IListController* controller, const std::string& key) override;
  IListController* GetController() override { return controller_; }
  void CreateListWindow(CListScrollWindow* window) override;
  void SetSize(CSize size) override;
  bool OnKey(unsigned key, unsigned flags) override;
  void ShowContextMenu() override;
  void EditSelected() override;
  bool ApplyEditedName(bool changed, const std::u16string& id, int type, const std::u16string& text) override;
  void NotifyEditEnded() override;
  IItem* CreateRow(const DeviceInfoPtr& info) override;

  virtual CSize GetContentSize();
  void CreateListFromModel();
  void SelectItemById(const std::u16string& id);
  void DetachModel();

  // For the tests and the pages: the rows in display order, the last row.
  IItem* FindRow(const std::u16string& id) const { return map_ ? map_->FindById(id) : nullptr; }
  IItem* GetLastRow() const { return last_row_.get(); }
  CListScrollWindow* GetListWindow() const { return window_; }
  CModel* GetModel() const { return model_; }
  const std::string& GetKey() const { return key_; }

 protected:
  // Replaces the last row (filler or empty-state row), or keeps it when
  // given none, adds it to the layout and lays out; a replaced row is
  // hidden and kept until the next replacement, as it may be the row whose
  // message asked for the rebuild.
  void SetLastRow(std::unique_ptr<CItemBase> row);
  // Ends the rows with a filler of the list's colour.
  void EndWithFiller();
  // The first steps of every list's Attach: the controller, its model and
  // the key.
  void StoreController(IListController* controller, const std::string& key);
  void LayOut();
  void NewLayout();
  // The rows of a rebuild start from an empty layout and infos.
  void StartRows();
  virtual std::unique_ptr<CItemBase> MakeEmptyRow();

  std::unique_ptr<CVLayout> layout_;
  IItem* selected_ = nullptr;
  IListController* controller_ = nullptr;
  CModel* model_ = nullptr;
  std::recursive_mutex rebuild_lock_;
  std::unique_ptr<DeviceInfoList> infos_;
  std::shared_ptr<CMapIdItem> map_;
  CListScrollWindow* window_ = nullptr;
  std::unique_ptr<CBasePlate> plate_;
  std::unique_ptr<CItemBase> last_row_;
  std::unique_ptr<CItemBase> retired_last_row_;
  CSize cached_size_{-1, -1};
  // The least size of the rows, as the last layout found it.
  CSize rows_size_;
  std::string key_;
  const int list_kind_;
  const platform::ui::ColorRef filler_color_;
  // Model callbacks queued for the window thread find the list through it.
  platform::ui::WeakSelf<CListDevices> weak_self_{this};

 private:
  void ReleaseUnclaimedRows();
  void AddModelRow(const DeviceInfoPtr& info, const std::u16string& select_id, bool& found);
  void MoveSelection(int delta);
  void ScrollIntoView(IItem* row);
  void OnActionChanged(const std::u16string& device_id);
  void OnDeviceChanged(const std::u16string& device_id);
  // Rows made without a map (RemoveRow, the invites list), owned here.
  std::vector<std::unique_ptr<IItem>> own_rows_;
  // Rows of the previous rebuild without a map, hidden: a rebuild may be
  // asked for by one of them while it handles a message.
  std::vector<std::unique_ptr<IItem>> retired_rows_;
  // Earlier rebuilds' rows that no record claimed, hidden, until the task
  // each rebuild queued destroys them.
  std::vector<std::shared_ptr<CMapIdItem>> unclaimed_;

};

// Rows the arrow keys stop at: devices and the invitations row.
bool IsSelectableInfo(const DeviceInfoPtr& info);

}  // namespace tarvo::gui
