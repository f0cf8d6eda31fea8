#include "gui/windows/list/BasePlate.h"

namespace tarvo::gui {

using namespace platform::ui;

bool CBasePlate::Create(Wnd* parent) {
  return Wnd::Create(parent, {0, 0, 0, 0}, style::kChild | style::kVisible);
}

int CHLinearSpacer::Width() {
  ILayoutManager* parent = GetParentLayout();
  if (!parent) return 0;
  const int width = static_cast<int>(static_cast<float>(parent->GetInnerSize().cx) * fraction_);
  if (width < min_width_) return min_width_;
  if (width > max_width_) return max_width_;
  return width;
}

void CHLinearSpacer::SetVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  NotifyLayoutChanged();
}

void CHLinearSpacer::SetEnable(bool enable) {
  if (enable == enabled_) return;
  enabled_ = enable;
  NotifyLayoutChanged();
}

}  // namespace tarvo::gui
