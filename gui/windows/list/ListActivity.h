#pragma once

#include "gui/windows/list/ListDevices.h"

// The activity page's list: one row per entry of the model's activity log,
// oldest first, rebuilt whole on every change of the log.
namespace tarvo::gui {

class CListActivity : public CListDevices {
 public:
  static constexpr unsigned kActivityMenu = 345;

  explicit CListActivity(platform::ui::ColorRef filler_color) : CListDevices(0, filler_color) {}
  ~CListActivity() override;

  void Attach(IListController* controller, const std::string& key) override;
  void ShowContextMenu() override;
  // Its entries take no selection: the arrows scroll it a line.
  bool OnKey(unsigned key, unsigned repeat) override;
  void CreateListFromActivity();
};

}  // namespace tarvo::gui
