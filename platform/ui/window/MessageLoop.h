#pragma once

#include <chrono>
#include <functional>

#include "platform/ui/canvas/Geometry.h"

// The toolkit's start and the window thread's message loop.
namespace platform::ui {

class MessageLoop {
 public:
  // Starts the toolkit on the display named by DISPLAY and marks the calling
  // thread as the window thread. False when no display can be opened. Once
  // per process; later calls return the first result.
  static bool Start();
  static bool IsStarted();

  // Runs until Quit. Whenever no message waits, calls `idle` again and again
  // for as long as it returns true (more work to do).
  static int Run(std::function<bool()> idle);
  static void Quit();

  // Delivers messages, timers and posted calls until `done` returns true;
  // false when `timeout` passed first. Also from inside a modal loop.
  static bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Asks every top-level window whether the session may end, as the desktop
  // asks the program before a logoff or shutdown: true when none says no.
  static bool QueryEndSession();

  // Dots per inch of the screen, horizontally and vertically, as the desktop
  // sets them for its user (see ScreenDpi.h); 0 when nothing says.
  static Size ScreenDpi();
  // The primary screen without the desktop's panels, in screen coordinates.
  static Rect WorkArea();
};

}  // namespace platform::ui
