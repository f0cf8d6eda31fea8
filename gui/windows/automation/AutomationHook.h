#pragma once

#include <memory>

// A look into the running program for tests that drive it as a person
// would: they click and type through the display's own input and read back
// here what the program shows. It opens only when VELMORA_GUI_AUTOMATION
// names a Unix socket path; the program then answers each line
// {"op":"look"} there with one JSON line: its windows (class, text, screen
// rectangle, shown, enabled, focused) and the texts drawn in them where
// they land on the screen, and the items of a pop-up menu while one is
// open. It never acts on the program.
namespace tarvo::gui {

class AutomationHook {
 public:
  // On the window thread, once the message loop is started; null when the
  // variable is not set or the socket cannot be opened.
  static std::unique_ptr<AutomationHook> StartFromEnvironment();
  virtual ~AutomationHook() = default;
};

}  // namespace tarvo::gui
