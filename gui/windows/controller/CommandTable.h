#pragma once

#include <functional>
#include <memory>

namespace tarvo::gui {

class CControllerImpl;

// The commands of the menus, the tray and the widgets, as the controller
// routes them to their actions. The action table of ../actions is the one
// the program uses; the controller knows it only through this, so the
// actions may use the controller and not the other way round. Window
// thread only.
class ICommandTable {
 public:
  virtual ~ICommandTable() = default;
  // Code 0 runs the command, code -1 updates its menu item (`extra` is then
  // the platform::ui::CmdUI). False when no action has the id or the code
  // is another one.
  virtual bool OnCmdMsg(unsigned id, int code, void* extra) = 0;
};

// Made once by the controller, in its constructor; the table's actions
// keep `owner`, which outlives them.
using MakeCommandTable = std::function<std::unique_ptr<ICommandTable>(CControllerImpl& owner)>;

}  // namespace tarvo::gui
