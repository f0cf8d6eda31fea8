#pragma once

#include "platform/ui/window/Wnd.h"

// The page container that fills the main window.
class CChildView : public platform::ui::Wnd {
 public:
  // The first pane's id, which the main window gives it.
  static constexpr int kFirstPaneId = 0xE900;
};
