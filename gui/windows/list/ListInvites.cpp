/*
 * Holds the share dialog's addresses as infos and shows them as rows. Attaching, appending,
 * removing and switching the enabled state all assemble an info list and pass it to BuildRows,
 * which makes every row again, so pointers to earlier rows must not be kept. The edit calls go to
 * the entry row, the one whose info has an empty id. BuildRows needs the model and the window, so
 * both must be set before the first build.
 */
#include "gui/windows/list/ListInvites.h"

#include <cassert>
#include <set>

#include "common/Core/Tools.h"
#include "gui/windows/list/IListController.h"
#include "gui/windows/list/ListScrollWindow.h"
#include "gui/windows/list/items/ItemEmail.h"

namespace tarvo::gui {

CListInvites::CListInvites(const DeviceInfoPtr& device, platform::ui::ColorRef color)
    : CListDevices(0, color), device_(device) {}

IItem* CListInvites::AddRow(const DeviceInfoPtr& info, CMapIdItem* map, bool append) {
  if (entry_row_) entry_row_->EndEdit();
  if (!append) return CListDevices::AddRow(info, map, false);
  DeviceInfoList infos = GetInfos();
  infos.push_back(info);
  BuildRows(std::move(infos));
  return nullptr;
}

void CListInvites::RemoveRow(const DeviceInfoPtr& info) {
  entry_row_ = nullptr;
  const std::u16string id = info->GetId();
  DeviceInfoList infos;
  for (const DeviceInfoPtr& kept : GetInfos()) {
    if (kept->GetId() != id) infos.push_back(kept);
  }
  BuildRows(std::move(infos));
}

void CListInvites::SetEnabled(bool enabled) {
  if (window_) window_->SetEnable(enabled);
  CreateListFromDevice();
}

bool CListInvites::IsEnabled() { return window_ && window_->IsEnable(); }

void CListInvites::Attach(IListController* controller, const std::string& key) {
  StoreController(controller, key);
  CreateListFromDevice();
}

void CListInvites::CreateListFromDevice() {
  // The listed infos are taken over before StartRows empties them, so addresses the user added
  // survive the rebuild.
  DeviceInfoList infos = infos_ ? std::move(*infos_) : DeviceInfoList();
  infos_.reset();
  if (infos.empty()) infos.push_back(std::make_shared<CSpecialInfoEmail>(u""));
  // An address the list holds already (listed before, or added by the
  // user) is not listed again.
  std::set<std::u16string> listed;
  for (const DeviceInfoPtr& info : infos) listed.insert(info->GetId());
  if (const auto device = ToBaseDeviceInfo(device_)) {
    for (const auto& [id, invite] : device->invites) {
      const std::u16string email = Core::Tools::Utf8StringToUtf16(invite.first);
      // With A already listed and invitations for A and B, insert fails for A and only B is added.
      if (listed.insert(email).second) infos.push_back(std::make_shared<CSpecialInfoEmail>(email));
    }
  }
  BuildRows(std::move(infos));
}

void CListInvites::BuildRows(DeviceInfoList infos) {
  assert(model_ && window_);
  selected_ = nullptr;
  entry_row_ = nullptr;
  StartRows();
  map_.reset();
  for (const DeviceInfoPtr& info : infos) {
    IItem* row = CListDevices::AddRow(info, nullptr, false);
    // The cast gives null for another row type, which the edit methods check for.
    if (info->GetId().empty()) entry_row_ = dynamic_cast<CItemEmail*>(row);
  }
  EndWithFiller();
}

void CListInvites::EditSelected() {
  if (entry_row_) entry_row_->BeginEdit();
}

// Ignores its arguments and stores nothing: the answer is only whether the entry row can be left,
// false without one.
bool CListInvites::ApplyEditedName(bool, const std::u16string&, int, const std::u16string&) {
  return entry_row_ && entry_row_->CanLeave();
}

void CListInvites::NotifyEditEnded() {
  if (entry_row_) entry_row_->EndEdit();
}

}  // namespace tarvo::gui
