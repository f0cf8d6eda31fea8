#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/ui/canvas/Geometry.h"
#include "platform/ui/window/Wnd.h"

// Window tests run on a virtual display of their own, never on a display of
// the machine: one Xvfb per test process, on a display number that the
// server picks itself among the free ones, so tests run in parallel.
namespace platform::ui::testing {

// Starts Xvfb (once per process), points DISPLAY at it and starts the
// toolkit there. False, with the reason in `error`, when it cannot.
bool StartUiOnVirtualDisplay(std::string& error);

// The window's top-left corner on the screen as the display server has it,
// which the toolkit's own record of the place may not match.
Point DisplayedOrigin(const Wnd& window);

// A fixture for window tests: the toolkit is up before the test body, and
// windows destroyed by the test are gone from the toolkit after it.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace platform::ui::testing
