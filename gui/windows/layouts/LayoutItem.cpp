#include "gui/windows/layouts/LayoutItem.h"

void ILayoutItem::NotifyLayoutChanged() {
  if (parent_) {
    parent_->Update();
  }
}
