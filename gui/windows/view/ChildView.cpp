/*
 * Creates the page container together with its own window, then passes size and focus on to it.
 * The handlers test for the container because messages can arrive before it is made.
 */
#include "gui/windows/view/ChildView.h"

namespace ui = platform::ui;

ui::LRESULT CChildView::WindowProc(unsigned message, ui::WPARAM w, ui::LPARAM l) {
  switch (message) {
    case ui::msg::kCreate: {
      if (Wnd::WindowProc(message, w, l) == -1) return -1;
      container_ = std::make_unique<CMultipageView>(parts_.pages);
      // The controller and the menu panel are set before Create, so they are in place when the
      // container builds itself.
      container_->controller = parts_.controller;
      if (parts_.menu_panel.make) {
        container_->SetMenuPanelSource(parts_.menu_panel);
        container_->EnableMenuPanel();
      }
      container_->Create(this);
      if (parts_.on_container) parts_.on_container(*container_);
      return 0;
    }
    case ui::msg::kSize:
      if (container_) container_->SetSize(GetClientRect().GetSize());
      break;
    case ui::msg::kSetFocus:
      if (container_) container_->SetFocus();
      return 0;
    case ui::msg::kMouseWheel: {
      // The base class handles the wheel before the focus moves, and its result is kept for the
      // return.
      const ui::LRESULT result = Wnd::WindowProc(message, w, l);
      if (container_) container_->SetFocus();
      return result;
    }
    default:
      break;
  }
  return Wnd::WindowProc(message, w, l);
}
