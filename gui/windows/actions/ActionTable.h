#pragma once

#include <functional>
#include <map>
#include <memory>

#include "gui/windows/actions/Action.h"
#include "gui/windows/controller/CommandTable.h"

namespace tarvo::gui {

// Command ids to their actions, made once by the controller (see
// CreateActionTable). Several ids may hold objects of one class; no object
// serves two ids. Window thread only.
class ActionTable : public ICommandTable {
 public:
  explicit ActionTable(CControllerImpl* owner);

  // Not in the table: null.
  IAction* Find(unsigned id) const;
  size_t Size() const { return actions_.size(); }

  // ICommandTable
  bool OnCmdMsg(unsigned id, int code, void* extra) override;

 private:
  std::map<unsigned, std::unique_ptr<IAction>> actions_;
};

// The program's table, for ControllerDeps::make_actions.
std::unique_ptr<ICommandTable> CreateActionTable(CControllerImpl& owner);

// Each family's actions, one file each.
using AddAction = std::function<void(unsigned id, std::unique_ptr<IAction> action)>;
void RegisterRemoteActions(CControllerImpl* owner, const AddAction& add);
void RegisterLocalActions(CControllerImpl* owner, const AddAction& add);
void RegisterViewActions(CControllerImpl* owner, const AddAction& add);
void RegisterDebugActions(CControllerImpl* owner, const AddAction& add);

}  // namespace tarvo::gui
