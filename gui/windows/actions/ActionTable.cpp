/*
 * Routes command ids to action objects. The constructor has four register functions fill the map
 * through one callback, and OnCmdMsg then finds the action by id and either updates its menu item
 * or executes it. The shared rules at the end of the lookup read the owner's present state on each
 * call and keep nothing.
 */
#include "gui/windows/actions/ActionTable.h"

#include <cassert>

#include "gui/windows/controller/ControllerImpl.h"
#include "gui/windows/controller/ControllerPages.h"
#include "platform/ui/window/WindowThread.h"

namespace tarvo::gui {

ActionTable::ActionTable(CControllerImpl* owner) {
  const AddAction add = [this](unsigned id, std::unique_ptr<IAction> action) {
    // Kept outside the assert, so the action is registered in release builds too. For a repeated
    // id, emplace keeps the first action.
    const bool added = actions_.emplace(id, std::move(action)).second;
    assert(added && "a command id is registered twice");
    (void)added;
  };
  RegisterViewActions(owner, add);
  RegisterLocalActions(owner, add);
  RegisterRemoteActions(owner, add);
  RegisterDebugActions(owner, add);
}

IAction* ActionTable::Find(unsigned id) const {
  const auto found = actions_.find(id);
  return found == actions_.end() ? nullptr : found->second.get();
}

namespace action_rules {

bool DevicesPageShown(const CControllerImpl& owner) {
  return owner.Pages().IsDevicesPageShown();
}

bool WorkingMode2(const CControllerImpl& owner) { return owner.Pages().GetWorkingMode() == 2; }

bool Online(const CControllerImpl& owner) { return owner.IsOnline(); }

DevicePtr Selected(const CControllerImpl& owner) { return owner.GetSelectedItemInfo(); }

}  // namespace action_rules

std::unique_ptr<ICommandTable> CreateActionTable(CControllerImpl& owner) {
  return std::make_unique<ActionTable>(&owner);
}

bool ActionTable::OnCmdMsg(unsigned id, int code, void* extra) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  IAction* action = Find(id);
  if (!action) return false;
  if (code == platform::ui::command_code::kUpdateUi) {
    // For this code `extra` must point to a CmdUI. The execute branch does not read it, so callers
    // may pass null there.
    action->OnUpdate(*static_cast<platform::ui::CmdUI*>(extra));
    return true;
  }
  if (code == platform::ui::command_code::kExecute) {
    action->Execute();
    return true;
  }
  return false;
}

}  // namespace tarvo::gui
