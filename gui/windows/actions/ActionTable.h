#pragma once

#include <functional>
#include <map>
#include <memory>

#include "gui/windows/actions/Action.h"

namespace tarvo::gui {

// Command ids to their actions, filled once by the controller. Several ids
// may hold objects of one class; no object serves two ids.
class ActionTable {
 public:
  explicit ActionTable(CControllerImpl* owner);

  // Not in the table: null.
  IAction* Find(unsigned id) const;
  size_t Size() const { return actions_.size(); }

 private:
  std::map<unsigned, std::unique_ptr<IAction>> actions_;
};

// Each family's actions, one file each.
using AddAction = std::function<void(unsigned id, std::unique_ptr<IAction> action)>;
void RegisterRemoteActions(CControllerImpl* owner, const AddAction& add);
void RegisterLocalActions(CControllerImpl* owner, const AddAction& add);
void RegisterViewActions(CControllerImpl* owner, const AddAction& add);
void RegisterDebugActions(CControllerImpl* owner, const AddAction& add);

}  // namespace tarvo::gui
