#pragma once

#include <memory>

#include "platform/ui/window/CmdUI.h"

namespace tarvo::gui {
class CTaskManager;
}

// What the application object and its main window ask of the client's
// controller. Window thread only.
class IController {
 public:
  virtual ~IController() = default;

  // Once, before the main window exists.
  virtual void SetTaskManager(std::shared_ptr<tarvo::gui::CTaskManager> tasks) = 0;
  // The page flow then leaves the sign-in dialog closed at first.
  virtual void SetStartedMinimized(bool minimized) = 0;
  // From the main window's creation; Stop also when Start never ran.
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // One task of the window-thread queue; false when it was empty.
  virtual bool ProcessTasks() = 0;
  // Runs (code 0) or updates (code -1) the action of the command id; false
  // when no action has it.
  virtual bool OnCmdMsg(unsigned id, int code, platform::ui::CmdUI* ui) = 0;
};
