/*
 * Stores a changed flag before notifying, so the layout already reads the new value.
 */
#include "gui/windows/elements/Element.h"

void CElement::SetVisible(bool visible) {
  if (visible != visible_) {
    visible_ = visible;
    NotifyLayoutChanged();
  }
}

void CElement::SetEnable(bool enable) {
  if (enable != enabled_) {
    enabled_ = enable;
    NotifyLayoutChanged();
  }
}
