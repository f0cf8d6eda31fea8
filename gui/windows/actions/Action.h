#pragma once

#include "gui/windows/controller/ModelPort.h"
#include "platform/ui/window/CmdUI.h"

namespace tarvo::gui {

class CControllerImpl;

// A command of a menu, the tray or a widget: it says whether its item is
// enabled (and marked) and carries the command out. Window thread only.
class IAction {
 public:
  explicit IAction(CControllerImpl* owner) : owner_(owner) {}
  virtual ~IAction() = default;
  IAction(const IAction&) = delete;
  IAction& operator=(const IAction&) = delete;

  // The default enables the item.
  virtual void OnUpdate(platform::ui::CmdUI& ui) { ui.Enable(true); }
  virtual void Execute() = 0;

 protected:
  CControllerImpl* owner_;
};

// An action whose rule enables its item and guards its execution, since a
// command may also come by a posted WM_COMMAND without a menu.
class CRuleAction : public IAction {
 public:
  using IAction::IAction;
  void OnUpdate(platform::ui::CmdUI& ui) override { ui.Enable(IsEnabled()); }
  void Execute() override {
    if (IsEnabled()) Run();
  }
  virtual bool IsEnabled() const = 0;

 protected:
  virtual void Run() = 0;
};

// An action that is always enabled and runs one operation of the owner.
class CPlainAction : public IAction {
 public:
  CPlainAction(CControllerImpl* owner, void (*run)(CControllerImpl&)) : IAction(owner), run_(run) {}
  void Execute() override { run_(*owner_); }

 private:
  void (*run_)(CControllerImpl&);
};

// One member of a family of actions that share a base with one integer
// parameter: the member's name says its value, as CActionLanguageFrench is
// CActionLanguage with 1036.
template <typename Family, int kParameter>
class CFamilyAction : public Family {
 public:
  explicit CFamilyAction(CControllerImpl* owner) : Family(owner, kParameter) {}
};

// The conditions several actions share, read at the moment of the call.
namespace action_rules {
bool DevicesPageShown(const CControllerImpl& owner);
bool WorkingMode2(const CControllerImpl& owner);
bool Online(const CControllerImpl& owner);
// The device of the row selected last, or none.
DevicePtr Selected(const CControllerImpl& owner);
}  // namespace action_rules

}  // namespace tarvo::gui
