/*
 * Picks the row class that shows a list record. A base device is tested first, then the special
 * type decides; a record that matches neither gives a null pointer, so the caller of MakeRow has
 * to check the result.
 */
#include "gui/windows/list/RowFactory.h"

#include "gui/windows/list/items/DeviceRows.h"
#include "gui/windows/list/items/EmptyRows.h"
#include "gui/windows/list/items/ItemActivity.h"
#include "gui/windows/list/items/ItemEmail.h"
#include "gui/windows/list/items/ItemHeader.h"
#include "gui/windows/list/items/ItemInvites.h"

namespace tarvo::gui {

std::unique_ptr<IItem> MakeRow(const DeviceInfoPtr& info, int list_kind) {
  if (ToBaseDeviceInfo(info)) {
    // The list kind matters only for devices here; special records get the same row in every list.
    if (list_kind != 0) return std::make_unique<CItemSelectDevice>();
    return std::make_unique<CItemSharedDevice>();
  }
  const auto special = ToSpecialInfo(info);
  if (!special) return nullptr;
  switch (special->GetSpecialType()) {
    case ISpecialInfo::kHeader:
      return std::make_unique<CItemHeader>();
    case ISpecialInfo::kError:
      return std::make_unique<CItemError>();
    case ISpecialInfo::kInvites:
      return std::make_unique<CItemInvites>();
    case ISpecialInfo::kEmail:
      return std::make_unique<CItemEmail>();
    case ISpecialInfo::kActivity:
      return std::make_unique<CItemActivity>();
    // A new special type shows no row until it has a case above.
    default:
      return nullptr;
  }
}

std::unique_ptr<CItemBase> MakeEmptyStateRow(int list_kind) {
  if (list_kind != 0) return std::make_unique<CItemEmptyShare>();
  return std::make_unique<CItemEmptyState>();
}

}  // namespace tarvo::gui
