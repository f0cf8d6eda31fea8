/*
 * Carries list rows from one rebuild to the next by moving their ownership from the previous map
 * into the new one, so a row survives while its id keeps coming. SetPredecessor goes first, then
 * GetOrCreateItem for the records, then TakeUnclaimed, which ends the reuse. Returned row pointers
 * are borrowed and last until the owning map drops the row.
 */
#include "gui/windows/list/MapIdItem.h"

#include <cassert>

#include "gui/windows/list/IItem.h"
#include "gui/windows/list/IList.h"

namespace tarvo::gui {

CMapIdItem::~CMapIdItem() {
  rows_.clear();
  predecessor_.reset();
}

IItem* CMapIdItem::GetOrCreateItem(IList& list, const DeviceInfoPtr& info) {
  const std::u16string id = info->GetId();
  if (predecessor_) {
    const auto found = predecessor_->rows_.find(id);
    if (found != predecessor_->rows_.end()) {
      assert(found->second && "a null row in the previous map");
      const DeviceInfoPtr old = found->second->GetInfo();
      // A matching key is not enough: a row without a record, or whose record now has another id,
      // stays unclaimed.
      if (old && old->GetId() == id) {
        std::unique_ptr<IItem> row = std::move(found->second);
        predecessor_->rows_.erase(found);
        row->SetInfo(info);
        IItem* taken = row.get();
        rows_[id] = std::move(row);
        return taken;
      }
    }
  }
  std::unique_ptr<IItem> row(list.CreateRow(info));
  IItem* made = row.get();
  // Null is returned but not stored. A repeated id destroys the row stored before.
  if (row) rows_[id] = std::move(row);
  return made;
}

void CMapIdItem::SetPredecessor(std::shared_ptr<CMapIdItem> predecessor) {
  // Most rows of a rebuild are those of the one before.
  if (predecessor) rows_.reserve(predecessor->rows_.size());
  predecessor_ = std::move(predecessor);
}

std::shared_ptr<CMapIdItem> CMapIdItem::TakeUnclaimed() {
  if (predecessor_) {
    for (auto& [id, row] : predecessor_->rows_) row->SetVisible(false);
  }
  return std::move(predecessor_);
}

IItem* CMapIdItem::FindById(const std::u16string& id) const {
  const auto found = rows_.find(id);
  return found == rows_.end() ? nullptr : found->second.get();
}

bool CMapIdItem::UpdateInfo(const DeviceInfoPtr& info) {
  IItem* row = FindById(info->GetId());
  if (row) row->SetInfo(info);
  return row != nullptr;
}

}  // namespace tarvo::gui
