#pragma once

#include <functional>
#include <memory>

#include "gui/windows/view/MultipageView.h"
#include "platform/ui/window/Wnd.h"

// The main window's client view: it owns the main page container, makes
// its size follow the client area and gives it the keyboard focus.
class CChildView : public platform::ui::Wnd {
 public:
  // The first pane's id, which the main window gives it.
  static constexpr int kFirstPaneId = 0xE900;

  struct Parts {
    // The page flow the pages report to; may be null.
    IPageEventSink* controller = nullptr;
    CMultipageView::PageMakers pages;
    // The menu panel above the pages; none without a maker.
    CMultipageView::MenuPanelSource menu_panel;
    // Hands the container to the page flow once it shows its start page.
    std::function<void(IMultipageContainer&)> on_container;
  };

  // Before the window is created.
  void SetParts(Parts parts) { parts_ = std::move(parts); }
  // Null before the window exists.
  IMultipageContainer* Container() const { return container_.get(); }

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }

 private:
  Parts parts_;
  std::unique_ptr<CMultipageView> container_;
};
