#pragma once

#include <memory>

#include "gui/windows/usb_tree/DeviceInfo.h"

// The row class for a record, by the record's kind and the list's kind.
namespace tarvo::gui {

class CItemBase;
class IItem;

std::unique_ptr<IItem> MakeRow(const DeviceInfoPtr& info, int list_kind);
// The last row of a list with nothing to show.
std::unique_ptr<CItemBase> MakeEmptyStateRow(int list_kind);

}  // namespace tarvo::gui
