#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/ui/canvas/Geometry.h"
#include "platform/ui/window/Wnd.h"

// Window tests run on a virtual display of their own, never on a display of
// the machine: one Xvfb per test process, on a display number that the
// server picks itself among the free ones, so tests run in parallel.
namespace platform::ui::testing {

// An Xvfb of its own, on a display number the server picks, with arguments
// beyond the usual screen (a DPI, say): for a program started on a screen
// set up otherwise than the test's own. Stopped with the object.
class XvfbServer {
 public:
  explicit XvfbServer(const std::vector<std::string>& extra_arguments);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // Its DISPLAY value (":N"); empty when it did not start, with the reason
  // in Error().
  const std::string& Display() const { return display_; }
  const std::string& Error() const { return error_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
  std::string error_;
};

// Starts Xvfb (once per process), points DISPLAY at it and starts the
// toolkit there. False, with the reason in `error`, when it cannot.
bool StartUiOnVirtualDisplay(std::string& error);

// The window's top-left corner on the screen as the display server has it,
// which the toolkit's own record of the place may not match.
Point DisplayedOrigin(const Wnd& window);

// The height in pixels of the font a native edit field lays its text out
// in, rounded; 0 for a window that is no such field.
int EditFontHeight(const Wnd& field);

// A fixture for window tests: the toolkit is up before the test body, and
// windows destroyed by the test are gone from the toolkit after it.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace platform::ui::testing
